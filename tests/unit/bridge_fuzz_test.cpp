// Bounded fuzzing of the page bridge's message reader: the kept corpus (inputs that once failed,
// in tests/fuzz/bridge) and random mutations of it, for a fixed number of rounds and a time
// limit. Runs in CI under the sanitizers with the other unit tests.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "desktop_client/platform/bridge_core.hpp"
#include "desktop_client/util/json_text.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_client::Json;
namespace bridge = desktop_client::platform::bridge;

std::vector<std::string> corpus() {
  const char* source = std::getenv("TALLOWIN_SOURCE_DIR");
  std::vector<std::string> inputs;
  if (source == nullptr) return inputs;
  for (const auto& entry : fs::directory_iterator(fs::path(source) / "tests" / "fuzz" / "bridge")) {
    std::ifstream in(entry.path(), std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return inputs;
}

// What must hold for every input: no crash or escape, a known rejection text, and a call's
// arguments survive the answer encoding and come back the same.
void check(const std::string& input) {
  bridge::Decoded d;
  ASSERT_NO_THROW(d = bridge::decode_call(input)) << input.substr(0, 200);
  if (d.call) {
    ASSERT_TRUE(d.id);
    ASSERT_TRUE(d.call->args.is_array());
    const std::string text = desktop_client::util::json_text(d.call->args);
    ASSERT_EQ(bridge::parse_json(text, bridge::kMaxNesting + 1), d.call->args) << text;
    return;
  }
  if (!d.id) {
    EXPECT_TRUE(d.rejection.empty());
    return;
  }
  EXPECT_TRUE(d.rejection == bridge::kTooDeep || d.rejection == bridge::kTooLarge ||
              d.rejection == bridge::kMalformed)
      << d.rejection;
}

std::string mutate(std::string s, std::mt19937& random) {
  static const std::vector<std::string> pieces = {
      "[", "]", "{", "}", "\"", "\\", "\\u", "\\udc80", "\\ud800", "\\udfff", ",", ":", "\xff",
      "\xc3", "\xed\xa0\x80", "1e999", "-", "null", "{\"id\":1,\"name\":\"x\",\"args\":", std::string(1, '\0')};
  const int edits = 1 + static_cast<int>(random() % 4);
  for (int k = 0; k < edits; ++k) {
    const std::size_t at = s.empty() ? 0 : random() % (s.size() + 1);
    switch (random() % 4) {
      case 0:  // cut
        s.resize(at);
        break;
      case 1:  // insert a piece
        s.insert(at, pieces[random() % pieces.size()]);
        break;
      case 2:  // flip a byte
        if (!s.empty()) s[at % s.size()] = static_cast<char>(random() % 256);
        break;
      default:  // repeat a stretch
        if (at < s.size()) s.insert(at, s.substr(at, 1 + random() % 64));
        break;
    }
  }
  return s;
}

TEST(BridgeFuzz, KeptCorpusAndMutationsAreReadSafely) {
  const auto inputs = corpus();
  ASSERT_FALSE(inputs.empty()) << "corpus missing: TALLOWIN_SOURCE_DIR/tests/fuzz/bridge";
  for (const auto& input : inputs) check(input);

  std::mt19937 random(20261217);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; round < 20000 && std::chrono::steady_clock::now() < limit; ++round) {
    const std::string& base = inputs[random() % inputs.size()];
    // Large inputs are cut down first, so each round stays cheap.
    std::string seed = base.size() > 4096 && random() % 2 ? base.substr(0, 4096) : base;
    check(mutate(std::move(seed), random));
    if (HasFatalFailure()) return;
  }
}

TEST(BridgeFuzz, RandomBytesAndRandomStringsRoundTrip) {
  std::mt19937 random(17);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes(random() % 64, '\0');
    for (char& b : bytes) b = static_cast<char>(random() % 256);
    check(bytes);
    // The same bytes as a string argument always arrive unchanged.
    const std::string message = "{\"id\":1,\"name\":\"x\",\"args\":[" +
                                desktop_client::util::json_string(bytes) + "]}";
    const auto d = bridge::decode_call(message);
    ASSERT_TRUE(d.call) << message;
    ASSERT_EQ(d.call->args.at(0).get<std::string>(), bytes);
  }
}

}  // namespace
