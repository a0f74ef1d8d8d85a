/*
 * Unit checks for the client's helpers: path normal forms and names in Windows and POSIX styles,
 * suffixes, full Unicode lower-casing, local time text, Unicode trimming and base64. The JSON part
 * covers the layout written to disk, the strict parser, and the bounded reader with its depth and
 * size limits. It also covers NumberTexts, which lets unchanged numbers keep their source text.
 * The file part covers atomic replacement, create-once, POSIX permissions, stale temporaries, the
 * home folder and file locks. Most of these run in TempDir folders, so each test starts from an
 * empty directory.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "desktop_client/util/files.hpp"
#include "desktop_client/util/json_reader.hpp"
#include "desktop_client/util/system_files.hpp"
#include "desktop_client/util/text.hpp"
#include "support/support.hpp"

using namespace desktop_client;
using util::PathStyle;

// One input with its expected normal form in each path style.
struct NormalCase {
  const char* input;
  const char* windows;
  const char* posix;
};

TEST(NormalForm, BothStyles) {
  // Windows style turns slashes into backslashes and drops ".", repeated separators and a trailing
  // separator after anything but a root, yet keeps "..". POSIX style treats a backslash as an
  // ordinary character, so backslash inputs stay as they are. An empty path becomes ".".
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
      {"\\\\server/share/./dir//", "\\\\server\\share\\dir", "\\\\server/share/dir"},
      {"//server/share/../x", "\\\\server\\share\\..\\x", "/server/share/../x"},
      {"C:\\Work/Sub\\\\x.txt", "C:\\Work\\Sub\\x.txt", "C:\\Work/Sub\\\\x.txt"},
      {"", ".", "."},
      {".", ".", "."},
      {"./", ".", "."},
      {"a//b///c", "a\\b\\c", "a/b/c"},
      {"/", "\\", "/"},
      {"///usr//lib/", "\\usr\\lib", "/usr/lib"},
      {"报告/文件", "报告\\文件", "报告/文件"},
  };
  // Roots differ by style. "D:/" keeps its backslash on Windows but becomes "D:" in POSIX style.
  // "//server/share" becomes a UNC root with a trailing backslash on Windows, but "/server/share"
  // in POSIX style.
  for (const auto& c : cases) {
    EXPECT_EQ(util::normal_form(c.input, PathStyle::windows), c.windows) << c.input;
    EXPECT_EQ(util::normal_form(c.input, PathStyle::posix), c.posix) << c.input;
  }
}

TEST(NormalForm, NameIsLastKeptComponent) {
  // path_name is empty for roots, drive and share alike. last_component takes whatever follows the
  // style's last separator, so ".." parts and a drive prefix are dropped, and a trailing separator
  // gives "".
  EXPECT_EQ(util::path_name("C:/Work/Reports/", PathStyle::windows), "Reports");
  EXPECT_EQ(util::path_name("D:/", PathStyle::windows), "");
  EXPECT_EQ(util::path_name("\\\\srv\\share", PathStyle::windows), "");
  EXPECT_EQ(util::path_name("/", PathStyle::posix), "");
  EXPECT_EQ(util::path_name("/home/u/docs/", PathStyle::posix), "docs");
  EXPECT_EQ(util::last_component("..\\..\\evil.txt", PathStyle::windows), "evil.txt");
  EXPECT_EQ(util::last_component("C:report.xlsx", PathStyle::windows), "report.xlsx");
  // In POSIX style the backslash is no separator, so "b\c" is one component.
  EXPECT_EQ(util::last_component("a/b\\c", PathStyle::posix), "b\\c");
  EXPECT_EQ(util::last_component("dir/", PathStyle::posix), "");
}

TEST(Suffix, DotNeitherFirstNorLast) {
  // A suffix needs a dot that is neither the first nor the last character. The last dot wins and
  // the case is kept, so "data.tar.gz" gives ".gz" and ".pdf" gives nothing.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Report.PDF", ".PDF"}, {"data.tar.gz", ".gz"}, {".pdf", ""}, {"report.", ""},
      {"noext", ""},          {"a.b", ".b"},          {"..", ""},   {"", ""},
  };
  for (const auto& [name, suffix] : cases) EXPECT_EQ(util::suffix_of(name), suffix) << name;
}

// The same table holds on every system (ICU on Linux, our own mapping table plus the special
// cases on Windows).
TEST(UnicodeLower, FullMapping) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Zeta.PDF", "zeta.pdf"},
      {"ÄÖÜ", "äöü"},
      {"ΣΑΣ", "σας"},                 // final sigma
      {"ΟΔΟΣ. ΟΔΟΣ ΟΔΟΣ1", "οδος. οδος οδος1"},  // final before a point, a blank, a digit
      {"Σ", "σ"},                     // no cased letter before it
      {"ΑΣΑ", "ασα"},
      {"Α\xCC\x81Σ\xCC\x81", "α\xCC\x81ς\xCC\x81"},  // combining marks are skipped both ways
      {"İ", "i\xCC\x87"},           // one character becomes two
      {"İSTANBUL", "i\xCC\x87stanbul"},
      {"报告.XLSX", "报告.xlsx"},
      {"\xE1\xBA\x9E", "\xC3\x9F"},  // capital sharp s
      {"\xC7\x85", "\xC7\x86"},        // title-case digraph dz with caron
      {"\xE2\x84\xA6\xE2\x84\xAA", "\xCF\x89k"},  // ohm and kelvin signs
      {"\xE2\x85\xAB\xE2\x92\xB6", "\xE2\x85\xBB\xE2\x93\x90"},  // roman twelve, circled A
      {"\xD4\xB1", "\xD5\xA1"},        // Armenian
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // beyond the 16-bit range (Deseret)
      {"A\xFF" "B", "a\xFF" "b"},          // a byte that is not UTF-8 stays as it is
  };
  // unicode_lower uses full, context-dependent mappings, so a result can be longer than its input,
  // and a capital sigma depends on its neighbours.
  for (const auto& [text, lower] : cases) EXPECT_EQ(util::unicode_lower(text), lower) << text;
}

// One character alone lower-cases to its simple mapping (U+0130 aside): on Linux this holds the
// table that Windows lower-cases with against ICU.
TEST(UnicodeLower, EachCharacterAloneFollowsTheTable) {
  // Encodes one code point as UTF-8 in 1 to 4 bytes, chosen by the thresholds 0x80, 0x800 and
  // 0x10000. For example, U+00E9 gives 0xC3 0xA9, from 0xC0 | (0xE9 >> 6) and 0x80 | (0xE9 &
  // 0x3F).
  auto utf8 = [](char32_t c) {
    std::string out;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
  };
  int differences = 0;
  // Scans code points up to 0x1FFFF and stops after 10 differences, so a broken table cannot flood
  // the output.
  for (char32_t c = 1; c < 0x20000 && differences < 10; ++c) {
    // Surrogates have no UTF-8 form of their own. U+0130 is left out because its full lowering is
    // two characters, as the table above shows.
    if ((c >= 0xD800 && c <= 0xDFFF) || c == 0x0130) continue;
    if (util::unicode_lower(utf8(c)) != utf8(util::simple_lower(c))) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
      ++differences;
    }
  }
}

TEST(TimeText, FractionLeftOutWhenZero) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, and tm_isdst of -1 lets mktime decide daylight
  // saving. mktime reads the fields as local time, so the expected text holds only if time_text
  // also writes local time.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  tm.tm_isdst = -1;
  auto whole = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(util::time_text(whole), "2026-01-02T03:04:05");
  // A non-zero fraction is written with six digits: 70 microseconds give ".000070", half a second
  // ".500000".
  EXPECT_EQ(util::time_text(whole + std::chrono::microseconds(70)), "2026-01-02T03:04:05.000070");
  EXPECT_EQ(util::time_text(whole + std::chrono::milliseconds(500)), "2026-01-02T03:04:05.500000");
}

TEST(Trim, UnicodeWhiteSpace) {
  EXPECT_EQ(util::trim("  a b \t\r\n"), "a b");
  EXPECT_EQ(util::trim("\xE3\x80\x80下载\xE3\x80\x80"), "下载");  // ideographic space
  // A string of nothing but spaces trims to empty.
  EXPECT_EQ(util::trim("   "), "");
  // Every White_Space character goes on either side (and the separators 0x1c-0x1f); the
  // look-alikes without that property stay.
  const std::vector<std::string> spaces = {
      "\t", "\n", "\v", "\f", "\r", "\x1c", "\x1f", " ", "\xC2\x85", "\xC2\xA0",
      "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const std::string& space : spaces) {
    // The failure message shows the space in base64, since the raw character would be invisible.
    EXPECT_EQ(util::trim(space + "x y" + space + space), "x y") << util::base64_encode(space);
  }
  // Characters without the White_Space property are kept on both sides.
  for (const std::string kept : {"\xE2\x80\x8B", "\xEF\xBB\xBF", "\xE1\xA0\x8E", "\x08"}) {
    EXPECT_EQ(util::trim(kept + "x" + kept), kept + "x" + kept) << util::base64_encode(kept);
  }
  // A cut-off sequence at either end is no white space and is kept.
  EXPECT_EQ(util::trim("\xE3\x80 x \xE3\x80"), "\xE3\x80 x \xE3\x80");
}

TEST(Base64, Padding) {
  // Padding follows the length's remainder after division by 3: one byte gives two characters and
  // "==", two give three and "=", three give four with none.
  EXPECT_EQ(util::base64_encode(""), "");
  EXPECT_EQ(util::base64_encode("f"), "Zg==");
  EXPECT_EQ(util::base64_encode("fo"), "Zm8=");
  EXPECT_EQ(util::base64_encode("foo"), "Zm9v");
  // High bits and a NUL byte encode like any other; the string is built with its length so the NUL
  // is kept.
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
  // The strict parser reads the written text back to the same value.
  EXPECT_EQ(util::parse_json_strict(expected), value);
}

TEST(JsonStrict, Rejections) {
  // Rejected: bytes before the object, empty input, a byte that is not UTF-8 inside a string, and
  // text after the value. Blanks around the value are accepted.
  for (const std::string& bad : {std::string("\xEF\xBB\xBF{}"), std::string(""),
                                std::string("{\"a\": \"\xff\"}"), std::string("{} x")}) {
    EXPECT_THROW(util::parse_json_strict(bad), std::runtime_error) << bad;
  }
  EXPECT_TRUE(util::parse_json_strict(" {} ").is_object());
}

TEST(AtomicReplace, ReplacesWholeAndLeavesNoTemporaries) {
  testsupport::TempDir dir;
  auto target = dir / "config.json";
  // Replacing twice, the second time with longer content, leaves exactly the second content.
  util::replace_file_atomically(target, "first");
  util::replace_file_atomically(target, "second, longer");
  EXPECT_EQ(testsupport::read_file(target), "second, longer");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // One entry is left in the folder, so no temporary file stays behind.
  EXPECT_EQ(entries, 1);
}

TEST(AtomicReplace, ConcurrentWritersNeverTear) {
  testsupport::TempDir dir;
  auto target = dir / "f.json";
  std::vector<std::thread> threads;
  std::atomic<int> writer_failures{0};
  for (int t = 0; t < 8; ++t) {
    // 8 writers each write, 50 times, a 10000-byte body of one letter of their own. Any file that
    // is exactly 10000 bytes of one repeated letter is therefore whole.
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
  // Up to 200 reads, stopping at the first torn file found.
  for (int i = 0; i < 200 && torn.empty(); ++i) {
    std::error_code ec;
    // The target does not exist until the first writer has finished one replace.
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
    // A short read or a mix of letters means a reader saw part of one write.
    if (s.size() != 10000u || s.find_first_not_of(s[0]) != std::string::npos) {
      torn = "size " + std::to_string(s.size());
    }
  }
  // Writers are joined before the checks, so no thread is left running when an EXPECT fails.
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn, "");
  EXPECT_EQ(writer_failures.load(), 0);
}

TEST(AtomicReplace, MissingFolderIsAFailure) {
  testsupport::TempDir dir;
  // Without the parent folder the replace throws std::system_error rather than making the folder.
  EXPECT_THROW(util::replace_file_atomically(dir / "no" / "such.json", "x"), std::system_error);
}

// ---- JSON reading limits, exact number texts ---------------------------------------------------

namespace {

// depth opening brackets followed by as many closing ones, e.g. nested(2) is "[[]]".
std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

}  // namespace

TEST(JsonReader, DepthAndSizeAreBoundedBeforeTheValueGrows) {
  // Limits of 1000 bytes and 4 nesting levels. "[[[[1]]]]" is exactly 4 deep and passes; the
  // object on the next line also nests 4 levels, three objects and one array.
  const util::JsonLimits limits{1000, 4};
  EXPECT_EQ(util::read_json("[[[[1]]]]", limits), Json::parse("[[[[1]]]]"));
  EXPECT_EQ(util::read_json(R"({"a":{"b":[{"c":2}]}})", limits)["a"]["b"][0]["c"], 2);
  struct Case {
    std::string text;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"[[[[[1]]]]]", "nested more than 4 levels"},
      {R"({"a":{"b":{"c":{"d":{}}}}})", "nested more than 4 levels"},
      {"[[[[[", "nested more than 4 levels"},  // too deep before it is found truncated
      {std::string(1001, ' '), "larger than 1000 bytes"},
  };
  // 1001 spaces exceed the size limit by one byte and are refused for size.
  for (const auto& c : cases) {
    try {
      util::read_json(c.text, limits);
      ADD_FAILURE() << c.text << " was read";
    } catch (const util::JsonReadError& e) {
      // The message must name the limit that was hit.
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
  // Deep enough to exhaust the stack of any recursive reader or destructor.
  for (const std::string& deep : {nested(100000), nested(100000, '{', '}'),
                                  std::string(100000, '[') + "1"}) {
    // 100000 levels of arrays, of objects and of unclosed arrays must each fail with JsonReadError
    // under both built-in limit sets.
    EXPECT_THROW(util::read_json(deep, util::FILE_JSON_LIMITS), util::JsonReadError);
    EXPECT_THROW(util::read_json(deep, util::ANSWER_JSON_LIMITS), util::JsonReadError);
  }
}

TEST(JsonReader, RejectsWhatIsNotJson) {
  // Refused: a lone high surrogate, a lone low surrogate before text, an invalid UTF-8 sequence, a
  // trailing comma, a missing colon, two top-level values, empty input, and a raw control
  // character in a string.
  for (const std::string& bad :
       {std::string(R"(["\ud800"])"), std::string(R"(["\udc7fx"])"), std::string("[\"\xc3\x28\"]"),
        std::string("[1,]"), std::string("{\"a\" 1}"), std::string("[1] [2]"), std::string(""),
        std::string("\"\x01\"")}) {
    EXPECT_THROW(util::read_json(bad, util::FILE_JSON_LIMITS), util::JsonReadError) << bad;
  }
  // A valid surrogate-pair escape is combined into one four-byte UTF-8 character.
  EXPECT_EQ(util::read_json(R"(["\ud83d\ude00"])", util::FILE_JSON_LIMITS)[0], "\xF0\x9F\x98\x80");
}

// Names that are not UTF-8 (a GBK file name) survive a write and a read of the files we keep;
// a NUL, a real surrogate pair and an escape after a high surrogate keep their meaning.
TEST(JsonLayout, BytesThatAreNotUtf8SurviveTheRoundTrip) {
  const std::string gbk = "/data/\xB2\xE2\xCA\xD4.xlsx";
  Json value = Json::object();
  value["path"] = gbk;
  // Built with its length so the NUL survives; NUL and 0x01 are escaped on writing and read back
  // as bytes.
  value["nul"] = std::string("a\0b\x01", 4);
  value["\xFF key"] = "\xC3\xA9\x80";
  const std::string text = util::json_layout(value);
  EXPECT_NE(text.find(R"("/data/\udcb2\udce2\udcca\udcd4.xlsx")"), std::string::npos) << text;
  EXPECT_EQ(util::parse_json_strict(text), value);
  EXPECT_EQ(util::read_json(R"(["\ud83d\udc80", "\u00e9\u0000"])", util::FILE_JSON_LIMITS),
            Json::array({"\xF0\x9F\x92\x80", std::string("\xC3\xA9\0", 3)}));
}

TEST(JsonLayout, NumbersNotChangedKeepTheirText) {
  const std::string text =
      "{\r\n"
      "  \"big\": 99999999999999999999,\r\n"
      "  \"low\": -9223372036854775809,\r\n"
      "  \"dec\": 1.50,\r\n"
      "  \"huge\": 1e308,\r\n"
      "  \"list\": [\r\n"
      "    1E2,\r\n"
      "    {\r\n"
      "      \"a/b~\": 0.10\r\n"
      "    }\r\n"
      "  ],\r\n"
      "  \"int\": 7\r\n"
      "}";
  // parse_json_strict fills texts with each number's source text. json_layout reuses that text for
  // numbers whose value is unchanged, so 1.50, 1E2, 1e308 and integers beyond 64 bits come out
  // exactly as read.
  util::NumberTexts texts;
  Json value = util::parse_json_strict(text, util::FILE_JSON_LIMITS, &texts);
  // With nothing changed, the written text matches the input byte for byte.
  EXPECT_EQ(util::json_layout(value, &texts), text);
  // A changed number is written as it now is; an integer equal to a float's value is a change.
  value["dec"] = 2.5;
  // 1E2 has the value 100.0, so setting it to the integer 100 counts as a change and is written as
  // 100.
  value["list"][0] = 100;
  Json expected = util::parse_json_strict(text);
  std::string changed = util::json_layout(value, &texts);
  EXPECT_NE(changed.find("\"dec\": 2.5,"), std::string::npos) << changed;
  EXPECT_NE(changed.find("    100,"), std::string::npos) << changed;
  // The untouched big number keeps its text next to the changed ones.
  EXPECT_NE(changed.find("\"big\": 99999999999999999999,"), std::string::npos) << changed;
}

TEST(CreateOnce, NeverReplacesWhatAnotherWriterPutThereFirst) {
  testsupport::TempDir dir;
  const auto target = dir / "config.json";
  // True only when this call made the file; a second call leaves the first content in place and
  // returns false.
  EXPECT_TRUE(util::create_file_once(target, "first", 0600));
  EXPECT_FALSE(util::create_file_once(target, "second", 0600));
  EXPECT_EQ(testsupport::read_file(target), "first");
  // Writers racing for one name: exactly one wins, and the file is whole.
  const auto raced = dir / "raced.json";
  std::atomic<int> won{0};
  std::vector<std::thread> writers;
  // 8 writers race, each with 100000 bytes of its own letter. Exactly one must win, and the file
  // must be all one letter, not a mix.
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      if (util::create_file_once(raced, std::string(100000, static_cast<char>('a' + i)), 0600)) ++won;
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(won.load(), 1);
  const std::string bytes = testsupport::read_file(raced);
  EXPECT_EQ(bytes, std::string(100000, bytes.at(0)));
  // Nothing but the two files is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
  // Only config.json and raced.json remain, so losing writers leave nothing behind. A missing
  // parent folder throws instead of returning false.
  EXPECT_THROW(util::create_file_once(dir / "no" / "such" / "x.json", "x", 0600), std::system_error);
}

// ---- the settings files on disk -----------------------------------------------------------------

#ifndef _WIN32

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Permission bits, including setuid, setgid and sticky, or 0 when stat fails.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace

TEST(AtomicReplace, KeepsTheModeAndGivesANewFileTheModeAsked) {
  testsupport::TempDir dir;
  // An existing file keeps its own mode through the replace, including group and other bits.
  for (unsigned mode : {0600u, 0640u, 0604u}) {
    const auto target = dir / ("kept" + std::to_string(mode));
    testsupport::write_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    util::replace_file_atomically(target, "new");
    EXPECT_EQ(testsupport::read_file(target), "new");
    EXPECT_EQ(mode_of(target), mode);
  }
  const auto fresh = dir / "fresh.json";
  // A file that did not exist gets the mode passed in.
  util::replace_file_atomically(fresh, "x", 0600);
  EXPECT_EQ(mode_of(fresh), 0600u);
}

TEST(AtomicReplace, ThroughALinkReplacesTheTarget) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  const auto target = dir / "real" / "config.json";
  testsupport::write_file(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  std::filesystem::create_directories(dir / "links");
  // A relative link inside links, plus an absolute link to it, make a chain of two.
  std::filesystem::create_symlink("../real/config.json", dir / "links" / "config.json");
  std::filesystem::create_symlink(dir / "links" / "config.json", dir / "chain.json");

  // Writing through the chain changes the real file, keeps both links as links and keeps the
  // target's 0600 mode.
  util::replace_file_atomically(dir / "chain.json", "new");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "chain.json"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "links" / "config.json"));
  EXPECT_EQ(testsupport::read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);

  std::filesystem::create_symlink("loop-b", dir / "loop-a");
  std::filesystem::create_symlink("loop-a", dir / "loop-b");
  // Two links pointing at each other cannot be resolved, which gives a std::system_error.
  EXPECT_THROW(util::replace_file_atomically(dir / "loop-a", "x"), std::system_error);
}

TEST(AtomicReplace, FolderNotWritableRewritesTheFileInPlace_SkippedAsRoot) {
  // Root can create files in a 0555 folder, so the in-place path would not be reached.
  if (testsupport::running_as_root()) GTEST_SKIP() << "root writes every folder";
  testsupport::TempDir dir;
  const auto folder = dir / "locked";
  std::filesystem::create_directories(folder);
  const auto target = folder / "config.json";
  testsupport::write_file(target, "a much longer old content");
  // A 0555 folder forbids creating a temporary beside the file, so the replace must write into the
  // file itself; reading back only the shorter text shows the old tail was cut off.
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  util::replace_file_atomically(target, "short");
  EXPECT_EQ(testsupport::read_file(target), "short");
  // A file that is not there cannot be rewritten in place.
  EXPECT_THROW(util::replace_file_atomically(folder / "new.json", "x"), std::system_error);
  ::chmod(folder.c_str(), 0755);
}

TEST(PrivateFolders, MadeForTheOwnerOnlyAndTightenedWhenOpenedEarlier) {
  testsupport::TempDir dir;
  // A 022 umask would normally leave new folders at 0755; the saved mask is restored at the end.
  const mode_t old_mask = ::umask(022);
  // Made under umask 022: the folder and the folders made above it are the owner's only; the
  // folders that were there already keep their mode.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // The existing top folder is set to 0755 first, to show that folders already there keep their
  // mode.
  util::create_private_folders(dir / "a" / "settings");
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "settings"), 0700u);
  EXPECT_EQ(mode_of(dir.path()), 0755u);

  // A folder an earlier run made open is tightened; a link to one is left alone, and so is a
  // file that stands where the folder should be (a failure).
  std::filesystem::create_directories(dir / "open");
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0775), 0);
  util::create_private_folders(dir / "open");
  EXPECT_EQ(mode_of(dir / "open"), 0700u);
  std::filesystem::create_directories(dir / "target");
  ASSERT_EQ(::chmod((dir / "target").c_str(), 0755), 0);
  std::filesystem::create_directory_symlink(dir / "target", dir / "linked");
  // Tightening through a link leaves the linked folder's mode unchanged.
  util::tighten_private_folder(dir / "linked");
  EXPECT_EQ(mode_of(dir / "target"), 0755u);
  testsupport::write_file(dir / "plain", "x");
  // A plain file where the folder should be gives std::filesystem::filesystem_error.
  EXPECT_THROW(util::create_private_folders(dir / "plain"), std::filesystem::filesystem_error);

  // A file: tightened when it is there, never made.
  testsupport::write_file(dir / "cookies.sqlite", "x");
  ASSERT_EQ(::chmod((dir / "cookies.sqlite").c_str(), 0644), 0);
  util::tighten_private_file(dir / "cookies.sqlite");
  EXPECT_EQ(mode_of(dir / "cookies.sqlite"), 0600u);
  // An absent file is not created.
  util::tighten_private_file(dir / "absent.sqlite");
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.sqlite"));
  ::umask(old_mask);
}

#else  // _WIN32

// Reported, so that the Windows run says what it leaves out.
TEST(AtomicReplace, KeepsTheModeAndGivesANewFileTheModeAsked) {
  GTEST_SKIP() << testsupport::NO_PERMISSION_BITS;
}
TEST(AtomicReplace, ThroughALinkReplacesTheTarget) { GTEST_SKIP() << testsupport::NO_SYMLINKS; }
TEST(AtomicReplace, FolderNotWritableRewritesTheFileInPlace_SkippedAsRoot) {
  GTEST_SKIP() << testsupport::NO_PERMISSION_BITS;
}
TEST(PrivateFolders, MadeForTheOwnerOnlyAndTightenedWhenOpenedEarlier) {
  GTEST_SKIP() << testsupport::NO_PERMISSION_BITS << "; the user's profile is private by its access list";
}

#endif  // !_WIN32

// USERPROFILE on Windows, HOME elsewhere; without it the account's own folder.
TEST(HomeFolder, UnsetOrEmptyHomeFallsBackToTheAccount) {
  // Both an unset and an empty variable fall back to the account's folder, which must be absolute.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    testsupport::ScopedEnv home(testsupport::HOME_VARIABLE, value);
    std::filesystem::path folder;
    ASSERT_NO_THROW(folder = util::home_folder());
    EXPECT_TRUE(folder.is_absolute()) << testsupport::text(folder);
  }
#ifdef _WIN32
  const std::string elsewhere = "D:\\用户\\张三";
#else
  const std::string elsewhere = "/somewhere/用户/张三";
#endif
  testsupport::ScopedEnv home(testsupport::HOME_VARIABLE, elsewhere);
  // A non-ASCII home path comes back unchanged, compared both as a UTF-8 path and as text.
  EXPECT_EQ(util::home_folder(), testsupport::u8(elsewhere));
  EXPECT_EQ(testsupport::text(util::home_folder()), elsewhere);
}

TEST(StaleTemporaries, OnlyThoseOfEndedProcessesGo) {
  testsupport::TempDir dir;
  const auto target = dir / "config.json";
  const std::string dead = std::to_string(testsupport::ended_process_id());
  const std::string live = std::to_string(util::current_process_id());
  // Temporaries named after an ended process are removed whatever their counter, and so is an
  // old-style one once it is old enough.
  const std::vector<std::string> gone = {"config.json.tallowin-tmp-" + dead + "-0",
                                         "config.json.tallowin-tmp-" + dead + "-17",
                                         "config.json.tmp-123456-3"};
  // Kept: a temporary of the running process, a fresh old-style one, a name whose process part is
  // not a number, another file's temporary, and the target itself.
  const std::vector<std::string> kept = {
      "config.json.tallowin-tmp-" + live + "-0",   // a live process's save
      "config.json.tmp-654321-4",                  // an old-style one written just now
      "config.json.tallowin-tmp-x-1",              // not a name of ours
      "workspaces.json.tallowin-tmp-" + dead + "-0",  // another file's
      "config.json",
  };
  for (const auto& name : gone) testsupport::write_file(dir / name, "{");
  for (const auto& name : kept) testsupport::write_file(dir / name, "{");
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  // Only this old-style temporary is backdated by two hours; the other old-style one is left new.
  std::filesystem::last_write_time(dir / "config.json.tmp-123456-3", old);

  // The return value counts the files removed: three here.
  EXPECT_EQ(util::remove_stale_temporaries(target), gone.size());
  for (const auto& name : gone) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
}

TEST(FileLock, SecondHolderWaitsAndGivesUpWithAClearError) {
  testsupport::TempDir dir;
  const auto lock_file = dir / "x.lock";
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // 4 threads take the lock 20 times each; exchange reports whether another thread was already
    // inside, which would be an overlap.
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        util::FileLock lock(lock_file, std::chrono::seconds(20));
        ASSERT_TRUE(lock.held());
        if (inside.exchange(true)) ++overlaps;
        std::this_thread::yield();
        inside = false;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);

  // While held is alive, a second lock with a 50 ms wait gives up and throws std::runtime_error,
  // whose message contains "locked by another program".
  util::FileLock held(lock_file, std::chrono::seconds(1));
  try {
    util::FileLock second(lock_file, std::chrono::milliseconds(50));
    ADD_FAILURE() << "locked twice";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("locked by another program"), std::string::npos);
  }
  // No folder for the lock file: nothing is locked, nothing fails.
  util::FileLock nowhere(dir / "no" / "such" / "x.lock", std::chrono::seconds(1));
  // held() is how a caller tells that no lock was taken.
  EXPECT_FALSE(nowhere.held());
}
