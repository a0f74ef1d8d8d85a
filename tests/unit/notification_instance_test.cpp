// The process-wide manager: kept apart from the other toast tests because it installs the
// process's facilities and installation folder.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "desktop_client/core/config.hpp"
#include "desktop_client/core/notification.hpp"
#include "desktop_client/platform/fake/fake_toast.hpp"
#include "support/support.hpp"

namespace {

namespace core = desktop_client::core;
namespace platform = desktop_client::platform;
namespace fs = std::filesystem;

TEST(GetNotification, CreatesOneManagerForConcurrentFirstCallsFromTheProcessSettings) {
  testsupport::TempDir install;
  fs::create_directories(install.path() / "assets");
  testsupport::write_file(install.path() / "assets" / "icon.ico", "icon");
  // The installation folder and the fake toast are installed before the first get_notification
  // call, so the manager picks them up when it is created.
  core::set_project_root(install.str());
  auto toast = std::make_shared<platform::fake::FakeToast>();
  platform::Facilities facilities;
  facilities.toast = toast;
  platform::install_facilities(facilities);
  EXPECT_TRUE(core::HAS_TOAST_SUPPORT());

  constexpr int THREADS = 8;
  std::vector<core::NotificationManager*> seen(THREADS, nullptr);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    // Each thread spins until all eight have started, so the first calls overlap.
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < THREADS) std::this_thread::yield();
      seen[i] = &core::get_notification();
    });
  }
  for (auto& thread : threads) thread.join();
  // All eight threads must get the address of one manager.
  for (auto* manager : seen) EXPECT_EQ(manager, seen[0]);

  // Later changes to the folder reach no manager: the icon was looked up once.
  fs::remove(install.path() / "assets" / "icon.ico");
  core::notify("标题", "内容");
  const auto shown = toast->shown();
  ASSERT_EQ(shown.size(), 1u);
  // The icon path is still the removed file's, so it was looked up once when the manager was
  // created.
  EXPECT_EQ(shown[0].icon_path, testsupport::text(install.path() / "assets" / "icon.ico"));
  EXPECT_FALSE(shown[0].long_duration);
  EXPECT_EQ(&core::get_notification(), seen[0]);
}

}  // namespace
