/*
 * Checks how component_lookup_list merges KESTRUNE_COMPONENT_PATH with the installation folder,
 * and that executable_folder finds this test's own folder.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_client/platform/linux/process.hpp"
#include "support/support.hpp"

using desktop_client::platform::linux_impl::component_lookup_list;
using desktop_client::platform::linux_impl::executable_folder;
using testsupport::ScopedEnv;
using List = std::vector<std::string>;

TEST(ComponentLookupList, InstallationFolderFirstUnlessListed) {
  const std::string root = "/opt/tallowin";
  struct Case {
    std::optional<std::string> env;
    List expected;
  };
  // When unset or empty, the list is just root. Empty entries are dropped. Root is put first
  // unless its exact text is already listed, in which case it keeps that place, so
  // "/opt/tallowin/" does not count as root.
  const std::vector<Case> cases = {
      {std::nullopt, {root}},
      {"", {root}},
      {"/a:/b", {root, "/a", "/b"}},
      {"/a::/b:", {root, "/a", "/b"}},
      {"/a:/opt/tallowin:/b", {"/a", root, "/b"}},  // already listed: left where it stands
      {"/opt/tallowin/", {root, "/opt/tallowin/"}},  // compared as exact text
  };
  for (const auto& c : cases) {
    // nullopt leaves the variable unset, which the failure message prints as "(unset)".
    ScopedEnv env("KESTRUNE_COMPONENT_PATH", c.env);
    EXPECT_EQ(component_lookup_list(root), c.expected) << c.env.value_or("(unset)");
  }
}

// The folder has no trailing slash and holds this test binary, named process_test.
TEST(ExecutableFolder, IsTheFolderOfThisTest) {
  const std::string folder = executable_folder();
  EXPECT_FALSE(folder.empty());
  EXPECT_NE(folder.back(), '/');
  EXPECT_TRUE(std::filesystem::exists(folder + "/process_test"));
}
