#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop_client/util/json.hpp"
#include "desktop_client/util/json_reader.hpp"

namespace desktop_client::core {

// Defaults that users change in "config.json" or through the environment.
inline constexpr const char* DEFAULT_CLOUD_URL = "https://compliance.tallowin.example";
inline constexpr const char* DEFAULT_LAN_HOST = "192.168.1.100";
inline constexpr const char* DEFAULT_DASHSCOPE_BASE_URL =
    "https://dashscope.aliyuncs.com/compatible-mode/v1";

struct WatchConfig {
  bool enabled = false;
  std::vector<std::string> watch_paths;
  std::vector<std::string> file_extensions{".zip", ".rar", ".7z", ".xlsx", ".xls", ".csv", ".pdf"};
  bool auto_process = true;
};

struct UIConfig {
  long long window_width = 1400;
  long long window_height = 900;
  bool start_minimized = false;
  std::string theme = "auto";
};

struct ServerConfig {
  std::string host = "127.0.0.1";
  long long port = 9002;
  bool auto_start = true;
  long long timeout = 30;
  std::string cloud_url = DEFAULT_CLOUD_URL;
  std::string deploy_mode = "cloud";
  std::string lan_host = DEFAULT_LAN_HOST;
  long long lan_port = 9002;
};

struct AIConfig {
  std::optional<std::string> dashscope_api_key;
  std::string dashscope_model = "qwen-plus";
  std::string dashscope_base_url = DEFAULT_DASHSCOPE_BASE_URL;
};

struct PerformanceConfig {
  long long max_threads = 3;
  long long excel_preview_rows = 100;
  long long pdf_preview_dpi = 150;
};

// The installation folder: the folder that holds the running executable, native form, no
// final separator. Set once by the entry before anything reads it (set_project_root).
const std::string& PROJECT_ROOT();
void set_project_root(const std::string& folder);

// Always true: the program runs as the installed executable.
bool _is_packaged();

struct AppConfig {
  WatchConfig watch;
  UIConfig ui;
  ServerConfig server;
  AIConfig ai;
  PerformanceConfig performance;
  // Top-level texts: null in the file gives none (nullopt); the default replaces only an
  // absent key.
  std::optional<std::string> workspace_dir = PROJECT_ROOT();
  std::optional<std::string> outputs_dir = default_outputs_dir();
  std::optional<std::string> download_dir = std::string();
  std::vector<std::string> recent_workspaces;
  std::optional<std::string> current_workspace;
  bool dev_mode = false;
  std::optional<std::string> log_level = std::string("INFO");

  bool is_cloud_mode() const { return server.deploy_mode == "cloud"; }
  bool is_lan_mode() const { return server.deploy_mode == "lan"; }
  std::string backend_url() const;
  std::string backend_health_url() const { return backend_url() + "/health"; }

  static std::string default_outputs_dir();
};

// Section records as string-keyed records in field order (the store reads them back by
// name; a name that is not a field rejects the file). A value of another JSON type than its
// field's is not rejected: see ConfigManager.
Json to_json(const WatchConfig&);
Json to_json(const UIConfig&);
Json to_json(const ServerConfig&);
Json to_json(const AIConfig&);
Json to_json(const PerformanceConfig&);

// The settings store. The record is shared by every thread of the program: readers take
// consistent copies with snapshot(), writers change it under the store's lock with update(),
// and save() writes one consistent state; a second lock keeps two saves from writing the file
// at once, and an advisory lock on "config.json.lock" keeps saves of other processes apart.
// Each save re-reads the file under that lock and applies this process's changes of the lists
// (watch_paths, recent_workspaces) to the lists the file holds, so another process's additions
// and removals are kept. Opening never takes that lock (saves replace the file whole), and no
// save writes a file larger than the loader reads.
class ConfigManager {
 public:
  // Settings folder chosen as the program does it; home folder and executable folder given
  // explicitly so tests can point them anywhere (an empty home_dir stands for
  // util::home_folder()). The default constructor uses PROJECT_ROOT(), the home folder and the
  // process environment.
  struct Locations {
    std::filesystem::path executable_dir;
    std::filesystem::path home_dir;
  };
  using Environment = std::function<std::optional<std::string>(const std::string&)>;

  explicit ConfigManager(std::optional<std::filesystem::path> config_dir = std::nullopt);
  ConfigManager(std::optional<std::filesystem::path> config_dir, const Locations& where,
                Environment env);

  const std::filesystem::path& config_dir() const { return config_dir_; }
  const std::filesystem::path& config_file() const { return config_file_; }

  AppConfig snapshot() const;
  // Runs fn on the shared record under the store's lock; fn must not call back into the store.
  // A text field that holds a value of another JSON type (see foreign_values_) reads as a
  // marker text inside fn, so that any assignment to it counts as a change.
  void update(const std::function<void(AppConfig&)>& fn);

  void save();
  void add_recent_workspace(const std::string& path);
  void set_current_workspace(const std::string& path);

  // One change of a list, replayed on the list the file holds at the next save.
  struct ListChange {
    enum class Kind { append, remove, to_front } kind;
    std::string value;
  };

 private:
  AppConfig load();
  void apply_env_overrides(const Environment& env);
  void change(const std::function<void(AppConfig&)>& fn, const ListChange* recent_change);
  bool write_first_run_file(const AppConfig& defaults);
  // Throws std::length_error naming the bound for a text the loader would refuse.
  std::string settings_text(const AppConfig& config, const std::map<std::string, Json>& foreign,
                            const util::NumberTexts& texts) const;
  void write_settings_file(const AppConfig& config, const std::map<std::string, Json>& foreign,
                           const util::NumberTexts& texts);
  Json file_object(const AppConfig& config, const std::map<std::string, Json>& foreign) const;

  std::filesystem::path config_dir_;
  std::filesystem::path config_file_;
  std::filesystem::path lock_file_;
  mutable std::mutex mutex_;  // guards config_, foreign_values_, the list changes, number_texts_
  std::mutex save_mutex_;     // taken before mutex_ when both are held
  AppConfig config_;
  // "dashscope_api_key" of the file as read (null when absent, on first run and after a
  // rejected file); a save writes it back while the key in memory came from the environment.
  Json file_api_key_;
  bool api_key_from_env_ = false;
  // Values of another JSON type than their field's, by JSON pointer ("/server/port",
  // "/workspace_dir"). Meanwhile the field holds its default (deploy_mode: the value's JSON
  // text, which is neither "cloud" nor "lan"). A save writes the value back as read while the
  // field has not been changed since the load; an environment override or an update() that
  // changes the field drops it (for a text field any assignment is a change; for other fields
  // an update that stores the default it already holds is not seen).
  std::map<std::string, Json> foreign_values_;
  // Changes of the lists since the last save.
  std::vector<ListChange> watch_changes_;
  std::vector<ListChange> recent_changes_;
  // Source texts of the file's numbers: those not changed are written back as they stood.
  util::NumberTexts number_texts_;
};

// The one store of the process; a construction that throws leaves none, so a later call
// tries again.
ConfigManager& get_config();

}  // namespace desktop_client::core
