/*
 * Checks the process-wide get_config store. When a plain file sits where the settings folder
 * belongs, the first call throws and leaves no store behind. Once that file is gone, eight threads
 * calling at the same time all get one ConfigManager, and that store uses the temporary home and
 * project root.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "desktop_client/core/config.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_client::core::ConfigManager;
using desktop_client::core::get_config;

// One store per process; this file has the process to itself.
TEST(GetConfig, FailedConstructionLeavesNothingAndThreadsShareOneStore) {
  testsupport::TempDir tmp;
  fs::create_directories(tmp / "app");
  // The trailing "/" is dropped: PROJECT_ROOT reports the folder without it.
  desktop_client::core::set_project_root(testsupport::text(tmp / "app") + "/");
  EXPECT_EQ(desktop_client::core::PROJECT_ROOT(), testsupport::text(tmp / "app"));
  testsupport::ScopedEnv home(testsupport::HOME_VARIABLE, tmp.str());
  testsupport::write_file(tmp / ".kestrune", "a file where the folder belongs");

  // The throw must leave nothing cached, or the calls below would not build a new store.
  EXPECT_ANY_THROW(get_config());

  fs::remove(tmp / ".kestrune");
  std::vector<ConfigManager*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&seen, i] { seen[static_cast<std::size_t>(i)] = &get_config(); });
  }
  for (auto& t : threads) t.join();
  std::set<ConfigManager*> distinct(seen.begin(), seen.end());
  ASSERT_EQ(distinct.size(), 1u);
  EXPECT_NE(*distinct.begin(), nullptr);
  EXPECT_EQ(&get_config(), *distinct.begin());
  EXPECT_EQ(get_config().config_dir(), tmp / ".kestrune");
  EXPECT_TRUE(fs::exists(tmp / ".kestrune" / "config.json"));
  EXPECT_EQ(get_config().snapshot().workspace_dir, testsupport::text(tmp / "app"));
}

}  // namespace
