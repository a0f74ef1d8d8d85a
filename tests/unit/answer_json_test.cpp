// The service's JSON answer as the page's own JSON.parse reads it: what a stricter reader
// refuses passes, what JSON.parse refuses is refused, and bytes are decoded as a browser does.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_client/util/answer_json.hpp"

namespace {

using desktop_client::util::answer_json_text;
using desktop_client::util::JsonLimits;
using desktop_client::util::JsonReadError;
using desktop_client::util::utf8_as_browser_decodes;

const JsonLimits kLimits{1024, 8};
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(AnswerJson, PassesWhatJsonParseTakes) {
  struct Case {
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      // Lone surrogate escapes and numbers beyond a double's range: JSON.parse takes them.
      {R"({"a":"\ud800","b":"x\udfff\ud800"})", R"({"a":"\ud800","b":"x\udfff\ud800"})"},
      {"1e400", "1e400"},
      {"[1e400,-1E+400,99999999999999999999,-0,0.5e-400]", "[1e400,-1E+400,99999999999999999999,-0,0.5e-400]"},
      {R"("\ud83d\ude00\/\b\f\n\r\t\"\\")", R"("\ud83d\ude00\/\b\f\n\r\t\"\\")"},
      // Whitespace between tokens goes; a leading byte-order mark is dropped as a browser does.
      {"\xEF\xBB\xBF \r\n\t{ \"a\" : [ 1 , true , null ] , \"b\" : { } , \"c\" : [ ] } \n",
       R"({"a":[1,true,null],"b":{},"c":[]})"},
      // Members stay as written: duplicates, "__proto__", keys that look like indexes.
      {R"({"a":1,"a":2,"__proto__":{"p":1},"1":0})", R"({"a":1,"a":2,"__proto__":{"p":1},"1":0})"},
      // Line separators may end a script line in older engines: escaped, the same value.
      {"\"a\xE2\x80\xA8" "b\xE2\x80\xA9\"", R"("a\u2028b\u2029")"},
      {"\"中文\"", "\"中文\""},
      // Ill-formed bytes: one U+FFFD per maximal ill-formed subsequence.
      {"\"a\xFF" "b\xE2\x82" "c\xF0\x9F\x98\"", "\"a" + kReplacement + "b" + kReplacement + "c" + kReplacement + "\""},
      {"[[[[[[[[]]]]]]]]", "[[[[[[[[]]]]]]]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(answer_json_text(c.body, kLimits), c.text);
  }
}

TEST(AnswerJson, RefusesWhatJsonParseRefusesAndWhatIsBeyondTheBounds) {
  const std::vector<std::string> bodies = {
      "", " ", "nul", "True", "NaN", "Infinity", "-", "01", "1.", ".5", "1e", "+1", "0x10",
      "[1,]", "{\"a\":1,}", "{a:1}", "{'a':1}", "{\"a\" 1}", "[1 2]", "[1] 2", "\"a", "\"\\x\"",
      "\"\\u12\"", "\"\\u12g4\"", std::string("\"a\x01" "b\""), "\"tab\there\"", "[", "{\"a\":",
      "\xEF\xBB\xBF\xEF\xBB\xBF{}",
      // nested one level deeper than the bound, and larger than the bound
      "[[[[[[[[[]]]]]]]]]", "\"" + std::string(1030, 'x') + "\"",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_THROW(answer_json_text(body, kLimits), JsonReadError);
  }
}

TEST(AnswerJson, BytesAreDecodedAsABrowserDecodesThem) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string r = kReplacement;
  const std::vector<Case> cases = {
      {"plain 中文", "plain 中文"},
      {"\x80", r},
      {"\xC0\xAF", r + r},          // an overlong form: neither byte starts a valid sequence
      {"\xE0\x80\x41", r + r + "A"},  // E0 needs A0-BF next
      {"\xED\xA0\x80", r + r + r},  // an encoded surrogate
      {"\xE2\x82", r},              // cut short at the end
      {"\xE2\x82\x41", r + "A"},
      {"\xF0\x9F\x98\x41", r + "A"},
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(utf8_as_browser_decodes(c.bytes), c.text);
  }
}

}  // namespace
