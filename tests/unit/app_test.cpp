/*
 * Tests window creation and tray callbacks by building the whole desktop application from fakes: a
 * temporary home and install folder, a settings reader that looks names up in a map instead of the
 * process environment, and fake toast, webview and shell facilities that record what they are
 * asked to do. Each test builds an App with the environment and optional settings text it needs,
 * calls create_window or a tray callback, then checks the fake window's options, the operation
 * names and lanes it exposed, the toasts shown and the lines captured from standard output.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop_client/app.hpp"
#include "desktop_client/platform/fake/fake_notifier.hpp"
#include "desktop_client/platform/fake/fake_shell.hpp"
#include "desktop_client/platform/fake/fake_toast.hpp"
#include "desktop_client/platform/fake/fake_webview.hpp"
#include "support/silent_listener.hpp"
#include "support/support.hpp"

using namespace desktop_client;
namespace fake = desktop_client::platform::fake;
using testsupport::CapturedStdout;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

using Env = std::map<std::string, std::string>;

// Owns every collaborator of the application. Members are destroyed in reverse order of
// declaration, so app goes first and the temporary folders go last, after everything that refers
// to them.
struct App {
  explicit App(std::map<std::string, std::string> env, const std::string& config_json = "") {
    // The settings folder must exist before ConfigManager reads it. config.json is written only
    // when the test passes text, so an empty string means no settings file and the defaults apply.
    std::filesystem::create_directories(home.path() / ".kestrune");
    if (!config_json.empty()) write_file(home.path() / ".kestrune" / "config.json", config_json);
    // The lookup lambda holds its own copy of env, so it stays valid after the constructor
    // returns; a name missing from the map reads as nullopt, like an unset variable.
    config = std::make_unique<core::ConfigManager>(
        std::nullopt, core::ConfigManager::Locations{install.path(), home.path()},
        [env](const std::string& name) -> std::optional<std::string> {
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        });
    toast = std::make_shared<fake::FakeToast>();
    // The toast fake is shared with the notification manager, so tests read what was shown through
    // a.toast.
    notification = std::make_unique<core::NotificationManager>(toast, install.str());
    // FileWatcher is built from references to config and notification, which is why both are
    // created first and kept alive in members for as long as App lives.
    watcher = std::make_unique<core::FileWatcher>(*config, *notification, notifiers.factory());
    webview = std::make_shared<fake::FakeWebViewFacility>();
    shell = std::make_shared<fake::FakeShell>();
    // Only the webview and shell facilities are filled in; tests inspect windows through the
    // webview fake.
    platform::Facilities facilities;
    facilities.webview = webview;
    facilities.shell = shell;
    app = std::make_unique<KestruneDesktop>(
        *config, *notification, *watcher,
        std::make_unique<core::FileSystemAPI>(home.path() / ".kestrune"), facilities,
        install.str());
  }

  TempDir home;
  TempDir install;
  fake::FakeNotifiers notifiers;
  std::unique_ptr<core::ConfigManager> config;
  std::shared_ptr<fake::FakeToast> toast;
  std::unique_ptr<core::NotificationManager> notification;
  std::unique_ptr<core::FileWatcher> watcher;
  std::shared_ptr<fake::FakeWebViewFacility> webview;
  std::shared_ptr<fake::FakeShell> shell;
  std::unique_ptr<KestruneDesktop> app;
};

// The exact order in which create_window exposes operations to the page. Tests compare whole lists
// against it, so adding, removing or reordering a registration means editing this list too.
const std::vector<std::string> kRegistrationOrder = {
    "get_watch_status",   "toggle_file_watch", "get_tasks",          "get_version",
    "open_folder",        "list_files",        "get_workspaces",     "add_workspace",
    "remove_workspace",   "get_file_tree",     "open_in_explorer",   "watch_folder",
    "unwatch_folder",     "upload_local_file", "import_folder_via_upload",
    "check_backend_health", "save_download_file", "get_download_dir", "set_download_dir",
    "reset_download_dir"};

}  // namespace

// Nothing answers on the configured port here, so the window gets inline HTML that can call
// check_backend_health instead of a URL to load.
TEST(MainWindow, OfflinePageWhenNoBackEndWasFound) {
  App a(Env{{"DEPLOY_MODE", "local"}, {"DESKTOP_PORT", "1"}},
        R"({"ui": {"window_width": 1024, "window_height": 700}})");
  CapturedStdout out;
  a.app->create_window();
  auto window = a.webview->last_window();
  ASSERT_TRUE(window);
  const auto& o = window->options();
  EXPECT_EQ(o.title, "Tallowin | Kestrune 研发费用合规助手");
  EXPECT_TRUE(o.url.empty());
  EXPECT_NE(o.html.find("check_backend_health"), std::string::npos);
  // Width and height come from the ui settings; the minimum size, resizable flag and background
  // colour do not depend on them.
  EXPECT_EQ(o.width, 1024);
  EXPECT_EQ(o.height, 700);
  EXPECT_TRUE(o.resizable);
  EXPECT_EQ(o.min_width, 800);
  EXPECT_EQ(o.min_height, 600);
  EXPECT_EQ(o.background_color, "#0F172A");
  EXPECT_EQ(window->exposed_names(), kRegistrationOrder);
  // The configured port's loopback origin comes first, followed by two fixed loopback origins.
  EXPECT_EQ(o.bridge_origins, (std::vector<std::string>{"http://127.0.0.1:1", "http://127.0.0.1:9002",
                                                        "http://127.0.0.1:8088"}));
  // "(offline)" stands in the log where a URL would otherwise appear.
  EXPECT_EQ(out.lines(), (std::vector<std::string>{"[Window] 窗口已创建，URL: (offline)"}));
}

// What waits on the service or on the user never holds the workers that answer the rest.
TEST(MainWindow, OperationsThatWaitOutsideTheProgramRunInLanesOfTheirOwn) {
  App a(Env{{"DEPLOY_MODE", "local"}, {"DESKTOP_PORT", "1"}});
  CapturedStdout out;
  a.app->create_window();
  auto window = a.webview->last_window();
  ASSERT_TRUE(window);
  using platform::BridgeLane;
  // Operations missing from this map are expected on the local lane.
  const std::map<std::string, BridgeLane> waiting = {
      {"upload_local_file", BridgeLane::network},  {"import_folder_via_upload", BridgeLane::network},
      {"save_download_file", BridgeLane::network}, {"check_backend_health", BridgeLane::network},
      {"open_folder", BridgeLane::desktop},        {"add_workspace", BridgeLane::desktop},
      {"set_download_dir", BridgeLane::desktop},   {"open_in_explorer", BridgeLane::desktop},
  };
  // Iterates the full registration list rather than the map, so a name that should be local but
  // was put on a waiting lane also fails; streaming the name labels the failure.
  for (const std::string& name : kRegistrationOrder) {
    const auto it = waiting.find(name);
    EXPECT_EQ(window->lane_of(name), it == waiting.end() ? BridgeLane::local : it->second) << name;
  }
}

TEST(MainWindow, ServicePageUsesTheSettingsHostAndPort) {
  testsupport::SilentListener listener;  // accepts connections: enough for the local probe
  const std::string port = std::to_string(listener.port());
  // The settings host replaces the loopback address in the page URL, while the port comes from the
  // environment.
  App a(Env{{"DEPLOY_MODE", "local"}, {"DESKTOP_PORT", port}}, R"({"server": {"host": "localhost"}})");
  CapturedStdout out;
  // The listener accepts the probe, so start_backend reports success and logs that the service is
  // already running instead of starting one.
  ASSERT_TRUE(a.app->start_backend());
  a.app->create_window();
  auto window = a.webview->last_window();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->options().url, "http://localhost:" + port + "/chat");
  EXPECT_TRUE(window->options().html.empty());
  const auto lines = out.lines();
  // Exactly two log lines are expected: the service line and then the window line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[Backend] 后端已在运行 (端口 " + port + ")");
  EXPECT_EQ(lines[1], "[Window] 窗口已创建，URL: http://localhost:" + port + "/chat");
}

TEST(MainWindow, CloudModeOnlyTrustsTheCloudOrigin) {
  App a(Env{{"DEPLOY_MODE", "cloud"}, {"CLOUD_URL", "https://svc.example:8443/"}});
  CapturedStdout out;
  a.app->create_window();
  EXPECT_EQ(a.webview->last_window()->options().bridge_origins,
            (std::vector<std::string>{"https://svc.example:8443"}));
  EXPECT_FALSE(a.webview->last_window()->options().bridge_loopback_alike);
}

TEST(MainWindow, LocalAndLanModesTakeEveryLoopbackNameForTheService) {
  // Each mode builds a fresh App; SCOPED_TRACE names the mode in any failure.
  for (const char* mode : {"local", "lan"}) {
    SCOPED_TRACE(mode);
    App a(Env{{"DEPLOY_MODE", mode}});
    CapturedStdout out;
    a.app->create_window();
    EXPECT_TRUE(a.webview->last_window()->options().bridge_loopback_alike);
  }
}

TEST(MainWindow, HealthOperationTakesNoArgument) {
  App a(Env{{"DEPLOY_MODE", "local"}});
  CapturedStdout out;
  a.app->create_window();
  auto window = a.webview->last_window();
  // A health check given one argument must throw instead of ignoring the extra value.
  EXPECT_THROW(window->call("check_backend_health", Json::array({1})), std::exception);
}

TEST(WindowIcon, FirstExistingCandidateWins) {
  TempDir install;
  const auto assets = install.path() / "desktop_client" / "assets";
  const auto www = install.path() / "www" / "assets";
  // Four candidates are tried in order and the first that exists wins: assets/icon.ico, then
  // assets/favicon-256.png, then assets/icon.png, then www/assets/favicon-256.png. Each step below
  // adds a candidate of higher rank and expects it to take over.
  EXPECT_EQ(KestruneDesktop::resolve_icon(install.str()), std::nullopt);
  std::filesystem::create_directories(www);
  write_file(www / "favicon-256.png", "x");
  EXPECT_EQ(KestruneDesktop::resolve_icon(install.str()), testsupport::text(www / "favicon-256.png"));
  std::filesystem::create_directories(assets);
  write_file(assets / "icon.png", "x");
  EXPECT_EQ(KestruneDesktop::resolve_icon(install.str()), testsupport::text(assets / "icon.png"));
  write_file(assets / "favicon-256.png", "x");
  EXPECT_EQ(KestruneDesktop::resolve_icon(install.str()), testsupport::text(assets / "favicon-256.png"));
  std::filesystem::create_directory(assets / "icon.ico");  // a folder of that name counts
  EXPECT_EQ(KestruneDesktop::resolve_icon(install.str()), testsupport::text(assets / "icon.ico"));
}

TEST(TrayCallbacks, WatchToggleFollowsTheArgumentNotTheWatcher) {
  // Both calls go against the stored setting, so each toast and log line must come from the
  // argument alone.
  App a(Env{{"DEPLOY_MODE", "local"}});  // the watch setting is off
  CapturedStdout out;
  a.app->on_toggle_watch(true);
  a.app->on_toggle_watch(false);
  // The watcher never starts, even while the enable call is being handled.
  EXPECT_FALSE(a.watcher->is_running());
  const auto toasts = a.toast->shown();
  ASSERT_EQ(toasts.size(), 2u);
  EXPECT_EQ(toasts[0].title, "文件监控");
  EXPECT_EQ(toasts[0].message, "已启用文件监控");
  EXPECT_FALSE(toasts[0].long_duration);
  EXPECT_EQ(toasts[1].message, "已禁用文件监控");
  // Only the disable call writes log lines; the enable call shows its toast and nothing else.
  EXPECT_EQ(out.lines(), (std::vector<std::string>{"[FileWatcher] 文件监控已禁用",
                                                   "[FileWatcher] 已停止"}));
}

TEST(TrayCallbacks, ShowAndSettingsShowThenRestoreTheWindow) {
  App a(Env{{"DEPLOY_MODE", "local"}});
  CapturedStdout out;
  // Called before create_window, the callback has no window to act on and must not fail.
  a.app->on_show_window();  // no window yet: nothing happens
  a.app->create_window();
  a.app->on_show_window();
  a.app->on_settings();
  // Each callback asks the window to show and then restore, so two callbacks give four actions in
  // that order.
  EXPECT_EQ(a.webview->last_window()->actions(),
            (std::vector<std::string>{"show", "restore", "show", "restore"}));
}
