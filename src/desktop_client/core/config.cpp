/*
 * Keeps the application's settings: a process-wide installation folder, the mapping between the
 * settings records and "config.json", and a store that loads, changes and saves them. Each section
 * record is described by a table of key and member-pointer pairs. That table drives reading
 * (section_from, take), writing (record_json, plain_form) and the JSON-pointer lookups in
 * visit_field. ConfigManager loads the file when constructed, overlays environment variables,
 * hands out copies through snapshot and applies edits through update under its mutex. Values of
 * the wrong JSON type are kept aside by pointer and written back, and list edits are logged so
 * save can replay them onto a file another process changed meanwhile.
 */
#include "desktop_client/core/config.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "desktop_client/util/console.hpp"
#include "desktop_client/util/files.hpp"
#include "desktop_client/util/system.hpp"
#include "desktop_client/util/system_files.hpp"

namespace desktop_client::core {

namespace fs = std::filesystem;

// ---- installation folder ---------------------------------------------------------------------

namespace {

// Function-local statics exist from first use, whatever order other files' static initialisers run
// in.
std::mutex& root_mutex() {
  static std::mutex m;
  return m;
}

// Never freed: readers hold references to it for the whole run.
std::string*& root_slot() {
  static std::string* root = nullptr;
  return root;
}

std::string folder_text(fs::path folder) {
  // make_preferred turns '/' into '\' on Windows and changes nothing elsewhere.
  folder.make_preferred();
  // "/opt/app/" -> "/opt/app"; a root keeps its separator.
  while (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  return util::path_text(folder);
}

std::string executable_folder() {
  const fs::path exe = util::executable_path();
  // A relative or empty executable path cannot give a location, so the working directory is used
  // instead.
  if (exe.is_absolute()) return folder_text(exe.parent_path());
  // The entry always sets the folder; this only serves programs that never do (tests).
  return folder_text(fs::current_path());
}

}  // namespace

const std::string& PROJECT_ROOT() {
  std::lock_guard lock(root_mutex());
  std::string*& root = root_slot();
  // Created lazily under the lock. When set_project_root runs first, this branch is never taken.
  if (root == nullptr) root = new std::string(executable_folder());
  return *root;
}

void set_project_root(const std::string& folder) {
  std::lock_guard lock(root_mutex());
  std::string*& root = root_slot();
  std::string text = folder_text(util::path_from(folder));
  // An existing string is overwritten in place rather than replaced, so references PROJECT_ROOT
  // returned earlier stay valid and read the new text.
  if (root == nullptr) {
    root = new std::string(std::move(text));
  } else {
    *root = std::move(text);
  }
}

// Constant true, so the constructor always looks beside the executable for a settings folder
// before the home folder.
bool _is_packaged() { return true; }

// ---- records ---------------------------------------------------------------------------------

std::string AppConfig::backend_url() const {
  // Cloud is tested before LAN, and any other mode builds the local host and port address.
  if (is_cloud_mode()) return server.cloud_url;
  if (is_lan_mode()) return "http://" + server.lan_host + ":" + std::to_string(server.lan_port);
  return "http://" + server.host + ":" + std::to_string(server.port);
}

std::string AppConfig::default_outputs_dir() {
  // Follows PROJECT_ROOT, so a call before set_project_root gives a folder under the executable's
  // directory.
  fs::path outputs = util::path_from(PROJECT_ROOT()) / "outputs";
  return util::path_text(outputs.make_preferred());
}

namespace {

// One field of a record: its key in "config.json" and the member that holds it.
template <class R>
using Member = std::variant<bool R::*, long long R::*, std::string R::*,
                            std::optional<std::string> R::*, std::vector<std::string> R::*>;

template <class R>
struct Field {
  const char* name;
  Member<R> member;
};

// Specialised once per record type; a type without a specialisation cannot be read or written.
template <class R>
struct Fields;

template <>
struct Fields<WatchConfig> {
  static constexpr const char* record = "WatchConfig";
  // A record member with no row here is neither read from nor written to the file.
  static constexpr std::array<Field<WatchConfig>, 4> list{{
      {"enabled", &WatchConfig::enabled},
      {"watch_paths", &WatchConfig::watch_paths},
      {"file_extensions", &WatchConfig::file_extensions},
      {"auto_process", &WatchConfig::auto_process},
  }};
};

template <>
struct Fields<UIConfig> {
  static constexpr const char* record = "UIConfig";
  static constexpr std::array<Field<UIConfig>, 4> list{{
      {"window_width", &UIConfig::window_width},
      {"window_height", &UIConfig::window_height},
      {"start_minimized", &UIConfig::start_minimized},
      {"theme", &UIConfig::theme},
  }};
};

template <>
struct Fields<ServerConfig> {
  static constexpr const char* record = "ServerConfig";
  static constexpr std::array<Field<ServerConfig>, 8> list{{
      {"host", &ServerConfig::host},
      {"port", &ServerConfig::port},
      {"auto_start", &ServerConfig::auto_start},
      {"timeout", &ServerConfig::timeout},
      {"cloud_url", &ServerConfig::cloud_url},
      {"deploy_mode", &ServerConfig::deploy_mode},
      {"lan_host", &ServerConfig::lan_host},
      {"lan_port", &ServerConfig::lan_port},
  }};
};

template <>
struct Fields<AIConfig> {
  static constexpr const char* record = "AIConfig";
  static constexpr std::array<Field<AIConfig>, 3> list{{
      {"dashscope_api_key", &AIConfig::dashscope_api_key},
      {"dashscope_model", &AIConfig::dashscope_model},
      {"dashscope_base_url", &AIConfig::dashscope_base_url},
  }};
};

template <>
struct Fields<PerformanceConfig> {
  static constexpr const char* record = "PerformanceConfig";
  static constexpr std::array<Field<PerformanceConfig>, 3> list{{
      {"max_threads", &PerformanceConfig::max_threads},
      {"excel_preview_rows", &PerformanceConfig::excel_preview_rows},
      {"pdf_preview_dpi", &PerformanceConfig::pdf_preview_dpi},
  }};
};

// The top-level fields read from the file; "dev_mode" is never read.
constexpr std::array<Field<AppConfig>, 6> top_level_fields{{
    {"workspace_dir", &AppConfig::workspace_dir},
    {"outputs_dir", &AppConfig::outputs_dir},
    {"download_dir", &AppConfig::download_dir},
    {"recent_workspaces", &AppConfig::recent_workspaces},
    {"current_workspace", &AppConfig::current_workspace},
    {"log_level", &AppConfig::log_level},
}};

Json value_json(bool v) { return v; }
Json value_json(long long v) { return v; }
Json value_json(const std::string& v) { return v; }
// An empty optional is written as JSON null, which take reads back as empty.
Json value_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json value_json(const std::vector<std::string>& v) {
  Json list = Json::array();
  for (const auto& item : v) list.push_back(item);
  return list;
}

// Stores a JSON value in a field when its type is the field's; false leaves the field as it was.
bool take(const Json& v, bool& field) {
  if (!v.is_boolean()) return false;
  field = v.get<bool>();
  return true;
}
bool take(const Json& v, long long& field) {
  // The JSON library keeps non-negative integers as unsigned, so they are checked against
  // LLONG_MAX first: 18446744073709551615 does not fit and becomes a foreign value.
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(LLONG_MAX)) return false;
    field = static_cast<long long>(u);
    return true;
  }
  // Floating values such as 8000.0 are refused, not rounded.
  if (!v.is_number_integer()) return false;
  field = v.get<long long>();
  return true;
}
bool take(const Json& v, std::string& field) {
  if (!v.is_string()) return false;
  field = v.get<std::string>();
  return true;
}
bool take(const Json& v, std::optional<std::string>& field) {
  if (v.is_null()) {
    field.reset();
    return true;
  }
  if (!v.is_string()) return false;
  field = v.get<std::string>();
  return true;
}
bool take(const Json& v, std::vector<std::string>& field) {
  if (!v.is_array()) return false;
  std::vector<std::string> items;
  for (const auto& item : v) {
    // One non-text item refuses the whole list, and the field keeps its old contents because it is
    // assigned only at the end.
    if (!item.is_string()) return false;
    items.push_back(item.get<std::string>());
  }
  field = std::move(items);
  return true;
}

template <class R>
Json record_json(const R& record) {
  Json out = Json::object();
  for (const auto& field : Fields<R>::list) {
    std::visit([&](auto member) { out[field.name] = value_json(record.*member); }, field.member);
  }
  return out;
}

// A section record from the members of its object. A member that is not a field throws
// std::invalid_argument naming it; values of another type are kept aside in `foreign`.
template <class R>
R section_from(const Json& members, const std::string& section,
               std::map<std::string, Json>& foreign) {
  // Starts from the record's defaults, so a key the file lacks keeps its default value.
  R record;
  for (auto it = members.begin(); it != members.end(); ++it) {
    const auto& list = Fields<R>::list;
    auto field = std::find_if(list.begin(), list.end(),
                              [&](const auto& f) { return it.key() == f.name; });
    // One unknown key fails the whole load, and the store then falls back to defaults.
    if (field == list.end()) {
      throw std::invalid_argument(std::string(Fields<R>::record) + " has no field '" + it.key() +
                                  "'");
    }
    bool taken = std::visit([&](auto member) { return take(it.value(), record.*member); },
                            field->member);
    // Section "server" and key "port" give "/server/port", the JSON-pointer form that visit_field
    // and file_object use.
    if (!taken) foreign["/" + section + "/" + it.key()] = it.value();
  }
  return record;
}

// The twelve-key form of a record, without the file's special rules.
Json plain_form(const AppConfig& config) {
  Json out = Json::object();
  out["watch"] = to_json(config.watch);
  out["ui"] = to_json(config.ui);
  out["server"] = to_json(config.server);
  out["ai"] = to_json(config.ai);
  out["performance"] = to_json(config.performance);
  for (const auto& field : top_level_fields) {
    std::visit([&](auto member) { out[field.name] = value_json(config.*member); }, field.member);
    // dev_mode has no table row because it is never read from the file, so it is added by hand.
    if (std::string_view(field.name) == "current_workspace") out["dev_mode"] = config.dev_mode;
  }
  return out;
}

bool ascii_digits(const std::string& text) {
  // Empty text and any sign are refused, so "-1" or "+80" never reach decimal.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal value of ASCII digits; none when it does not fit a long long.
std::optional<long long> decimal(const std::string& digits) {
  long long value = 0;
  for (char c : digits) {
    int d = c - '0';
    // Overflow is checked before multiplying. With value 922337203685477580 and digit 8,
    // (LLONG_MAX - 8) / 10 is 922337203685477579, so the digit is refused; with digit 7 the result
    // is exactly LLONG_MAX.
    if (value > (LLONG_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    // ASCII only, whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Calls visit with the member a pointer such as "/server/port" or "/download_dir" names;
// false when it names none.
template <class R, class V>
bool visit_in(R& record, std::string_view name, V& visit) {
  for (const auto& field : Fields<R>::list) {
    if (name == field.name) {
      std::visit([&](auto member) { visit(record.*member); }, field.member);
      return true;
    }
  }
  return false;
}

template <class V>
bool visit_field(AppConfig& config, std::string_view pointer, V visit) {
  // Only the first slash after the leading one splits section from name: "/server/port/x" looks up
  // the name "port/x", which matches nothing.
  if (pointer.empty() || pointer.front() != '/') return false;
  pointer.remove_prefix(1);
  const auto slash = pointer.find('/');
  if (slash == std::string_view::npos) {
    for (const auto& field : top_level_fields) {
      if (pointer == field.name) {
        std::visit([&](auto member) { visit(config.*member); }, field.member);
        return true;
      }
    }
    return false;
  }
  const std::string_view section = pointer.substr(0, slash);
  const std::string_view name = pointer.substr(slash + 1);
  if (section == "watch") return visit_in(config.watch, name, visit);
  if (section == "ui") return visit_in(config.ui, name, visit);
  if (section == "server") return visit_in(config.server, name, visit);
  if (section == "ai") return visit_in(config.ai, name, visit);
  if (section == "performance") return visit_in(config.performance, name, visit);
  return false;
}

// What a text field holding a foreign value reads as during update(): no assignment a caller
// makes can leave it in place by accident.
const std::string& untouched_marker() {
  static constexpr char text[] = "\0tallowin: value of another JSON type\0";
  // The length is given explicitly so the embedded zero bytes are kept; sizeof minus one drops
  // only the final terminator.
  static const std::string marker(text, sizeof text - 1);
  return marker;
}

using ListChange = ConfigManager::ListChange;

// A multiset difference. Items of before that after does not match become removals, and unmatched
// items of after become additions. Example: before [a], after [c,d,a] with to_front logs to_front
// d, then to_front c, and replay rebuilds [c,d,a].
void record_changes(const std::vector<std::string>& before, const std::vector<std::string>& after,
                    ListChange::Kind addition, std::vector<ListChange>& changes) {
  // A pure reordering also logs nothing, since every item finds a match.
  if (before == after) return;
  std::map<std::string, int> left;
  for (const auto& item : after) ++left[item];
  for (const auto& item : before) {
    if (left[item] > 0) {
      --left[item];
    } else {
      changes.push_back({ListChange::Kind::remove, item});
    }
  }
  std::map<std::string, int> had;
  for (const auto& item : before) ++had[item];
  std::vector<std::string> added;
  for (const auto& item : after) {
    if (had[item] > 0) {
      --had[item];
    } else {
      added.push_back(item);
    }
  }
  // Put at the front one by one, the last added first keeps their order.
  if (addition == ListChange::Kind::to_front) std::reverse(added.begin(), added.end());
  for (auto& item : added) changes.push_back({addition, std::move(item)});
}

constexpr std::size_t RECENT_LIMIT = 10;

// Applies logged edits to a list read from the file. Append adds only when the item is absent, and
// removing an absent item does nothing. To_front moves an existing item instead of duplicating it
// and trims to RECENT_LIMIT. A list another process already changed therefore absorbs these edits
// without error.
std::vector<std::string> replay(std::vector<std::string> list,
                                const std::vector<ListChange>& changes) {
  for (const ListChange& change : changes) {
    auto it = std::find(list.begin(), list.end(), change.value);
    switch (change.kind) {
      case ListChange::Kind::append:
        if (it == list.end()) list.push_back(change.value);
        break;
      case ListChange::Kind::remove:
        if (it != list.end()) list.erase(it);
        break;
      case ListChange::Kind::to_front:
        if (it != list.end()) list.erase(it);
        list.insert(list.begin(), change.value);
        if (list.size() > RECENT_LIMIT) list.resize(RECENT_LIMIT);
        break;
    }
  }
  return list;
}

// How long a save waits for another process's save of the same file.
constexpr auto LOCK_WAIT = std::chrono::seconds(10);

// A settings file as read: the record, the values of other JSON types and the numbers' texts.
struct Loaded {
  AppConfig config;
  std::map<std::string, Json> foreign;
  // The ai key exactly as the file holds it (null when absent), written back when the key in use
  // came from the environment.
  Json file_api_key;
  util::NumberTexts texts;
};

// Throws when the file is not usable.
Loaded read_settings(const fs::path& file) {
  Loaded loaded;
  // The same size cap as settings_text applies when writing, so a file this code writes can always
  // be read back.
  const std::string bytes = util::read_file_bytes(file, util::FILE_JSON_LIMITS.max_bytes);
  Json data = util::parse_json_strict(bytes, util::FILE_JSON_LIMITS, &loaded.texts);
  if (!data.is_object()) {
    throw std::runtime_error("the settings file does not hold a JSON object");
  }
  auto& foreign = loaded.foreign;
  auto section = [&data](const char* key) {
    auto it = data.find(key);
    // A missing section reads as empty and gives that record's defaults; a section of another type
    // fails the load.
    if (it == data.end()) return Json::object();
    if (!it->is_object()) {
      throw std::invalid_argument(std::string("section '") + key + "' is not a JSON object");
    }
    return *it;
  };
  AppConfig& config = loaded.config;
  config.watch = section_from<WatchConfig>(section("watch"), "watch", foreign);
  config.ui = section_from<UIConfig>(section("ui"), "ui", foreign);
  config.server = section_from<ServerConfig>(section("server"), "server", foreign);
  // Kept in a variable for the key lookup at the end.
  Json ai = section("ai");
  config.ai = section_from<AIConfig>(ai, "ai", foreign);
  config.performance =
      section_from<PerformanceConfig>(section("performance"), "performance", foreign);
  for (const auto& field : top_level_fields) {
    auto it = data.find(field.name);
    if (it == data.end()) continue;
    bool taken = std::visit([&](auto member) { return take(*it, config.*member); },
                            field.member);
    if (!taken) foreign[std::string("/") + field.name] = *it;
  }
  // A mode that is not text is neither "cloud" nor "lan": it acts as every other value does.
  if (auto mode = foreign.find("/server/deploy_mode"); mode != foreign.end()) {
    // Example: a number 3 in deploy_mode becomes the text "3". The number itself stays in foreign
    // and is what a save writes back; replace keeps invalid UTF-8 from throwing.
    config.server.deploy_mode = mode->second.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // dev_mode only ever comes from the DEV_MODE variable.
  config.dev_mode = false;
  auto key = ai.find("dashscope_api_key");
  loaded.file_api_key = key == ai.end() ? Json(nullptr) : *key;
  return loaded;
}

}  // namespace

Json to_json(const WatchConfig& c) { return record_json(c); }
Json to_json(const UIConfig& c) { return record_json(c); }
Json to_json(const ServerConfig& c) { return record_json(c); }
Json to_json(const AIConfig& c) { return record_json(c); }
Json to_json(const PerformanceConfig& c) { return record_json(c); }

// ---- the store -------------------------------------------------------------------------------

ConfigManager::ConfigManager(std::optional<fs::path> config_dir)
    : ConfigManager(std::move(config_dir),
                    Locations{util::path_from(PROJECT_ROOT()), fs::path()},
                    [](const std::string& name) { return util::env_get(name); }) {}

ConfigManager::ConfigManager(std::optional<fs::path> config_dir, const Locations& where,
                             Environment env) {
  // Folder choice order: the one passed in, then the settings folder beside the executable when it
  // exists, then the one under the home folder.
  if (!config_dir && _is_packaged()) {
    fs::path beside = where.executable_dir / ".kestrune";
    std::error_code ec;
    if (fs::exists(beside, ec)) config_dir = beside;
  }
  if (!config_dir) {
    // An empty home_dir means the user's own home folder (the default constructor).
    fs::path home = where.home_dir.empty() ? util::home_folder() : where.home_dir;
    config_dir = home / ".kestrune";
  }
  config_dir_ = *config_dir;
  config_file_ = config_dir_ / "config.json";
  lock_file_ = config_dir_ / "config.json.lock";
  // load runs before apply_env_overrides so the environment overlays the file and not the other
  // way round.
  config_ = load();
  apply_env_overrides(env);
}

AppConfig ConfigManager::load() {
  // Opening takes no lock: every save replaces the file whole, so a read sees one save or
  // another, and another program's save in progress never holds up the start.
  util::remove_stale_temporaries(config_file_);
  if (!fs::exists(config_file_)) {
    util::create_private_folders(config_dir_);
    AppConfig defaults;
    // Another copy that wrote its own file first wins; that file is read below.
    if (write_first_run_file(defaults)) return defaults;
  } else {
    util::tighten_private_folder(config_dir_);
  }
  try {
    Loaded loaded = read_settings(config_file_);
    file_api_key_ = std::move(loaded.file_api_key);
    foreign_values_ = std::move(loaded.foreign);
    number_texts_ = std::move(loaded.texts);
    return std::move(loaded.config);
  } catch (const std::exception& e) {
    // Any read failure, such as an unknown key, a wrong section type, or oversized or malformed
    // text, gives defaults. The side data is cleared so none of it mixes into that record, and the
    // next save replaces the unreadable file.
    console_line(std::string("[Config] 加载配置失败: ") + e.what() + ", 使用默认配置");
    file_api_key_ = nullptr;
    foreign_values_.clear();
    number_texts_.clear();
    return AppConfig();
  }
}

void ConfigManager::apply_env_overrides(const Environment& env) {
  // A null Environment leaves everything as loaded.
  auto read = [&env](const char* name) { return env ? env(name) : std::nullopt; };
  auto set_text = [this](std::string& field, const char* pointer, const std::string& value) {
    field = value;
    // Dropping the foreign entry makes the environment value the one a save writes, instead of the
    // file's value of another type.
    foreign_values_.erase(pointer);
  };
  auto set_port = [this](long long& field, const char* pointer, const std::string& value) {
    // Example: "8080" sets 8080, while " 8080", "-1" or an empty value leave the field as it was.
    if (!ascii_digits(value)) return;
    // Digits beyond the range of a long long cannot be a port of any kind: skipped like any
    // other value that does not apply.
    std::optional<long long> number = decimal(value);
    if (!number) return;
    field = *number;
    foreign_values_.erase(pointer);
  };

  if (auto v = read("DASHSCOPE_API_KEY"); v && !v->empty()) {
    config_.ai.dashscope_api_key = *v;
    foreign_values_.erase("/ai/dashscope_api_key");
    // This flag makes file_object write the file's own key back instead of the environment's.
    api_key_from_env_ = true;
  }
  if (auto v = read("DASHSCOPE_MODEL"); v && !v->empty()) {
    set_text(config_.ai.dashscope_model, "/ai/dashscope_model", *v);
  }
  if (auto v = read("DESKTOP_PORT"); v) set_port(config_.server.port, "/server/port", *v);
  // Only the three known modes are taken; any other DEPLOY_MODE value is ignored.
  if (auto v = read("DEPLOY_MODE"); v && (*v == "cloud" || *v == "local" || *v == "lan")) {
    set_text(config_.server.deploy_mode, "/server/deploy_mode", *v);
  }
  if (auto v = read("CLOUD_URL"); v && !v->empty()) {
    set_text(config_.server.cloud_url, "/server/cloud_url", *v);
  }
  if (auto v = read("LAN_HOST"); v && !v->empty()) {
    set_text(config_.server.lan_host, "/server/lan_host", *v);
  }
  if (auto v = read("LAN_PORT"); v) set_port(config_.server.lan_port, "/server/lan_port", *v);
  // A DEV_MODE that is set but not a recognised true spelling gives false: "on" gives false.
  if (auto v = read("DEV_MODE"); v) {
    std::string lower = ascii_lower(*v);
    config_.dev_mode = lower == "1" || lower == "true" || lower == "yes";
  }
}

AppConfig ConfigManager::snapshot() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void ConfigManager::update(const std::function<void(AppConfig&)>& fn) { change(fn, nullptr); }

// Runs fn under the store mutex. A foreign value survives unless fn really changed that field, and
// edits to the watch paths and the recent workspaces are logged for save.
void ConfigManager::change(const std::function<void(AppConfig&)>& fn,
                           const ListChange* recent_change) {
  std::lock_guard lock(mutex_);
  const std::vector<std::string> watch_before = config_.watch.watch_paths;
  const std::vector<std::string> recent_before = config_.recent_workspaces;

  // Text fields with a foreign value hold the marker while fn runs; other fields are compared.
  struct Parked {
    std::string pointer;
    std::optional<std::string> placeholder;
  };
  std::vector<Parked> parked;
  // Parking stashes the field's current text and puts the marker in its place. Any assignment fn
  // makes, even of the same text as before, then counts as a change.
  for (const auto& entry : foreign_values_) {
    visit_field(config_, entry.first, [&](auto& field) {
      using T = std::decay_t<decltype(field)>;
      if constexpr (std::is_same_v<T, std::string> ||
                    std::is_same_v<T, std::optional<std::string>>) {
        parked.push_back(Parked{entry.first, field});
        field = untouched_marker();
      }
    });
  }
  auto untouched = [](const auto& field) {
    using T = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<T, std::string>) {
      return field == untouched_marker();
    } else {
      return field.has_value() && *field == untouched_marker();
    }
  };
  auto unpark = [&](bool keep_changes) {
    for (const Parked& p : parked) {
      visit_field(config_, p.pointer, [&](auto& field) {
        using T = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::string> ||
                      std::is_same_v<T, std::optional<std::string>>) {
          // The marker still there, or fn having thrown, puts the stashed text back and keeps the
          // foreign entry; otherwise the entry is dropped so fn's value is what gets saved.
          if (untouched(field) || !keep_changes) {
            if constexpr (std::is_same_v<T, std::string>) {
              field = p.placeholder.value_or(std::string());
            } else {
              field = p.placeholder;
            }
          } else {
            foreign_values_.erase(p.pointer);
          }
        }
      });
    }
  };

  // Non-text foreign fields (numbers, booleans, lists) are judged by comparing the plain form
  // before and after; it is built only when there is something to compare.
  const Json before = foreign_values_.empty() ? Json() : plain_form(config_);
  try {
    fn(config_);
  } catch (...) {
    // Parked fields are restored, but other edits fn made before throwing stay in config_, and no
    // list changes are logged.
    unpark(false);
    throw;
  }
  if (!foreign_values_.empty()) {
    const Json after = plain_form(config_);
    for (auto it = foreign_values_.begin(); it != foreign_values_.end();) {
      const bool is_parked = std::any_of(parked.begin(), parked.end(),
                                         [&](const Parked& p) { return p.pointer == it->first; });
      Json::json_pointer pointer(it->first);
      // Each foreign key came from a table field, so both plain forms hold it. Parked keys are
      // skipped because their marker would always differ.
      if (!is_parked && before.at(pointer) != after.at(pointer)) {
        it = foreign_values_.erase(it);
      } else {
        ++it;
      }
    }
  }
  unpark(true);

  record_changes(watch_before, config_.watch.watch_paths, ListChange::Kind::append,
                 watch_changes_);
  // add_recent_workspace passes its own to_front entry because diffing would log nothing when an
  // existing item only moves to the front.
  if (recent_change != nullptr) {
    recent_changes_.push_back(*recent_change);
  } else {
    record_changes(recent_before, config_.recent_workspaces, ListChange::Kind::to_front,
                   recent_changes_);
  }
}

Json ConfigManager::file_object(const AppConfig& config,
                                const std::map<std::string, Json>& foreign) const {
  Json out = plain_form(config);
  // dev_mode is always written as false, whatever the record holds.
  out["dev_mode"] = false;
  // Foreign values go back at their pointers, so a value of another type survives load and save
  // unchanged.
  for (const auto& [pointer, value] : foreign) out[Json::json_pointer(pointer)] = value;
  // A key from the environment never reaches the file; the file's own key is kept.
  if (api_key_from_env_) out["ai"]["dashscope_api_key"] = file_api_key_;
  return out;
}

bool ConfigManager::write_first_run_file(const AppConfig& defaults) {
  // No foreign values or number texts yet, since nothing has been read.
  return util::create_file_once(config_file_, settings_text(defaults, {}, {}), 0600);
}

std::string ConfigManager::settings_text(const AppConfig& config,
                                         const std::map<std::string, Json>& foreign,
                                         const util::NumberTexts& texts) const {
  std::string text = util::json_layout(file_object(config, foreign), &texts);
  // Never a file that the next start would refuse to read.
  if (text.size() > util::FILE_JSON_LIMITS.max_bytes) {
    throw std::length_error("设置文件过大: 上限为 " +
                            std::to_string(util::FILE_JSON_LIMITS.max_bytes) + " 字节");
  }
  return text;
}

void ConfigManager::save() {
  // save_mutex_ orders saves within this process and the file lock orders them across processes.
  // The store mutex is held only while merging, so disk work does not block snapshot or update.
  std::lock_guard writing(save_mutex_);
  util::FileLock file_lock(lock_file_, LOCK_WAIT);
  // The lists another process changed meanwhile are the base for this process's changes.
  std::optional<Loaded> on_disk;
  try {
    std::error_code ec;
    // Read outside the store mutex.
    if (fs::exists(config_file_, ec)) on_disk = read_settings(config_file_);
  } catch (const std::exception&) {
    // A file that cannot be used: the record in memory is written, as ever.
  }
  AppConfig config;
  std::map<std::string, Json> foreign;
  util::NumberTexts texts;
  {
    std::lock_guard lock(mutex_);
    auto adopt = [&](const char* pointer, const std::vector<std::string>& file_list,
                     std::vector<std::string>& list, std::vector<ListChange>& changes) {
      // When the file holds some other type at this key, the list in memory is written as it is.
      if (on_disk->foreign.count(pointer) != 0) return;  // the file holds no list of texts
      // Example: another process wrote [a,b] and this process logged to_front c; replay gives
      // [c,a,b].
      list = replay(file_list, changes);
      // The list just adopted is a real list, so any foreign entry this process kept for it is
      // dropped.
      foreign_values_.erase(pointer);
    };
    if (on_disk) {
      adopt("/watch/watch_paths", on_disk->config.watch.watch_paths, config_.watch.watch_paths,
            watch_changes_);
      adopt("/recent_workspaces", on_disk->config.recent_workspaces, config_.recent_workspaces,
            recent_changes_);
    }
    // Logs are cleared even when there was no file, since the record about to be written already
    // holds those edits.
    watch_changes_.clear();
    recent_changes_.clear();
    config = config_;
    foreign = foreign_values_;
    texts = number_texts_;
  }
  // Written after the store mutex is released, still under save_mutex_ and the file lock.
  write_settings_file(config, foreign, texts);
}

void ConfigManager::write_settings_file(const AppConfig& config,
                                        const std::map<std::string, Json>& foreign,
                                        const util::NumberTexts& texts) {
  const std::string text = settings_text(config, foreign, texts);
  // The folder is created again if it was removed since start-up.
  util::create_private_folders(config_dir_);
  // It may hold the model service's key: a new file is for its owner's eyes only.
  util::replace_file_atomically(config_file_, text, 0600);
}

void ConfigManager::add_recent_workspace(const std::string& path) {
  const ListChange to_front{ListChange::Kind::to_front, path};
  change(
      [&path](AppConfig& config) {
        auto& recent = config.recent_workspaces;
        auto it = std::find(recent.begin(), recent.end(), path);
        // The same move-to-front and trim that replay applies for a to_front entry.
        if (it != recent.end()) recent.erase(it);
        recent.insert(recent.begin(), path);
        if (recent.size() > RECENT_LIMIT) recent.resize(RECENT_LIMIT);
      },
      &to_front);
  // Saves at once, so the merged recent list reaches the file.
  save();
}

void ConfigManager::set_current_workspace(const std::string& path) {
  // current_workspace is changed without a save of its own; the save in add_recent_workspace
  // writes both changes.
  update([&path](AppConfig& config) { config.current_workspace = path; });
  add_recent_workspace(path);
}

// ---- the process's store ---------------------------------------------------------------------

ConfigManager& get_config() {
  static std::mutex creating;
  // Never destroyed: threads that outlive main may still read the settings.
  static ConfigManager* store = nullptr;
  std::lock_guard lock(creating);
  // Created on first call under the lock. Construction reads the file and the environment, so the
  // first caller bears that work.
  if (store == nullptr) store = new ConfigManager();
  return *store;
}

}  // namespace desktop_client::core
