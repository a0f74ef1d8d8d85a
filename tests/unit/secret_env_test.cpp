// Secrets leave the process environment once read and stay available to the program itself.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop_client/util/secret_env.hpp"
#include "desktop_client/util/system.hpp"
#include "support/support.hpp"

namespace {

namespace util = desktop_client::util;
using testsupport::ScopedEnv;

TEST(SecretEnvironment, TheKeyLeavesTheEnvironmentAndIsKeptForTheProgram) {
  ScopedEnv key("DASHSCOPE_API_KEY", std::string("sk-first"));
  // Neighbours that are no secrets stay where they are.
  ScopedEnv model("DASHSCOPE_MODEL", std::string("qwen-plus"));
  ScopedEnv similar("DASHSCOPE_API_KEY_HINT", std::string("not a key"));

  util::withhold_secrets();
  EXPECT_EQ(util::env_get("DASHSCOPE_API_KEY"), std::nullopt);
  EXPECT_EQ(util::env_get("DASHSCOPE_MODEL"), "qwen-plus");
  EXPECT_EQ(util::env_get("DASHSCOPE_API_KEY_HINT"), "not a key");
  EXPECT_EQ(util::withheld_secrets(), (util::Settings{{"DASHSCOPE_API_KEY", "sk-first"}}));

  // Set again later (a ".env" file): the newer value is kept and leaves the environment too.
  util::env_set("DASHSCOPE_API_KEY", "sk-second");
  util::withhold_secrets();
  EXPECT_EQ(util::env_get("DASHSCOPE_API_KEY"), std::nullopt);
  EXPECT_EQ(util::withheld_secrets(), (util::Settings{{"DASHSCOPE_API_KEY", "sk-second"}}));

  // Nothing in the environment any more: what was kept stays.
  util::withhold_secrets();
  EXPECT_EQ(util::withheld_secrets(), (util::Settings{{"DASHSCOPE_API_KEY", "sk-second"}}));
}

}  // namespace
