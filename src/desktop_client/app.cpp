/*
 * Implements the application object: its construction from process-wide services, the start-up
 * sequence, the main window with its bridge registrations, the tray callbacks and the quit
 * sequence. run() drives everything in a fixed order: it prints the banner, withholds secrets and
 * claims the web view storage, then starts the back end, the file watcher, the tray and the
 * window, and hands control to the GUI. window_ and system_tray_ are shared with the tray thread,
 * so they are only read or written under members_mutex_. create_window() has to follow
 * start_backend(), because backend_ready() decides between the service's page and the offline
 * page.
 */
#include "desktop_client/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include "desktop_client/offline_page.hpp"
#include "desktop_client/util/console.hpp"
#include "desktop_client/util/files.hpp"
#include "desktop_client/util/secret_env.hpp"
#include "desktop_client/util/system_files.hpp"

namespace desktop_client {

namespace fs = std::filesystem;

namespace {

// The twenty page bridge operations in the order the window registers them.
const char* const kOperations[] = {
    "get_watch_status",   "toggle_file_watch",        "get_tasks",          "get_version",
    "open_folder",        "list_files",               "get_workspaces",     "add_workspace",
    "remove_workspace",   "get_file_tree",            "open_in_explorer",   "watch_folder",
    "unwatch_folder",     "upload_local_file",        "import_folder_via_upload",
    "check_backend_health", "save_download_file",     "get_download_dir",   "set_download_dir",
    "reset_download_dir",
};

std::string origin_of(const std::string& url) {
  // scheme://host[:port] up to the first "/" after the authority.
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  auto path_start = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, path_start);
}

}  // namespace

// ProcessParts' default member initialisers run in declaration order, so the settings store exists
// before the folder service reads its file.
KestruneDesktop::KestruneDesktop() : KestruneDesktop(ProcessParts{}) {}

KestruneDesktop::KestruneDesktop(ProcessParts parts)
    : KestruneDesktop(parts.config, parts.notification, parts.file_watcher, std::move(parts.fs_api),
                      platform::process_facilities(), core::PROJECT_ROOT()) {}

// Members are initialised in declaration order, not list order: backend_ is declared last, so
// facilities_ and install_dir_ are already set when it is built.
KestruneDesktop::KestruneDesktop(core::ConfigManager& config,
                                 core::NotificationManager& notification,
                                 core::FileWatcher& file_watcher,
                                 std::unique_ptr<core::FileSystemAPI> fs_api,
                                 platform::Facilities facilities, std::string install_dir)
    : config_(config),
      notification_(notification),
      file_watcher_(file_watcher),
      fs_api_(std::move(fs_api)),
      facilities_(std::move(facilities)),
      install_dir_(std::move(install_dir)),
      backend_(config_, facilities_.server_host, install_dir_) {}

std::shared_ptr<platform::WebWindow> KestruneDesktop::main_window() const {
  std::lock_guard<std::mutex> lock(members_mutex_);
  return window_;
}

// The raw pointer stays valid only while window_ still holds the window; the lock covers only the
// read.
platform::WebWindow* KestruneDesktop::window() {
  std::lock_guard<std::mutex> lock(members_mutex_);
  return window_.get();
}

// Throws rather than answering null when no file manager facility was installed.
platform::Shell& KestruneDesktop::shell() {
  if (!facilities_.shell) throw std::runtime_error("no file manager is available");
  return *facilities_.shell;
}

bool KestruneDesktop::start_backend() { return backend_.start_backend(); }

Json KestruneDesktop::check_backend_health() { return backend_.check_backend_health(); }

void KestruneDesktop::safe_print(const std::string& text) {
  // Output is always UTF-8 here, so no character can fail to encode.
  console_line(text);
}

// Candidates are tried in order and the first existing one wins; an error while checking counts as
// missing.
std::optional<std::string> KestruneDesktop::resolve_icon(const std::string& install_dir) {
  const fs::path root = util::path_from(install_dir);
  const fs::path assets = root / "desktop_client" / "assets";
  for (const fs::path& candidate : {assets / "icon.ico", assets / "favicon-256.png",
                                    assets / "icon.png", root / "www" / "assets" / "favicon-256.png"}) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return util::path_text(candidate);
  }
  return std::nullopt;
}

void KestruneDesktop::create_window() {
  const core::AppConfig cfg = config_.snapshot();
  platform::WindowOptions options;
  options.title = WINDOW_TITLE;
  options.width = static_cast<int>(cfg.ui.window_width);
  options.height = static_cast<int>(cfg.ui.window_height);
  options.resizable = true;
  options.min_width = 800;
  options.min_height = 600;
  options.background_color = "#0F172A";

  std::string shown;
  // The offline page is always supplied as a fallback, even when the service's page is loaded.
  options.fallback_html = get_offline_html(install_dir_);
  if (backend_.backend_ready()) {
    options.url = cfg.backend_url() + "/chat";
    shown = options.url;
  } else {
    options.html = options.fallback_html;
    shown = "(offline)";
  }
  // Only the service's own pages may use the bridge; in local mode also the two fixed
  // addresses the offline page may move to.
  const std::string own = origin_of(cfg.backend_url());
  if (!own.empty()) options.bridge_origins.push_back(own);
  if (!cfg.is_cloud_mode() && !cfg.is_lan_mode()) {
    options.bridge_origins.push_back("http://127.0.0.1:9002");
    options.bridge_origins.push_back("http://127.0.0.1:8088");
  }
  // A service on this machine answers under each of its loopback names.
  options.bridge_loopback_alike = !cfg.is_cloud_mode();

  // Throws before window_ is set and before any operation is exposed.
  if (!facilities_.webview) throw std::runtime_error("no web view facility is available");
  std::shared_ptr<platform::WebWindow> window = facilities_.webview->create_window(options);
  {
    std::lock_guard<std::mutex> lock(members_mutex_);
    window_ = window;
  }
  // check_backend_health is not one of the handler operations, so bridge_function would reject its
  // name. It is wrapped here on the network lane because it waits on the service.
  for (const char* name : kOperations) {
    const std::string op = name;
    if (op == "check_backend_health") {
      window->expose(op, wrap_operation(op, Arity::none,
                                        [this](const Json&) { return check_backend_health(); },
                                        platform::BridgeLane::network));
    } else {
      window->expose(op, bridge_function(op));
    }
  }
  console_line("[Window] 窗口已创建，URL: " + shown);
}

void KestruneDesktop::start_system_tray() {
  // Each callback captures this, so the object must outlive the tray. The tray is published under
  // the lock before it starts, so on_quit() can find it.
  auto tray = std::make_shared<core::SystemTray>(
      [this] { on_show_window(); }, [this] { on_quit(); },
      [this](bool enabled) { on_toggle_watch(enabled); }, [this] { on_settings(); });
  {
    std::lock_guard<std::mutex> lock(members_mutex_);
    system_tray_ = tray;
  }
  tray->start_async();
}

void KestruneDesktop::on_show_window() {
  if (auto window = main_window()) {
    window->show();
    window->restore();
  }
}

void KestruneDesktop::on_settings() { on_show_window(); }

void KestruneDesktop::on_toggle_watch(bool enabled) {
  // The notification is shown whatever toggle_file_watch answers.
  toggle_file_watch(Json(enabled));
  notification_.show("文件监控", std::string("已") + (enabled ? "启用" : "禁用") + "文件监控");
}

void KestruneDesktop::on_quit() {
  console_line("[App] 正在退出...");
  file_watcher_.stop();
  std::shared_ptr<core::SystemTray> tray;
  std::shared_ptr<platform::WebWindow> window;
  {
    std::lock_guard<std::mutex> lock(members_mutex_);
    tray = system_tray_;
    window = window_;
  }
  if (tray) tray->stop();
  if (window) window->destroy();
  console_line("[App] 再见！");
  // std::_Exit skips stdio flushing and static destructors, so buffered output is flushed here
  // first.
  std::fflush(stdout);
  std::fflush(stderr);
  // Nothing else is cleaned up: an in-process back end ends with the process.
  std::_Exit(0);
}

void KestruneDesktop::run() {
  // The settings have read the secrets: nothing started from here on inherits them.
  util::withhold_secrets();
  const core::AppConfig cfg = config_.snapshot();
  const std::string rule(50, '=');
  std::string mode;
  if (cfg.is_cloud_mode()) {
    mode = "[Cloud]";
  } else if (cfg.is_lan_mode()) {
    mode = "[LAN] " + cfg.server.lan_host + ":" + std::to_string(cfg.server.lan_port);
  } else {
    mode = "[Local]";
  }
  safe_print(rule);
  safe_print(std::string("  Tallowin Desktop v") + VERSION + " - 研发费用合规助手");
  safe_print("  Mode: " + mode);
  safe_print(rule);

  // A second copy on the same settings folder is refused before anything of it opens.
  const fs::path storage = config_.config_dir() / "webview_data";
  if (facilities_.webview) facilities_.webview->claim_storage(util::path_text(storage));

  // A failed start only notifies the user; start-up goes on, and the window then shows the offline
  // page.
  if (!start_backend()) notification_.show_error("后端启动失败，请检查配置");

  {
    // A fresh snapshot is taken, read after the back end has started.
    const core::AppConfig now = config_.snapshot();
    if (now.watch.enabled && !now.is_cloud_mode()) file_watcher_.start();
  }

  start_system_tray();
  create_window();
  console_line("[App] 启动 WebView...");

  platform::GuiOptions gui;
  gui.debug = config_.snapshot().dev_mode;
  gui.icon = resolve_icon(install_dir_);
  // Cookies are the service's session tokens: the storage is for its owner's eyes only.
  util::create_private_folders(storage);
  gui.storage_path = util::path_text(storage);
  gui.private_mode = false;
  facilities_.webview->start(gui);

  // When the GUI's start() returns, the process ends here, so run() never returns.
  on_quit();
}

}  // namespace desktop_client
