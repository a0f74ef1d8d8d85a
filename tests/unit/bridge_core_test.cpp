// The portable page bridge: message reading with its bounds, lossless byte strings, answer
// text, the origin rule and the worker pool.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "desktop_client/platform/bridge_core.hpp"
#include "desktop_client/util/json_text.hpp"

namespace {

using desktop_client::Json;
using desktop_client::platform::BridgeResult;
namespace bridge = desktop_client::platform::bridge;
namespace util = desktop_client::util;

// Wraps inner in depth levels of list brackets; nested(2) is "[[1]]".
std::string nested(int depth, const std::string& inner = "1") {
  return std::string(static_cast<std::size_t>(depth), '[') + inner +
         std::string(static_cast<std::size_t>(depth), ']');
}

// ---- strings that carry bytes -------------------------------------------------------------------

TEST(JsonString, EscapesWhatMustBeAndKeepsValidTextAsItIs) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
      {"报销单.xlsx", "\"报销单.xlsx\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      // GBK bytes of a Chinese name: none forms UTF-8
      {"\xd6\xd0\xce\xc4.txt", R"("\udcd6\udcd0\udcce\udcc4.txt")"},
      {"a\x80z", R"("a\udc80z")"},
      {"\xe6\x8a", R"("\udce6\udc8a")"},              // cut-off sequence
      {"\xc0\xaf", R"("\udcc0\udcaf")"},              // overlong "/"
      {"\xed\xa0\x80", R"("\udced\udca0\udc80")"},    // a surrogate written as UTF-8
      {"\xf4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},  // beyond U+10FFFF
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(util::json_string(c.bytes), c.text);
  }
}

TEST(JsonString, AnyBytesComeBackThroughTheBridgeReader) {
  // The fixed seed makes the 2000 random strings, each 0 to 23 bytes long, the same on every run;
  // the failure message shows the escaped text that did not come back.
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(random() % 24, '\0');
    for (char& b : bytes) b = static_cast<char>(random() % 256);
    const Json back = bridge::parse_json(util::json_string(bytes));
    ASSERT_TRUE(back.is_string());
    ASSERT_EQ(back.get<std::string>(), bytes) << util::json_string(bytes);
  }
}

TEST(JsonText, GivesTheSameValueAsTheJsonLibrary) {
  // The numbers sit at the unsigned and signed 64-bit extremes, so the text form must keep them
  // exact as integers.
  const Json value = Json::parse(R"({"b":[1,-2,18446744073709551615,-9223372036854775808,0.5,1e300,
      true,false,null,{},[]],"a":"文字","nested":{"z":{"y":[["deep"]]}}})");
  const std::string text = util::json_text(value);
  EXPECT_EQ(Json::parse(text), value);
  // Compact output has no spaces outside strings, and none of the strings here contains a space.
  EXPECT_EQ(text.find(' '), std::string::npos) << "compact form expected";
  // Key order is kept: records reach the page in their fixed order.
  EXPECT_LT(text.find("\"b\""), text.find("\"a\""));
}

// ---- reading call messages ------------------------------------------------------------------

TEST(DecodeCall, ReadsAWellFormedCall) {
  // A well-formed call carries an id, a page token, an operation name and an argument list.
  const auto d = bridge::decode_call(
      R"({"id":7,"page":"p1","name":"list_files","args":[{"path":"/tmp"}]})");
  ASSERT_TRUE(d.call);
  EXPECT_EQ(d.call->id, 7);
  EXPECT_EQ(d.call->page, "p1");
  EXPECT_EQ(d.call->name, "list_files");
  EXPECT_EQ(d.call->args, Json::parse(R"([{"path":"/tmp"}])"));

  // Missing arguments are an empty list, a lone value becomes a list of one.
  EXPECT_EQ(bridge::decode_call(R"({"id":1,"name":"x"})").call->args, Json::array());
  EXPECT_EQ(bridge::decode_call(R"({"id":1,"name":"x","args":5})").call->args, Json::array({5}));
}

TEST(DecodeCall, RejectsWithTheReasonOrStaysSilentWhenNobodyCanBeAnswered) {
  struct Case {
    const char* what;
    std::string message;
    std::optional<long long> id;  // nullopt: no answer at all
    std::string rejection;
  };
  // 100,000 levels of nesting, so the depth limit has to stop reading long before the end of the
  // message.
  const std::string deep_args = nested(100000);
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(100000, '}');
    return s;
  }();
  // Once a whole-number id has been read, every failure is answered with that id and one of the
  // rejection texts. Without an id, or when the message is not an object, nothing can be answered,
  // so id stays empty and the rejection is blank. The unclosed case shows depth is checked while
  // reading, before the end is reached. In the too-large case the argument string alone is
  // kMaxMessageBytes long, so the whole message is over the limit.
  const Case cases[] = {
      {"100,000 deep args", R"({"id":3,"page":"p","name":"list_files","args":)" + deep_args + "}", 3,
       bridge::kTooDeep},
      {"deep objects", R"({"id":4,"name":"list_files","args":[)" + deep_objects + "]}", 4,
       bridge::kTooDeep},
      {"deep and unclosed", R"({"id":5,"name":"x","args":)" + std::string(100000, '['), 5,
       bridge::kTooDeep},
      {"too large", R"({"id":6,"name":"x","args":[")" + std::string(bridge::kMaxMessageBytes, 'a') +
                        "\"]}", 6, bridge::kTooLarge},
      {"name missing", R"({"id":8,"args":[]})", 8, bridge::kMalformed},
      {"name not a text", R"({"id":9,"name":3})", 9, bridge::kMalformed},
      {"broken after the id", R"({"id":10,"name":"x","args":[1,]})", 10, bridge::kMalformed},
      {"raw bytes that are not UTF-8", "{\"id\":11,\"name\":\"x\",\"args\":[\"\xff\"]}", 11,
       bridge::kMalformed},
      {"no id", R"({"name":"x","args":[]})", std::nullopt, ""},
      {"id not whole", R"({"id":1.5,"name":"x"})", std::nullopt, ""},
      {"not an object", R"([1,2])", std::nullopt, ""},
      {"empty", "", std::nullopt, ""},
      {"garbage", "\x01\x02garbage", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto d = bridge::decode_call(c.message);
    EXPECT_FALSE(d.call);
    EXPECT_EQ(d.id, c.id);
    EXPECT_EQ(d.rejection, c.rejection);
  }
  // The page token travels with a rejection, so the right page settles it.
  EXPECT_EQ(bridge::decode_call(R"({"id":3,"page":"tok","name":"x","args":)" + deep_args + "}").page,
            "tok");
}

TEST(DecodeCall, NestingWithinTheLimitIsServed) {
  // message object + argument list + 62 levels = 64
  const auto d = bridge::decode_call(R"({"id":1,"name":"x","args":)" + nested(63) + "}");
  ASSERT_TRUE(d.call) << d.rejection;
  EXPECT_EQ(bridge::decode_call(R"({"id":1,"name":"x","args":)" + nested(64) + "}").rejection,
            bridge::kTooDeep);
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(bridge::decode_call(R"({"id":1,"name":"x","args":[")" + std::string(500, '[') +
                                  R"(\"[["]})")
                  .call);
}

TEST(DecodeCall, LoneSurrogatesAlwaysDecode) {
  struct Case {
    const char* escaped;
    std::string bytes;
  };
  const Case cases[] = {
      {R"(\udc80)", "\x80"},
      {R"(\udcff)", "\xff"},
      {R"(\udcd6\udcd0.txt)", "\xd6\xd0.txt"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},          // a real pair
      {R"(\ud800)", "\xef\xbf\xbd"},                    // lone high
      {R"(\ud800x)", "\xef\xbf\xbdx"},
      {R"(\ud800\u0041)", "\xef\xbf\xbd" "A"},          // high then no low
      {R"(\ud800\ud800\udc00)", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"(\udc00)", "\xef\xbf\xbd"},                    // low outside the byte range
      {R"(\udfff)", "\xef\xbf\xbd"},
      {R"(\u0000)", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    const auto d = bridge::decode_call(std::string(R"({"id":2,"name":"list_files","args":[")") +
                                       c.escaped + "\"]}");
    ASSERT_TRUE(d.call) << d.rejection;
    EXPECT_EQ(d.call->args.at(0).get<std::string>(), c.bytes);
  }
}

TEST(ParseJson, DeepValuesWithinALargeLimitDoNotExhaustTheStack) {
  // The second argument is the depth limit. Parsing 200,000 levels under a limit of 2^20 must
  // finish without exhausting the stack, while the default limit rejects nested(65).
  const Json value = bridge::parse_json(nested(200000), 1 << 20);
  EXPECT_TRUE(value.is_array());
  EXPECT_THROW(bridge::parse_json(nested(65)), std::invalid_argument);
  for (const char* bad : {"", "[", "{\"a\"}", "01", "1.", "-", "tru", "\"\\x\"", "[1] 2", "\"\\ud8\""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(bridge::parse_json(bad), std::invalid_argument);
  }
  // With duplicate keys the last value wins.
  EXPECT_EQ(bridge::parse_json(R"({"a":1,"a":2})"), Json::parse(R"({"a":2})"));
  EXPECT_EQ(bridge::parse_json("-0.25e2"), -25.0);
  EXPECT_EQ(bridge::parse_json("18446744073709551615"), Json(18446744073709551615ull));
  // A value below the signed 64-bit minimum no longer fits an integer and is read as a double.
  EXPECT_EQ(bridge::parse_json("-9223372036854775809"), -9223372036854775809.0);
}

// ---- answers --------------------------------------------------------------------------------

TEST(AnswerText, TextGoesAsItIsAndValuesKeepTheirBytes) {
  EXPECT_EQ(bridge::answer_text(BridgeResult::from_json_text(R"({"pre":"\udc80"})")),
            R"({"pre":"\udc80"})");
  BridgeResult value = Json{{"name", "\xd6\xd0"}, {"n", 1}};
  EXPECT_EQ(bridge::answer_text(value), R"({"name":"\udcd6\udcd0","n":1})");
  EXPECT_EQ(bridge::result_value(BridgeResult::from_json_text(R"({"name":"\udcd6\udcd0"})")),
            (Json{{"name", "\xd6\xd0"}}));
  // Operations that answer plain values keep compiling.
  BridgeResult text = "1.0.4";
  // Plain strings and flags convert implicitly to a BridgeResult.
  BridgeResult flag = true;
  EXPECT_EQ(bridge::answer_text(text), R"("1.0.4")");
  EXPECT_EQ(bridge::answer_text(flag), "true");
}

// ---- origins --------------------------------------------------------------------------------

// ---- answers in pieces ----------------------------------------------------------------------

// Joins pieces the way the page does; the value, or a description of what went wrong.
Json join_pieces(const std::vector<std::string>& pieces) {
  // Each piece is a comma-separated list whose first element is a string of one-letter steps; each
  // step takes the next values it needs. Steps: o and a open an object or a list, c closes, v is a
  // literal value, p is text to parse, x sets the file prefix, and f is a file record given by
  // name. open holds pointers to the containers not yet closed. They stay valid because a
  // container only gains members while it is the innermost open one, and any earlier member it has
  // is already closed.
  std::vector<Json*> open;
  Json root;
  bool done = false;
  std::optional<std::string> prefix;  // the page has none until it is sent
  for (const std::string& piece : pieces) {
    if (done) throw std::runtime_error("a piece after the value was complete");
    // Brackets turn the piece into one list; the large depth limit admits deep lists.
    const Json list = bridge::parse_json("[" + piece + "]", 1 << 20);
    const std::string steps = list.at(0).get<std::string>();
    // Element 0 is the steps string, so values start at index 1.
    std::size_t at = 1;
    for (const char step : steps) {
      if (step == 'c') {
        if (open.empty()) throw std::runtime_error("close without open");
        open.pop_back();
        // The value is complete once the outermost container closes; any later piece is an error.
        done = open.empty();
        continue;
      }
      if (step == 'x') {
        prefix = list.at(at++).get<std::string>();
        continue;
      }
      Json* top = open.empty() ? nullptr : open.back();
      std::string name;
      // Inside an object every value step is preceded by its member name.
      if (top != nullptr && top->is_object()) name = list.at(at++).get<std::string>();
      Json value;
      if (step == 'f') {
        const std::string file = list.at(at++).get<std::string>();
        value = Json::object();
        value["name"] = file;
        // A record's path is the last prefix followed by its name, so prefix "/t/dir_0/" and name
        // "f3.txt" give "/t/dir_0/f3.txt".
        if (!prefix) throw std::runtime_error("a file record before its prefix");
        value["path"] = *prefix + file;
        value["type"] = "file";
      } else if (step == 'v') value = list.at(at++);
      else if (step == 'p') value = bridge::parse_json(list.at(at++).get<std::string>(), 1 << 20);
      else if (step == 'o') value = Json::object();
      else if (step == 'a') value = Json::array();
      else throw std::runtime_error(std::string("unknown step ") + step);
      // The value becomes the root at the top level, a member of an object, or a new last element
      // of a list.
      Json* slot = &root;
      if (top != nullptr && top->is_object()) {
        slot = &(*top)[name];
      } else if (top != nullptr) {
        top->push_back(Json());
        slot = &top->back();
      }
      *slot = std::move(value);
      // Containers stay open for the steps that follow; a scalar placed at the top level completes
      // the value.
      if (step == 'o' || step == 'a') open.push_back(slot);
      else done = top == nullptr;
    }
    // Each piece must use up exactly the values its steps call for.
    if (at != list.size()) throw std::runtime_error("values left over in a piece");
  }
  if (!done) throw std::runtime_error("the value was not complete");
  return root;
}

// Builds the text of a folder tree with folders times files file records, each path being the
// folder path plus "/" plus the name, which is the form an f step can carry.
std::string folder_tree_text(int folders, int files) {
  std::string text = R"({"success":true,"tree":[)";
  for (int d = 0; d < folders; ++d) {
    if (d > 0) text += ',';
    text += R"({"name":"dir_)" + std::to_string(d) + R"(","path":"/t/dir_)" + std::to_string(d) +
            R"(","type":"folder","children":[)";
    for (int f = 0; f < files; ++f) {
      if (f > 0) text += ',';
      text += R"({"name":"f)" + std::to_string(f) + R"(.txt","path":"/t/dir_)" + std::to_string(d) +
              "/f" + std::to_string(f) + R"(.txt","type":"file"})";
    }
    text += "]}";
  }
  return text + R"(],"root":"/t"})";
}

TEST(AnswerPieces, PiecesJoinIntoTheSameValueInTheSameOrder) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t piece_bytes;
  };
  const Case cases[] = {
      {"a folder tree", folder_tree_text(40, 60), 4096},
      {"a folder tree, pieces larger than the text", folder_tree_text(3, 3), 1 << 20},
      {"small pieces", folder_tree_text(5, 5), 8},
      {"a scalar", R"("just text")", 4},
      {"empty containers", R"({"a":{},"b":[],"c":[[],{}],"d":[{"e":[]}]})", 2},
      {"brackets and quotes inside strings",
       R"({"a]":"}{[\"\\","b":["]","\\\"[",{"k\"}":"v{"}],"c":"\u2028</script>"})", 6},
      {"members named __proto__ and numbers",
       R"({"__proto__":{"x":[1,2]},"k":{"__proto__":1,"n":-0.5e3},"\u005f_proto__":[true,false,null]})",
       8},
      {"white space between tokens", " { \"a\" : [ 1 , 2 , { \"b\" : \"c\" } ] , \"d\" : null } ", 4},
      {"deep lists", nested(200, R"({"x":"y"})"), 16},
      {"bytes that are not UTF-8", R"({"name":"\udcd6\udcd0.txt","more":["\udc80","二"]})", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> pieces = bridge::answer_pieces(c.text, c.piece_bytes);
    const Json joined = join_pieces(pieces);
    // Comparing the compact texts, not the values, also checks that member order survives.
    EXPECT_EQ(util::json_text(joined), util::json_text(bridge::parse_json(c.text, 1 << 20)));
    // Only the large piece sizes are bounded: each piece must stay under 1.5 times the size plus
    // 64, which is 6208 bytes for 4096. A text more than twice the piece size must not leave as a
    // single piece.
    if (c.piece_bytes >= 4096) {
      // Bounded (the tables' texts have no indivisible value larger than a piece).
      for (const std::string& piece : pieces) EXPECT_LT(piece.size(), c.piece_bytes * 3 / 2 + 64);
      if (c.text.size() > 2 * c.piece_bytes) {
        EXPECT_GT(pieces.size(), 1u);
      }
    }
  }
}

// A value told member by member leaves in pieces before it is complete; the pieces join into
// the value of its text. Records given whole that hold a member named __proto__ go to be
// parsed; a value that stays small is never cut.
TEST(AnswerPieces, AWrittenValueLeavesInPiecesWhileItIsWritten) {
  std::string text;
  util::JsonTextWriter whole(text);
  std::vector<std::string> pieces;
  bridge::PieceWriter cut(4096, "", "", [&](std::string piece) { pieces.push_back(std::move(piece)); });
  std::size_t before_the_end = 0;
  // Both writers get the identical sequence of calls: the first builds the whole text and the
  // second cuts it into pieces of about 4096 bytes.
  for (util::JsonWriter* out : {static_cast<util::JsonWriter*>(&whole), static_cast<util::JsonWriter*>(&cut)}) {
    out->begin_object();
    out->key(R"("tree")");
    out->begin_array();
    for (int d = 0; d < 40; ++d) {
      out->begin_object();
      out->key(R"("name")");
      out->string("dir_" + std::to_string(d));
      out->key(R"("children")");
      out->begin_array();
      for (int f = 0; f < 60; ++f) {
        // Record 7 goes whole and holds a member named __proto__; record 9 has a name that starts
        // with a byte that is not UTF-8.
        if (f == 7) {
          out->value(R"({"__proto__":{"polluted":1}})");
        } else {
          out->file_record("/t/dir_" + std::to_string(d) + "/", (f == 9 ? "\xd6" : "f") + std::to_string(f) + ".txt");
        }
      }
      out->end();
      out->end();
    }
    out->end();
    // Set again on the second pass, where it counts the pieces sent before the last member is
    // written; more than three prove pieces left early.
    before_the_end = pieces.size();
    out->key(R"("root")");
    out->string("/t");
    out->end();
  }
  EXPECT_GT(before_the_end, 3u);
  // finish returns true here because the value was cut, unlike the small value below.
  ASSERT_TRUE(cut.finish());
  EXPECT_EQ(util::json_text(join_pieces(pieces)), util::json_text(bridge::parse_json(text)));
  std::string steps;
  for (const std::string& piece : pieces) {
    // A depth limit of 64 is enough, since structured values inside a piece stay small.
    const Json list = bridge::parse_json("[" + piece + "]", 64);
    steps += list.at(0).get<std::string>();
    for (std::size_t i = 1; i < list.size(); ++i) {
      if (list[i].is_structured()) {
        EXPECT_EQ(util::json_text(list[i]).find("__proto__"), std::string::npos) << piece;
      }
    }
  }
  // Once cut, file records go by name after their prefix.
  EXPECT_GT(std::count(steps.begin(), steps.end(), 'f'), 1000);
  EXPECT_GT(std::count(steps.begin(), steps.end(), 'x'), 30);

  // Even an empty prefix is sent before the first short record.
  std::vector<std::string> short_records;
  // With 16-byte pieces the long first member forces a cut, so the following record goes as an f
  // step. join_pieces throws on a record without a prefix, so this passes only if the empty prefix
  // was sent.
  bridge::PieceWriter records(16, "", "", [&](std::string piece) { short_records.push_back(std::move(piece)); });
  records.begin_array();
  records.value(R"("a long first member that gets the list cut")");
  records.file_record("", "name");
  records.end();
  ASSERT_TRUE(records.finish());
  EXPECT_EQ(join_pieces(short_records),
            Json::parse(R"(["a long first member that gets the list cut",{"name":"name","path":"name","type":"file"}])"));

  // The callback fails the test if any piece is sent. Since nothing was cut, finish returns false
  // and whole() holds the complete text, with the __proto__ member kept and the stray byte
  // escaped.
  bridge::PieceWriter small(4096, "", "", [](std::string) { ADD_FAILURE() << "a small value was cut"; });
  small.begin_array();
  small.value(R"({"__proto__":1})");
  small.string("\xd6");
  small.end();
  EXPECT_FALSE(small.finish());
  EXPECT_EQ(small.whole(), R"([{"__proto__":1},"\udcd6"])");
}

TEST(AnswerPieces, AMemberNamedProtoIsNeverEvaluatedAsALiteral) {
  const std::string text = R"([{"a":1},{"__proto__":{"polluted":1}},{"\u005f_proto__":2},{"b":"prototype"}])";
  const auto pieces = bridge::answer_pieces(text, 16);
  for (const std::string& piece : pieces) {
    // Anything that might spell the name inside a literal arrives as text to parse; names and
    // texts to parse are strings.
    const Json list = bridge::parse_json("[" + piece + "]", 64);
    for (const Json& value : list) {
      if (value.is_structured()) {
        EXPECT_EQ(util::json_text(value).find("proto"), std::string::npos) << piece;
      }
    }
  }
  EXPECT_EQ(util::json_text(join_pieces(pieces)), util::json_text(bridge::parse_json(text)));
}

TEST(AnswerPieces, TextThatIsNotOneValueGoesWholeToBeParsed) {
  // Broken, unclosed or doubled text cannot be walked, so it leaves, even with one-byte pieces, as
  // a single p step holding the escaped text, and any error is raised where the page parses it.
  for (const std::string text : {"[1,2", "{\"a\":1}}", "\"open", "[1] [2]", "{\"a\" 1}", "", "[1,,2]x"}) {
    SCOPED_TRACE(text);
    const auto pieces = bridge::answer_pieces(text, 1);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], "\"p\"," + util::json_string(text));
  }
}

TEST(Origin, NormalFormOfAnAddress) {
  struct Case {
    const char* uri;
    std::optional<std::string> origin;
  };
  // The scheme and host are lowercased, the default port (80 or 443) is made explicit, and a port
  // with a leading zero is read as a number. User info, path, query and fragment are dropped, and
  // IPv6 brackets are kept. about, data and file addresses have no origin, and neither has an
  // empty host, a port above 65535, a port with letters, or an unclosed bracket.
  const Case cases[] = {
      {"http://127.0.0.1:9002/chat", "http://127.0.0.1:9002"},
      {"HTTP://Example.COM/x?y#z", "http://example.com:80"},
      {"https://example.com", "https://example.com:443"},
      {"https://user:pw@example.com:8443/", "https://example.com:8443"},
      {"http://[::1]:8088/chat", "http://[::1]:8088"},
      {"http://example.com?q", "http://example.com:80"},
      {"http://example.com:080/", "http://example.com:80"},
      {"about:blank", std::nullopt},
      {"data:text/html,hi", std::nullopt},
      {"file:///home/x.html", std::nullopt},
      {"http://:80/", std::nullopt},
      {"http://example.com:99999/", std::nullopt},
      {"http://example.com:8x/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"not an address", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(bridge::origin_of(c.uri), c.origin);
  }
}

TEST(Origin, AllowedOriginsAndTheLoopbackNames) {
  const bridge::OriginRule strict{{"http://127.0.0.1:9002"}, false};
  const bridge::OriginRule local{{"http://127.0.0.1:9002"}, true};
  struct Case {
    const char* uri;
    bool strict;
    bool local;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9002/chat", true, true},
      {"http://localhost:9002/chat", false, true},
      {"http://LOCALHOST:9002/", false, true},
      {"http://[::1]:9002/chat", false, true},
      {"http://localhost:9003/", false, false},     // another port is another service
      {"https://localhost:9002/", false, false},    // another scheme too
      {"http://127.0.0.2:9002/", false, false},
      {"http://localhost.evil.example:9002/", false, false},
      {"http://127.0.0.1@evil.example:9002/", false, false},
      {"about:blank", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(bridge::origin_allowed(c.uri, strict), c.strict);
    EXPECT_EQ(bridge::origin_allowed(c.uri, local), c.local);
  }
}

TEST(Origin, SenderOfAReplacedPageIsDropped) {
  const bridge::OriginRule rule{{"http://a.example:80"}, false};
  using S = bridge::SenderCheck;
  // When the two addresses have different origins the message is dropped. When they share an
  // origin, it is served if the rule allows that origin and refused if not; two about:blank
  // addresses have no origin and are refused.
  EXPECT_EQ(bridge::check_sender("http://a.example/x", "http://a.example/y", rule), S::serve);
  EXPECT_EQ(bridge::check_sender("http://b.example/", "http://b.example/", rule), S::refuse);
  EXPECT_EQ(bridge::check_sender("http://a.example/", "http://b.example/", rule), S::drop);
  EXPECT_EQ(bridge::check_sender("about:blank", "about:blank", rule), S::refuse);
  EXPECT_EQ(bridge::check_sender("http://a.example/", "about:blank", rule), S::drop);
}

// ---- worker pool ----------------------------------------------------------------------------

TEST(WorkerPool, LoadRaisesQueuedWorkNotThreads) {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> running{0}, most{0}, done{0};
  {
    bridge::WorkerPool pool(4);
    for (int i = 0; i < 100; ++i) {
      // Each task raises running and records the highest value seen, then holds its thread until
      // the gate opens, or for at most 10 seconds.
      pool.submit([&] {
        const int now = ++running;
        int seen = most.load();
        // On failure compare_exchange_weak reloads seen, so the loop ends once now is stored or
        // another task has stored a higher count.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
        --running;
        ++done;
      });
    }
    // A hundred queued tasks still use only the pool's four threads.
    EXPECT_EQ(pool.threads(), 4u);
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }  // the destructor runs what is queued
  EXPECT_EQ(done.load(), 100);
  EXPECT_LE(most.load(), 4);
}

TEST(WorkerPool, NoThreadBeforeWorkAndATaskThatThrowsEndsNoWorker) {
  // Threads start lazily: none exist before the first submit.
  bridge::WorkerPool pool(1);
  EXPECT_EQ(pool.threads(), 0u);
  pool.submit([] { throw std::runtime_error("task failed"); });
  // The throwing task must leave its worker alive, since the next task runs on that same single
  // thread.
  EXPECT_EQ(pool.threads(), 1u);
  std::promise<void> ran;
  auto finished = ran.get_future();
  pool.submit([&] { ran.set_value(); });
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pool.threads(), 1u);
  EXPECT_GE(bridge::WorkerPool::default_size(), 4u);
}

// A gate that blocked tasks wait at (bounded, so a failing test never hangs), and counts of the
// tasks that reached it and got past it. Tasks share its state: one left running by a failed
// check touches nothing freed, and the gate opens when the test ends.
class Blocker {
 public:
  Blocker() = default;
  Blocker(const Blocker&) = delete;
  Blocker& operator=(const Blocker&) = delete;
  ~Blocker() { open(); }

  // The task holds its own reference to the shared state, so it stays valid even if the Blocker is
  // gone first; the wait ends after 20 seconds at most.
  std::function<void()> task() {
    return [state = state_] {
      ++state->started;
      std::unique_lock lock(state->mutex);
      state->cv.wait_for(lock, std::chrono::seconds(20), [&] { return state->open; });
      ++state->finished;
    };
  }
  void open() {
    {
      std::lock_guard lock(state_->mutex);
      state_->open = true;
    }
    state_->cv.notify_all();
  }
  bool wait_finished(int count) const;
  int started() const { return state_->started.load(); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> started{0}, finished{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

bool wait_for(const std::function<bool()>& condition) {
  // Polls every 2 ms for up to 20 seconds and returns false if the condition never held.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool Blocker::wait_finished(int count) const {
  return wait_for([&] { return state_->finished.load() >= count; });
}

TEST(WorkerPool, WaitingTasksAreBoundedByWeightAndFreedAsTheyRun) {
  // The second argument bounds the total weight of waiting tasks at 100.
  bridge::WorkerPool pool(1, 100);
  Blocker blocker;  // opens before the pool joins its thread
  pool.submit(blocker.task(), 60);  // taken by the thread at once: it waits no more
  ASSERT_TRUE(wait_for([&] { return blocker.started() == 1; }));
  EXPECT_EQ(pool.queued_bytes(), 0u);
  pool.submit(blocker.task(), 40);
  pool.submit(blocker.task(), 40);
  // Only the two waiting tasks count: 40 + 40 = 80.
  EXPECT_EQ(pool.queued_bytes(), 80u);

  // Refused whole, nothing of it kept: what it captured is freed with the refusal.
  auto held = std::make_shared<std::string>(1000, 'x');
  try {
    // 80 + 30 would pass 100, so the task is refused and its message names the bound.
    pool.submit([held] {}, 30);
    ADD_FAILURE() << "a task beyond the bound was queued";
  } catch (const bridge::QueueFull& e) {
    EXPECT_NE(std::string(e.what()).find("100 bytes"), std::string::npos) << e.what();
  }
  // A use count of 1 means the refused lambda, and the copy of held it captured, were destroyed.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(pool.queued_bytes(), 80u);
  pool.submit(blocker.task(), 20);  // exactly up to the bound
  EXPECT_EQ(pool.queued_bytes(), 100u);
  EXPECT_THROW(pool.submit([] {}, 1), bridge::QueueFull);

  blocker.open();
  // Four tasks were accepted: the running one and three that waited.
  ASSERT_TRUE(blocker.wait_finished(4));
  EXPECT_EQ(pool.queued_bytes(), 0u);
  std::promise<void> ran;
  // Once the queue has drained, a task weighing the whole bound fits again.
  pool.submit([&] { ran.set_value(); }, 100);
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Every lane that waits on something outside the program, filled and with calls queued behind
// its threads: the other lanes still answer at once, and the filled one settles everything
// once what it waits for comes.
TEST(WorkerPool, ALaneWhoseCallsAllWaitHoldsUpNoOtherLane) {
  using desktop_client::platform::BridgeLane;
  const BridgeLane lanes[] = {BridgeLane::local, BridgeLane::network, BridgeLane::desktop};
  for (const BridgeLane waiting : {BridgeLane::network, BridgeLane::desktop}) {
    SCOPED_TRACE(static_cast<int>(waiting));
    Blocker blocker;
    // Twice the lane's threads plus five ensures that calls are left waiting behind the busy
    // threads.
    const int calls = static_cast<int>(bridge::shared_pool(waiting).max_threads()) * 2 + 5;
    for (int i = 0; i < calls; ++i) bridge::submit_call(waiting, 100, blocker.task());
    ASSERT_TRUE(wait_for([&] {
      return blocker.started() == static_cast<int>(bridge::shared_pool(waiting).max_threads());
    }));
    // Work is queued on the filled lane while the other lanes are tested.
    EXPECT_GT(bridge::shared_pool(waiting).queued_bytes(), 0u);
    for (const BridgeLane other : lanes) {
      if (other == waiting) continue;
      std::promise<void> answered;
      bridge::submit_call(other, 100, [&] { answered.set_value(); });
      EXPECT_EQ(answered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready)
          << "lane " << static_cast<int>(other) << " waited behind the filled one";
    }
    blocker.open();
    EXPECT_TRUE(blocker.wait_finished(calls));
    // The lane pools are shared by the whole process, so each pass waits for its queue to drain
    // before the next one starts.
    EXPECT_TRUE(wait_for([&] { return bridge::shared_pool(waiting).queued_bytes() == 0; }));
  }
}

// Large calls queued behind a stalled lane: refused once their messages would pass the bound,
// while the other lanes take calls of the same size.
TEST(WorkerPool, LargeCallsBehindAStalledLaneAreRefusedAtTheBound) {
  using desktop_client::platform::BridgeLane;
  bridge::WorkerPool& network = bridge::shared_pool(BridgeLane::network);
  Blocker blocker;
  const int threads = static_cast<int>(network.max_threads());
  // Weight-0 tasks take every network thread, so each later call has to wait in the queue.
  for (int i = 0; i < threads; ++i) bridge::submit_call(BridgeLane::network, 0, blocker.task());
  ASSERT_TRUE(wait_for([&] { return blocker.started() == threads; }));

  const std::size_t message = bridge::kMaxMessageBytes - 1;
  int accepted = 0;
  std::string refusal;
  // The loop cap stops the test if no refusal ever comes.
  for (int i = 0; i < 400 && refusal.empty(); ++i) {
    try {
      bridge::submit_call(BridgeLane::network, message, blocker.task());
      ++accepted;
    } catch (const bridge::QueueFull& e) {
      refusal = e.what();
    }
  }
  // Each waiting call weighs its message size plus kQueuedCallBytes. With a bound of 100 and calls
  // weighing 30, three would fit and the fourth would be refused.
  EXPECT_EQ(static_cast<std::size_t>(accepted),
            bridge::kMaxQueuedBytes / (message + bridge::kQueuedCallBytes));
  EXPECT_NE(refusal.find(std::to_string(bridge::kMaxQueuedBytes)), std::string::npos) << refusal;
  EXPECT_LE(network.queued_bytes(), bridge::kMaxQueuedBytes);

  std::promise<void> answered;
  // The local lane has its own bound, so a call of the same size is still taken.
  bridge::submit_call(BridgeLane::local, message, [&] { answered.set_value(); });
  EXPECT_EQ(answered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

  // The same refusal from the message's head alone, before its text is read; calls of the
  // other lanes, and names nobody registered (answered once read), go on to be read.
  const auto lane_of = [](const std::string& name) -> std::optional<BridgeLane> {
    if (name == "upload_local_file") return BridgeLane::network;
    if (name == "get_version") return BridgeLane::local;
    return std::nullopt;
  };
  // Only the head of the message (id, page and name) is given, together with its full size; the
  // rejection carries the id and page and the same text as the QueueFull refusal.
  const auto early = bridge::refuse_early(R"({"id": 7, "page": "p1", "name": "upload_local_file", "args": [{"pa)",
                                          message, lane_of);
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->id, 7);
  EXPECT_EQ(early->page, "p1");
  EXPECT_EQ(early->rejection, refusal);
  // A local-lane name and an unregistered name both return nothing, so the message goes on to be
  // read.
  EXPECT_FALSE(bridge::refuse_early(R"({"id": 8, "page": "p1", "name": "get_version", "args": [)", message, lane_of));
  EXPECT_FALSE(bridge::refuse_early(R"({"id": 9, "page": "p1", "name": "no_such", "args": [)", message, lane_of));
  // A message small enough for the room left still goes on.
  ASSERT_TRUE(network.has_room(bridge::kQueuedCallBytes));
  // A zero-size message fits the room left, so it is not refused.
  EXPECT_FALSE(bridge::refuse_early(R"({"id": 10, "page": "p1", "name": "upload_local_file")", 0, lane_of));

  blocker.open();
  // Every blocked task must finish: the ones holding the threads and every queued call that was
  // accepted.
  EXPECT_TRUE(blocker.wait_finished(threads + accepted));
  EXPECT_TRUE(wait_for([&] { return network.queued_bytes() == 0; }));
}

}  // namespace
