/*
 * Checks NotificationManager against a fake toast facility that records every toast, or fails on
 * request: one toast per call and the duration threshold, the fixed titles and texts of the
 * file-received and error toasts, console lines when there is no facility, failures that are
 * logged but not retried, the icon chosen once when the manager is built, and concurrent callers.
 */
#include "desktop_client/core/notification.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop_client/platform/fake/fake_toast.hpp"
#include "support/support.hpp"

namespace {

using desktop_client::core::NotificationManager;
using desktop_client::platform::Toast;
using desktop_client::platform::fake::FakeToast;
using testsupport::CapturedStdout;
using testsupport::TempDir;
namespace fs = std::filesystem;

TEST(NotificationShow, HandsTheFacilityOneToastPerCallWithShortOrLongDuration) {
  TempDir install;
  auto toast = std::make_shared<FakeToast>();
  NotificationManager manager(toast, install.str());

  struct Case {
    int duration;
    bool long_duration;
  };
  // Durations above 5 are long (6, 60); 5 and below, including 0 and -1, are short.
  const std::vector<Case> cases = {{0, false}, {3, false}, {5, false}, {6, true}, {-1, false}, {60, true}};
  CapturedStdout out;
  for (const Case& c : cases) manager.show("标题", "内容", c.duration);
  // show with no duration gives a short toast.
  manager.show("默认", "时长");
  manager.show_file_received("报告 2024.xlsx");
  manager.show_error("后端启动失败，请检查配置");

  const std::vector<Toast> shown = toast->shown();
  ASSERT_EQ(shown.size(), cases.size() + 3);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("duration " + std::to_string(cases[i].duration));
    EXPECT_EQ(shown[i].long_duration, cases[i].long_duration);
    EXPECT_EQ(shown[i].app_id, "Kestrune Desktop");
    EXPECT_EQ(shown[i].title, "标题");
    EXPECT_EQ(shown[i].message, "内容");
    EXPECT_TRUE(shown[i].default_sound_once);
  }
  const Toast& by_default = shown[cases.size()];
  EXPECT_FALSE(by_default.long_duration);
  const Toast& received = shown[cases.size() + 1];
  EXPECT_EQ(received.title, "📁 收到新文件");
  EXPECT_EQ(received.message, "报告 2024.xlsx\n正在自动处理...");
  EXPECT_FALSE(received.long_duration);
  const Toast& error = shown[cases.size() + 2];
  EXPECT_EQ(error.title, "❌ 错误");
  EXPECT_EQ(error.message, "后端启动失败，请检查配置");
  EXPECT_FALSE(error.long_duration);
  // A toast that was shown leaves nothing on the console.
  EXPECT_EQ(out.text(), "");
}

// Without a facility each call prints lines; the file-received text holds a newline, so it takes
// two lines, and the duration makes no difference.
TEST(NotificationShow, WithoutFacilityWritesConsoleLinesInstead) {
  TempDir install;
  NotificationManager manager(nullptr, install.str());
  CapturedStdout out;
  manager.show_file_received("发票.pdf");
  manager.show_error("后端启动失败，请检查配置");
  manager.show("文件监控", "文件监控已开启", 30);
  EXPECT_EQ(out.lines(), (std::vector<std::string>{
                             "[Notification] 📁 收到新文件: 发票.pdf",
                             "正在自动处理...",
                             "[Notification] ❌ 错误: 后端启动失败，请检查配置",
                             "[Notification] 文件监控: 文件监控已开启",
                         }));
}

TEST(NotificationShow, FailureIsLoggedAndTheNextToastUsesTheFacilityAgain) {
  TempDir install;
  auto toast = std::make_shared<FakeToast>();
  NotificationManager manager(toast, install.str());
  CapturedStdout out;

  // Only the first call fails; its text is logged after a fixed prefix.
  toast->fail_next(1, "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: no daemon");
  EXPECT_NO_THROW(manager.show_error("第一次"));
  EXPECT_NO_THROW(manager.show_error("第二次"));
  // An exception not derived from std::exception is also caught and logged with some text after
  // the prefix.
  toast->fail_next_with_non_std(1);
  EXPECT_NO_THROW(manager.show("标题", "第三次"));

  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[Notification] 显示通知失败: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: no daemon");
  EXPECT_EQ(lines[1].rfind("[Notification] 显示通知失败: ", 0), 0u) << lines[1];
  EXPECT_GT(lines[1].size(), std::string("[Notification] 显示通知失败: ").size());

  const auto shown = toast->shown();
  // The fake records failed attempts too, so three records show that each call tried exactly once.
  ASSERT_EQ(shown.size(), 3u);  // no retry, and the second toast went to the facility again
  EXPECT_EQ(shown[1].message, "第二次");
}

TEST(NotificationIcon, FirstExistingCandidateWinsAndNoneMeansEmptyIcon) {
  struct Case {
    const char* name;
    bool package_icon;
    bool install_icon;
    bool package_icon_is_folder;
    const char* expected;  // relative to the installation folder, "" for none
  };
  // The package path is tried before the installation path; a folder named icon.ico there still
  // wins, so only existence is tested.
  const std::vector<Case> cases = {
      {"both", true, true, false, "desktop_client/assets/icon.ico"},
      {"only installation", false, true, false, "assets/icon.ico"},
      {"only package", true, false, false, "desktop_client/assets/icon.ico"},
      {"folder named icon.ico", true, true, true, "desktop_client/assets/icon.ico"},
      {"none", false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir install;
    // The folder name has a space and non-ASCII characters, so the icon path must come through
    // unchanged.
    const fs::path root = install.path() / testsupport::u8("安装 目录");
    fs::create_directories(root);
    if (c.package_icon) {
      if (c.package_icon_is_folder) {
        fs::create_directories(root / "desktop_client/assets/icon.ico");
      } else {
        fs::create_directories(root / "desktop_client/assets");
        testsupport::write_file(root / "desktop_client/assets/icon.ico", "not really an icon");
      }
    }
    if (c.install_icon) {
      fs::create_directories(root / "assets");
      testsupport::write_file(root / "assets/icon.ico", "icon");
    }

    auto toast = std::make_shared<FakeToast>();
    CapturedStdout out;
    NotificationManager manager(toast, testsupport::text(root));
    manager.show("标题", "内容");

    // The program answers paths in the system's own form ("\\" on Windows).
    const std::string expected =
        *c.expected ? testsupport::text((root / c.expected).make_preferred()) : std::string();
    ASSERT_EQ(toast->count(), 1u);
    EXPECT_EQ(toast->shown()[0].icon_path, expected);
    EXPECT_EQ(manager.icon_path().value_or(""), expected);
    // With no candidate, icon_path() is empty and the toast gets "".
    EXPECT_EQ(manager.icon_path().has_value(), *c.expected != '\0');
    EXPECT_EQ(out.text(), "");  // the lookup logs nothing either way
  }
}

// An icon that appears after construction is never seen.
TEST(NotificationIcon, LookedUpOnceAtConstruction) {
  TempDir install;
  auto toast = std::make_shared<FakeToast>();
  NotificationManager manager(toast, install.str());
  fs::create_directories(install.path() / "assets");
  testsupport::write_file(install.path() / "assets/icon.ico", "icon");
  manager.show("标题", "内容");
  EXPECT_EQ(toast->shown().at(0).icon_path, "");
}

TEST(NotificationShow, ConcurrentCallersAllReachTheFacility) {
  TempDir install;
  auto toast = std::make_shared<FakeToast>();
  NotificationManager manager(toast, install.str());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&manager, t] {
      for (int i = 0; i < 25; ++i) manager.show("线程 " + std::to_string(t), std::to_string(i), i % 10);
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads × 25 calls = 200 toasts, none lost.
  EXPECT_EQ(toast->count(), 200u);
}

}  // namespace
