// The workspace store: the list in memory, "workspaces.json" byte for byte, its load rules and
// concurrent changes. Real temporary folders, in the system's own path style.

#include "desktop_client/core/workspace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "desktop_client/util/files.hpp"
#include "desktop_client/util/text.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_client::Json;
using desktop_client::core::WorkspaceManager;
using testsupport::CapturedStdout;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Builds the JSON string literal the store is expected to write. It wraps the text in double
// quotes and puts a backslash before each backslash or quote, and before nothing else. Other
// bytes, non-ASCII UTF-8 included, pass through unchanged, so back\slash becomes "back\\slash".
// Control characters are not escaped, so it only matches the store's output for texts that hold
// none.
std::string quoted_escaped(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Renders one record in the file's layout: four-space indent for the braces, six for the keys,
// CRLF line ends, and the fixed key order name, root_path, created_at, last_opened, with no comma
// after the last key. The two times go in unescaped because a time text never holds a quote or a
// backslash.
std::string record_text(const Json& ws) {
  std::string out = "    {\r\n";
  out += "      \"name\": " + quoted_escaped(ws["name"].get<std::string>()) + ",\r\n";
  out += "      \"root_path\": " + quoted_escaped(ws["root_path"].get<std::string>()) + ",\r\n";
  out += "      \"created_at\": \"" + ws["created_at"].get<std::string>() + "\",\r\n";
  out += "      \"last_opened\": \"" + ws["last_opened"].get<std::string>() + "\"\r\n";
  out += "    }";
  return out;
}

// YYYY-MM-DDTHH:MM:SS, optionally followed by a point and six digits.
bool is_time_text(const std::string& text) {
  // A 'd' in the shape matches any digit and every other character must match literally. Only the
  // first text.size() positions are compared, so a 19-character text is checked against the shape
  // without its fraction.
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddddd";
  // For example, "2024-01-01T00:00:00" has 19 characters and the same text with ".123456" has 26,
  // and both pass. A fraction of five digits gives 25 characters and fails here.
  if (text.size() != 19 && text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

// Each test gets a fresh temporary folder. The config folder lies two levels below it and is never
// created by the fixture, so tests can check whether the store creates it.
class WorkspaceStore : public ::testing::Test {
 protected:
  fs::path config_dir() const { return tmp_.path() / "cfg" / ".kestrune"; }
  fs::path file() const { return config_dir() / "workspaces.json"; }
  // Creates the folder and any parents under the data folder, taking the name as UTF-8 text.
  fs::path folder(const std::string& name) const {
    fs::path p = tmp_.path() / "data" / testsupport::u8(name);
    fs::create_directories(p);
    return p;
  }
  // Appends a raw suffix to the data folder's text without any path joining, so tests can hand the
  // store unnormalised texts such as "/a//b/./".
  std::string data(const std::string& rest) const { return testsupport::text(tmp_.path() / "data") + rest; }

  TempDir tmp_;
};

// With no file, constructing the store prints nothing and creates no folder. The first change,
// even a removal that matches nothing, creates the folder and writes an empty list in the CRLF,
// two-space layout.
TEST_F(WorkspaceStore, MissingFileGivesEmptyListWithoutLineOrFileUntilFirstChange) {
  CapturedStdout out;
  WorkspaceManager store(config_dir());
  EXPECT_EQ(store.get_workspaces(), Json::array());
  EXPECT_FALSE(fs::exists(config_dir()));
  EXPECT_EQ(out.text(), "");

  EXPECT_EQ(store.remove_workspace("/nowhere"), Json({{"success", true}}));
  EXPECT_EQ(read_file(file()), "{\r\n  \"workspaces\": []\r\n}");
}

TEST_F(WorkspaceStore, FileLayoutByteForByteNewestFirst) {
  const fs::path chinese = folder("项目 报表");
#ifdef _WIN32
  // No quotes or backslashes in Windows names; the folder texts hold backslashes anyway.
  const std::string odd_name = "it's {x} & 100%";
#else
  // On POSIX the name holds a backslash and quotes, so the written file must escape both.
  const std::string odd_name = "back\\slash \"quoted\"";
#endif
  const fs::path odd = folder(odd_name);
  WorkspaceManager store(config_dir());

  const Json first = store.create_workspace(testsupport::text(chinese));
  // The trailing separator is dropped by normalisation: root_path equals the folder's text without
  // it, and name is the last component.
  const Json second = store.create_workspace(testsupport::text(odd) + "/");
  ASSERT_EQ(first["success"], true);
  ASSERT_EQ(second["success"], true);
  EXPECT_FALSE(second.contains("message"));
  EXPECT_EQ(first["workspace"]["name"], "项目 报表");
  EXPECT_EQ(first["workspace"]["root_path"], testsupport::text(chinese));
  EXPECT_EQ(second["workspace"]["name"], odd_name);
  EXPECT_EQ(second["workspace"]["root_path"], testsupport::text(odd));

  // The newer record comes first. Records are joined by ",\r\n", and no line end follows the
  // closing brace.
  const std::string expected = "{\r\n  \"workspaces\": [\r\n" + record_text(second["workspace"]) +
                               ",\r\n" + record_text(first["workspace"]) + "\r\n  ]\r\n}";
  EXPECT_EQ(read_file(file()), expected);
  EXPECT_NE(read_file(file()).find("项目 报表"), std::string::npos);  // not \u escapes
  EXPECT_EQ(store.get_workspaces(), Json::array({second["workspace"], first["workspace"]}));

  // A fresh store reads back the same list, in the same order.
  WorkspaceManager again(config_dir());
  EXPECT_EQ(again.get_workspaces(), store.get_workspaces());
}

TEST_F(WorkspaceStore, NewWorkspaceRecordHasOneTimeTextForBothTimes) {
  WorkspaceManager store(config_dir());
  // Collects the keys in iteration order, so the check proves the record keeps this field order
  // rather than an alphabetical one.
  const Json ws = store.create_workspace(testsupport::text(folder("w")))["workspace"];
  std::vector<std::string> keys;
  for (const auto& item : ws.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "root_path", "created_at", "last_opened"}));
  // Both fields come from one reading of the clock, so the two texts are equal.
  EXPECT_EQ(ws["created_at"], ws["last_opened"]);
  EXPECT_TRUE(is_time_text(ws["created_at"].get<std::string>())) << ws["created_at"];
}

TEST_F(WorkspaceStore, DuplicateAfterNormalisingAnswersExistingRecordAndWritesNothing) {
  folder("a/b");
  WorkspaceManager store(config_dir());
  const Json added = store.create_workspace(data("/a/b"));
  ASSERT_EQ(added["success"], true);
  // Deleting the file is how a write is detected: the duplicate call below must not bring it back.
  fs::remove(file());  // a rewrite would bring it back

  // "/a//b/./" normalises to ".../a/b". The doubled separator collapses, "." drops and the
  // trailing separator drops, so it matches the stored root_path and the existing record comes
  // back with the message.
  const Json again = store.create_workspace(data("/a//b/./"));
  EXPECT_EQ(again, Json({{"success", true}, {"workspace", added["workspace"]}, {"message", "已存在"}}));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(store.get_workspaces().size(), 1u);

  // ".." stays a component of its own: a different text, a different workspace.
  folder("c");
  // The path exists because the system resolves ".." through the real folder a, but the store
  // keeps ".." in its text, so this is a new workspace and not the same one as ".../c".
  const Json dotdot = store.create_workspace(data("/a/../c"));
  EXPECT_FALSE(dotdot.contains("message"));
  // Compared with normal_form instead of a literal, because the separators it produces differ
  // between platforms.
  EXPECT_EQ(dotdot["workspace"]["root_path"], desktop_client::util::normal_form(data("/a/../c")));
}

// Letter case counts in the duplicate test, although Windows finds the folder either way; a
// drive root keeps its separator and has no name.
TEST_F(WorkspaceStore, CaseCountsAndADriveRootHasNoName) {
  const std::string path = testsupport::text(folder("Reports"));
  std::string upper = path;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  WorkspaceManager store(config_dir());
  ASSERT_EQ(store.create_workspace(path)["success"], true);
  const Json shouted = store.create_workspace(upper);
#ifdef _WIN32
  // On Windows the upper-case text finds the same folder, yet the exact-text comparison makes it a
  // second workspace, stored with the text as given.
  ASSERT_EQ(shouted["success"], true);
  EXPECT_FALSE(shouted.contains("message"));
  EXPECT_EQ(shouted["workspace"]["root_path"], upper);
  EXPECT_EQ(shouted["workspace"]["name"], "REPORTS");
  // The drive letter and colon of the folder's path. Both "C:/" and "C:\\" normalise to "C:\", so
  // the second root is a duplicate of the first.
  const std::string drive = path.substr(0, 2);  // "C:"
  const std::vector<std::pair<std::string, std::string>> roots = {{drive + "/", drive + "\\"},
                                                                  {drive + "\\\\", drive + "\\"}};
#else
  EXPECT_EQ(shouted, Json({{"success", false}, {"error", "路径不存在"}}));
  // On POSIX a doubled separator at the root collapses to "/".
  const std::vector<std::pair<std::string, std::string>> roots = {{"//", "/"}};
#endif
  for (const auto& [asked, kept] : roots) {
    SCOPED_TRACE(asked);
    const Json root = store.create_workspace(asked);
    ASSERT_EQ(root["success"], true);
    EXPECT_EQ(root["workspace"]["root_path"], kept);
    EXPECT_EQ(root["workspace"]["name"], "");
  }
  // Worked count: on Windows 1 + 1 + 1 = 3 (the path, the upper-case path, one drive root). On
  // POSIX 1 + 0 + 1 = 2, because the upper-case text does not exist.
  EXPECT_EQ(store.get_workspaces().size(), 1 + (shouted["success"] == true ? 1u : 0u) + 1);
}

// A network share keeps its prefix; the share's root keeps the separator after it and has no
// name.
TEST_F(WorkspaceStore, ShareFoldersKeepTheirPrefix) {
  testsupport::TestShare share;
  // Runs only where the support code provides a reachable share.
  if (!share.available()) GTEST_SKIP() << testsupport::NO_TEST_SHARE;
  const std::string unc = share.unc();
  fs::create_directories(testsupport::u8(unc + "\\报表"));
  std::string forward = unc;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  WorkspaceManager store(config_dir());
  // Forward slashes become backslashes, the trailing separator drops, and the share prefix is kept
  // intact.
  const Json inner = store.create_workspace(forward + "/报表/");
  EXPECT_EQ(inner["workspace"]["root_path"], unc + "\\报表");
  EXPECT_EQ(inner["workspace"]["name"], "报表");
  // The "." component drops, so the text equals the stored one and counts as a duplicate.
  EXPECT_EQ(store.create_workspace(unc + "\\.\\报表")["message"], "已存在");
  const Json root = store.create_workspace(forward);
  // Three additions give two records, because the second was a duplicate.
  EXPECT_EQ(root["workspace"]["root_path"], unc + "\\");
  EXPECT_EQ(root["workspace"]["name"], "");
  EXPECT_EQ(store.get_workspaces().size(), 2u);
}

TEST_F(WorkspaceStore, ExistingFileBecomesWorkspaceNamedAfterIt) {
  // An empty name creates just the data folder itself.
  folder("");
  write_file(tmp_.path() / "data" / "report.xlsx", "x");
  WorkspaceManager store(config_dir());
  // Only existence is tested, so a regular file is accepted, and its name keeps the extension.
  const Json r = store.create_workspace(data("/report.xlsx"));
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["workspace"]["name"], "report.xlsx");
}

TEST_F(WorkspaceStore, PathsThatNameNothingAreNotFound) {
  folder("");
  write_file(tmp_.path() / "data" / "plain", "x");
  // The cases are a missing entry, a path through a regular file, a text with an embedded NUL (the
  // four-character literal keeps the \0), and one 5000-character component. Each must give the
  // same not-found answer rather than an exception.
  std::vector<std::string> cases = {data("/missing"), data("/plain/inside"),
                                    data("") + std::string("/x\0y", 4),
                                    data("/") + std::string(5000, 'n')};
#ifdef _WIN32
  // Characters Windows rejects in a name, and a drive that is not there.
  cases.push_back(data("/a|b"));
  cases.push_back(data("/what?"));
  // Bit 0 of the mask stands for A. Letters Z down to E are scanned and the first absent drive
  // adds one case; if all are present, no case is added.
  const DWORD drives = GetLogicalDrives();
  for (char letter = 'Z'; letter > 'D'; --letter) {
    if (!(drives & (1u << (letter - 'A')))) {
      cases.push_back(std::string(1, letter) + ":\\nothing");
      break;
    }
  }
#else
  // wine implements no symbolic links, so these run on POSIX systems only.
  fs::create_symlink(tmp_.path() / "data" / "gone", tmp_.path() / "data" / "broken");
  fs::create_symlink(tmp_.path() / "data" / "loop", tmp_.path() / "data" / "loop");
  cases.push_back(data("/broken"));
  cases.push_back(data("/loop"));
#endif
  WorkspaceManager store(config_dir());
  for (const std::string& path : cases) {
    SCOPED_TRACE(path.substr(0, 80));
    EXPECT_EQ(store.create_workspace(path), Json({{"success", false}, {"error", "路径不存在"}}));
  }
  // Failed additions write nothing, so no file appears.
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(store.get_workspaces(), Json::array());
}

TEST_F(WorkspaceStore, PermissionFailureOfExistenceTestReachesCaller_SkippedAsRoot) {
  TALLOWIN_SKIP_ON_WINDOWS(testsupport::NO_PERMISSION_BITS);
  if (testsupport::running_as_root()) GTEST_SKIP() << "root reads every folder";
  const fs::path locked = folder("locked");
  folder("locked/inner");
  // With the parent unreadable, the existence test on inner fails with a permission error rather
  // than not-found, and the store lets that error through to the caller.
  fs::permissions(locked, fs::perms::none);
  WorkspaceManager store(config_dir());
  EXPECT_THROW(store.create_workspace(testsupport::text(locked / "inner")), fs::filesystem_error);
  // Restores access so the temporary folder can be deleted. EXPECT_THROW does not abort the test,
  // so this line always runs.
  fs::permissions(locked, fs::perms::owner_all);
}

TEST_F(WorkspaceStore, RemoveComparesExactTextRemovesEveryMatchAndAlwaysWrites) {
  folder("w");
  fs::create_directories(config_dir());
  const std::string w = data("/w");
  const Json rec = {{"name", "w"}, {"root_path", w}, {"created_at", "t"}, {"last_opened", "t"}};
  Json other = rec;
  other["root_path"] = data("/other");
  // The file lists rec twice; loading keeps both copies and does not remove duplicates.
  write_file(file(), Json({{"workspaces", {rec, other, rec}}}).dump());
  WorkspaceManager store(config_dir());
  ASSERT_EQ(store.get_workspaces().size(), 3u);

  // A trailing separator, the other separator or other letter case make a different text:
  // nothing goes, yet the file is rewritten.
  std::string swapped = w;
  std::string upper = w;
  // Swaps the separators in both directions in one pass.
  for (char& c : swapped) c = c == '/' ? '\\' : c == '\\' ? '/' : c;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& text : {w + "/", swapped, upper}) {
    SCOPED_TRACE(text);
    // The file is removed before each call, so the expected content proves the call wrote the
    // unchanged list.
    fs::remove(file());
    EXPECT_EQ(store.remove_workspace(text), Json({{"success", true}}));
    EXPECT_EQ(store.get_workspaces().size(), 3u);
    EXPECT_EQ(read_file(file()), desktop_client::util::json_layout(Json({{"workspaces", {rec, other, rec}}})));
  }

  // The exact text removes both copies of rec and leaves only other.
  EXPECT_EQ(store.remove_workspace(w), Json({{"success", true}}));
  EXPECT_EQ(store.get_workspaces(), Json::array({other}));
  EXPECT_EQ(read_file(file()), desktop_client::util::json_layout(Json({{"workspaces", {other}}})));
}

TEST_F(WorkspaceStore, ValuesOfAnyKindInFileAreKeptAndWrittenBackUnchanged) {
  fs::create_directories(config_dir());
  // Keys in another order are accepted; the record takes the field order.
  const Json odd = {{"last_opened", nullptr}, {"root_path", 7}, {"name", Json::array({1})},
                    {"created_at", false}};
  // Values of any JSON kind load, provided the four keys are present.
  write_file(file(), Json({{"workspaces", {odd}}}).dump());
  CapturedStdout out;
  WorkspaceManager store(config_dir());
  EXPECT_EQ(out.text(), "");
  const Json expected = {{"name", Json::array({1})}, {"root_path", 7}, {"created_at", false},
                         {"last_opened", nullptr}};
  EXPECT_EQ(store.get_workspaces(), Json::array({expected}));
  // The string "7" does not equal the number 7, so nothing is removed; the call only forces a
  // rewrite in field order.
  store.remove_workspace("7");
  EXPECT_EQ(read_file(file()), desktop_client::util::json_layout(Json({{"workspaces", {expected}}})));
}

TEST_F(WorkspaceStore, FileWithoutWorkspacesKeyGivesEmptyListSilently) {
  fs::create_directories(config_dir());
  // A missing workspaces key is not a defect: the list is empty and no line is printed, unlike the
  // cases below.
  write_file(file(), R"({"other": 1})");
  CapturedStdout out;
  WorkspaceManager store(config_dir());
  EXPECT_EQ(store.get_workspaces(), Json::array());
  EXPECT_EQ(out.text(), "");
}

TEST_F(WorkspaceStore, AnyDefectEmptiesWholeListWithOneLineAndLeavesFileAlone) {
  const std::string good = R"({"name": "a", "root_path": "/a", "created_at": "t", "last_opened": "t"})";
  // Each case holds exactly one defect. Where a valid element sits beside a bad one, the whole
  // list is still emptied, not just the bad element.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"byte-order mark", "\xEF\xBB\xBF{\"workspaces\": []}"},
      {"invalid UTF-8", "{\"workspaces\": [], \"x\": \"\xC3\x28\"}"},
      {"invalid JSON", "{\"workspaces\": ["},
      {"empty file", ""},
      {"trailing text", "{\"workspaces\": []} x"},
      {"top level list", "[]"},
      {"workspaces not a list", R"({"workspaces": {}})"},
      {"element not an object", "{\"workspaces\": [" + good + ", 3]}"},
      {"element lacks last_opened",
       "{\"workspaces\": [" + good + R"(, {"name": "b", "root_path": "/b", "created_at": "t"}]})"},
      {"element has extra key",
       "{\"workspaces\": [" + good +
           R"(, {"name": "b", "root_path": "/b", "created_at": "t", "last_opened": "t", "x": 1}]})"},
  };
  for (const auto& [label, bytes] : cases) {
    SCOPED_TRACE(label);
    TempDir dir;
    write_file(dir.path() / "workspaces.json", bytes);
    CapturedStdout out;
    // The temporary folder itself serves as the config folder.
    WorkspaceManager store(dir.path());
    EXPECT_EQ(store.get_workspaces(), Json::array());
    const auto lines = out.lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind from position 0 tests for the prefix; the next check makes sure some reason follows
    // it.
    EXPECT_EQ(lines[0].rfind("加载工作区失败: ", 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), std::string("加载工作区失败: ").size());
    // Loading never repairs or rewrites a defective file.
    EXPECT_EQ(read_file(dir.path() / "workspaces.json"), bytes);
  }
}

TEST_F(WorkspaceStore, UnreadableFileGivesLineAndEmptyList_SkippedAsRoot) {
  TALLOWIN_SKIP_ON_WINDOWS(testsupport::NO_PERMISSION_BITS);
  if (testsupport::running_as_root()) GTEST_SKIP() << "root reads every file";
  fs::create_directories(config_dir());
  write_file(file(), R"({"workspaces": []})");
  // An unreadable file gives the load line and an empty list, not an exception.
  fs::permissions(file(), fs::perms::none);
  CapturedStdout out;
  WorkspaceManager store(config_dir());
  EXPECT_EQ(store.get_workspaces(), Json::array());
  ASSERT_EQ(out.lines().size(), 1u);
  EXPECT_EQ(out.lines()[0].rfind("加载工作区失败: ", 0), 0u);
}

TEST_F(WorkspaceStore, FailedWriteReachesCallerAndKeepsChangeInMemory) {
  fs::create_directories(config_dir().parent_path());
  // A regular file where the config folder belongs makes the folder's creation fail during the
  // write.
  write_file(config_dir(), "a file where the folder belongs");
  WorkspaceManager store(config_dir());
  // The error is thrown after the record has been added in memory, so the list keeps it.
  EXPECT_THROW(store.create_workspace(testsupport::text(folder("w"))), fs::filesystem_error);
  ASSERT_EQ(store.get_workspaces().size(), 1u);
  EXPECT_EQ(store.get_workspaces()[0]["name"], "w");
}

TEST_F(WorkspaceStore, ConcurrentAdditionsOfOneFolderGiveOneWorkspace) {
  const std::string path = testsupport::text(folder("shared"));
  WorkspaceManager store(config_dir());
  std::vector<Json> results(8);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // All eight threads wait on the flag so their calls overlap. Odd ones add the path with a
    // trailing separator, which normalises to the same text.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      results[i] = store.create_workspace(i % 2 ? path + "/" : path);
    });
  }
  go = true;
  for (auto& t : threads) t.join();

  int added = 0;
  int existing = 0;
  for (const Json& r : results) {
    ASSERT_EQ(r["success"], true);
    EXPECT_EQ(r["workspace"]["root_path"], path);
    if (r.contains("message")) {
      EXPECT_EQ(r["message"], "已存在");
      ++existing;
    } else {
      ++added;
    }
  }
  // Exactly one addition wins. That needs the duplicate check and the insertion to happen under
  // one lock, or two threads could both add.
  EXPECT_EQ(added, 1);
  EXPECT_EQ(existing, 7);
  const Json on_disk = Json::parse(read_file(file()));
  EXPECT_EQ(on_disk["workspaces"].size(), 1u);
  EXPECT_EQ(store.get_workspaces().size(), 1u);
}

TEST_F(WorkspaceStore, ConcurrentChangesLeaveFileMatchingList) {
  WorkspaceManager store(config_dir());
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) paths.push_back(testsupport::text(folder(std::string("f").append(std::to_string(i)))));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread adds its own folder five times. Odd threads remove it after each addition, so
      // f0, f2, f4 and f6 remain: 4 records, and the even threads' later additions are duplicates.
      for (int round = 0; round < 5; ++round) {
        store.create_workspace(paths[static_cast<std::size_t>(i)]);
        (void)store.get_workspaces();
        if (i % 2) store.remove_workspace(paths[static_cast<std::size_t>(i)]);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store.get_workspaces().size(), 4u);
  // The file matches memory, so the last write on disk is the final state.
  EXPECT_EQ(Json::parse(read_file(file()))["workspaces"], store.get_workspaces());
}

// ---- several processes sharing one home folder ---------------------------------------------

TEST_F(WorkspaceStore, TwoStoresOnOneFileKeepEachOthersChanges) {
  WorkspaceManager a(config_dir());
  WorkspaceManager b(config_dir());
  const std::string wa = folder("wsA").string();
  const std::string wb = folder("wsB").string();
  a.create_workspace(wa);
  // The second store was built before the first one wrote, so its addition must reread the file or
  // it would lose wsA. Newest first puts wsB at index 0.
  b.create_workspace(wb);
  Json on_disk = Json::parse(read_file(file()))["workspaces"];
  ASSERT_EQ(on_disk.size(), 2u);
  EXPECT_EQ(on_disk[0]["root_path"], wb);
  EXPECT_EQ(on_disk[1]["root_path"], wa);
  // A sees B's workspace as listed: adding it again is no second entry, removing it works.
  EXPECT_EQ(a.create_workspace(wb)["message"], "已存在");
  a.remove_workspace(wb);
  EXPECT_EQ(Json::parse(read_file(file()))["workspaces"].size(), 1u);
  // After a removed wsB, b's next change must not bring it back: the file holds wsC then wsA.
  b.create_workspace(folder("wsC").string());
  on_disk = Json::parse(read_file(file()))["workspaces"];
  ASSERT_EQ(on_disk.size(), 2u);
  EXPECT_EQ(on_disk[1]["root_path"], wa);
}

TEST_F(WorkspaceStore, ConcurrentAdditionsFromManyStoresLoseNone) {
  // Four stores each add 8 distinct folders from their own thread; all 32 must reach the file, so
  // changes lock across stores and not only across threads of one store.
  constexpr int kStores = 4;
  constexpr int kEach = 8;
  std::vector<std::unique_ptr<WorkspaceManager>> stores;
  for (int i = 0; i < kStores; ++i) stores.push_back(std::make_unique<WorkspaceManager>(config_dir()));
  std::vector<std::string> paths;
  for (int i = 0; i < kStores * kEach; ++i) paths.push_back(folder(std::string("c").append(std::to_string(i))).string());
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        stores[static_cast<std::size_t>(i)]->create_workspace(
            paths[static_cast<std::size_t>(i * kEach + k)]);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Json::parse(read_file(file()))["workspaces"].size(), paths.size());
}

// ---- hostile or hand-edited files ------------------------------------------------------------

TEST_F(WorkspaceStore, DeeplyNestedFileIsUnreadable) {
  fs::create_directories(config_dir());
  // 100000 nested brackets; the loader must refuse the file with one line and leave it untouched.
  const std::string deep = "{\"workspaces\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  write_file(file(), deep);
  CapturedStdout out;
  WorkspaceManager store(config_dir());
  EXPECT_EQ(store.get_workspaces(), Json::array());
  ASSERT_EQ(out.lines().size(), 1u);
  EXPECT_EQ(out.lines()[0].rfind("加载工作区失败: ", 0), 0u);
  EXPECT_EQ(read_file(file()), deep);
}

TEST_F(WorkspaceStore, NumbersInTheFileKeepTheirText) {
  fs::create_directories(config_dir());
  // A trailing zero, a 20-digit integer beyond 64-bit range and an exponent form.
  const std::string text =
      "{\r\n"
      "  \"workspaces\": [\r\n"
      "    {\r\n"
      "      \"name\": 1.50,\r\n"
      "      \"root_path\": \"/nowhere\",\r\n"
      "      \"created_at\": 99999999999999999999,\r\n"
      "      \"last_opened\": [\r\n"
      "        1.0e-5\r\n"
      "      ]\r\n"
      "    }\r\n"
      "  ]\r\n"
      "}";
  write_file(file(), text);
  WorkspaceManager store(config_dir());
  const std::string added = testsupport::text(folder("new"));
  store.create_workspace(added);
  store.remove_workspace(added);
  // After one addition and its removal, the rewritten file equals the original byte for byte, so
  // numbers keep their source text.
  EXPECT_EQ(read_file(file()), text);
}

TEST_F(WorkspaceStore, OpeningNeverWaitsForAnotherProgramsChangeLock) {
  // Reading needs no lock (every write replaces the file whole): a lock held elsewhere neither
  // stops nor delays the start, with or without a workspace file. Changes wait for it.
  const std::string listed = testsupport::text(folder("listed"));
  for (const bool file_there : {true, false}) {
    SCOPED_TRACE(file_there ? "workspace file present" : "no workspace file");
    // Each round starts from a fresh config folder.
    fs::remove_all(config_dir());
    fs::create_directories(config_dir());
    // A temporary store writes one record and is destroyed before the lock is taken.
    if (file_there) WorkspaceManager(config_dir()).create_workspace(listed);
    std::unique_ptr<WorkspaceManager> store;
    {
      // The lock is held only within this block, so the addition at the end of the round can
      // proceed.
      testsupport::LockHeldElsewhere held(config_dir() / "workspaces.json.lock");
      CapturedStdout out;
      const auto begin = std::chrono::steady_clock::now();
      store = std::make_unique<WorkspaceManager>(config_dir());
      // The store must be constructed within five seconds and print nothing while another program
      // holds the lock.
      EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
      EXPECT_EQ(out.text(), "");
    }
    ASSERT_EQ(store->get_workspaces().size(), file_there ? 1u : 0u);
    if (file_there) {
      EXPECT_EQ(store->get_workspaces()[0]["root_path"], listed);
    }
    EXPECT_EQ(store->create_workspace(testsupport::text(folder("later")))["success"], true);
  }
}

TEST_F(WorkspaceStore, ListTheLoaderWouldRefuseIsNeverWritten) {
  // A list just below the bound of what the loader reads: one more workspace would make the
  // next start refuse the whole file, so that addition is refused and nothing is written.
  const std::size_t bound = desktop_client::util::FILE_JSON_LIMITS.max_bytes;
  const auto file_with = [](std::size_t padding) {
    Json record = Json::object();
    record["name"] = "big";
    record["root_path"] = "/big/" + std::string(padding, 'p');
    record["created_at"] = "2024-01-01T00:00:00";
    record["last_opened"] = "2024-01-01T00:00:00";
    Json doc = Json::object();
    doc["workspaces"] = Json::array({record});
    return desktop_client::util::json_layout(doc);
  };
  // file_with(0).size() is the layout with no padding, and each 'p' adds exactly one byte. For
  // example, with a bound of 1000 and a base of 200, the padding is 750 and the text has 950
  // bytes.
  const std::string text = file_with(bound - 50 - file_with(0).size());
  ASSERT_EQ(text.size(), bound - 50);
  fs::create_directories(config_dir());
  write_file(file(), text);

  WorkspaceManager store(config_dir());
  ASSERT_EQ(store.get_workspaces().size(), 1u);
  const std::string added = testsupport::text(folder("one more"));
  // A further record costs more than the 50 spare bytes, so the store refuses it with an error
  // naming the bound and writes nothing.
  EXPECT_EQ(store.create_workspace(added),
            Json({{"success", false}, {"error", "工作区文件过大: 上限为 " + std::to_string(bound) + " 字节"}}));
  EXPECT_EQ(read_file(file()), text);
  EXPECT_EQ(store.get_workspaces().size(), 1u);
  CapturedStdout out;
  // A fresh store still loads the file and prints nothing.
  EXPECT_EQ(WorkspaceManager(config_dir()).get_workspaces().size(), 1u);  // still readable
  EXPECT_EQ(out.text(), "");

  // Room made, the addition goes through.
  EXPECT_EQ(store.remove_workspace("/big/" + std::string(bound - 50 - file_with(0).size(), 'p')),
            Json({{"success", true}}));
  EXPECT_EQ(store.create_workspace(added)["success"], true);
  // The fresh store sees only the new record.
  EXPECT_EQ(WorkspaceManager(config_dir()).get_workspaces().size(), 1u);
}

TEST_F(WorkspaceStore, FolderAndFileAreForTheOwnerOnly) {
  TALLOWIN_SKIP_ON_WINDOWS(std::string(testsupport::NO_PERMISSION_BITS) +
                           "; files in the user's profile are private by its access list");
#ifndef _WIN32
  // With a 022 mask the defaults would be 755 and 644, so the checks below show the store sets 700
  // and 600 itself.
  const mode_t old_mask = ::umask(022);
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  WorkspaceManager store(config_dir());
  store.create_workspace(testsupport::text(folder("w")));
  EXPECT_EQ(mode(config_dir()), fs::perms::owner_all);
  EXPECT_EQ(mode(file()), fs::perms::owner_read | fs::perms::owner_write);
  // A folder an earlier run left open is tightened when the list is opened.
  fs::permissions(config_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  WorkspaceManager again(config_dir());
  EXPECT_EQ(mode(config_dir()), fs::perms::owner_all);
  ::umask(old_mask);
#endif
}

TEST_F(WorkspaceStore, TemporariesOfEndedRunsAreRemovedOnOpen) {
  fs::create_directories(config_dir());
  const std::string ended = std::to_string(testsupport::ended_process_id());
  // The name follows the temporary-file pattern: the list file's name, a fixed tag, the id of a
  // process that has ended, and a counter.
  const fs::path dead = config_dir() / ("workspaces.json.tallowin-tmp-" + ended + "-0");
  write_file(dead, "{");
  WorkspaceManager store(config_dir());
  // The store's constructor deletes the leftover whose process no longer runs.
  EXPECT_FALSE(fs::exists(dead));
}

}  // namespace
