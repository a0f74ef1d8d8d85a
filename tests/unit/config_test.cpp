/*
 * Unit tests of AppConfig and ConfigManager: how the settings folder is chosen, how the file is
 * read, which environment variables override it and how saves write it. Each fixture store gets a
 * temporary executable folder and home through Locations, and a fake environment built from an
 * EnvMap, so no real user folder or variable is involved. Expected bytes come from
 * default_file_text, and whole-record comparisons from record_form, which mirrors the file's
 * order. Any change to the writer's layout, line endings or member order therefore shows up here.
 * Later groups cover values of another type, hostile files, killed runs and several stores sharing
 * one folder.
 */
#include "desktop_client/core/config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "desktop_client/util/files.hpp"
#include "desktop_client/util/system_files.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_client::Json;
using desktop_client::core::AppConfig;
using desktop_client::core::ConfigManager;
using desktop_client::core::PROJECT_ROOT;
using desktop_client::core::to_json;
using testsupport::CapturedStdout;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

using EnvMap = std::map<std::string, std::string>;

// The fixed start and end of the single line a store prints to standard output when it rejects a
// file. The reason between them varies, so tests check only these ends.
const char* const kFailPrefix = "[Config] 加载配置失败: ";
const char* const kFailSuffix = ", 使用默认配置";

// A text as a JSON string (the folder texts hold backslashes on Windows).
std::string quoted(const std::string& text) { return Json(text).dump(); }

// The first-run file, spelled out line by line from the layout rules.
std::string default_file_text() {
  // Both folder values follow PROJECT_ROOT, so this text matches whatever folder the process
  // treats as its root.
  const std::string root = PROJECT_ROOT();
  const std::string outputs = testsupport::text(testsupport::u8(root) / "outputs");
  const std::vector<std::string> lines = {
      "{",
      "  \"watch\": {",
      "    \"enabled\": false,",
      "    \"watch_paths\": [],",
      "    \"file_extensions\": [",
      "      \".zip\",",
      "      \".rar\",",
      "      \".7z\",",
      "      \".xlsx\",",
      "      \".xls\",",
      "      \".csv\",",
      "      \".pdf\"",
      "    ],",
      "    \"auto_process\": true",
      "  },",
      "  \"ui\": {",
      "    \"window_width\": 1400,",
      "    \"window_height\": 900,",
      "    \"start_minimized\": false,",
      "    \"theme\": \"auto\"",
      "  },",
      "  \"server\": {",
      "    \"host\": \"127.0.0.1\",",
      "    \"port\": 9002,",
      "    \"auto_start\": true,",
      "    \"timeout\": 30,",
      std::string("    \"cloud_url\": \"") + desktop_client::core::DEFAULT_CLOUD_URL + "\",",
      "    \"deploy_mode\": \"cloud\",",
      std::string("    \"lan_host\": \"") + desktop_client::core::DEFAULT_LAN_HOST + "\",",
      "    \"lan_port\": 9002",
      "  },",
      "  \"ai\": {",
      "    \"dashscope_api_key\": null,",
      "    \"dashscope_model\": \"qwen-plus\",",
      std::string("    \"dashscope_base_url\": \"") +
          desktop_client::core::DEFAULT_DASHSCOPE_BASE_URL + "\"",
      "  },",
      "  \"performance\": {",
      "    \"max_threads\": 3,",
      "    \"excel_preview_rows\": 100,",
      "    \"pdf_preview_dpi\": 150",
      "  },",
      "  \"workspace_dir\": " + quoted(root) + ",",
      "  \"outputs_dir\": " + quoted(outputs) + ",",
      "  \"download_dir\": \"\",",
      "  \"recent_workspaces\": [],",
      "  \"current_workspace\": null,",
      "  \"dev_mode\": false,",
      "  \"log_level\": \"INFO\"",
      "}",
  };
  // Lines are joined with CRLF and there is no final line break. A first-run file or a save of
  // untouched defaults must match these bytes exactly.
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines[i];
  }
  return text;
}

// The defaults as parsed JSON, a base the tests edit one member at a time before writing it back
// with json_layout.
Json file_json_of_defaults() { return Json::parse(default_file_text()); }

// Everything a store holds that the file can show, in the file's order.
Json record_form(const AppConfig& c) {
  // Gives a record the same twelve top-level members as the file, so whole records can be compared
  // and JSON pointers can address single fields.
  Json out = Json::object();
  out["watch"] = to_json(c.watch);
  out["ui"] = to_json(c.ui);
  out["server"] = to_json(c.server);
  out["ai"] = to_json(c.ai);
  out["performance"] = to_json(c.performance);
  // An unset optional becomes null, as the file shows it.
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  out["workspace_dir"] = opt(c.workspace_dir);
  out["outputs_dir"] = opt(c.outputs_dir);
  out["download_dir"] = opt(c.download_dir);
  out["recent_workspaces"] = c.recent_workspaces;
  out["current_workspace"] = opt(c.current_workspace);
  out["dev_mode"] = c.dev_mode;
  out["log_level"] = opt(c.log_level);
  return out;
}

class ConfigStore : public ::testing::Test {
 protected:
  // The store looks for an existing .kestrune folder here before falling back to the home folder.
  fs::path exe_dir() const { return tmp_ / "app"; }
  fs::path home_dir() const { return tmp_ / "home" / "user"; }
  fs::path home_settings() const { return home_dir() / ".kestrune"; }
  fs::path home_file() const { return home_settings() / "config.json"; }

  // Creates the executable folder first, because the store looks inside it. The lambda holds its
  // own copy of env, so the store can call it after make returns. Passing nullopt as the folder
  // lets the store choose between the two locations itself.
  std::unique_ptr<ConfigManager> make(EnvMap env = {}) {
    fs::create_directories(exe_dir());
    return std::make_unique<ConfigManager>(
        std::nullopt, ConfigManager::Locations{exe_dir(), home_dir()},
        [env](const std::string& name) -> std::optional<std::string> {
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        });
  }

  // Writes raw bytes, creating the settings folder, so the next store finds and reads them.
  void put_config(const std::string& bytes) {
    fs::create_directories(home_settings());
    write_file(home_file(), bytes);
  }

  // Throws if the file is not valid JSON, which makes the calling test fail.
  Json file_json() { return Json::parse(read_file(home_file())); }

  TempDir tmp_;
};

// ---- records ---------------------------------------------------------------------------------

TEST(AppConfigRecord, BackendAddressFollowsTheMode) {
  struct Case {
    std::string mode;
    std::string url;
    bool cloud, lan;
  };
  AppConfig base;
  base.server.cloud_url = "https://svc.example/";  // kept with its final "/"
  base.server.lan_host = "10.1.2.3";
  base.server.lan_port = 9100;
  base.server.port = 9002;
  const std::vector<Case> cases = {
      {"cloud", "https://svc.example/", true, false},
      {"lan", "http://10.1.2.3:9100", false, true},
      {"local", "http://127.0.0.1:9002", false, false},
      {"Cloud", "http://127.0.0.1:9002", false, false},
      {"LAN", "http://127.0.0.1:9002", false, false},
      {"remote", "http://127.0.0.1:9002", false, false},
      {"", "http://127.0.0.1:9002", false, false},
  };
  for (const auto& c : cases) {
    AppConfig config = base;
    config.server.deploy_mode = c.mode;
    EXPECT_EQ(config.backend_url(), c.url) << c.mode;
    EXPECT_EQ(config.backend_health_url(), c.url + "/health") << c.mode;
    EXPECT_EQ(config.is_cloud_mode(), c.cloud) << c.mode;
    EXPECT_EQ(config.is_lan_mode(), c.lan) << c.mode;
  }
  // Default records are in cloud mode, so their backend is the default cloud address.
  AppConfig defaults;
  EXPECT_EQ(defaults.backend_url(), desktop_client::core::DEFAULT_CLOUD_URL);
}

TEST(AppConfigRecord, FolderDefaultsComeFromTheInstallationFolder) {
  AppConfig config;
  const std::string root = PROJECT_ROOT();
  ASSERT_FALSE(root.empty());
  // The system's own form: its separator, no final one unless the folder is a root.
  const fs::path folder = testsupport::u8(root);
  // The root must already be in the system's preferred form: rewriting its separators changes
  // nothing.
  EXPECT_EQ(root, testsupport::text(fs::path(folder).make_preferred()));
  EXPECT_TRUE(folder.has_filename() || folder == folder.root_path()) << root;
  EXPECT_EQ(config.workspace_dir, root);
  EXPECT_EQ(config.outputs_dir, testsupport::text(folder / "outputs"));
  // The default only names the outputs folder; building the record does not create it.
  EXPECT_FALSE(fs::exists(folder / "outputs"));
  EXPECT_EQ(config.download_dir, "");
  EXPECT_EQ(config.log_level, "INFO");
  EXPECT_FALSE(config.current_workspace.has_value());
  EXPECT_FALSE(config.ai.dashscope_api_key.has_value());
}

// ---- first run and settings folder -----------------------------------------------------------

TEST_F(ConfigStore, FirstRunWritesThePureDefaultsAndOverridesStayInMemory) {
  CapturedStdout out;
  // The environment sets mode, dev mode and key. The first-run file still holds the pure defaults,
  // and the overrides appear only in the snapshot.
  auto store = make({{"DEPLOY_MODE", "local"}, {"DEV_MODE", "1"}, {"DASHSCOPE_API_KEY", "sk-env"}});
  EXPECT_EQ(store->config_dir(), home_settings());
  EXPECT_EQ(store->config_file(), home_file());
  EXPECT_EQ(read_file(home_file()), default_file_text());
  AppConfig config = store->snapshot();
  EXPECT_EQ(config.server.deploy_mode, "local");
  EXPECT_TRUE(config.dev_mode);
  EXPECT_EQ(out.text(), "");
  // No folder is created beside the executable; a new settings folder goes into the home.
  EXPECT_FALSE(fs::exists(exe_dir() / ".kestrune"));
}

TEST_F(ConfigStore, EmptyFolderBesideTheExecutableIsTheSettingsFolder) {
  // An existing .kestrune folder beside the executable takes priority, even when empty, and the
  // home is never touched.
  fs::create_directories(exe_dir() / ".kestrune");
  auto store = make();
  EXPECT_EQ(store->config_dir(), exe_dir() / ".kestrune");
  EXPECT_EQ(read_file(exe_dir() / ".kestrune" / "config.json"), default_file_text());
  EXPECT_FALSE(fs::exists(tmp_ / "home"));
}

TEST_F(ConfigStore, FileNamedKestruneBesideTheExecutableMakesConstructionFail) {
  fs::create_directories(exe_dir());
  // A non-folder in that place is not skipped in favour of the home. Construction throws and
  // leaves the file as it was.
  write_file(exe_dir() / ".kestrune", "not a folder");
  EXPECT_ANY_THROW(make());
  EXPECT_EQ(read_file(exe_dir() / ".kestrune"), "not a folder");
  EXPECT_FALSE(fs::exists(tmp_ / "home"));
}

TEST_F(ConfigStore, GivenFolderIsUsedAndNothingElse) {
  fs::create_directories(exe_dir() / ".kestrune");
  // A given folder is created with its parents and used alone, even though a folder beside the
  // executable exists. A null environment means no overrides.
  ConfigManager store(tmp_ / "custom" / "deep", ConfigManager::Locations{exe_dir(), home_dir()},
                      nullptr);
  EXPECT_EQ(read_file(tmp_ / "custom" / "deep" / "config.json"), default_file_text());
  EXPECT_TRUE(fs::is_empty(exe_dir() / ".kestrune"));
}

// ---- loading ---------------------------------------------------------------------------------

TEST_F(ConfigStore, UnusableFileGivesDefaultsOneLineAndStaysUntouched) {
  // Each case must be refused whole. Note that an unknown member inside a section is refused,
  // while an unknown top-level member is accepted (see the partial-file test).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"empty file", ""},
      {"not JSON", "{\"ui\": {"},
      {"trailing text", "{} {}"},
      {"invalid UTF-8", "{\"log_level\": \"\xFF\xFE\"}"},
      {"top level not an object", "[]"},
      {"extra member in a section",
       "{\"ui\": {\"window_width\": 1200}, \"server\": {\"host\": \"h\", \"extra\": 1}}"},
      {"section not an object", "{\"ui\": [1200]}"},
      {"section null", "{\"watch\": null}"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    put_config(bytes);
    // The store is built inside the capture block, so only its construction's output is counted.
    std::unique_ptr<ConfigManager> store;
    std::vector<std::string> lines;
    {
      CapturedStdout out;
      store = make();
      lines = out.lines();
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(kFailPrefix, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), std::string(kFailPrefix).size() + std::string(kFailSuffix).size());
    EXPECT_TRUE(lines[0].ends_with(kFailSuffix)) << lines[0];
    EXPECT_EQ(record_form(store->snapshot()), record_form(AppConfig()));
    // Loading never writes: the refused bytes stay on disk until a save.
    EXPECT_EQ(read_file(home_file()), bytes);
  }
}

TEST_F(ConfigStore, RejectedFileIsReplacedByTheNextSave) {
  // The refused file is not partly used: 1200 is dropped because of the unknown "colour", and the
  // next save overwrites the file with the defaults.
  put_config("{\"ui\": {\"window_width\": 1200, \"colour\": 1}}");
  auto store = make();
  EXPECT_EQ(store->snapshot().ui.window_width, 1400);
  store->save();
  EXPECT_EQ(read_file(home_file()), default_file_text());
}

TEST_F(ConfigStore, SettingsFileThatIsAFolderIsRejected) {
  // A folder at the settings file's path is refused like unreadable content, with the same one
  // line and defaults.
  fs::create_directories(home_file());
  CapturedStdout out;
  auto store = make();
  auto lines = out.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(kFailPrefix, 0), 0u);
  EXPECT_EQ(store->snapshot().server.port, 9002);
}

TEST_F(ConfigStore, EmptyObjectGivesDefaultsSilentlyAndWritesNothing) {
  // An empty object is valid, so nothing is printed, and opening does not rewrite an existing
  // file.
  put_config("{}");
  CapturedStdout out;
  auto store = make();
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(record_form(store->snapshot()), record_form(AppConfig()));
  EXPECT_EQ(read_file(home_file()), "{}");
}

TEST_F(ConfigStore, PartialFileKeepsWhatItSaysAndDefaultsTheRest) {
  // The unknown top-level "extra" is accepted and dropped at the next save. A null workspace_dir
  // stays null instead of taking the default. dev_mode true in the file is ignored. In lan mode
  // with only lan_port given, the address uses the default LAN host with port 9100.
  put_config(
      "{\"ui\": {\"window_width\": 1200}, \"workspace_dir\": null, \"dev_mode\": true,"
      " \"extra\": {\"a\": 1}, \"server\": {\"deploy_mode\": \"lan\", \"lan_port\": 9100},"
      " \"recent_workspaces\": [\"C:\\\\w\"], \"log_level\": \"DEBUG\"}");
  CapturedStdout out;
  auto store = make();
  EXPECT_EQ(out.text(), "");
  AppConfig config = store->snapshot();
  EXPECT_EQ(config.ui.window_width, 1200);
  EXPECT_EQ(config.ui.window_height, 900);
  EXPECT_EQ(config.ui.theme, "auto");
  EXPECT_FALSE(config.workspace_dir.has_value());
  EXPECT_FALSE(config.dev_mode);
  EXPECT_EQ(config.backend_url(), "http://" + std::string(desktop_client::core::DEFAULT_LAN_HOST) +
                                      ":9100");
  EXPECT_EQ(config.recent_workspaces, std::vector<std::string>{"C:\\w"});
  EXPECT_EQ(config.log_level, "DEBUG");
  EXPECT_EQ(config.outputs_dir, AppConfig().outputs_dir);

  store->save();
  Json file = file_json();
  EXPECT_FALSE(file.contains("extra"));
  // The saved file has exactly the twelve members of record_form, and no others.
  EXPECT_EQ(file.size(), 12u);
  EXPECT_EQ(file["dev_mode"], false);
  EXPECT_TRUE(file["workspace_dir"].is_null());
  EXPECT_EQ(file["ui"]["window_width"], 1200);
  EXPECT_EQ(file["server"]["deploy_mode"], "lan");
}

TEST_F(ConfigStore, ValuesOfAnotherTypeRoundTripUntilTheFieldChanges) {
  // A value whose JSON type does not fit its field is neither loaded nor a reason to refuse the
  // file. The field keeps its default meanwhile, yet a save writes the value back exactly as it
  // was read, until that field is assigned.
  Json original = file_json_of_defaults();
  original["watch"]["enabled"] = 1;
  original["watch"]["watch_paths"] = Json::array({"C:\\a", 3});
  // 1200.0 is a floating-point number, not the integer the width field takes, so the width stays
  // 1400.
  original["ui"]["window_width"] = 1200.0;
  original["ui"]["theme"] = nullptr;
  original["server"]["port"] = "8080";
  // The largest 64-bit unsigned value, beyond what the timeout field holds.
  original["server"]["timeout"] = 18446744073709551615ULL;
  original["server"]["host"] = Json::array();
  original["ai"]["dashscope_model"] = Json::object({{"name", "x"}});
  original["download_dir"] = 5;
  original["recent_workspaces"] = nullptr;
  original["log_level"] = false;
  const std::string text = desktop_client::util::json_layout(original);
  put_config(text);

  CapturedStdout out;
  auto store = make();
  EXPECT_EQ(out.text(), "");
  // Meanwhile the fields hold their defaults.
  AppConfig config = store->snapshot();
  EXPECT_FALSE(config.watch.enabled);
  EXPECT_TRUE(config.watch.watch_paths.empty());
  EXPECT_EQ(config.ui.window_width, 1400);
  EXPECT_EQ(config.server.port, 9002);
  EXPECT_EQ(config.server.timeout, 30);
  EXPECT_EQ(config.server.host, "127.0.0.1");
  EXPECT_EQ(config.download_dir, "");
  EXPECT_EQ(config.log_level, "INFO");

  store->save();
  // An untouched save reproduces the original text byte for byte.
  EXPECT_EQ(read_file(home_file()), text);

  // A change replaces the value it was holding; the others stay as read.
  store->update([](AppConfig& c) {
    c.watch.watch_paths.push_back("D:\\b");
    c.download_dir = "D:\\dl";
  });
  store->save();
  Json expected = original;
  expected["watch"]["watch_paths"] = Json::array({"D:\\b"});
  expected["download_dir"] = "D:\\dl";
  EXPECT_EQ(read_file(home_file()), desktop_client::util::json_layout(expected));
}

TEST_F(ConfigStore, EnvironmentReplacesAValueOfAnotherType) {
  // An environment override counts as an assignment. DESKTOP_PORT replaces the string "abc" with
  // 9002, even though 9002 is also the default. lan_port is not overridden and keeps true.
  Json original = file_json_of_defaults();
  original["server"]["port"] = "abc";
  original["server"]["lan_port"] = true;
  put_config(desktop_client::util::json_layout(original));
  auto store = make({{"DESKTOP_PORT", "9002"}});
  store->save();
  Json file = file_json();
  EXPECT_EQ(file["server"]["port"], 9002);
  EXPECT_EQ(file["server"]["lan_port"], true);
}

// ---- environment -----------------------------------------------------------------------------

TEST_F(ConfigStore, EnvironmentOverrides) {
  // Each case sets at most one variable and checks that only the field it names moved. Port values
  // must be plain ASCII digits: leading zeros are read as decimal, and there is no upper or lower
  // port bound beyond the 64-bit signed range. An empty value acts like an unset one for every
  // variable here. DEPLOY_MODE is taken only as exact lowercase lan, local or cloud. CLOUD_URL is
  // not trimmed. For DEV_MODE, "1", "Yes" and "TRUE" count as true, while "on", "0" and a value
  // with a leading space do not.
  struct Case {
    std::string variable;
    std::optional<std::string> value;  // none: not set
    std::string pointer;
    Json expected;
  };
  const Json null_value = nullptr;
  const std::vector<Case> cases = {
      {"DASHSCOPE_API_KEY", "sk-1", "/ai/dashscope_api_key", "sk-1"},
      {"DASHSCOPE_API_KEY", "", "/ai/dashscope_api_key", null_value},
      {"DASHSCOPE_MODEL", "qwen-max", "/ai/dashscope_model", "qwen-max"},
      {"DASHSCOPE_MODEL", "", "/ai/dashscope_model", "qwen-plus"},
      {"DESKTOP_PORT", "8080", "/server/port", 8080},
      {"DESKTOP_PORT", "08080", "/server/port", 8080},
      {"DESKTOP_PORT", "0", "/server/port", 0},
      {"DESKTOP_PORT", "99999", "/server/port", 99999},
      {"DESKTOP_PORT", "8080 ", "/server/port", 9002},
      {"DESKTOP_PORT", " 8080", "/server/port", 9002},
      {"DESKTOP_PORT", "-1", "/server/port", 9002},
      {"DESKTOP_PORT", "+80", "/server/port", 9002},
      {"DESKTOP_PORT", "", "/server/port", 9002},
      {"DESKTOP_PORT", "\u0668\u0660\u0668\u0660", "/server/port", 9002},  // Arabic-Indic
      {"DESKTOP_PORT", "\uFF18\uFF10", "/server/port", 9002},              // full-width
      {"DESKTOP_PORT", "99999999999999999999999", "/server/port", 9002},
      {"DESKTOP_PORT", "9223372036854775807", "/server/port", 9223372036854775807LL},
      {"DEPLOY_MODE", "lan", "/server/deploy_mode", "lan"},
      {"DEPLOY_MODE", "local", "/server/deploy_mode", "local"},
      {"DEPLOY_MODE", "cloud", "/server/deploy_mode", "cloud"},
      {"DEPLOY_MODE", "LAN", "/server/deploy_mode", "cloud"},
      {"DEPLOY_MODE", " lan", "/server/deploy_mode", "cloud"},
      {"DEPLOY_MODE", "remote", "/server/deploy_mode", "cloud"},
      {"DEPLOY_MODE", "", "/server/deploy_mode", "cloud"},
      {"CLOUD_URL", " https://c.example/ ", "/server/cloud_url", " https://c.example/ "},
      {"CLOUD_URL", "", "/server/cloud_url", desktop_client::core::DEFAULT_CLOUD_URL},
      {"LAN_HOST", "10.0.0.5", "/server/lan_host", "10.0.0.5"},
      {"LAN_HOST", "", "/server/lan_host", desktop_client::core::DEFAULT_LAN_HOST},
      {"LAN_PORT", "07000", "/server/lan_port", 7000},
      {"LAN_PORT", "7000x", "/server/lan_port", 9002},
      {"DEV_MODE", std::nullopt, "/dev_mode", false},
      {"DEV_MODE", "", "/dev_mode", false},
      {"DEV_MODE", "1", "/dev_mode", true},
      {"DEV_MODE", "Yes", "/dev_mode", true},
      {"DEV_MODE", "TRUE", "/dev_mode", true},
      {"DEV_MODE", "on", "/dev_mode", false},
      {"DEV_MODE", "0", "/dev_mode", false},
      {"DEV_MODE", " true", "/dev_mode", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value.value_or("<unset>"));
    EnvMap env;
    if (c.value) env[c.variable] = *c.value;
    // Each case gets its own folder, so no file from an earlier case is read by a later one.
    ConfigManager store(tmp_ / ("dir" + std::to_string(n++)),
                        ConfigManager::Locations{exe_dir(), home_dir()},
                        [env](const std::string& name) -> std::optional<std::string> {
                          auto it = env.find(name);
                          if (it == env.end()) return std::nullopt;
                          return it->second;
                        });
    Json form = record_form(store.snapshot());
    EXPECT_EQ(form.at(Json::json_pointer(c.pointer)), c.expected);
    // Only the one field moved.
    Json rest = form;
    Json defaults = record_form(AppConfig());
    rest[Json::json_pointer(c.pointer)] = defaults.at(Json::json_pointer(c.pointer));
    EXPECT_EQ(rest, defaults);
  }
}

TEST_F(ConfigStore, EnvironmentValuesReachTheFileWithTheNextSaveExceptDevMode) {
  // Overrides are not written at startup, so the file stays at the defaults. They are part of the
  // record, though, so the next save writes the port and model. dev_mode stays out of the file
  // while remaining true in memory.
  auto store = make({{"DESKTOP_PORT", "8123"}, {"DEV_MODE", "yes"}, {"DASHSCOPE_MODEL", "m"}});
  EXPECT_EQ(read_file(home_file()), default_file_text());
  store->update([](AppConfig& c) { c.download_dir = "/tmp/x"; });
  store->save();
  Json file = file_json();
  EXPECT_EQ(file["server"]["port"], 8123);
  EXPECT_EQ(file["ai"]["dashscope_model"], "m");
  EXPECT_EQ(file["dev_mode"], false);
  EXPECT_TRUE(store->snapshot().dev_mode);
}

TEST_F(ConfigStore, KeyRule) {
  // A key from the environment never reaches the disk. With no key in the file, a save writes
  // null; with a key in the file, the file's key stays on disk while memory holds the environment
  // key. The secret must appear neither in the file nor on standard output, also after
  // add_recent_workspace, which saves too.
  struct Case {
    std::string name;
    std::optional<std::string> file_key;  // none: the file has no key member
    std::optional<std::string> env_key;
    Json written;
    std::string in_memory;
  };
  const std::vector<Case> cases = {
      {"env key, file without key", std::nullopt, "sk-env-secret", nullptr, "sk-env-secret"},
      {"env key, file with key", "sk-file", "sk-env-secret", "sk-file", "sk-env-secret"},
      {"file key only", "sk-file", std::nullopt, "sk-file", "sk-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json file = Json::object();
    if (c.file_key) file["ai"] = Json::object({{"dashscope_api_key", *c.file_key}});
    put_config(file.dump());
    EnvMap env;
    if (c.env_key) env["DASHSCOPE_API_KEY"] = *c.env_key;
    CapturedStdout out;
    auto store = make(env);
    store->save();
    store->add_recent_workspace("C:\\w");
    EXPECT_EQ(store->snapshot().ai.dashscope_api_key, c.in_memory);
    EXPECT_EQ(file_json()["ai"]["dashscope_api_key"], c.written);
    EXPECT_EQ(read_file(home_file()).find("sk-env-secret"), std::string::npos);
    EXPECT_EQ(out.text().find("sk-env-secret"), std::string::npos);
  }
}

TEST_F(ConfigStore, KeySetAtRunTimeWithoutEnvironmentIsWritten) {
  auto store = make();
  // With no environment key, a key assigned at run time is an ordinary value and is written.
  store->update([](AppConfig& c) { c.ai.dashscope_api_key = "sk-run"; });
  store->save();
  EXPECT_EQ(file_json()["ai"]["dashscope_api_key"], "sk-run");
}

TEST_F(ConfigStore, EnvironmentKeyOverRejectedFileWritesNull) {
  // The file is refused for "bogus", so its key is not loaded. Only the environment key is held,
  // and a save writes null.
  put_config("{\"ai\": {\"dashscope_api_key\": \"sk-file\", \"bogus\": 1}}");
  CapturedStdout out;
  auto store = make({{"DASHSCOPE_API_KEY", "sk-env-secret"}});
  store->save();
  EXPECT_TRUE(file_json()["ai"]["dashscope_api_key"].is_null());
  EXPECT_EQ(out.text().find("sk-env-secret"), std::string::npos);
}

// ---- saving ----------------------------------------------------------------------------------

TEST_F(ConfigStore, RecentWorkspacesMoveToFrontAndKeepTen) {
  // Each add puts the entry first, removes an equal earlier entry, trims the list to ten by
  // dropping the oldest, and saves the file.
  auto store = make();
  for (const char* p : {"e", "d", "c", "b", "a"}) store->add_recent_workspace(p);
  EXPECT_EQ(store->snapshot().recent_workspaces,
            (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // "c" from the middle moves to the front: a b c d e becomes c a b d e.
  store->add_recent_workspace("c");
  const std::vector<std::string> moved{"c", "a", "b", "d", "e"};
  EXPECT_EQ(store->snapshot().recent_workspaces, moved);
  EXPECT_EQ(file_json()["recent_workspaces"], Json(moved));

  store->add_recent_workspace("C");  // comparison is case-sensitive
  EXPECT_EQ(store->snapshot().recent_workspaces.size(), 6u);

  for (int i = 0; i < 10; ++i) store->add_recent_workspace(std::string("w").append(std::to_string(i)));
  auto recent = store->snapshot().recent_workspaces;
  ASSERT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent.front(), "w9");
  EXPECT_EQ(recent.back(), "w0");
  // With w9 … w0 held, adding "new" drops w0, so w1 becomes last.
  store->add_recent_workspace("new");
  recent = store->snapshot().recent_workspaces;
  ASSERT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent.front(), "new");
  EXPECT_EQ(recent.back(), "w1");
  EXPECT_EQ(file_json()["recent_workspaces"].size(), 10u);
}

TEST_F(ConfigStore, DuplicatesInTheListLoseOnlyTheFirstMatch) {
  // Only the first equal entry is removed before the insert at the front. Removing the first x of
  // x y x gives y x, and the add gives x y x again, with the later duplicate kept.
  put_config("{\"recent_workspaces\": [\"x\", \"y\", \"x\"]}");
  auto store = make();
  store->add_recent_workspace("x");
  EXPECT_EQ(store->snapshot().recent_workspaces, (std::vector<std::string>{"x", "y", "x"}));
}

TEST_F(ConfigStore, SetCurrentWorkspaceSetsItAndPutsItFirst) {
  // set_current_workspace also puts the folder first in the recent list and saves, without an
  // explicit save call.
  auto store = make();
  store->add_recent_workspace("a");
  store->set_current_workspace("b");
  AppConfig config = store->snapshot();
  EXPECT_EQ(config.current_workspace, "b");
  EXPECT_EQ(config.recent_workspaces, (std::vector<std::string>{"b", "a"}));
  Json file = file_json();
  EXPECT_EQ(file["current_workspace"], "b");
  EXPECT_EQ(file["recent_workspaces"], Json({"b", "a"}));
}

TEST_F(ConfigStore, ChineseTextIsWrittenAsItself) {
  auto store = make();
  store->update([](AppConfig& c) { c.download_dir = "/home/用户/下载"; });
  store->save();
  const std::string text = read_file(home_file());
  EXPECT_NE(text.find("  \"download_dir\": \"/home/用户/下载\",\r\n"), std::string::npos);
  EXPECT_EQ(text.find("\\u"), std::string::npos);
}

TEST_F(ConfigStore, SaveFailureReachesTheCallerAndKeepsTheRecord) {
  auto store = make();
  // Replacing the settings folder with a file makes the save throw. The in-memory change survives,
  // and the blocking file is untouched.
  fs::remove_all(home_settings());
  write_file(home_settings(), "in the way");
  store->update([](AppConfig& c) { c.download_dir = "/d"; });
  EXPECT_ANY_THROW(store->save());
  EXPECT_EQ(store->snapshot().download_dir, "/d");
  EXPECT_EQ(read_file(home_settings()), "in the way");
}

TEST_F(ConfigStore, ConcurrentSavesAndUpdatesWriteOneConsistentState) {
  // Four threads each run 60 rounds of update and save and then check their own snapshot, while a
  // reader parses the file over and over. Each update derives four fields from one number: port
  // 11005 gives download_dir "d11005", lan_port 11005 and watch_paths ["w11005"]. A half-applied
  // update or a torn file therefore fails consistent.
  auto store = make();
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> reads{0};
  // Each update sets three fields together; any file or snapshot must show them agreeing.
  auto consistent = [](const Json& form) {
    long long port = form["server"]["port"].get<long long>();
    // Port 9002 is the untouched default state, which may still be on disk before the first save
    // lands.
    if (port == 9002) return form["download_dir"] == "" && form["server"]["lan_port"] == 9002;
    return form["download_dir"] == "d" + std::to_string(port) &&
           form["server"]["lan_port"] == port && form["watch"]["watch_paths"].size() == 1 &&
           form["watch"]["watch_paths"][0] == std::string("w").append(std::to_string(port));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        long long port = 10000 + t * 1000 + i;
        store->update([port](AppConfig& c) {
          c.server.port = port;
          c.download_dir = "d" + std::to_string(port);
          c.server.lan_port = port;
          c.watch.watch_paths = {"w" + std::to_string(port)};
        });
        store->save();
        if (!consistent(record_form(store->snapshot()))) ++bad;
      }
    });
  }
  // Outside Windows a failed read counts as bad, so the file must never be missing while a save
  // replaces it.
  std::thread reader([&] {
    while (!done.load()) {
      std::string text;
      try {
        text = read_file(home_file());
      } catch (const std::exception&) {
#ifdef _WIN32
        // Windows refuses to open a file for the moment it is being replaced; that is no torn
        // file, and a reader that held it open would only hold the save up.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
#else
        ++bad;
        continue;
#endif
      }
      try {
        if (!consistent(Json::parse(text))) ++bad;
        ++reads;
      } catch (const std::exception&) {
        ++bad;
      }
#ifdef _WIN32
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
#endif
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // At least one whole read must have happened, or the reader proved nothing.
  EXPECT_GT(reads.load(), 0);
  // The last save wrote the state in memory.
  store->save();
  EXPECT_EQ(file_json()["server"]["port"], store->snapshot().server.port);
  // No temporary files left behind.
  for (const auto& e : fs::directory_iterator(home_settings())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "config.json" || name == "config.json.lock") << name;
  }
}

// ---- values of another type, exact numbers ---------------------------------------------------

TEST_F(ConfigStore, ModeOfAnotherTypeActsAsLocal) {
  // A deploy_mode that is not a string is neither cloud nor lan, so the store acts as local on
  // port 9100. Its save writes the original value back unchanged. Empty Locations and a null
  // environment mean only the given folder is used.
  for (const Json& mode : {Json(nullptr), Json::array({"cloud"}), Json(1), Json(true),
                           Json::object({{"lan", "lan"}})}) {
    SCOPED_TRACE(mode.dump());
    TempDir dir;
    Json original = file_json_of_defaults();
    original["server"]["deploy_mode"] = mode;
    original["server"]["port"] = 9100;
    const std::string text = desktop_client::util::json_layout(original);
    write_file(dir / "config.json", text);
    ConfigManager store(dir.path(), {}, nullptr);
    const AppConfig config = store.snapshot();
    EXPECT_FALSE(config.is_cloud_mode());
    EXPECT_FALSE(config.is_lan_mode());
    EXPECT_EQ(config.backend_url(), "http://127.0.0.1:9100");
    store.save();
    EXPECT_EQ(read_file(dir / "config.json"), text);
  }
}

TEST_F(ConfigStore, AnyAssignmentReplacesAValueOfAnotherType) {
  // Assigning a field counts as a change even when it gets the value it already held: download_dir
  // 5 becomes "" and the null theme becomes "auto". Resetting current_workspace writes null over
  // the array. server.host, never assigned, keeps 7 on disk while memory holds the default.
  Json original = file_json_of_defaults();
  original["download_dir"] = 5;
  original["ui"]["theme"] = nullptr;
  original["current_workspace"] = Json::array();
  original["server"]["host"] = 7;
  put_config(desktop_client::util::json_layout(original));
  auto store = make();
  // The same texts the fields hold meanwhile: still a change the file must show.
  store->update([](AppConfig& c) {
    c.download_dir = std::string();
    c.ui.theme = "auto";
  });
  store->update([](AppConfig& c) { c.current_workspace.reset(); });
  store->update([](AppConfig& c) { c.log_level = "DEBUG"; });  // touches none of them
  store->save();
  Json file = file_json();
  EXPECT_EQ(file["download_dir"], "");
  EXPECT_EQ(file["ui"]["theme"], "auto");
  EXPECT_TRUE(file["current_workspace"].is_null());
  EXPECT_EQ(file["server"]["host"], 7);
  EXPECT_EQ(file["log_level"], "DEBUG");
  EXPECT_EQ(store->snapshot().server.host, "127.0.0.1");
}

TEST_F(ConfigStore, NumbersNotChangedAreWrittenWithTheirText) {
  // Numbers no one assigned are written with their exact text, even when out of range or not
  // integers. 99999999999999999999, -9223372036854775809, 3.50, 1.0e-5 and 1E2 all survive, the
  // last one sitting in a string field.
  std::string text = default_file_text();
  // Fails the test if the searched text is missing, so a change to the default layout shows up
  // here rather than as a silent no-op.
  auto put = [&text](const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  put(R"("port": 9002)", R"("port": 99999999999999999999)");
  put(R"("timeout": 30)", R"("timeout": -9223372036854775809)");
  put(R"("max_threads": 3)", R"("max_threads": 3.50)");
  put(R"("pdf_preview_dpi": 150)", R"("pdf_preview_dpi": 1.0e-5)");
  put(R"("download_dir": "")", R"("download_dir": 1E2)");
  put_config(text);
  auto store = make();
  store->save();
  EXPECT_EQ(read_file(home_file()), text);
  store->update([](AppConfig& c) { c.download_dir = "/d"; });
  store->save();
  const std::string after = read_file(home_file());
  // After download_dir changes, the port still carries its original text.
  EXPECT_NE(after.find(R"("port": 99999999999999999999,)"), std::string::npos);
  EXPECT_NE(after.find(R"("download_dir": "/d",)"), std::string::npos);
}

// ---- hostile or damaged files ----------------------------------------------------------------

TEST_F(ConfigStore, DeeplyNestedFileIsRejectedAndNeverGrows) {
  // Nesting far beyond the reader's limit is refused with a line mentioning "nested", without
  // running out of stack. The save writes the defaults, so a file of about twice the depth in
  // bytes shrinks below 10000.
  for (std::size_t depth : {100000u, 50000u, 20000u}) {
    SCOPED_TRACE(depth);
    TempDir dir;
    const std::string text = "{\"ui\": {\"theme\": " + std::string(depth, '[') +
                             std::string(depth, ']') + "}}";
    write_file(dir / "config.json", text);
    CapturedStdout out;
    ConfigManager store(dir.path(), {}, nullptr);
    const auto lines = out.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(kFailPrefix, 0), 0u);
    EXPECT_NE(lines[0].find("nested"), std::string::npos) << lines[0];
    EXPECT_EQ(store.snapshot().ui.theme, "auto");
    store.save();
    EXPECT_LT(fs::file_size(dir / "config.json"), 10000u);
  }
}

TEST_F(ConfigStore, OversizedFileIsRejectedUnread) {
  // max_bytes letters alone fill the limit, and the quotes and braces push the file just past it.
  // It is refused with a "larger than" message and defaults.
  put_config("{\"log_level\": \"" + std::string(desktop_client::util::FILE_JSON_LIMITS.max_bytes, 'x') +
             "\"}");
  CapturedStdout out;
  auto store = make();
  ASSERT_EQ(out.lines().size(), 1u);
  EXPECT_NE(out.lines()[0].find("larger than"), std::string::npos) << out.lines()[0];
  EXPECT_EQ(store->snapshot().log_level, "INFO");
}

TEST_F(ConfigStore, SavesKeepTheFilesModeAndANewFileIsPrivate) {
  TALLOWIN_SKIP_ON_WINDOWS(std::string(testsupport::NO_PERMISSION_BITS) + "; and " +
                           testsupport::NO_SYMLINKS);
#ifndef _WIN32
  auto store = make();
  // A new file is created with owner read and write only. A save keeps a mode the user set later,
  // here with group read added, instead of resetting it.
  EXPECT_EQ(fs::status(home_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(home_file(), fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read);
  store->update([](AppConfig& c) { c.download_dir = "/d"; });
  store->save();
  EXPECT_EQ(fs::status(home_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A settings file that is a link: the link stays, its target changes.
  const fs::path real = tmp_.path() / "dotfiles" / "config.json";
  fs::create_directories(real.parent_path());
  fs::rename(home_file(), real);
  fs::create_symlink(real, home_file());
  store->update([](AppConfig& c) { c.download_dir = "/e"; });
  store->save();
  EXPECT_TRUE(fs::is_symlink(home_file()));
  EXPECT_EQ(Json::parse(read_file(real))["download_dir"], "/e");
#endif
}

TEST_F(ConfigStore, TemporariesOfEndedRunsAreRemovedOnOpen) {
  // A run killed in the middle of a save leaves its temporary file, also one that never got
  // as far as a settings file; one of a run still going is its own business. Names of earlier
  // builds carry no process id: those not written for 10 minutes go.
  const std::string ended = std::to_string(testsupport::ended_process_id());
  const std::string own = std::to_string(desktop_client::util::current_process_id());
  const auto now = fs::file_time_type::clock::now();
  // Runs twice: once with a settings file made first, and once with only temporaries in the
  // folder. An unrelated name such as config.json.keep is left alone.
  for (const bool file_there : {true, false}) {
    SCOPED_TRACE(file_there ? "settings file present" : "no settings file yet");
    fs::remove_all(home_settings());
    fs::create_directories(home_settings());
    if (file_there) make();
    const fs::path dead = home_settings() / ("config.json.tallowin-tmp-" + ended + "-3");
    const fs::path live = home_settings() / ("config.json.tallowin-tmp-" + own + "-9");
    const fs::path old_style = home_settings() / "config.json.tmp-1-2";
    const fs::path recent_style = home_settings() / "config.json.tmp-3-4";
    for (const fs::path& p : {dead, live, old_style, recent_style, home_settings() / "config.json.keep"}) {
      write_file(p, "{");
    }
    // By the 10-minute rule, the old-style name 20 minutes old goes and the one 1 minute old
    // stays.
    fs::last_write_time(old_style, now - std::chrono::minutes(20));
    fs::last_write_time(recent_style, now - std::chrono::minutes(1));
    auto store = make();
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_FALSE(fs::exists(old_style));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(recent_style));
    EXPECT_TRUE(fs::exists(home_settings() / "config.json.keep"));
    EXPECT_TRUE(fs::exists(home_file()));
  }
}

TEST_F(ConfigStore, OpeningNeverWaitsForAnotherProgramsChangeLock) {
  // Reading needs no lock (every save replaces the file whole): a lock held elsewhere neither
  // stops nor delays the start, with or without a settings file. Only changes wait for it.
  for (const bool file_there : {true, false}) {
    SCOPED_TRACE(file_there ? "settings file present" : "first run");
    fs::remove_all(home_settings());
    fs::create_directories(home_settings());
    if (file_there) put_config(R"({"download_dir": "/from/the/file"})");
    std::unique_ptr<ConfigManager> store;
    {
      // Another process holds the lock across construction. The store must still finish within 5
      // seconds and print nothing, and on first run it still writes the defaults.
      testsupport::LockHeldElsewhere held(home_settings() / "config.json.lock");
      CapturedStdout out;
      const auto begin = std::chrono::steady_clock::now();
      store = make();
      EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
      EXPECT_EQ(out.text(), "");
    }
    EXPECT_EQ(store->snapshot().download_dir, file_there ? "/from/the/file" : "");
    if (!file_there) {
      EXPECT_EQ(read_file(home_file()), default_file_text());
    }
    // Once the lock is free, changes go through as ever.
    store->update([](AppConfig& c) { c.download_dir = "/changed"; });
    store->save();
    EXPECT_EQ(file_json()["download_dir"], "/changed");
  }
}

TEST_F(ConfigStore, FirstRunFileIsWrittenWhereALinkPoints) {
  TALLOWIN_SKIP_ON_WINDOWS(testsupport::NO_SYMLINKS);
#ifndef _WIN32
  // A link to a file not there yet counts as no settings file: the first-run file is written
  // where it points, and the link stays.
  fs::create_directories(home_settings());
  const fs::path elsewhere = tmp_.path() / "dotfiles" / "config.json";
  fs::create_directories(elsewhere.parent_path());
  fs::create_symlink(elsewhere, home_file());
  auto store = make();
  EXPECT_TRUE(fs::is_symlink(home_file()));
  EXPECT_EQ(read_file(elsewhere), default_file_text());
#endif
}

TEST_F(ConfigStore, NoSaveWritesAFileTheLoaderWouldRefuse) {
  auto store = make();
  const std::string before = read_file(home_file());
  const std::size_t bound = desktop_client::util::FILE_JSON_LIMITS.max_bytes;
  // A control character is written as a six-byte escape: a sixth of the bound in them is
  // too much, a little less is written and read back whole.
  store->update([&](AppConfig& c) { c.download_dir = std::string(bound / 6 + 1, '\x01'); });
  try {
    store->save();
    ADD_FAILURE() << "saved";
  } catch (const std::length_error& e) {
    EXPECT_EQ(std::string(e.what()), "设置文件过大: 上限为 " + std::to_string(bound) + " 字节");
  }
  EXPECT_EQ(read_file(home_file()), before);

  // Leaving 1000 characters, about 6000 bytes, free gives room for the rest of the file.
  const std::string fits(bound / 6 - 1000, '\x01');
  store->update([&](AppConfig& c) { c.download_dir = fits; });
  store->save();
  CapturedStdout out;
  // A fresh store reads the large file back without complaint, so the writer's bound agrees with
  // the reader's.
  EXPECT_EQ(make()->snapshot().download_dir, fits);
  EXPECT_EQ(out.text(), "");
}

TEST_F(ConfigStore, SettingsFolderAndFileAreForTheOwnerOnly) {
  TALLOWIN_SKIP_ON_WINDOWS(std::string(testsupport::NO_PERMISSION_BITS) +
                           "; files in the user's profile are private by its access list");
#ifndef _WIN32
  // Under umask 022 new folders would get group and other bits. The store must still make its
  // folder 0700 and its file and lock 0600.
  const mode_t old_mask = ::umask(022);
  const auto mode = [](const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; };
  const fs::perms owner_only = fs::perms::owner_all;
  const fs::perms open_folder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec;
  fs::create_directories(home_dir());
  fs::permissions(home_dir(), open_folder);
  auto store = make();
  EXPECT_EQ(mode(home_settings()), owner_only);
  EXPECT_EQ(mode(home_file()), fs::perms::owner_read | fs::perms::owner_write);
  store->save();
  EXPECT_EQ(mode(home_settings() / "config.json.lock"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode(home_dir()), open_folder);  // the user's own folder is not ours to change

  // A folder made open by an earlier run is tightened when opened, the one beside the
  // executable as well.
  for (const fs::path& folder : {home_settings(), exe_dir() / ".kestrune"}) {
    SCOPED_TRACE(folder.string());
    fs::create_directories(folder);
    fs::permissions(folder, open_folder);
    store = make();
    EXPECT_EQ(store->config_dir(), folder);
    EXPECT_EQ(mode(folder), owner_only);
  }
  // Only the settings folder is tightened, not the executable folder that holds it.
  EXPECT_EQ(mode(exe_dir()), open_folder);
  ::umask(old_mask);
#endif
}

TEST_F(ConfigStore, RunsKilledWhileSavingLeaveNothingBehindAfterTheNextStart) {
  // Eight rounds fork a child that saves in an endless loop and kill it after 15 to 50 ms. The
  // next start must read a whole file, without the rejection line, and clear any temporaries the
  // child left.
  TALLOWIN_SKIP_ON_WINDOWS("kills a forked copy of the test in the middle of its saves; "
                           "Windows has no fork()");
#ifndef _WIN32
  make();
  for (int round = 0; round < 8; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      // The child opens the same home folder directly and never returns from its loop.
      ConfigManager store(home_settings(), {}, nullptr);
      for (long i = 0;; ++i) {
        store.update([i](AppConfig& c) { c.download_dir = std::string(1000 + i % 7, 'x'); });
        store.save();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15 + 5 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child must have been killed, not ended on its own through a failure.
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  CapturedStdout out;
  auto store = make();
  EXPECT_EQ(out.text(), "");  // never torn
  for (const auto& e : fs::directory_iterator(home_settings())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "config.json" || name == "config.json.lock") << name;
  }
#endif
}

// ---- several processes sharing one settings folder -------------------------------------------

TEST_F(ConfigStore, ListChangesOfTwoStoresAreBothKept) {
  // Two stores share one folder. Their list changes are merged with the file, not written over it.
  // A removes /wa and re-adds /ra, B then saves only download_dir, and B's memory afterwards shows
  // just /wb, so B took in A's removal instead of writing /wa back.
  auto a = make();
  auto b = make();
  a->update([](AppConfig& c) { c.watch.watch_paths.push_back("/wa"); });
  a->add_recent_workspace("/ra");
  b->update([](AppConfig& c) { c.watch.watch_paths.push_back("/wb"); });
  b->add_recent_workspace("/rb");
  EXPECT_EQ(file_json()["watch"]["watch_paths"], Json::array({"/wa", "/wb"}));
  EXPECT_EQ(file_json()["recent_workspaces"], Json::array({"/rb", "/ra"}));

  // A removes what B added; B's next save (of another field) does not bring it back.
  a->update([](AppConfig& c) { std::erase(c.watch.watch_paths, "/wa"); });
  a->add_recent_workspace("/ra");
  b->update([](AppConfig& c) { c.download_dir = "/dl"; });
  b->save();
  Json file = file_json();
  EXPECT_EQ(file["watch"]["watch_paths"], Json::array({"/wb"}));
  EXPECT_EQ(file["recent_workspaces"], Json::array({"/ra", "/rb"}));
  EXPECT_EQ(file["download_dir"], "/dl");
  EXPECT_EQ(b->snapshot().watch.watch_paths, std::vector<std::string>{"/wb"});
}

TEST_F(ConfigStore, ConcurrentListChangesOfManyStoresLoseNone) {
  // Four stores each add ten paths from their own thread. The file must end with all forty, so
  // every save merges with what is on disk.
  make();
  constexpr int kStores = 4;
  constexpr int kEach = 10;
  std::vector<std::unique_ptr<ConfigManager>> stores;
  for (int i = 0; i < kStores; ++i) stores.push_back(make());
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        const std::string path = "/s" + std::to_string(i) + "-" + std::to_string(k);
        stores[static_cast<std::size_t>(i)]->update(
            [&](AppConfig& c) { c.watch.watch_paths.push_back(path); });
        stores[static_cast<std::size_t>(i)]->save();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(file_json()["watch"]["watch_paths"].size(), std::size_t{kStores * kEach});
}

}  // namespace
