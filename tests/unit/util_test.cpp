#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "desktop_client/util/files.hpp"
#include "desktop_client/util/text.hpp"
#include "support/support.hpp"

using namespace desktop_client;
using util::PathStyle;

struct NormalCase {
  const char* input;
  const char* windows;
  const char* posix;
};

TEST(NormalForm, BothStyles) {
  const std::vector<NormalCase> cases = {
      {"C:/Work/Reports/", "C:\\Work\\Reports", "C:/Work/Reports"},
      {"C:\\Work\\Reports", "C:\\Work\\Reports", "C:\\Work\\Reports"},
      {"C:/Work/./Reports", "C:\\Work\\Reports", "C:/Work/Reports"},
      {"C:/Work/../Reports", "C:\\Work\\..\\Reports", "C:/Work/../Reports"},
      {"D:/", "D:\\", "D:"},
      {"D:", "D:", "D:"},
      {"c:work", "c:work", "c:work"},
      {"\\\\server\\share\\dir\\", "\\\\server\\share\\dir", "\\\\server\\share\\dir\\"},
      {"//server/share", "\\\\server\\share\\", "/server/share"},
      {"", ".", "."},
      {".", ".", "."},
      {"./", ".", "."},
      {"a//b///c", "a\\b\\c", "a/b/c"},
      {"/", "\\", "/"},
      {"///usr//lib/", "\\usr\\lib", "/usr/lib"},
      {"报告/文件", "报告\\文件", "报告/文件"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::normal_form(c.input, PathStyle::windows), c.windows) << c.input;
    EXPECT_EQ(util::normal_form(c.input, PathStyle::posix), c.posix) << c.input;
  }
}

TEST(NormalForm, NameIsLastKeptComponent) {
  EXPECT_EQ(util::path_name("C:/Work/Reports/", PathStyle::windows), "Reports");
  EXPECT_EQ(util::path_name("D:/", PathStyle::windows), "");
  EXPECT_EQ(util::path_name("\\\\srv\\share", PathStyle::windows), "");
  EXPECT_EQ(util::path_name("/", PathStyle::posix), "");
  EXPECT_EQ(util::path_name("/home/u/docs/", PathStyle::posix), "docs");
  EXPECT_EQ(util::last_component("..\\..\\evil.txt", PathStyle::windows), "evil.txt");
  EXPECT_EQ(util::last_component("C:report.xlsx", PathStyle::windows), "report.xlsx");
  EXPECT_EQ(util::last_component("a/b\\c", PathStyle::posix), "b\\c");
  EXPECT_EQ(util::last_component("dir/", PathStyle::posix), "");
}

TEST(Suffix, DotNeitherFirstNorLast) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Report.PDF", ".PDF"}, {"data.tar.gz", ".gz"}, {".pdf", ""}, {"report.", ""},
      {"noext", ""},          {"a.b", ".b"},          {"..", ""},   {"", ""},
  };
  for (const auto& [name, suffix] : cases) EXPECT_EQ(util::suffix_of(name), suffix) << name;
}

TEST(UnicodeLower, FullMapping) {
  EXPECT_EQ(util::unicode_lower("Zeta.PDF"), "zeta.pdf");
  EXPECT_EQ(util::unicode_lower("ÄÖÜ"), "äöü");
  EXPECT_EQ(util::unicode_lower("ΣΑΣ"), "σας");          // final sigma
  EXPECT_EQ(util::unicode_lower("İ"), "i\xCC\x87");       // one character becomes two
  EXPECT_EQ(util::unicode_lower("报告.XLSX"), "报告.xlsx");
}

TEST(TimeText, FractionLeftOutWhenZero) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  tm.tm_isdst = -1;
  auto whole = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(util::time_text(whole), "2026-01-02T03:04:05");
  EXPECT_EQ(util::time_text(whole + std::chrono::microseconds(70)), "2026-01-02T03:04:05.000070");
  EXPECT_EQ(util::time_text(whole + std::chrono::milliseconds(500)), "2026-01-02T03:04:05.500000");
}

TEST(Trim, UnicodeWhiteSpace) {
  EXPECT_EQ(util::trim("  a b \t\r\n"), "a b");
  EXPECT_EQ(util::trim("\xE3\x80\x80下载\xE3\x80\x80"), "下载");  // ideographic space
  EXPECT_EQ(util::trim("   "), "");
}

TEST(Base64, Padding) {
  EXPECT_EQ(util::base64_encode(""), "");
  EXPECT_EQ(util::base64_encode("f"), "Zg==");
  EXPECT_EQ(util::base64_encode("fo"), "Zm8=");
  EXPECT_EQ(util::base64_encode("foo"), "Zm9v");
  EXPECT_EQ(util::base64_encode(std::string("\xff\x00\x10", 3)), "/wAQ");
}

TEST(JsonLayout, FilesWeWrite) {
  Json value = Json::object();
  value["watch"] = Json::object();
  value["watch"]["paths"] = Json::array({"C:\\数据", "a\"b"});
  value["watch"]["empty"] = Json::array();
  value["obj"] = Json::object();
  value["n"] = 3;
  value["none"] = nullptr;
  value["flag"] = false;
  value["ctl"] = std::string("\x01\x1f\b\t");
  const std::string expected =
      "{\r\n"
      "  \"watch\": {\r\n"
      "    \"paths\": [\r\n"
      "      \"C:\\\\数据\",\r\n"
      "      \"a\\\"b\"\r\n"
      "    ],\r\n"
      "    \"empty\": []\r\n"
      "  },\r\n"
      "  \"obj\": {},\r\n"
      "  \"n\": 3,\r\n"
      "  \"none\": null,\r\n"
      "  \"flag\": false,\r\n"
      "  \"ctl\": \"\\u0001\\u001f\\b\\t\"\r\n"
      "}";
  EXPECT_EQ(util::json_layout(value), expected);
  EXPECT_EQ(util::parse_json_strict(expected), value);
}

TEST(JsonStrict, Rejections) {
  for (const std::string& bad : {std::string("\xEF\xBB\xBF{}"), std::string(""),
                                std::string("{\"a\": \"\xff\"}"), std::string("{} x")}) {
    EXPECT_THROW(util::parse_json_strict(bad), std::runtime_error) << bad;
  }
  EXPECT_TRUE(util::parse_json_strict(" {} ").is_object());
}

TEST(AtomicReplace, ReplacesWholeAndLeavesNoTemporaries) {
  testsupport::TempDir dir;
  auto target = dir / "config.json";
  util::replace_file_atomically(target, "first");
  util::replace_file_atomically(target, "second, longer");
  EXPECT_EQ(testsupport::read_file(target), "second, longer");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicReplace, ConcurrentWritersNeverTear) {
  testsupport::TempDir dir;
  auto target = dir / "f.json";
  std::vector<std::thread> threads;
  std::atomic<int> writer_failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string body(10000, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) {
        try {
          util::replace_file_atomically(target, body);
        } catch (const std::exception&) {
          ++writer_failures;
        }
      }
    });
  }
  // Readers see a whole old or a whole new file, never a torn one; the writers are joined
  // whatever the reader found.
  std::string torn;
  for (int i = 0; i < 200 && torn.empty(); ++i) {
    std::error_code ec;
    if (!std::filesystem::exists(target, ec)) continue;
    std::string s;
    try {
      s = testsupport::read_file(target);
    } catch (const std::exception& e) {
#ifdef _WIN32
      // Windows refuses to open a file while it is being replaced; that is no torn file.
      continue;
#endif
      torn = e.what();
      break;
    }
    if (s.size() != 10000u || s.find_first_not_of(s[0]) != std::string::npos) {
      torn = "size " + std::to_string(s.size());
    }
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn, "");
  EXPECT_EQ(writer_failures.load(), 0);
}

TEST(AtomicReplace, MissingFolderIsAFailure) {
  testsupport::TempDir dir;
  EXPECT_THROW(util::replace_file_atomically(dir / "no" / "such.json", "x"), std::system_error);
}
