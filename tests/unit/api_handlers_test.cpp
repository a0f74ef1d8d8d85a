// The page bridge operations that need no HTTP peer: the calling convention, the folder
// dialog, the watch control, the task list, revealing and the download folder setting.

#include "desktop_client/api_handlers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "desktop_client/util/files.hpp"
#include "desktop_client/util/text.hpp"
#include "support/bridge_test_app.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using bridgetest::put;
using bridgetest::TestApp;
using desktop_client::DesktopAPIHandlers;
using desktop_client::Json;

// Each test gets a fresh temporary folder. The members are built in the order they are declared,
// so tmp exists before app and data use its path; moving tmp below them would hand them a path
// that is not set yet.
class BridgeTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  // documents() below expects this app to treat tmp/home as the home folder, so the picker's start
  // folder can be predicted.
  TestApp app{tmp.path()};
  fs::path data = tmp.path() / "data";

  // The data folder and its child "sub" give the tests an existing folder with one child; the
  // bare-path cases of the calling-convention test rely on data being there.
  void SetUp() override { fs::create_directories(data / "sub"); }

  // The folder the dialog is expected to start in when the page gives no path.
  std::string documents() const { return testsupport::text(tmp.path() / "home" / "Documents"); }
  // The saved settings file, read byte for byte, so a test can compare it before and after and
  // show that an operation wrote nothing to it.
  std::string config_text() { return testsupport::read_file(app.config().config_file()); }
};

// The failure record the operations answer with. Tests compare dump() texts, so the keys must stay
// in the order written here: success, then error.
Json error_record(const std::string& text) { return Json{{"success", false}, {"error", text}}; }
const Json kSuccess = Json{{"success", true}};

// ---- calling convention ------------------------------------------------------------------

// Expected outcome of one call: "REJECT" (the call throws), "ARRAY" or "OBJECT" (any answer of
// that kind), "SUCCESS" (a record whose "success" is true), or the exact answer.
struct ConventionCase {
  std::string operation;
  Json none;     // called without an argument
  Json extra;    // called with two arguments
  Json bare;     // a bare path text (an existing folder, or a missing file for the uploads)
  Json keyless;  // a record without the operation's key
  Json null;     // null
};

// Every operation is called with five argument shapes, and each answer is checked against its row:
// an exception, the kind of answer, a success flag, or the exact record.
TEST_F(BridgeTest, CallingConventionOverAllOperations) {
  // A marker for the expected outcome, not an answer: an expected value equal to it means the call
  // must throw std::invalid_argument.
  const Json reject = "REJECT";
  // The answer expected when a dialog opens and the fake picker, with no answer queued, returns no
  // choice.
  const Json cancelled = error_record("未选择文件夹");
  const Json no_url = error_record("缺少下载URL");
  const Json no_choice = Json{{"success", false}, {"path", nullptr}};
  // A file that is never created. The uploads get it as their bare value, so they fail on the
  // missing file rather than doing any work.
  const std::string missing = testsupport::text(tmp.path() / "missing.xlsx");
  // With watching disabled and nothing added yet, the status has no paths and no tasks.
  const Json status_record = Json{{"enabled", false}, {"paths", Json::array()}, {"taskCount", 0}};
  // The expected effective download folder: the workspace folder set just below plus the fixed
  // folder name.
  const std::string default_dir = testsupport::text(tmp.path() / "install" / testsupport::u8("下载"));

  // Setting the workspace folder first makes get_download_dir's effective_dir equal default_dir;
  // without a workspace the desktop is used instead (see the test at 829).
  app.config().update([&](auto& cfg) { cfg.workspace_dir = testsupport::text(tmp.path() / "install"); });

  // The rows must list every operation, in the same order as operation_names(); the check just
  // below fails if one is added or moved.
  const std::vector<ConventionCase> cases{
      {"get_watch_status", status_record, reject, reject, reject, reject},
      {"toggle_file_watch", reject, reject, false, false, false},
      {"get_tasks", Json::array(), reject, reject, reject, reject},
      {"get_version", "1.0.4", reject, reject, reject, reject},
      {"get_workspaces", "ARRAY", reject, "ARRAY", "ARRAY", "ARRAY"},
      {"add_workspace", reject, reject, "SUCCESS", cancelled, cancelled},
      {"remove_workspace", reject, reject, "SUCCESS", kSuccess, kSuccess},
      {"open_folder", no_choice, reject, no_choice, no_choice, no_choice},
      {"list_files", reject, reject, "OBJECT", reject, reject},
      {"get_file_tree", reject, reject, "OBJECT", reject, reject},
      {"open_in_explorer", reject, reject, kSuccess, error_record("路径无效"), error_record("路径无效")},
      {"watch_folder", reject, reject, kSuccess, error_record("路径无效"), error_record("路径无效")},
      {"unwatch_folder", reject, reject, kSuccess, kSuccess, kSuccess},
      {"upload_local_file", reject, reject, error_record("文件不存在"), reject, reject},
      {"import_folder_via_upload", reject, reject, error_record("文件夹不存在: " + missing), reject, reject},
      {"save_download_file", reject, reject, no_url, no_url, no_url},
      {"get_download_dir", Json{{"download_dir", ""}, {"effective_dir", default_dir}}, reject, reject, reject,
       reject},
      {"set_download_dir", cancelled, reject, cancelled, cancelled, cancelled},
      {"reset_download_dir", kSuccess, reject, reject, reject, reject},
  };

  // The row names are collected in table order and compared as a vector, so both coverage and
  // order are checked.
  std::vector<std::string> covered;
  for (const ConventionCase& c : cases) covered.push_back(c.operation);
  EXPECT_EQ(covered, DesktopAPIHandlers::operation_names());

  for (const ConventionCase& c : cases) {
    // Only the two uploads take the missing file; every other operation gets the existing data
    // folder as its bare value.
    const bool uploads = c.operation == "upload_local_file" || c.operation == "import_folder_via_upload";
    const Json bare = uploads ? Json(missing) : Json(testsupport::text(data));
    // Each argument list is paired with the outcome its row expects for that shape.
    const std::vector<std::pair<const char*, std::pair<Json, Json>>> calls{
        {"no argument", {Json::array(), c.none}},
        {"two arguments", {Json::array({bare, bare}), c.extra}},
        {"bare value", {Json::array({bare}), c.bare}},
        {"record without the key", {Json::array({Json{{"other", 1}}}), c.keyless}},
        {"null", {Json::array({nullptr}), c.null}},
    };
    for (const auto& [label, call] : calls) {
      const Json& expected = call.second;
      SCOPED_TRACE(c.operation + " / " + label);
      // Only std::invalid_argument counts as a rejection here; any other exception type fails the
      // check.
      if (expected == reject) {
        EXPECT_THROW(app.call(c.operation, call.first), std::invalid_argument);
        continue;
      }
      Json answer;
      // ASSERT stops this test at the first call that throws unexpectedly, so later checks do not
      // run on a stale answer.
      ASSERT_NO_THROW(answer = app.call(c.operation, call.first));
      if (expected == "ARRAY") {
        EXPECT_TRUE(answer.is_array()) << answer.dump();
      } else if (expected == "OBJECT") {
        EXPECT_TRUE(answer.is_object()) << answer.dump();
      } else if (expected == "SUCCESS") {
        EXPECT_EQ(answer.value("success", false), true) << answer.dump();
      } else {
        EXPECT_EQ(answer, expected) << answer.dump();
        EXPECT_EQ(answer.dump(), expected.dump());  // key order too
      }
    }
  }
  // A name outside the operation list is refused by bridge_function itself, with the same
  // exception as a malformed call.
  EXPECT_THROW(app.bridge_function("check_backend_health"), std::invalid_argument);
}

// Null, false, zero, the empty text, the empty array and the empty object count as unset. Any
// other value counts as set, including "off", " ", [0] and a record whose only member is null.
TEST(CountsAsSet, Values) {
  for (const Json& unset : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()}) {
    EXPECT_FALSE(DesktopAPIHandlers::counts_as_set(unset)) << unset.dump();
  }
  // The text "off" counts as set; the watch toggle at 626 relies on this and starts watching.
  for (const Json& set : {Json(true), Json(1), Json(-1), Json(0.5), Json("off"), Json(" "), Json::array({0}),
                          Json{{"a", nullptr}}}) {
    EXPECT_TRUE(DesktopAPIHandlers::counts_as_set(set)) << set.dump();
  }
}

// An operation wrapped as optional sees null for no argument and the single argument as given.
TEST(WrapOperation, PassesTheArgumentOrNull) {
  Json seen = "untouched";
  auto fn = DesktopAPIHandlers::wrap_operation("probe", DesktopAPIHandlers::Arity::optional,
                                               [&](const Json& a) { seen = a; return Json(1); });
  // No argument reaches the function as null, not as the empty list.
  EXPECT_EQ(fn(Json::array()).value(), 1);
  EXPECT_TRUE(seen.is_null());
  fn(Json::array({Json{{"k", 2}}}));
  EXPECT_EQ(seen, (Json{{"k", 2}}));
  // Two arguments are refused before the function runs. The message names the operation ("probe"),
  // so a rejection can be traced to its call.
  try {
    fn(Json::array({1, 2}));
    FAIL() << "two arguments were accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("probe"), std::string::npos) << e.what();
  }
}

// ---- folder dialog ------------------------------------------------------------------------

TEST_F(BridgeTest, AddWorkspaceAsksForAFolderWhenNoneIsGiven) {
  // Five forms all count as "no path given": an empty record, an empty path text, null, the empty
  // text and a null path. Each one opens the dialog in Documents, and with no answer queued the
  // result is the cancel record.
  for (const Json& argument : {Json::object(), Json{{"path", ""}}, Json(nullptr), Json(""), Json{{"path", nullptr}}}) {
    SCOPED_TRACE(argument.dump());
    // The starts are counted before and after, so each form must open exactly one dialog.
    const auto before = app.picker().starts().size();
    EXPECT_EQ(app.add_workspace(argument), error_record("未选择文件夹"));
    ASSERT_EQ(app.picker().starts().size(), before + 1);
    EXPECT_EQ(app.picker().starts().back(), documents());
  }
  // An empty choice counts as a cancel.
  app.picker().answer(std::vector<std::string>{});
  // The picker answers with an empty list. That is handled as a cancel, and no workspace is added.
  EXPECT_EQ(app.add_workspace(Json::object()), error_record("未选择文件夹"));
  EXPECT_TRUE(app.get_workspaces().empty());

  const std::string chosen = testsupport::text(data / "sub");
  // The picker returns two folders; only the first one, data/sub, becomes the workspace.
  app.picker().answer(std::vector<std::string>{chosen, testsupport::text(data)});
  EXPECT_EQ(app.add_workspace(Json::object()).value("success", false), true);
  const Json workspaces = app.get_workspaces();
  ASSERT_EQ(workspaces.size(), 1u);
  EXPECT_EQ(workspaces[0]["root_path"], chosen);

  // A bare path opens no dialog.
  const auto asked = app.picker().starts().size();
  // A bare path text is used directly. The number of dialog starts stays the same.
  EXPECT_EQ(app.add_workspace(testsupport::text(data)).value("success", false), true);
  EXPECT_EQ(app.picker().starts().size(), asked);
  EXPECT_EQ(app.get_workspaces().size(), 2u);
  // A workspace is removed by its root path given in a record.
  EXPECT_EQ(app.remove_workspace(Json{{"path", chosen}}).value("success", false), true);
  EXPECT_EQ(app.get_workspaces().size(), 1u);

  // A path that is not text is refused outright, not treated as a missing path that would open the
  // dialog.
  EXPECT_THROW(app.add_workspace(Json{{"path", 7}}), std::invalid_argument);
}

TEST_F(BridgeTest, OpenFolderOnlyAnswersTheChoice) {
  // Without a queued answer the result carries a null path. The exact text also checks that
  // success comes before path.
  EXPECT_EQ(app.call("open_folder").dump(), R"({"success":false,"path":null})");
  app.picker().answer(std::vector<std::string>{"/a/b c", "/d"});
  // The given path is ignored: the dialog still opens in Documents, and the first folder chosen is
  // returned.
  EXPECT_EQ(app.open_folder(Json{{"path", "/ignored"}}).dump(), R"({"success":true,"path":"/a/b c"})");
  EXPECT_EQ(app.picker().starts(), (std::vector<std::string>{documents(), documents()}));
  // open_folder only reports the choice; it adds no workspace.
  EXPECT_TRUE(app.get_workspaces().empty());
}

// Without a window, a dialog cannot open. This raises std::runtime_error, which is distinct from
// the invalid_argument given for malformed calls.
TEST_F(BridgeTest, FolderDialogWithoutWindowRejects) {
  app.drop_window();
  EXPECT_THROW(app.open_folder(nullptr), std::runtime_error);
  EXPECT_THROW(app.add_workspace(nullptr), std::runtime_error);
  EXPECT_THROW(app.set_download_dir(nullptr), std::runtime_error);
  // A given path needs no window.
  EXPECT_EQ(app.add_workspace(testsupport::text(data)).value("success", false), true);
}

// ---- folder views ---------------------------------------------------------------------------

TEST_F(BridgeTest, FileTreeDepthComesFromTheRecord) {
  // The nested path gives sub a chain of folders. With max_depth 1, sub is listed but has no
  // children; with the default depth its one child, deeper, appears.
  put(data / "sub" / "deeper" / "deepest" / "x" / "f.txt", "x");
  // Children of the root's folder "sub" tell the depth that was used.
  auto sub_children = [](const Json& answer) {
    for (const Json& node : answer.at("tree")) {
      if (node.at("name") == "sub") return node.at("children").size();
    }
    throw std::runtime_error("no sub in " + answer.dump());
  };
  const Json by_default = app.get_file_tree(Json{{"path", testsupport::text(data)}});
  EXPECT_EQ(sub_children(by_default), 1u);
  // A record with only a path and the bare path text give identical trees.
  EXPECT_EQ(by_default, app.get_file_tree(testsupport::text(data)));
  EXPECT_EQ(sub_children(app.get_file_tree(Json{{"path", testsupport::text(data)}, {"max_depth", 1}})), 0u);
  // A null max_depth is refused rather than falling back to the default depth.
  EXPECT_ANY_THROW(app.get_file_tree(Json{{"path", testsupport::text(data)}, {"max_depth", nullptr}}));
  EXPECT_EQ(app.list_files(Json{{"path", testsupport::text(data)}}), app.list_files(testsupport::text(data)));
}

// ---- watching ---------------------------------------------------------------------------------

TEST_F(BridgeTest, ToggleFollowsTheWatcherNotTheSetting) {
  // The file is read before any change, so later checks can show the toggles never saved anything.
  const std::string before = config_text();
  // The answer is whether the watcher runs after the call. Watching is disabled in the settings
  // here, so asking to start still gives false.
  EXPECT_EQ(app.toggle_file_watch(true), false);  // watching is disabled in the settings
  EXPECT_FALSE(app.file_watcher().is_running());
  EXPECT_EQ(config_text(), before);

  app.config().update([&](auto& cfg) {
    cfg.watch.enabled = true;
    cfg.watch.watch_paths = {testsupport::text(data)};
  });
  // After the setting is enabled, the non-empty text "off" counts as set (see CountsAsSet) and
  // starts the watcher.
  EXPECT_EQ(app.toggle_file_watch("off"), true);  // a non-empty text counts as set
  EXPECT_EQ(app.get_watch_status()["enabled"], true);
  EXPECT_EQ(app.toggle_file_watch(0), false);
  EXPECT_EQ(app.toggle_file_watch(true), true);
  EXPECT_EQ(app.toggle_file_watch(nullptr), false);
  // Stopping the watcher leaves the enabled setting as it was.
  EXPECT_TRUE(app.config().snapshot().watch.enabled);
  // The file still matches, so neither the update() above nor the toggles wrote it.
  EXPECT_EQ(config_text(), before);
}

TEST_F(BridgeTest, WatchListChangesStayInMemory) {
  const std::string before = config_text();
  const std::string a = testsupport::text(data);
  const std::string b = testsupport::text(data / "sub");
  EXPECT_EQ(app.watch_folder(Json{{"path", a}}), kSuccess);
  // A bare text works like a record with a path.
  EXPECT_EQ(app.watch_folder(b), kSuccess);
  // Entries are compared as exact texts. The same text is not added twice, but a trailing slash
  // makes a new entry.
  EXPECT_EQ(app.watch_folder(a), kSuccess);        // already there: unchanged
  EXPECT_EQ(app.watch_folder(a + "/"), kSuccess);  // another text, another entry
  // A path that is not text gives the invalid-path record here, where add_workspace throws
  // instead.
  EXPECT_EQ(app.watch_folder(Json{{"path", 5}}), error_record("路径无效"));
  EXPECT_EQ(app.get_watch_status().dump(),
            Json({{"enabled", false}, {"paths", {a, b, a + "/"}}, {"taskCount", 0}}).dump());

  EXPECT_EQ(app.unwatch_folder(Json{{"path", b}}), kSuccess);
  EXPECT_EQ(app.unwatch_folder("/never/watched"), kSuccess);
  // An array is not taken as a path. The call succeeds but removes nothing, so a stays listed, as
  // the next check shows.
  EXPECT_EQ(app.unwatch_folder(Json::array({a})), kSuccess);
  EXPECT_EQ(app.get_watch_status()["paths"], Json({a, a + "/"}));
  EXPECT_EQ(config_text(), before);
}

TEST_F(BridgeTest, TasksReachThePageAsRecords) {
  // Before the watcher runs there are no tasks, and the answer is an empty array, not null.
  EXPECT_EQ(app.get_tasks(), Json::array());
  app.config().update([&](auto& cfg) {
    cfg.watch.enabled = true;
    cfg.watch.watch_paths = {testsupport::text(data)};
  });
  ASSERT_EQ(app.toggle_file_watch(true), true);
  const fs::path first = data / testsupport::u8("报表.xlsx");
  const fs::path second = data / "sub" / "b.csv";
  put(first, "1234");
  put(second, "5678");
  // Created files are handed to the watcher directly, so the test does not wait on system file
  // events.
  app.deliver_created(testsupport::text(first));
  app.deliver_created(testsupport::text(second));

  const auto tasks = app.file_watcher().tasks();
  ASSERT_EQ(tasks.size(), 2u);
  const Json page = app.get_tasks();
  ASSERT_EQ(page.size(), 2u);
  // The page record takes its createdAt from the watcher's own task through time_text. Comparing
  // dumps also fixes the key order.
  EXPECT_EQ(page[0].dump(), Json({{"path", testsupport::text(first)},
                                  {"name", "报表.xlsx"},
                                  {"status", "pending"},
                                  {"createdAt", desktop_client::util::time_text(tasks[0].created_at)},
                                  {"error", nullptr}})
                                .dump());
  EXPECT_EQ(page[1]["name"], "b.csv");
  EXPECT_EQ(app.get_watch_status()["taskCount"], 2);
  // Watching is turned off before the fixture is torn down.
  app.toggle_file_watch(false);
}

TEST_F(BridgeTest, NamesThatAreNotUtf8TravelWhole) {
  TALLOWIN_SKIP_ON_WINDOWS("Windows names are UTF-16; there are no byte names that are not UTF-8");
  // "报表" and "报告.xlsx" as a Chinese Windows archive stores them (GBK).
  const std::string folder_name = "\xB1\xA8\xB1\xED";
  // The upper-case extension checks that the listing reports it in lower case, and that the .xlsx
  // filter below still matches it.
  const std::string file_name = "\xB1\xA8\xB8\xE6.XLSX";
  const fs::path top = data / "gbk";
  put(top / folder_name / file_name, "1234");

  const Json listing = app.list_files(testsupport::text(top));
  ASSERT_EQ(listing["success"], true);
  const Json& folder = listing["items"][0];
  EXPECT_EQ(folder["name"], folder_name);
  const std::string folder_path = folder["path"].get<std::string>();
  // The path handed back is the folder path joined with "/" and the raw name bytes, unchanged.
  EXPECT_EQ(folder_path, testsupport::text(top) + "/" + folder_name);

  // The path handed back works for the folder operations.
  const Json inner = app.call("list_files", Json::array({Json{{"path", folder_path}}}));
  ASSERT_EQ(inner["items"].size(), 1u);
  EXPECT_EQ(inner["items"][0]["name"], file_name);
  EXPECT_EQ(inner["items"][0]["extension"], ".xlsx");
  // The tree reaches the bridge as written during the walk, and decodes to the bytes.
  EXPECT_TRUE(app.bridge_function("get_file_tree")(Json::array({folder_path})).is_writer());
  EXPECT_EQ(app.call("get_file_tree", Json::array({folder_path}))["tree"][0]["name"], file_name);
  // A workspace added by that byte path takes the raw folder name as its name.
  const Json added = app.call("add_workspace", Json::array({Json{{"path", folder_path}}}));
  EXPECT_EQ(added["success"], true);
  EXPECT_EQ(added["workspace"]["name"], folder_name);
  EXPECT_EQ(added["workspace"]["root_path"], folder_path);

  // Watcher tasks keep the bytes; the toast shows the display form.
  app.config().update([&](auto& cfg) {
    cfg.watch.enabled = true;
    cfg.watch.watch_paths = {folder_path};
    cfg.watch.file_extensions = {".xlsx"};
  });
  ASSERT_EQ(app.toggle_file_watch(true), true);
  // Output capture starts before the file is delivered, so the notice line is caught.
  testsupport::CapturedStdout out;
  app.deliver_created(inner["items"][0]["path"].get<std::string>());
  const Json tasks = app.get_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["path"], folder_path + "/" + file_name);
  EXPECT_EQ(tasks[0]["name"], file_name);
  // In the display form each byte that is not valid UTF-8 becomes one U+FFFD, four of them here,
  // followed by the unchanged ".XLSX".
  const std::string shown = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.XLSX";
  bool toast_seen = false;
  // Only lines with the new-file notice are checked, and at least one must appear.
  for (const std::string& line : out.lines()) {
    if (line.find("收到新文件") != std::string::npos) {
      toast_seen = true;
      EXPECT_NE(line.find(shown), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(toast_seen);
  app.toggle_file_watch(false);
}

// ---- revealing ------------------------------------------------------------------------------

TEST_F(BridgeTest, OpenInExplorerWaitsAndReportsFailures) {
  // A missing path is still handed to the reveal, and the call reports success. The recorder shows
  // the call waits for the reveal.
  EXPECT_EQ(app.open_in_explorer(Json{{"path", "/no/such thing"}}), kSuccess);
  // The recorder makes the next reveal fail, and its message becomes the error text of the failure
  // record.
  app.recorder().fail_next(100, "cannot start the file manager");
  EXPECT_EQ(app.open_in_explorer("/x"), error_record("cannot start the file manager"));
  const auto calls = app.recorder().reveals();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/no/such thing");
  EXPECT_TRUE(calls[0].wait);
  EXPECT_EQ(calls[1].path, "/x");
}

TEST_F(BridgeTest, TextsWithANulCharacterNameNoFile) {
  // The system would see only the part before the NUL: an existing folder here.
  const std::string cut = testsupport::text(data) + std::string(1, '\0') + "x";
  EXPECT_EQ(app.upload_local_file(Json{{"path", cut}}), error_record("文件不存在"));
  EXPECT_EQ(app.import_folder_via_upload(cut), error_record("文件夹不存在: " + cut));
  // The (pointer, length) constructor keeps the embedded NUL; a plain literal would end at it. A
  // file name with a NUL is refused as a malformed argument.
  EXPECT_THROW(app.save_download_file(Json{{"url", "http://127.0.0.1:1/f"},
                                           {"filename", std::string("a\0b.pdf", 7)}}),
               std::invalid_argument);
}

TEST_F(BridgeTest, BoundsAPageCannotBreak) {
  const std::string before = config_text();
  // A path argument beyond the bound rejects every operation that takes one, naming the bound.
  const std::string huge(65537, 'a');
  for (const char* operation : {"list_files", "get_file_tree", "add_workspace", "remove_workspace",
                                "open_in_explorer", "watch_folder", "unwatch_folder",
                                "upload_local_file", "import_folder_via_upload"}) {
    SCOPED_TRACE(operation);
    // Both a bare text and a record are tried. The record holds the long text under path and under
    // folder_path, since the uploads read folder_path.
    for (const Json& argument : {Json(huge), Json{{"path", huge}, {"folder_path", huge}}}) {
      try {
        app.call(operation, Json::array({argument}));
        ADD_FAILURE() << "not rejected";
      } catch (const std::length_error& e) {
        EXPECT_EQ(std::string(e.what()), "路径过长: 上限为 65536 字节");
      }
    }
  }
  // No reveal was recorded, so the length check runs before any file manager is started.
  EXPECT_TRUE(app.recorder().reveals().empty());
  // Exactly 65536 bytes passes the bound and fails only as a folder that does not exist, so the
  // bound is inclusive.
  EXPECT_EQ(app.list_files(std::string(65536, 'a')), error_record("路径无效"));
  // The download folder too (its record form; a bare value is ignored): nothing is changed.
  const auto download_dir = app.config().snapshot().download_dir;
  // Only the record form is tried: a bare value is ignored by set_download_dir, so it would not
  // reach the check.
  EXPECT_THROW(app.call("set_download_dir", Json::array({Json{{"path", huge}}})), std::length_error);
  EXPECT_EQ(app.config().snapshot().download_dir, download_dir);

  // The watch list: entries of at most 4096 bytes, at most 100 of them; a text already listed
  // is still accepted when the list is full.
  EXPECT_EQ(app.watch_folder(std::string(4097, 'w')), error_record("监控目录路径过长: 上限为 4096 字节"));
  // "/" plus 4095 bytes is exactly 4096 bytes and is accepted. With /w1 to /w99 the list then
  // holds 100 entries.
  EXPECT_EQ(app.watch_folder("/" + std::string(4095, 'w')), kSuccess);
  for (int i = 1; i < 100; ++i) ASSERT_EQ(app.watch_folder("/w" + std::to_string(i)), kSuccess);
  // The 101st distinct entry is refused, while /w1, already listed, is still accepted. Once /w1 is
  // removed, /w100 fits.
  EXPECT_EQ(app.watch_folder("/w100"), error_record("监控目录数量已达上限: 最多 100 个"));
  EXPECT_EQ(app.watch_folder("/w1"), kSuccess);
  EXPECT_EQ(app.get_watch_status()["paths"].size(), 100u);
  EXPECT_EQ(app.unwatch_folder("/w1"), kSuccess);
  EXPECT_EQ(app.watch_folder("/w100"), kSuccess);
  // None of the bound checks or list changes wrote the settings file.
  EXPECT_EQ(config_text(), before);
}

// ---- download folder --------------------------------------------------------------------------

TEST_F(BridgeTest, DownloadFolderSetting) {
  app.config().update([&](auto& cfg) { cfg.workspace_dir = testsupport::text(tmp.path() / "ws"); });
  const std::string default_dir = testsupport::text(tmp.path() / "ws" / testsupport::u8("下载"));
  EXPECT_EQ(app.get_download_dir().dump(), Json({{"download_dir", ""}, {"effective_dir", default_dir}}).dump());

  // A record path is stored as given, untested, and saved.
  const std::string custom = "  /not/there  ";
  // The record's text is stored exactly, surrounding spaces included, with no check that the
  // folder exists. The effective folder is the trimmed text, "/not/there".
  EXPECT_EQ(app.set_download_dir(Json{{"path", custom}}).dump(),
            Json({{"success", true}, {"path", custom}}).dump());
  EXPECT_TRUE(app.picker().starts().empty());
  EXPECT_EQ(app.get_download_dir().dump(),
            Json({{"download_dir", custom}, {"effective_dir", "/not/there"}}).dump());
  // The saved file holds the untrimmed text: the trailing spaces are present.
  EXPECT_NE(config_text().find("/not/there  "), std::string::npos);
  EXPECT_FALSE(fs::exists("/not/there"));

  // A bare text is ignored: the dialog asks.
  EXPECT_EQ(app.set_download_dir("/bare"), error_record("未选择文件夹"));
  EXPECT_EQ(app.picker().starts(), std::vector<std::string>{documents()});
  EXPECT_EQ(app.config().snapshot().download_dir, custom);
  app.picker().answer(std::vector<std::string>{testsupport::text(tmp.path() / "picked")});
  // An empty record path also opens the dialog. This time the queued folder is stored and saved.
  EXPECT_EQ(app.set_download_dir(Json{{"path", ""}})["path"], testsupport::text(tmp.path() / "picked"));
  EXPECT_NE(config_text().find("picked"), std::string::npos);

  // After a reset the stored value is the empty text, both in memory and in the file, and the
  // default folder applies again.
  EXPECT_EQ(app.reset_download_dir(), kSuccess);
  EXPECT_EQ(app.get_download_dir().dump(), Json({{"download_dir", ""}, {"effective_dir", default_dir}}).dump());
  EXPECT_EQ(desktop_client::util::parse_json_strict(config_text())["download_dir"], "");
  EXPECT_FALSE(fs::exists(default_dir));  // reporting creates nothing

  // A path that is not text is refused rather than opening the dialog.
  EXPECT_THROW(app.set_download_dir(Json{{"path", 3}}), std::invalid_argument);
}

TEST_F(BridgeTest, DefaultDownloadFolderWithoutWorkspaceIsOnTheDesktop) {
  // Both an empty workspace text and no workspace at all send the default download folder to the
  // home Desktop.
  for (const std::optional<std::string>& workspace : {std::optional<std::string>(""), std::optional<std::string>()}) {
    app.config().update([&](auto& cfg) {
      cfg.workspace_dir = workspace;
      cfg.download_dir = std::nullopt;
    });
    // With the setting unset, download_dir is reported as null, not as the empty text that a reset
    // stores.
    EXPECT_EQ(app.get_download_dir().dump(),
              Json({{"download_dir", nullptr}, {"effective_dir", testsupport::text(app.home() / "Desktop" / testsupport::u8("下载"))}}).dump());
  }
}

// The home folder's "Desktop" and "Documents" are used while they exist; when one was moved
// away (folder redirection, a synchronised backup) the shell's place for it is used instead,
// and the named one again when the shell knows none.
TEST_F(BridgeTest, MovedDesktopAndDocumentsAreFoundThroughTheShell) {
  using desktop_client::platform::UserFolder;
  const fs::path moved = tmp.path() / "redirected";
  // Each case says whether the named home folders exist and whether the fake shell knows a moved
  // place. The expected result uses the moved place only when the named folders are missing and
  // the shell knows one.
  const struct {
    const char* what;
    bool named_exists;
    bool shell_knows;
    bool expect_moved;
  } cases[] = {
      {"named folder exists", true, true, false},
      {"named folder missing, shell knows the moved one", false, true, true},
      {"named folder missing, shell knows none", false, false, false},
  };
  app.config().update([&](auto& cfg) {
    cfg.workspace_dir = "";
    cfg.download_dir = std::nullopt;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"Desktop", "Documents"}) {
      // The named folders are removed and recreated for each case, so one case's folders do not
      // leak into the next.
      fs::remove_all(app.home() / name);
      if (c.named_exists) fs::create_directories(app.home() / name);
    }
    for (const UserFolder which : {UserFolder::desktop, UserFolder::documents}) {
      const fs::path place = moved / (which == UserFolder::desktop ? "桌面" : "文档");
      // The recorder stands in for the shell: it answers with the moved place, or with nothing.
      app.recorder().set_user_folder(which, c.shell_knows ? std::optional<std::string>(testsupport::text(place))
                                                          : std::nullopt);
    }
    const fs::path desktop = c.expect_moved ? moved / "桌面" : app.home() / "Desktop";
    const fs::path documents = c.expect_moved ? moved / "文档" : app.home() / "Documents";
    EXPECT_EQ(app.get_download_dir()["effective_dir"], testsupport::text(desktop / testsupport::u8("下载")));
    // A null argument opens the dialog, and its start folder shows which Documents was used.
    app.open_folder(Json());
    EXPECT_EQ(app.picker().starts().back(), testsupport::text(documents));
  }
}

TEST_F(BridgeTest, FailedSaveRejectsButKeepsTheNewValue) {
  const fs::path file = app.config().config_file();
  fs::remove(file);
  // A folder placed where the settings file should be makes every save fail.
  fs::create_directories(file / "blocker");  // a folder where the file should be
  // The setter throws because the save fails, but the new value is already in memory and is
  // reported afterwards.
  EXPECT_ANY_THROW(app.set_download_dir(Json{{"path", "/new"}}));
  EXPECT_EQ(app.get_download_dir()["download_dir"], "/new");
  // A reset fails the same way, and still clears the value in memory.
  EXPECT_ANY_THROW(app.reset_download_dir());
  EXPECT_EQ(app.get_download_dir()["download_dir"], "");
}

TEST_F(BridgeTest, CallsFromManyThreads) {
  app.config().update([&](auto& cfg) {
    cfg.watch.enabled = true;
    cfg.watch.watch_paths = {testsupport::text(data)};
  });
  std::vector<std::thread> threads;
  // Six threads, 20 rounds each. Each thread cycles through three paths of its own, watching and
  // then unwatching the same path in every round.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string path = testsupport::text(data / std::string("w").append(std::to_string(t) + "_" + std::to_string(i % 3)));
        app.call("watch_folder", Json::array({path}));
        app.call("get_watch_status");
        // The watcher is started and stopped in turn while the other threads read status, tasks
        // and the download folder.
        app.call("toggle_file_watch", Json::array({i % 2 == 0}));
        app.call("unwatch_folder", Json::array({Json{{"path", path}}}));
        app.call("get_download_dir");
        app.call("get_tasks");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Every added path was removed in the same round, so only the configured data folder should be
  // left.
  EXPECT_EQ(app.get_watch_status()["paths"], Json::array({testsupport::text(data)}));
  // The last toggles left the watcher in an unknown state, so it is stopped explicitly.
  app.toggle_file_watch(false);
}

}  // namespace
