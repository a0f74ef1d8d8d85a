/*
 * Tests the libnotify toast facility on a private session bus. RecordingDaemon owns the
 * notifications name and records the app name, icon, text, timeout and the sound, urgency and loop
 * hints of each Notify call, while NotificationManager sends toasts through the facility. Each
 * fixture first waits until no earlier daemon owns the name, then loads the library. The tests
 * check what the daemon received, that nothing is printed on success, that each call made without
 * a daemon logs one failure line and returns, and that a library that cannot be loaded gives
 * nullptr.
 */
#include "desktop_client/platform/linux/libnotify_toast.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "desktop_client/core/notification.hpp"
#include "integration/private_bus.hpp"
#include "support/support.hpp"

namespace {

using desktop_client::core::NotificationManager;
using desktop_client::platform::linux_impl::make_libnotify_toast;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

::testing::Environment* const bus_environment =
    ::testing::AddGlobalTestEnvironment(new bustest::PrivateBus);

constexpr const char* NOTIFICATIONS = "org.freedesktop.Notifications";
// Each logged failure starts with this prefix, followed by the error's own text.
const std::string FAILURE_PREFIX = "[Notification] 显示通知失败: ";

// An urgency of -1, an empty sound name and a false loop flag mean that hint was absent.
struct Received {
  std::string app_name, app_icon, summary, body;
  std::string sound_name;
  bool has_loop_hint = false;
  int urgency = -1;
  int timeout = 0;
};

// A notification daemon that remembers what it was asked to show.
class RecordingDaemon {
 public:
  // Answers the three methods a client asks for. Notify is recorded and answered with id 7, and
  // any other method gets nullptr.
  RecordingDaemon()
      : service_(NOTIFICATIONS, "/org/freedesktop/Notifications", bustest::NOTIFICATIONS_XML,
                 [this](const std::string& method, GVariant* parameters) -> GVariant* {
                   if (method == "GetServerInformation") {
                     return g_variant_new("(ssss)", "stand-in", "tests", "1.0", "1.2");
                   }
                   if (method == "GetCapabilities") {
                     // Null-terminated because the ^as format reads a string array up to nullptr.
                     const gchar* caps[] = {"body", "sound", nullptr};
                     return g_variant_new("(^as)", caps);
                   }
                   if (method == "Notify") {
                     record(parameters);
                     return g_variant_new("(u)", 7u);
                   }
                   return nullptr;
                 }) {}

  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  void record(GVariant* parameters) {
    const gchar *app_name, *app_icon, *summary, *body;
    guint32 replaces = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    // The & formats borrow the strings from parameters, so Received copies them right away. The
    // actions iterator and the hints dictionary are owned and freed below.
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app_name, &replaces, &app_icon, &summary,
                  &body, &actions, &hints, &timeout);
    Received r{app_name, app_icon, summary, body, "", false, -1, timeout};
    const gchar* sound = nullptr;
    if (g_variant_lookup(hints, "sound-name", "&s", &sound)) r.sound_name = sound;
    guchar urgency = 0;
    if (g_variant_lookup(hints, "urgency", "y", &urgency)) r.urgency = urgency;
    // Only the loop hint's presence matters, so its value is released at once.
    GVariant* loop = g_variant_lookup_value(hints, "x-loop", nullptr);
    r.has_loop_hint = loop != nullptr;
    if (loop) g_variant_unref(loop);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(r);
  }

  std::mutex mutex_;
  std::vector<Received> received_;
  // Declared last, so it is destroyed first. The service stops before mutex_ and received_, which
  // its handler uses through this, are destroyed.
  bustest::StandInService service_;
};

class LibnotifyToast : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whatever an earlier test started must be gone from the bus.
    ASSERT_TRUE(bustest::eventually([] { return !bustest::name_has_owner(NOTIFICATIONS); }));
    toast_ = make_libnotify_toast();
    // nullptr means the library could not be loaded.
    ASSERT_NE(toast_, nullptr) << "libnotify.so.4 could not be loaded";
  }

  std::shared_ptr<desktop_client::platform::ToastFacility> toast_;
  testsupport::TempDir install_;
};

TEST_F(LibnotifyToast, DaemonReceivesAppIdTextIconDurationAndSound) {
  fs::create_directories(install_.path() / "assets");
  // An icon file is written under the install folder, so the toast's icon must be its path. The
  // next test writes none and expects an empty icon.
  testsupport::write_file(install_.path() / "assets" / "icon.ico", "icon");
  RecordingDaemon daemon;
  NotificationManager manager(toast_, install_.str());
  std::string output;
  {
    testsupport::CapturedStdout out;
    manager.show_file_received("报告 2024.xlsx");
    // Two toasts: the file-received one, which has a fixed summary, and a plain one with a
    // duration of 10.
    manager.show("文件监控", "文件监控已开启", 10);
    output = out.text();
  }
  EXPECT_EQ(output, "");
  const auto received = daemon.received();
  ASSERT_EQ(received.size(), 2u);
  const std::string icon = (install_.path() / "assets" / "icon.ico").string();
  for (const Received& r : received) {
    EXPECT_EQ(r.app_name, "Kestrune Desktop");
    EXPECT_EQ(r.app_icon, icon);
    EXPECT_EQ(r.sound_name, "message-new-instant");
    EXPECT_FALSE(r.has_loop_hint);
    EXPECT_EQ(r.urgency, 1);
  }
  EXPECT_EQ(received[0].summary, "📁 收到新文件");
  EXPECT_EQ(received[0].body, "报告 2024.xlsx\n正在自动处理...");
  EXPECT_EQ(received[1].summary, "文件监控");
  EXPECT_LT(received[0].timeout, received[1].timeout);  // short, then long
  EXPECT_GT(received[0].timeout, 0);
}

TEST_F(LibnotifyToast, FileNameThatIsNotUtf8StillShowsTheToast) {
  // Linux file names are bytes; the bus only carries UTF-8.
  RecordingDaemon daemon;
  NotificationManager manager(toast_, install_.str());
  std::string output;
  {
    testsupport::CapturedStdout out;
    // The bytes 0xff and 0xfe are not valid UTF-8; each must become U+FFFD before the text goes on
    // the bus.
    manager.show_file_received("bad\xff\xfename.csv");
    output = out.text();
  }
  EXPECT_EQ(output, "");
  const auto received = daemon.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body, "bad\uFFFD\uFFFDname.csv\n正在自动处理...");
  EXPECT_EQ(received[0].app_icon, "");
}

TEST_F(LibnotifyToast, RealDaemonShowsTheToast) {
  // Skipped without an X display or the daemon binary.
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display for the daemon";
  if (!fs::exists("/usr/bin/dunst")) GTEST_SKIP() << "dunst is not installed";
  {
    testsupport::TempDir config_dir;
    const std::string config = (config_dir.path() / "dunstrc").string();
    testsupport::write_file(config, "[global]\n");
    // The child runs the daemon only within this block, so when it ends the name is released,
    // which is checked at the end of the test.
    bustest::Child dunst({"dunst", "-config", config});
    ASSERT_TRUE(bustest::eventually([] { return bustest::name_has_owner(NOTIFICATIONS); }))
        << "dunst did not take the notification name";
    NotificationManager manager(toast_, install_.str());
    std::string output;
    const auto started = std::chrono::steady_clock::now();
    {
      testsupport::CapturedStdout out;
      manager.show_file_received("发票.pdf");
      manager.show_error("后端启动失败，请检查配置");
      output = out.text();
    }
    // Both toasts, one of them an error, must reach the real daemon within 10 s and print nothing.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(output, "");
  }
  EXPECT_TRUE(bustest::eventually([] { return !bustest::name_has_owner(NOTIFICATIONS); }));
}

TEST_F(LibnotifyToast, WithoutDaemonTheFailureIsLoggedAndTheCallReturns) {
  NotificationManager manager(toast_, install_.str());
  std::vector<std::string> lines;
  const auto started = std::chrono::steady_clock::now();
  {
    testsupport::CapturedStdout out;
    // No service owns the name here, so both calls fail; each must return within 10 s and log its
    // own line.
    manager.show_error("后端启动失败，请检查配置");
    manager.show("文件监控", "文件监控已关闭");
    lines = out.lines();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_EQ(lines.size(), 2u);  // no retry, but the second toast tries again
  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind(FAILURE_PREFIX, 0), 0u) << line;
    EXPECT_GT(line.size(), FAILURE_PREFIX.size()) << "the failure's own text follows";
  }

  // Once a daemon is there again, the same facility shows toasts again.
  RecordingDaemon daemon;
  std::string after;
  {
    testsupport::CapturedStdout out;
    manager.show("文件监控", "文件监控已开启");
    after = out.text();
  }
  EXPECT_EQ(after, "");
  EXPECT_EQ(daemon.received().size(), 1u);
}

TEST(LibnotifyLoading, MissingLibraryGivesNoFacility) {
  // A library name that cannot be loaded yields no facility instead of throwing.
  EXPECT_EQ(make_libnotify_toast("Kestrune Desktop", "libnotify-not-installed.so.0"), nullptr);
}

}  // namespace
