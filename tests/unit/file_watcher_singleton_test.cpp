/*
 * Checks the process-wide watcher accessor in three ways. A first call that throws, because a file
 * sits where the settings folder belongs, leaves nothing cached, so a later call can still build
 * the watcher. Eight threads racing on the next call all get one address. That watcher reads the
 * process settings store and gets its notifier from the facilities installed here.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "desktop_client/core/file_watcher.hpp"
#include "desktop_client/platform/fake/fake_notifier.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_client::core::FileWatcher;
using desktop_client::core::get_file_watcher;

// One watcher per process; this file has the process to itself.
TEST(GetFileWatcher, FailedConstructionLeavesNothingAndThreadsShareOneWatcher) {
  testsupport::TempDir tmp;
  fs::create_directories(tmp / "app");
  fs::create_directories(tmp / "in");
  // The project root, HOME and the notifier factory are all set before the first get_file_watcher
  // call, because that call builds the watcher from them.
  desktop_client::core::set_project_root(testsupport::text(tmp / "app"));
  testsupport::ScopedEnv home(testsupport::HOME_VARIABLE, tmp.str());
  desktop_client::platform::fake::FakeNotifiers notifiers;
  desktop_client::platform::Facilities facilities;
  facilities.notifiers = notifiers.factory();
  desktop_client::platform::install_facilities(facilities);

  // The settings folder cannot be made, so the settings store and the watcher fail.
  testsupport::write_file(tmp / ".kestrune", "a file where the folder belongs");
  EXPECT_ANY_THROW(get_file_watcher());
  fs::remove(tmp / ".kestrune");

  // Each thread writes only its own slot, so no lock is needed. Slots start null, so a thread that
  // never stored would show up as a second distinct value.
  std::vector<FileWatcher*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&seen, i] { seen[static_cast<std::size_t>(i)] = &get_file_watcher(); });
  }
  for (auto& t : threads) t.join();
  const std::set<FileWatcher*> distinct(seen.begin(), seen.end());
  ASSERT_EQ(distinct.size(), 1u);
  EXPECT_EQ(&get_file_watcher(), *distinct.begin());

  // It watches with the process's settings and notifiers.
  desktop_client::core::get_config().update([&](desktop_client::core::AppConfig& c) {
    c.watch.enabled = true;
    c.watch.watch_paths = {testsupport::text(tmp / "in")};
  });
  testsupport::CapturedStdout out;
  get_file_watcher().start();
  EXPECT_TRUE(get_file_watcher().is_running());
  ASSERT_EQ(notifiers.created(), 1u);
  EXPECT_EQ(notifiers.record(0).scheduled.at(0).folder, testsupport::text(tmp / "in"));
  get_file_watcher().stop();
}

}  // namespace
