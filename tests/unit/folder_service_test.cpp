// The folder service: one folder level and folder trees of real temporary folders (in the
// system's own path style), their order, records, depth limits, links and permission failures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "desktop_client/core/workspace.hpp"
#include "desktop_client/util/json_text.hpp"
#include "desktop_client/util/text.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_client::Json;
using desktop_client::core::FileSystemAPI;
using testsupport::CapturedStdout;
using testsupport::TempDir;
using testsupport::write_file;

// The path the service answers for an entry: the folder in normal form and the name, joined
// by the system's separator ("/" inside `folder` may stand for it).
std::string child(const std::string& folder, const std::string& name) {
  // Joins with "/" and lets normal_form turn it into the system's separator and drop doubled or
  // trailing parts, so child(r, "Beta") is the same text the service reports for the entry "Beta"
  // under r.
  return desktop_client::util::normal_form(folder + "/" + name);
}

// Builds one expected item of a folder listing with exactly the five keys the service sends; the
// tests pass size 0 and extension "" for folders, and a byte count and lower-cased suffix for
// files.
Json entry(const std::string& folder, const std::string& name, const std::string& type,
           std::uintmax_t size, const std::string& extension) {
  return {{"name", name}, {"path", child(folder, name)}, {"type", type}, {"size", size},
          {"extension", extension}};
}

// Tree leaves carry only name, path and type, with no size or extension, unlike the listing items
// built by entry.
Json file_node(const std::string& folder, const std::string& name) {
  return {{"name", name}, {"path", child(folder, name)}, {"type", "file"}};
}

// Folder nodes of a tree always hold a "children" array; the tests pass an empty array where the
// depth limit, a link loop or an unreadable folder stops the walk.
Json folder_node(const std::string& folder, const std::string& name, Json children) {
  return {{"name", name}, {"path", child(folder, name)}, {"type", "folder"},
          {"children", std::move(children)}};
}

// Keeps only the names in answer order, so a test can check ordering without spelling out every
// field.
std::vector<std::string> names_of(const Json& items) {
  std::vector<std::string> out;
  for (const Json& item : items) out.push_back(item["name"].get<std::string>());
  return out;
}

// Each test gets a fresh temporary folder; the service's store lives in "cfg" beside "root", so
// listings of root never show the store's files.
class FolderService : public ::testing::Test {
 protected:
  // tmp_ is declared before api_, so it is built first and its path is ready when api_ is given
  // the "cfg" folder.
  FolderService() : api_(tmp_.path() / "cfg") { fs::create_directories(root()); }

  fs::path root() const { return tmp_.path() / "root"; }
  std::string root_text() const { return testsupport::text(root()); }
  // Parent folders are made first, so nested names such as "a/b/c/d.txt" need no separate
  // make_folder; u8 turns the UTF-8 text into a path so Chinese names work on every system.
  void make_file(const std::string& rel, const std::string& bytes = "") const {
    fs::create_directories((root() / testsupport::u8(rel)).parent_path());
    write_file(root() / testsupport::u8(rel), bytes);
  }
  void make_folder(const std::string& rel) const { fs::create_directories(root() / testsupport::u8(rel)); }

  // The order of these two members matters: the constructor of api_ reads tmp_.
  TempDir tmp_;
  FileSystemAPI api_;
};

// Folders come before files, files sort by lower-cased name ("alpha.TXT" < "beta2" < "Zeta.pdf"),
// and names starting with "." (".git", ".env") are left out; sizes are byte counts, so "12345"
// gives 5.
TEST_F(FolderService, ListsFoldersFirstThenNamesWithoutHiddenEntries) {
  make_folder("Beta");
  make_folder(".git");
  make_file("alpha.TXT", "12345");
  make_file("beta2", "xy");
  make_file("Zeta.pdf", "pdf");
  make_file(".env", "SECRET=1");

  const std::string r = root_text();
  const Json expected = {
      {"success", true},
      {"items",
       {entry(r, "Beta", "folder", 0, ""), entry(r, "alpha.TXT", "file", 5, ".txt"),
        entry(r, "beta2", "file", 2, ""), entry(r, "Zeta.pdf", "file", 3, ".pdf")}},
      {"path", r}};
  // The items' paths are built from r, so this holds only if the service answers entries under the
  // folder text it reports.
  EXPECT_EQ(api_.get_folder_contents(r), expected);
  // The folder is answered in normal form, whatever separators the caller used.
  EXPECT_EQ(api_.get_folder_contents(r + "//./"), expected);
#ifdef _WIN32
  // Windows accepts "/" as a separator too; the answer must still use the backslash form held in
  // expected.
  std::string forward = r;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  EXPECT_EQ(api_.get_folder_contents(forward + "/"), expected);
  // Windows finds the folder whatever the letter case of the text; the answer keeps the case
  // the caller used (as in the workspace list, where case counts).
  std::string upper = r;
  // Upper-casing every byte keeps the path valid on Windows because its file names ignore case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Json shouted = api_.get_folder_contents(upper);
  // The answer echoes the caller's casing rather than the casing on disk.
  EXPECT_EQ(shouted["path"], upper);
  ASSERT_EQ(shouted["items"].size(), 4u);
  EXPECT_EQ(shouted["items"][1], entry(upper, "alpha.TXT", "file", 5, ".txt"));
#endif
}

// Keys are compared as lower-cased code points: '0' (0x30) < '_' (0x5F) < 'a', "file10" < "file2"
// because '1' < '2', and names starting above ASCII ("Ärger", "中文") come after every ASCII letter;
// the two folders still come first.
TEST_F(FolderService, SortsByLowerCasedCodePointsWithoutNumericOrder) {
  for (const char* name : {"file2", "file10", "中文", "_under", "Apple", "banana", "0zero", "Ärger"}) {
    make_file(name);
  }
  make_folder("zdir");
  make_folder("Adir");
  EXPECT_EQ(names_of(api_.get_folder_contents(root_text())["items"]),
            (std::vector<std::string>{"Adir", "zdir", "0zero", "_under", "Apple", "banana",
                                      "file10", "file2", "Ärger", "中文"}));
}

// All four names share the key "same", so the test demands that ties keep the order
// directory_iterator yields, in both the listing and the tree.
TEST_F(FolderService, EqualKeysKeepPlatformListingOrder) {
  for (const char* name : {"same", "SAME", "Same", "sAmE"}) make_file(name);
  std::vector<std::string> listing;
  for (const auto& e : fs::directory_iterator(root())) listing.push_back(testsupport::text(e.path().filename()));
  EXPECT_EQ(names_of(api_.get_folder_contents(root_text())["items"]), listing);
  EXPECT_EQ(names_of(api_.get_file_tree(root_text())["tree"]), listing);
}

// The extension is the suffix from the last dot, lower-cased: "report.final.XLSX" gives ".xlsx", a
// trailing dot gives "", and spaces after the dot are kept (".b c").
TEST_F(FolderService, ExtensionIsLowerCasedSuffixOfRegularFilesOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.final.XLSX", ".xlsx"}, {"noDot", ""},  {"trailing.", ""},
      {"..double", ""},               {"UPPER.ÄÖ", ".äö"}, {"a.b c", ".b c"},
  };
  for (const auto& [name, ext] : cases) make_file(name, "x");
  make_folder("folder.d");
  const Json items = api_.get_folder_contents(root_text())["items"];
  // Six names go in; one is hidden and the folder is added, so six items come back.
  ASSERT_EQ(items.size(), cases.size());  // "..double" begins with "." and is left out
  for (const Json& item : items) {
    SCOPED_TRACE(item.dump());
    // A folder named with a dot still gets no extension.
    if (item["name"] == "folder.d") {
      EXPECT_EQ(item["extension"], "");
      continue;
    }
    for (const auto& [name, ext] : cases) {
      if (item["name"] == name) {
        EXPECT_EQ(item["extension"], ext);
      }
    }
  }
}

// Links are judged by their targets: a link to a folder is a folder, and a link to a file reports
// the target's size (6) with its own suffix (".pdf"). A broken link becomes a file of size 0 with
// no extension even though named ".txt", since it is not a regular file.
TEST_F(FolderService, LinksFollowTheirTargetsAndBrokenLinksArePlainFiles) {
  TALLOWIN_SKIP_ON_WINDOWS(testsupport::NO_SYMLINKS);
  make_folder("target/inner");
  make_file("data.bin", "123456");
  fs::create_directory_symlink(root() / "target", root() / "linkdir");
  fs::create_symlink(root() / "data.bin", root() / "link.PDF");
  fs::create_symlink(root() / "gone.txt", root() / "broken.txt");

  const std::string r = root_text();
  const Json items = api_.get_folder_contents(r)["items"];
  EXPECT_EQ(items, Json({entry(r, "linkdir", "folder", 0, ""), entry(r, "target", "folder", 0, ""),
                         entry(r, "broken.txt", "file", 0, ""), entry(r, "data.bin", "file", 6, ".bin"),
                         entry(r, "link.PDF", "file", 6, ".pdf")}));

  // At depth 2 the folder link is entered and its entries' paths stay under the link's name, not
  // the target's.
  const Json tree = api_.get_file_tree(r, 2)["tree"];
  EXPECT_EQ(tree[0], folder_node(r, "linkdir", {folder_node(r + "/linkdir", "inner", Json::array())}));
  EXPECT_EQ(tree[2], file_node(r, "broken.txt"));
}

// When walking c, to_b is entered because b is not an ancestor there; inside it, self points to b,
// which the walk is now inside, so it is cut off there too.
TEST_F(FolderService, TreeStopsAtAFolderItIsAlreadyInside) {
  TALLOWIN_SKIP_ON_WINDOWS(testsupport::NO_SYMLINKS);
  // A link back to the root and one to its own folder: each is listed as an empty folder,
  // however deep the limit; a link to a sibling is descended into as usual.
  make_folder("a/b");
  make_file("a/b/x.txt");
  make_folder("c");
  fs::create_directory_symlink(root(), root() / "a" / "up");
  fs::create_directory_symlink(root() / "a" / "b", root() / "a" / "b" / "self");
  fs::create_directory_symlink(root() / "a" / "b", root() / "c" / "to_b");
  const std::string r = root_text();
  const Json b_children = {folder_node(r + "/a/b", "self", Json::array()), file_node(r + "/a/b", "x.txt")};
  const Json expected = {
      {"success", true},
      {"tree",
       {folder_node(r, "a",
                    {folder_node(r + "/a", "b", b_children), folder_node(r + "/a", "up", Json::array())}),
        folder_node(r, "c",
                    {folder_node(r + "/c", "to_b",
                                 {folder_node(r + "/c/to_b", "self", Json::array()),
                                  file_node(r + "/c/to_b", "x.txt")})})}},
      {"root", r}};
  // A limit of 1000 and the largest int64 give the same tree, so the loop check alone ends the
  // walk and a huge limit causes no overflow.
  EXPECT_EQ(api_.get_file_tree(r, 1000), expected);
  EXPECT_EQ(api_.get_file_tree(r, std::numeric_limits<std::int64_t>::max()), expected);
}

// Folders first, then "b.txt" before the other file, whose first byte is above every ASCII byte.
TEST_F(FolderService, NamesThatAreNotUtf8KeepTheirBytes) {
  TALLOWIN_SKIP_ON_WINDOWS("Windows names are UTF-16; there are no byte names that are not UTF-8");
  // "报告.XLSX" and the folder "报表" as a Chinese Windows archive stores them (GBK).
  const std::string file = "\xB1\xA8\xB8\xE6.XLSX";
  const std::string folder = "\xB1\xA8\xB1\xED";
  make_file(file, "1234");
  make_file(folder + "/\xD6\xD0.pdf", "x");
  make_file("b.txt");
  const std::string r = root_text();
  const Json listing = api_.get_folder_contents(r);
  // The dump uses the replace handler so a failure message can print names that are not valid
  // UTF-8.
  ASSERT_EQ(listing["success"], true) << listing.dump(-1, ' ', false, Json::error_handler_t::replace);
  EXPECT_EQ(listing["items"], Json({entry(r, folder, "folder", 0, ""), entry(r, "b.txt", "file", 0, ".txt"),
                                    entry(r, file, "file", 4, ".xlsx")}));
  // Paths handed back as they came work.
  const Json inner = api_.get_folder_contents(listing["items"][0]["path"].get<std::string>());
  EXPECT_EQ(inner["items"], Json({entry(r + "/" + folder, "\xD6\xD0.pdf", "file", 1, ".pdf")}));
  EXPECT_EQ(api_.get_file_tree(r + "/" + folder)["tree"], Json({file_node(r + "/" + folder, "\xD6\xD0.pdf")}));
}

// The text form must equal json_text of the Json answer for every kind of call: several depths
// including negative and very large ones, a trailing separator, a missing path, and a file at
// depth 0.
TEST_F(FolderService, TreeTextIsTheAnswerWrittenDirectly) {
  make_file("a/b/c/d.txt");
#ifdef _WIN32
  make_file("a/it's {x} & 100%.txt");  // Windows names hold no quotes, backslashes or controls
#else
  make_file("a/\"quoted\" \\ back\tslash\x01.txt");
  fs::create_directory_symlink(root(), root() / "a" / "up");
#endif
  make_file("报告/季度.XLSX");
  make_folder("empty");
  const std::string r = root_text();
  const std::vector<std::pair<std::string, Json>> cases{
      {r, 3}, {r, 1}, {r, 0}, {r, -5}, {r, 1000}, {r + "/a/", 2}, {r + "/missing", 3},
      {r + "/报告/季度.XLSX", 0}};
  for (const auto& [path, depth] : cases) {
    SCOPED_TRACE(path + " " + depth.dump());
    EXPECT_EQ(api_.get_file_tree_text(path, depth), desktop_client::util::json_text(api_.get_file_tree(path, depth)));
  }
  // A depth given as a string is refused before any text is written.
  EXPECT_THROW(api_.get_file_tree_text(r, "3"), std::invalid_argument);
  // A file at depth 1 is read as a folder, and that failure passes through just as it does for
  // get_file_tree.
  EXPECT_THROW(api_.get_file_tree_text(r + "/报告/季度.XLSX", 1), fs::filesystem_error);

#ifndef _WIN32
  // Bytes that are not UTF-8 are written as lone surrogates U+DC80-U+DCFF (Windows names are
  // UTF-16 and never have such bytes).
  make_file("\xB1\xA8\xE6.pdf");
  const std::string text = api_.get_file_tree_text(r, 1);
  // The name's escaped form must appear at the start of an entry object in the text.
  EXPECT_NE(text.find(R"({"name":"\udcb1\udca8\udce6.pdf","path":")"), std::string::npos) << text;
#endif
}

// The limit is set to twice the size of a 40-file tree, so that tree is still answered; after 80
// more files the tree is larger than the limit and is refused.
TEST_F(FolderService, TreeAnswerIsBounded) {
  for (int i = 0; i < 40; ++i) make_file("many/file" + std::to_string(i) + ".txt");
  const std::string r = root_text();
  const Json small = api_.get_file_tree(r + "/many", 1);
  api_.set_tree_size_limit(small.dump().size() * 2);
  EXPECT_EQ(api_.get_file_tree(r + "/many", 1), small);
  for (int i = 40; i < 120; ++i) make_file("many/file" + std::to_string(i) + ".txt");
  // The refusal message carries the limit as a number of bytes.
  const std::string expected = "目录树过大: 上限为 " + std::to_string(small.dump().size() * 2) + " 字节";
  // Both the Json form and the text form must refuse with length_error; an answer that comes back
  // is a failure.
  for (const bool text : {false, true}) {
    try {
      if (text) {
        api_.get_file_tree_text(r, 5);
      } else {
        api_.get_file_tree(r, 5);
      }
      ADD_FAILURE() << "not refused";
    } catch (const std::length_error& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

// With no depth given, the tree stops three levels down: c is listed with empty children, and
// deep.txt, at level four, is not reached.
TEST_F(FolderService, TreeDepthLimits) {
  make_file("a/b/c/deep.txt");
  make_file("a/b/mid.txt");
  make_file("a/top.txt");
  make_folder("a/empty");
  make_file("z.txt");
  const std::string r = root_text();

  const Json full = folder_node(
      r, "a",
      {folder_node(r + "/a", "b",
                   {folder_node(r + "/a/b", "c", Json::array()), file_node(r + "/a/b", "mid.txt")}),
       folder_node(r + "/a", "empty", Json::array()), file_node(r + "/a", "top.txt")});
  EXPECT_EQ(api_.get_file_tree(r + "/"),
            Json({{"success", true}, {"tree", {full, file_node(r, "z.txt")}}, {"root", r}}));
  // At depth 1 only the root's own entries appear, and a's children stay empty.
  EXPECT_EQ(api_.get_file_tree(r, 1)["tree"],
            Json({folder_node(r, "a", Json::array()), file_node(r, "z.txt")}));
  // Depth 4 is the first limit that reaches deep.txt.
  EXPECT_EQ(api_.get_file_tree(r, 4)["tree"][0]["children"][0]["children"][0]["children"],
            Json({file_node(r + "/a/b/c", "deep.txt")}));

  // Zero and negative depths give a successful empty tree.
  for (const Json& depth : {Json(0), Json(-5)}) {
    EXPECT_EQ(api_.get_file_tree(r, depth),
              Json({{"success", true}, {"tree", Json::array()}, {"root", r}}));
    // The root is not read at all, so even a file is answered.
    EXPECT_EQ(api_.get_file_tree(r + "/z.txt", depth)["tree"], Json::array());
  }
}

// A float depth with no fraction is accepted as that whole number.
TEST_F(FolderService, WholeFloatDepthCountsAsThatNumber) {
  make_file("a/b/c.txt");
  EXPECT_EQ(api_.get_file_tree(root_text(), 2.0), api_.get_file_tree(root_text(), 2));
}

// The path's existence is tested before the depth, so a missing path gets the not-found answer for
// every bad depth, while an existing path throws.
TEST_F(FolderService, DepthThatIsNotWholeNumberThrowsOnceThePathExists) {
  make_folder("a");
  for (const Json& depth : {Json("3"), Json(nullptr), Json(2.5), Json(true), Json::array({3}),
                            Json::object(), Json(std::numeric_limits<double>::quiet_NaN())}) {
    SCOPED_TRACE(depth.dump());
    EXPECT_THROW(api_.get_file_tree(root_text(), depth), std::invalid_argument);
    EXPECT_EQ(api_.get_file_tree(root_text() + "/missing", depth),
              Json({{"success", false}, {"error", "路径不存在"}}));
  }
}

// Each of these paths gets the same invalid-path answer from the listing: a file, a missing name,
// a name below a file, a broken link, and a name with an embedded NUL.
TEST_F(FolderService, PathsThatAreNoFolders) {
  TALLOWIN_SKIP_ON_WINDOWS(testsupport::NO_SYMLINKS);
  make_file("file.txt");
  fs::create_symlink(root() / "nothing", root() / "broken");
  const Json invalid = {{"success", false}, {"error", "路径无效"}};
  const Json missing = {{"success", false}, {"error", "路径不存在"}};
  const std::string r = root_text();
  for (const std::string& path : {r + "/file.txt", r + "/nope", r + "/file.txt/x", r + "/broken",
                                  r + std::string("/\0x", 3)}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(api_.get_folder_contents(path), invalid);
    // The tree reports every path except the existing file as not found.
    if (path != r + "/file.txt") {
      EXPECT_EQ(api_.get_file_tree(path), missing);
    }
  }
  // A tree of a file passes the existence test and fails when the file is read as a folder.
  EXPECT_THROW(api_.get_file_tree(r + "/file.txt"), fs::filesystem_error);
}

// At a filesystem root the separator is already at the end of the folder text, so entries must
// become root + name and not gain a second separator.
TEST_F(FolderService, EntriesOfFilesystemRootHaveOneSeparator) {
  struct Case {
    std::string asked, answered;
  };
#ifdef _WIN32
  // The drive of the temporary folder, its root with either separator, and the root of the
  // current drive.
  const std::string drive = root_text().substr(0, 2);
  const std::vector<Case> cases = {{drive + "/", drive + "\\"}, {drive + "\\\\", drive + "\\"}, {"/", "\\"}};
#else
  const std::vector<Case> cases = {{"/", "/"}, {"//", "/"}};
#endif
  // The listing and the tree root must answer each form of the root in the same way.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    const Json listing = api_.get_folder_contents(c.asked);
    ASSERT_EQ(listing["success"], true);
    EXPECT_EQ(listing["path"], c.answered);
    ASSERT_FALSE(listing["items"].empty());
    for (const Json& item : listing["items"]) {
      EXPECT_EQ(item["path"], c.answered + item["name"].get<std::string>());
    }
    EXPECT_EQ(api_.get_file_tree(c.asked, 1)["root"], c.answered);
  }
}

// The test is skipped unless a test share is available.
TEST_F(FolderService, ShareFoldersAreAnsweredWithTheirPrefix) {
  testsupport::TestShare share;
  if (!share.available()) GTEST_SKIP() << testsupport::NO_TEST_SHARE;
  const std::string unc = share.unc();
  fs::create_directories(testsupport::u8(unc + "\\报表\\季度"));
  write_file(testsupport::u8(unc + "\\报表\\a.csv"), "1,2");
  std::string forward = unc;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  const std::string folder = unc + "\\报表";
  // Forward slashes and a trailing slash are accepted; the answer uses the share's backslash form.
  EXPECT_EQ(api_.get_folder_contents(forward + "/报表/"),
            Json({{"success", true},
                  {"items", {entry(folder, "季度", "folder", 0, ""), entry(folder, "a.csv", "file", 3, ".csv")}},
                  {"path", folder}}));
  // The share's root: its own separator stands between it and the names.
  const Json top = api_.get_folder_contents(forward);
  // A share's root gets a trailing separator, and its items are joined to it without doubling that
  // separator.
  EXPECT_EQ(top["path"], unc + "\\");
  ASSERT_EQ(top["items"].size(), 1u);
  EXPECT_EQ(top["items"][0]["path"], folder);
  EXPECT_EQ(api_.get_file_tree(forward, 1)["root"], unc + "\\");
  EXPECT_EQ(api_.get_file_tree(forward, 1)["tree"][0]["path"], folder);
}

// The permissions are put back right after the calls, so the temporary folder can still be removed
// whatever the checks find.
TEST_F(FolderService, UnreadableSubfolderEndsOnlyThatFolderSilently_SkippedAsRoot) {
  TALLOWIN_SKIP_ON_WINDOWS(testsupport::NO_PERMISSION_BITS);
  if (testsupport::running_as_root()) GTEST_SKIP() << "root reads every folder";
  make_file("locked/hidden_from_us.txt");
  make_file("open/seen.txt");
  const std::string r = root_text();
  fs::permissions(root() / "locked", fs::perms::none);
  CapturedStdout out;
  const Json tree = api_.get_file_tree(r);
  const Json listing = api_.get_folder_contents(r + "/locked");
  const Json inner = api_.get_folder_contents(r);
  fs::permissions(root() / "locked", fs::perms::owner_all);

  // In the tree the locked folder shows up as an empty folder and its sibling is still walked.
  EXPECT_EQ(tree["tree"], Json({folder_node(r, "locked", Json::array()),
                                folder_node(r, "open", {file_node(r + "/open", "seen.txt")})}));
  // Listing the locked folder itself answers with the access-denied error instead of throwing.
  EXPECT_EQ(listing, Json({{"success", false}, {"error", "无权访问"}}));
  EXPECT_EQ(names_of(inner["items"]), (std::vector<std::string>{"locked", "open"}));
  // Nothing is printed for the skipped folder.
  EXPECT_EQ(out.text(), "");
}

// The root keeps write and execute but loses read, so it can be found but not listed.
TEST_F(FolderService, UnreadableRootIsEmptyTreeButRefusedListing_SkippedAsRoot) {
  TALLOWIN_SKIP_ON_WINDOWS(testsupport::NO_PERMISSION_BITS);
  if (testsupport::running_as_root()) GTEST_SKIP() << "root reads every folder";
  make_file("x.txt");
  fs::permissions(root(), fs::perms::owner_write | fs::perms::owner_exec);
  const Json tree = api_.get_file_tree(root_text());
  const Json listing = api_.get_folder_contents(root_text());
  fs::permissions(root(), fs::perms::owner_all);
  EXPECT_EQ(tree, Json({{"success", true}, {"tree", Json::array()}, {"root", root_text()}}));
  EXPECT_EQ(listing, Json({{"success", false}, {"error", "无权访问"}}));
}

// With no permissions on locked, even the test of whether inner exists fails, and that
// filesystem_error reaches the caller of both calls.
TEST_F(FolderService, PermissionFailureOfTheTestsReachesCaller_SkippedAsRoot) {
  TALLOWIN_SKIP_ON_WINDOWS(testsupport::NO_PERMISSION_BITS);
  if (testsupport::running_as_root()) GTEST_SKIP() << "root reads every folder";
  make_folder("locked/inner");
  fs::permissions(root() / "locked", fs::perms::none);
  const std::string inner = root_text() + "/locked/inner";
  EXPECT_THROW(api_.get_folder_contents(inner), fs::filesystem_error);
  EXPECT_THROW(api_.get_file_tree(inner), fs::filesystem_error);
  fs::permissions(root() / "locked", fs::perms::owner_all);
}

// The workspace calls reach a store that keeps workspaces.json in the "cfg" folder given at
// construction.
TEST_F(FolderService, WorkspaceOperationsPassThroughToOwnStore) {
  const Json added = api_.create_workspace(root_text());
  ASSERT_EQ(added["success"], true);
  EXPECT_EQ(api_.get_workspaces(), Json::array({added["workspace"]}));
  EXPECT_TRUE(fs::exists(tmp_.path() / "cfg" / "workspaces.json"));
  EXPECT_EQ(api_.remove_workspace(root_text()), Json({{"success", true}}));
  EXPECT_EQ(api_.get_workspaces(), Json::array());
}

}  // namespace
