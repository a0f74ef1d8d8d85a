// Bounded fuzzing of everything that reads JSON the program did not write itself in this run:
// the JSON reader, the settings store and the workspace store on a damaged file, the ".env"
// reader. First the kept corpus (tests/fuzz/json: inputs that once failed), then inputs made
// from a fixed seed: random token soup, mutations of a real settings file, deep nesting, texts
// near the size limit, invalid UTF-8 and lone surrogates. Each input must be read or refused
// with a reason, never crash or hang, and a value that was read must survive being written.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "desktop_client/core/config.hpp"
#include "desktop_client/core/workspace.hpp"
#include "desktop_client/dotenv.hpp"
#include "desktop_client/util/files.hpp"
#include "desktop_client/util/json_reader.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_client::Json;
namespace util = desktop_client::util;
using desktop_client::core::ConfigManager;
using desktop_client::core::WorkspaceManager;

// Wall-clock bound of the generated part; the count bounds it as well.
constexpr auto kBudget = std::chrono::seconds(15);
// The loop stops at this count or at kBudget, whichever comes first.
constexpr int kGenerated = 4000;
// Inputs 0, 10, 20 and so on also go through the stores.
constexpr int kStoreEvery = 10;  // the stores write files: every tenth input only

// Pairs each corpus file name with its text; the error_code turns a missing folder into an empty
// list, which KeptCorpus then reports.
std::vector<std::pair<std::string, std::string>> corpus() {
  std::vector<std::pair<std::string, std::string>> inputs;
  const char* source = std::getenv("TALLOWIN_SOURCE_DIR");
  const fs::path folder = fs::path(source != nullptr ? source : ".") / "tests" / "fuzz" / "json";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    inputs.emplace_back(entry.path().filename().string(), testsupport::read_file(entry.path()));
  }
  return inputs;
}

// Reads the text; a value that was read is laid out and read back unchanged, with the numbers'
// texts kept.
void check_reader(const std::string& text, const util::JsonLimits& limits) {
  // Only JsonReadError counts as a refusal; any other exception fails the test.
  util::NumberTexts texts;
  Json value;
  try {
    value = util::read_json(text, limits, &texts);
  } catch (const util::JsonReadError&) {
    return;
  }
  const std::string laid_out = util::json_layout(value, &texts);
  util::NumberTexts again_texts;
  // The re-read allows any size because the layout can be longer than the input, but keeps the
  // depth limit, since layout does not change nesting.
  const Json again = util::read_json(laid_out, util::JsonLimits{~std::size_t{0}, limits.max_depth},
                                     &again_texts);
  ASSERT_EQ(again, value) << laid_out;
  // Laying out the re-read value must give the same text again, so the kept number texts (e.g.
  // "1.50") survive a second round.
  ASSERT_EQ(util::json_layout(again, &again_texts), laid_out);
}

// The stores on a file holding the text: they start, save, and read back what they saved.
void check_stores(const std::string& text) {
  // Both stores read the same damaged text from their own file.
  testsupport::TempDir dir;
  testsupport::write_file(dir / "config.json", text);
  testsupport::write_file(dir / "workspaces.json", text);
  testsupport::CapturedStdout out;
  {
    ConfigManager store(dir.path(), {}, nullptr);
    store.update([](desktop_client::core::AppConfig& c) { c.log_level = "DEBUG"; });
    store.save();
    const std::string saved = testsupport::read_file(dir / "config.json");
    const std::size_t lines_before = out.lines().size();
    ConfigManager reread(dir.path(), {}, nullptr);
    // A refused file would print a line, so an unchanged line count shows the saved file was
    // accepted.
    ASSERT_EQ(out.lines().size(), lines_before) << "a saved file was refused";
    ASSERT_EQ(reread.snapshot().log_level, "DEBUG");
    reread.save();
    // Saving what was read back must give the same bytes.
    ASSERT_EQ(testsupport::read_file(dir / "config.json"), saved);
  }
  {
    WorkspaceManager store(dir.path());
    const Json listed = store.get_workspaces();
    // Listing alone must leave the damaged file untouched.
    ASSERT_EQ(testsupport::read_file(dir / "workspaces.json"), text);
    // Removing a name that is not listed, then storing the file that results, gives a baseline to
    // compare against.
    store.remove_workspace("\x01 not listed");
    const std::string saved = testsupport::read_file(dir / "workspaces.json");
    WorkspaceManager reread(dir.path());
    // A fresh store on that file must list the same and write the same bytes.
    ASSERT_EQ(reread.get_workspaces(), listed);
    reread.remove_workspace("\x01 not listed");
    ASSERT_EQ(testsupport::read_file(dir / "workspaces.json"), saved);
  }
}

// Each text goes through the reader twice, under the file limits and under a tight one (4096
// bytes, depth 3); the dotenv result is dropped, since only a crash or hang matters there.
void check_all(const std::string& text, bool stores) {
  check_reader(text, util::FILE_JSON_LIMITS);
  check_reader(text, util::JsonLimits{4096, 3});
  (void)desktop_client::parse_dotenv(text);
  if (stores) check_stores(text);
}

// A fixed seed gives the same sequence on every run, so the input number in a trace is enough to
// reproduce a failure.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  std::string next() {
    // Seven equal branches; mutated seed texts take two of them, so they come up about two times
    // in seven.
    switch (pick(7)) {
      case 0: return soup();
      case 1: case 2: return mutate(seed_text());
      case 3: return nesting();
      case 4: return strange_text();
      case 5: return numbers();
      default: return mutate(soup());
    }
  }

 private:
  // Uniform over 0..n-1; n must be above zero, which is why mutate stops on empty text.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string seed_text() {
    static const std::vector<std::string> seeds = {
        R"({"watch": {"enabled": true, "watch_paths": ["/a", "C:\\b"]}, "ui": {"theme": "dark"},)"
        R"( "server": {"port": 9100, "deploy_mode": "lan"}, "recent_workspaces": ["/r"],)"
        R"( "current_workspace": null, "log_level": "INFO"})",
        R"({"workspaces": [{"name": "a", "root_path": "/a", "created_at": "2024-01-01T00:00:00",)"
        R"( "last_opened": "2024-01-01T00:00:00"}]})",
        R"({"ai": {"dashscope_api_key": "k", "dashscope_model": "m"}, "performance": {"max_threads": 1.5}})",
    };
    return seeds[pick(seeds.size())];
  }

  std::string soup() {
    static const std::vector<std::string> tokens = {
        "{", "}", "[", "]", ",", ":", "\"", "\"k\"", "\"watch\"", "\"ui\"", "\"server\"",
        "\"workspaces\"", "\"name\"", "\"root_path\"", "0", "-1", "1.5", "1e5", "99999999999999999999",
        "true", "false", "null", " ", "\\", "\\u", "\\ud800", "\\udc80", "\xff", "\xc3", "\x00",
        "\r\n", "nul", "tru", "-", "e", "."};
    std::string out;
    const std::size_t n = pick(40);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& t = tokens[pick(tokens.size())];
      // The token "\x00" is an empty C string, so one NUL byte is written in its place.
      out += t.empty() ? std::string(1, '\0') : t;
    }
    return out;
  }

  std::string mutate(std::string text) {
    // One to four rounds, each at a random position: replace a byte, erase up to 7 bytes, insert
    // soup, cut off the rest, or repeat up to 15 bytes.
    const std::size_t rounds = 1 + pick(4);
    for (std::size_t r = 0; r < rounds && !text.empty(); ++r) {
      const std::size_t at = pick(text.size());
      switch (pick(5)) {
        case 0: text[at] = static_cast<char>(pick(256)); break;
        case 1: text.erase(at, pick(8)); break;
        case 2: text.insert(at, soup()); break;
        case 3: text.resize(at); break;  // truncated
        default: text.insert(at, text.substr(at, pick(16))); break;
      }
    }
    return text;
  }

  std::string nesting() {
    // The depths lie on both sides of 64 and 256, with two much larger ones, all inside a settings
    // value.
    static const std::vector<std::size_t> depths = {1, 3, 4, 63, 64, 65, 255, 256, 257, 5000, 100000};
    const std::size_t depth = depths[pick(depths.size())];
    const bool objects = pick(2) == 0;
    std::string open = objects ? "{\"a\":" : "[";
    std::string close = objects ? "}" : "]";
    std::string out = "{\"ui\": {\"theme\": ";
    for (std::size_t i = 0; i < depth; ++i) out += open;
    out += "1";
    // One time in three the closing count is random in 0..depth, leaving the nesting unbalanced.
    const std::size_t closed = pick(3) == 0 ? pick(depth + 1) : depth;  // sometimes left open
    for (std::size_t i = 0; i < closed; ++i) out += close;
    return out + "}}";
  }

  std::string strange_text() {
    static const std::vector<std::string> pieces = {
        "\\ud800", "\\udbff\\udc00", "\\udfff", "\\ud83d\\ude00", "\xed\xa0\x80", "\xf4\x90\x80\x80",
        "\xc0\xaf", "\xe4\xb8\xad", "\\u0000", "\x7f", "\\\"", "\t"};
    std::string out = pick(2) ? "{\"download_dir\": \"" : "{\"workspaces\": [{\"name\": \"";
    const std::size_t n = 1 + pick(6);
    for (std::size_t i = 0; i < n; ++i) out += pieces[pick(pieces.size())];
    // One time in twenty the text is padded to between 40 below and 39 above the file byte limit.
    if (pick(20) == 0) out += std::string(util::FILE_JSON_LIMITS.max_bytes - 40 + pick(80), 'x');
    // out[2] is 'd' only for the download_dir form ('w' for workspaces), which picks the matching
    // closing text.
    return out + (out[2] == 'd' ? "\"}" : "\", \"root_path\": \"/\", \"created_at\": 1, \"last_opened\": 2}]}");
  }

  std::string numbers() {
    static const std::vector<std::string> forms = {
        "-0", "0.0", "1.50", "1E2", "1e-5", "-9223372036854775808", "-9223372036854775809",
        "18446744073709551615", "18446744073709551616", "1e308", "1e309", "4.9e-324", "0.1e1",
        "01", "1.", ".5", "+1", "--1", "1e", "NaN", "Infinity"};
    // The number forms are tried in three places: an object value, an array item and a top-level
    // setting.
    std::string out = "{\"server\": {\"port\": " + forms[pick(forms.size())] + ", \"timeout\": [" +
                      forms[pick(forms.size())] + "]}, \"download_dir\": " +
                      forms[pick(forms.size())] + "}";
    return out;
  }

  std::mt19937 rng_;
};

// Every corpus input also goes through the stores.
TEST(JsonFuzz, KeptCorpus) {
  const auto inputs = corpus();
  ASSERT_FALSE(inputs.empty()) << "the corpus folder was not found";
  for (const auto& [name, text] : inputs) {
    SCOPED_TRACE(name);
    check_all(text, true);
    // An ASSERT inside a helper only leaves that helper, so the loop checks for it and stops.
    if (HasFatalFailure()) return;
  }
}

// The trace shows the input number and its first 200 characters.
TEST(JsonFuzz, GeneratedInputs) {
  Generator generate(20261217);
  const auto start = std::chrono::steady_clock::now();
  int done = 0;
  for (; done < kGenerated && std::chrono::steady_clock::now() - start < kBudget; ++done) {
    const std::string text = generate.next();
    SCOPED_TRACE("input " + std::to_string(done) + ": " + text.substr(0, 200));
    check_all(text, done % kStoreEvery == 0);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(done, 0);
  std::printf("%d generated inputs\n", done);
}

}  // namespace
