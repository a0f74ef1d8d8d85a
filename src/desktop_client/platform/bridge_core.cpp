/*
 * Turns page messages into bridge calls, turns results into answer text or into script pieces for
 * the page, checks whether a sending page's origin may be served, and runs calls on byte-bounded
 * worker pools. A message is size-checked, depth-scanned and then parsed into a tree by an
 * iterative reader; if it is rejected, only the leading id, page and name members are read back so
 * the page can still be answered. PieceWriter is a JsonWriter that keeps the text of containers
 * not yet sent in one buffer and, once that buffer outgrows half a piece, sends the outer
 * containers as steps. Each step is one letter in a steps string, with its operands in a values
 * text, and each flushed piece wraps both in caller-given before and after text. Origins are
 * compared after normalising case and default ports. Calls go to one of three pools by lane, each
 * refusing work once its queued bytes would pass the bound.
 */
#include "desktop_client/platform/bridge_core.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "desktop_client/util/json_text.hpp"

namespace desktop_client::platform::bridge {

namespace {

// ---- reading JSON ----------------------------------------------------------------------------

void append_utf8(std::string& out, std::uint32_t code) {
  // Encodes one code point as 1 to 4 UTF-8 bytes, e.g. 0xE9 gives 0xC3 0xA9; callers pass at most
  // 0x10FFFF, which a surrogate pair can reach.
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

// The Unicode replacement character, written for a surrogate escape that has no partner.
constexpr std::uint32_t kReplacement = 0xfffd;

// Strict JSON reader over a view that must outlive it; pos_ is the only cursor, and every error
// throws std::invalid_argument naming the byte offset.
class Reader {
 public:
  // max_nesting is how many containers may be open at once: 1 allows a top-level object but
  // nothing inside it.
  Reader(std::string_view text, int max_nesting) : text_(text), max_nesting_(max_nesting) {}

  // One complete JSON text (white space around it allowed).
  Json document() {
    Json root;
    value(root);
    skip_space();
    if (pos_ != text_.size()) fail("text after the value");
    return root;
  }

  // The leading scalar members of a top-level object, up to the first member whose value is a
  // list or an object (or up to the end of the text given).
  void head(const std::function<void(const std::string&, const Json&)>& member) {
    skip_space();
    expect('{');
    for (;;) {
      skip_space();
      if (peek() != '"') return;
      std::string key;
      string(key);
      skip_space();
      expect(':');
      skip_space();
      const char c = peek();
      // peek yields '\0' past the end, so a text cut inside a member name's value ends the walk
      // here instead of throwing.
      if (c == '{' || c == '[' || c == '\0') return;
      Json v;
      scalar(v);
      member(key, v);
      skip_space();
      if (peek() != ',') return;
      ++pos_;
    }
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw std::invalid_argument(std::string("not JSON: ") + what + " at " + std::to_string(pos_));
  }
  // The '\0' sentinel means callers test the character alone; expect also checks the position, so
  // a real NUL byte in the text never passes as a match.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void expect(char c) {
    if (peek() != c || pos_ >= text_.size()) fail("unexpected character");
    ++pos_;
  }
  // Only the four JSON white-space characters; anything else, a form feed included, stops the
  // skip.
  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Iterative: containers waiting for their next member live on an explicit stack.
  void value(Json& root) {
    // container points at an open array or object; empty stays true until its first member, so a
    // comma is required only before later members.
    struct Open {
      Json* container;
      bool empty;
    };
    // No recursion, so deep input cannot exhaust the call stack. Only the innermost container ever
    // gains members, so pointers to outer containers kept on the stack stay valid.
    std::vector<Open> stack;
    Json* slot = &root;
    for (;;) {
      // Fill *slot with a value, or open a container and go on inside it.
      skip_space();
      const char c = peek();
      if (c == '{' || c == '[') {
        ++pos_;
        // stack.size() counts the containers already open: with max_nesting_ 2, "[[1]]" passes and
        // "[[[1]]]" fails on the third bracket.
        if (static_cast<int>(stack.size()) >= max_nesting_) fail("nested too deeply");
        *slot = c == '{' ? Json::object() : Json::array();
        stack.push_back({slot, true});
      } else {
        scalar(*slot);
      }
      // Find the next slot to fill, closing containers as they end.
      for (;;) {
        if (stack.empty()) return;
        Open& top = stack.back();
        skip_space();
        const char next = peek();
        const bool is_object = top.container->is_object();
        // A closer right after a comma is not seen here: the comma breaks out to fill a slot, and
        // scalar then fails on the bracket, so "[1,]" is rejected.
        if (next == (is_object ? '}' : ']')) {
          ++pos_;
          stack.pop_back();
          continue;
        }
        if (!top.empty) {
          expect(',');
          skip_space();
        }
        top.empty = false;
        if (is_object) {
          std::string key;
          if (peek() != '"') fail("expected a member name");
          string(key);
          skip_space();
          expect(':');
          slot = &(*top.container)[key];  // a repeated name: the last one counts
        } else {
          top.container->push_back(Json());
          slot = &top.container->back();
        }
        break;
      }
    }
  }

  // The keywords are matched by prefix only; "truex" reads true and then fails in the caller on
  // the text that follows.
  void scalar(Json& out) {
    const char c = peek();
    if (c == '"') {
      std::string s;
      string(s);
      out = std::move(s);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      number(out);
    } else if (text_.substr(pos_, 4) == "true") {
      pos_ += 4;
      out = true;
    } else if (text_.substr(pos_, 5) == "false") {
      pos_ += 5;
      out = false;
    } else if (text_.substr(pos_, 4) == "null") {
      pos_ += 4;
      out = nullptr;
    } else {
      fail("unexpected character");
    }
  }

  // Exactly four hex digits of either case; fewer left in the text, or a non-hex one, throws.
  unsigned hex4() {
    if (pos_ + 4 > text_.size()) fail("short \\u escape");
    unsigned code = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = text_[pos_++];
      code <<= 4;
      if (h >= '0' && h <= '9') code |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f') code |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') code |= static_cast<unsigned>(h - 'A' + 10);
      else fail("bad \\u escape");
    }
    return code;
  }

  // Plain ASCII runs are copied in bulk; each non-ASCII sequence is checked with
  // util::utf8_sequence_length (0 means invalid) and copied as is; escapes are decoded one at a
  // time.
  void string(std::string& out) {
    expect('"');
    for (;;) {
      const std::size_t start = pos_;
      while (pos_ < text_.size()) {
        const unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(text_.data() + start, pos_ - start);
      if (pos_ >= text_.size()) fail("unterminated string");
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c < 0x20) fail("control character in a string");
      if (c >= 0x80) {
        const std::size_t n = util::utf8_sequence_length(text_, pos_);
        if (n == 0) fail("text that is not UTF-8");
        out.append(text_.data() + pos_, n);
        pos_ += n;
        continue;
      }
      ++pos_;  // the backslash
      const char e = peek();
      ++pos_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': unicode_escape(out); break;
        default: fail("bad escape");
      }
    }
  }

  void unicode_escape(std::string& out) {
    const unsigned code = hex4();
    if (code >= 0xd800 && code <= 0xdbff) {
      if (text_.substr(pos_, 2) == "\\u") {
        const std::size_t back = pos_;
        pos_ += 2;
        const unsigned low = hex4();
        if (low >= 0xdc00 && low <= 0xdfff) {
          append_utf8(out, 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00));
          return;
        }
        pos_ = back;  // not a pair: the next escape stands on its own
      }
      append_utf8(out, kReplacement);
    } else if (code >= 0xdc80 && code <= 0xdcff) {
      out += static_cast<char>(code - 0xdc00);  // a byte that was not UTF-8
    } else if (code >= 0xdc00 && code <= 0xdfff) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, code);
    }
  }

  // Validates JSON number syntax first (no leading zero as in "01", digits after '.' and after the
  // exponent), then converts it. An integer goes to int64 when it fits and to uint64 above the
  // int64 maximum; one past either range, such as 18446744073709551616, falls through to double.
  void number(Json& out) {
    const std::size_t start = pos_;
    bool integral = true;
    if (peek() == '-') ++pos_;
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    const std::size_t first = pos_;
    const std::size_t whole = digits();
    if (whole == 0 || (whole > 1 && text_[first] == '0')) fail("bad number");
    if (peek() == '.') {
      integral = false;
      ++pos_;
      if (digits() == 0) fail("bad number");
    }
    if (peek() == 'e' || peek() == 'E') {
      integral = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (digits() == 0) fail("bad number");
    }
    const char* b = text_.data() + start;
    const char* e = text_.data() + pos_;
    if (integral) {
      if (*b == '-') {
        std::int64_t v = 0;
        if (std::from_chars(b, e, v).ec == std::errc()) {
          out = v;
          return;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(b, e, v).ec == std::errc()) {
          if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out = static_cast<std::int64_t>(v);
          } else {
            out = v;
          }
          return;
        }
      }
    }
    double d = 0;
    const auto r = std::from_chars(b, e, d);
    // A double that does not fit, such as 1e400, makes from_chars fail, and the message is
    // rejected rather than stored as infinity.
    if (r.ec != std::errc() || r.ptr != e) fail("number out of range");
    out = d;
  }

  std::string_view text_;
  int max_nesting_;
  std::size_t pos_ = 0;
};

// The id and page of a message whose whole text is not read.
void read_head(std::string_view message, Decoded& decoded) {
  // 64 KiB is enough for the leading members and keeps a rejected huge message cheap to read; the
  // nesting limit does not matter, since head never opens a container.
  constexpr std::size_t kHeadWindow = 64u << 10;
  try {
    Reader(message.substr(0, kHeadWindow), 1).head([&](const std::string& key, const Json& v) {
      // A non-integer id is ignored, so such a message ends up with no id and cannot be answered.
      if (key == "id" && v.is_number_integer()) decoded.id = v.get<long long>();
      if (key == "page" && v.is_string()) decoded.page = v.get<std::string>();
      if (key == "name" && v.is_string()) decoded.name = v.get<std::string>();
    });
  } catch (const std::invalid_argument&) {
    // what was read so far stands
  }
}

// ---- origins ---------------------------------------------------------------------------------

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;  // digits; empty when the scheme has no default and none was given
};

// ASCII-only lowering; bytes at or above 0x80 are left unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

std::optional<Origin> parse_origin(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = uri.substr(0, colon);
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(scheme[0])) return std::nullopt;
  for (char c : scheme) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  if (uri.substr(colon + 1, 2) != "//") return std::nullopt;
  std::string_view authority = uri.substr(colon + 3);
  // A backslash also ends the authority, alongside '/', '?' and '#'.
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    const std::size_t c = authority.find(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  Origin origin{lower(scheme), lower(host), {}};
  if (!port.empty()) {
    unsigned value = 0;
    const auto r = std::from_chars(port.data(), port.data() + port.size(), value);
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || value > 65535) {
      return std::nullopt;
    }
    origin.port = std::to_string(value);
  } else if (origin.scheme == "http" || origin.scheme == "ws") {
    origin.port = "80";
  } else if (origin.scheme == "https" || origin.scheme == "wss") {
    origin.port = "443";
  }
  return origin;
}

std::string origin_text(const Origin& o) {
  return o.scheme + "://" + o.host + (o.port.empty() ? "" : ":" + o.port);
}

bool is_loopback_name(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace

// ---- call messages ----------------------------------------------------------------------------

int nesting_of(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return limit + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// A rejection is kept only when an id could be read, since only an answer with an id can settle a
// call.
Decoded reject_call(std::string_view head, std::string rejection) {
  Decoded decoded;
  read_head(head, decoded);
  if (decoded.id) decoded.rejection = std::move(rejection);
  return decoded;
}

Json parse_json(std::string_view text, int max_nesting) {
  return Reader(text, max_nesting).document();
}

// The order matters: the size check comes before any reading, and the depth scan comes before
// parsing, so the parser never meets a message over its limit. A non-object, or one without an
// integer id, yields an empty Decoded that nobody answers. An id without a string name is rejected
// as malformed.
Decoded decode_call(std::string_view message, std::size_t max_bytes, int max_nesting) {
  Decoded decoded;
  // Reads the head of the whole message; read_head itself limits that to its window.
  const auto reject = [&](const char* why) {
    read_head(message, decoded);
    if (decoded.id) decoded.rejection = why;
    return decoded;
  };
  if (message.size() > max_bytes) return reject(kTooLarge);
  if (nesting_of(message, max_nesting) > max_nesting) return reject(kTooDeep);
  Json parsed;
  try {
    parsed = parse_json(message, max_nesting);
  } catch (const std::invalid_argument&) {
    return reject(kMalformed);
  }
  if (!parsed.is_object()) return decoded;
  const auto id = parsed.find("id");
  if (id == parsed.end() || !id->is_number_integer()) return decoded;
  decoded.id = id->get<long long>();
  const auto page = parsed.find("page");
  if (page != parsed.end() && page->is_string()) decoded.page = page->get<std::string>();
  const auto name = parsed.find("name");
  if (name == parsed.end() || !name->is_string()) {
    decoded.rejection = kMalformed;
    return decoded;
  }
  Call call;
  call.id = *decoded.id;
  call.page = decoded.page;
  call.name = name->get<std::string>();
  const auto args = parsed.find("args");
  if (args != parsed.end()) {
    if (args->is_array()) {
      call.args = std::move(*args);
    } else {
      // A single non-array args value becomes a one-element list.
      call.args = Json::array();
      call.args.push_back(std::move(*args));
    }
  }
  decoded.call = std::move(call);
  return decoded;
}

// ---- answers ---------------------------------------------------------------------------------

std::string answer_text(BridgeResult&& result) {
  // Moves ready text out instead of copying it; other kinds go to the const overload.
  if (result.is_text()) return result.release_text();
  return answer_text(static_cast<const BridgeResult&>(result));
}

// A writer result is run into a fresh string here, so it is run again on each call.
std::string answer_text(const BridgeResult& result) {
  if (result.is_text()) return result.text();
  if (result.is_writer()) {
    std::string text;
    util::JsonTextWriter writer(text);
    result.writer()(writer);
    return text;
  }
  return util::json_text(result.value());
}

// Text and writer results are parsed back with no nesting limit.
Json result_value(const BridgeResult& result) {
  if (!result.is_text() && !result.is_writer()) return result.value();
  return parse_json(answer_text(result), std::numeric_limits<int>::max());
}

// ---- answers in pieces ------------------------------------------------------------------------

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr std::size_t kNoEnd = std::string_view::npos;

// End (one past) of the JSON string starting at t[p], or kNoEnd when it is no valid string:
// a script literal and JSON.parse must read every string the same way.
std::size_t string_end(std::string_view t, std::size_t p) {
  if (p >= t.size() || t[p] != '"') return kNoEnd;
  for (++p; p < t.size(); ++p) {
    const unsigned char c = static_cast<unsigned char>(t[p]);
    if (c == '"') return p + 1;
    if (c < 0x20) return kNoEnd;
    if (c != '\\') continue;
    if (++p >= t.size()) return kNoEnd;
    const char e = t[p];
    if (e == 'u') {
      if (p + 4 >= t.size() || !is_hex(t[p + 1]) || !is_hex(t[p + 2]) || !is_hex(t[p + 3]) ||
          !is_hex(t[p + 4])) {
        return kNoEnd;
      }
      p += 4;
    } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
      return kNoEnd;
    }
  }
  return kNoEnd;
}

// End of the number, string, true, false or null starting at t[p]; kNoEnd when there is none.
std::size_t scalar_end(std::string_view t, std::size_t p) {
  const char c = t[p];
  if (c == '"') return string_end(t, p);
  for (const std::string_view word : {"true", "false", "null"}) {
    if (t.substr(p, word.size()) == word) return p + word.size();
  }
  const auto digits = [&](std::size_t& at) {
    const std::size_t from = at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    return at > from;
  };
  std::size_t at = p;
  if (t[at] == '-') ++at;
  if (at < t.size() && t[at] == '0') {
    ++at;
  } else if (!digits(at)) {
    return kNoEnd;
  }
  if (at < t.size() && t[at] == '.' && !digits(++at)) return kNoEnd;
  if (at < t.size() && (t[at] == 'e' || t[at] == 'E')) {
    ++at;
    if (at < t.size() && (t[at] == '+' || t[at] == '-')) ++at;
    if (!digits(at)) return kNoEnd;
  }
  return at;
}

// Tells one JSON text to a writer; false when the text is not exactly one JSON value (what was
// told so far is then incomplete).
bool tell_json(std::string_view t, util::JsonWriter& out) {
  std::vector<char> closing;  // of the open containers
  std::size_t p = 0;
  const auto skip_space = [&] {
    while (p < t.size() && is_space(t[p])) ++p;
  };
  const auto member_name = [&] {
    skip_space();
    const std::size_t end = string_end(t, p);
    if (end == kNoEnd) return false;
    out.key(t.substr(p, end - p));
    p = end;
    skip_space();
    if (p >= t.size() || t[p] != ':') return false;
    ++p;
    return true;
  };
  for (;;) {
    // A value starts here.
    skip_space();
    if (p >= t.size()) return false;
    const char c = t[p];
    if (c == '{' || c == '[') {
      ++p;
      if (c == '{') {
        out.begin_object();
      } else {
        out.begin_array();
      }
      closing.push_back(c == '{' ? '}' : ']');
      skip_space();
      if (p < t.size() && t[p] == closing.back()) {
        // an empty container: closed below
      } else {
        if (c == '{' && !member_name()) return false;
        continue;
      }
    } else {
      const std::size_t end = scalar_end(t, p);
      if (end == kNoEnd) return false;
      out.value(t.substr(p, end - p));
      p = end;
    }
    // After a value: close what ends here, then go on with the next member.
    for (;;) {
      skip_space();
      // Once the outermost value is closed, any text left over, such as the "1" in "[] 1", makes
      // the whole text invalid.
      if (closing.empty()) return p == t.size();
      if (p >= t.size()) return false;
      if (t[p] == closing.back()) {
        ++p;
        out.end();
        closing.pop_back();
        continue;
      }
      if (t[p] != ',') return false;
      ++p;
      if (closing.back() == '}' && !member_name()) return false;
      break;
    }
  }
}

// One piece with a single 'p' step, which carries the whole text as a JSON string rather than as a
// literal.
std::string piece_to_parse(std::string_view text, std::string_view before, std::string_view after) {
  std::string piece(before);
  piece += "\"p\",";
  util::append_json_string(piece, text);
  piece += after;
  return piece;
}

}  // namespace

// A plain substring test, so it may flag text that would read the same; a flagged value then only
// goes as a string to be parsed instead of as a literal.
bool literal_may_differ(std::string_view json) {
  return json.find("proto") != std::string_view::npos ||
         json.find("\\u00") != std::string_view::npos;
}

// A size of 0 counts as 1. The buffer of unsent text may reach half a piece before it is cut: 1000
// gives 500.
PieceWriter::PieceWriter(std::size_t piece_bytes, std::string before, std::string after,
                         std::function<void(std::string)> deliver)
    : piece_bytes_(std::max<std::size_t>(1, piece_bytes)),
      leaf_bytes_(std::max<std::size_t>(1, piece_bytes / 2)),
      before_(std::move(before)),
      after_(std::move(after)),
      deliver_(std::move(deliver)) {}

// If the parent is still unsent, an object parent's name span comes from the last key() call, and
// an array parent gets a comma here. If the parent was already sent, the name waits in key_ and
// this container starts the buffer.
void PieceWriter::open(bool object) {
  std::size_t key_begin = 0;
  std::size_t key_end = 0;
  if (depth_ > sent_depth_) {
    Frame& parent = top();
    if (parent.object) {
      key_begin = key_begin_;
      key_end = key_end_;
    } else {
      if (parent.has_member) buf_ += ',';
      parent.has_member = true;
    }
  }
  // Frames are reused across depths and added only when the writer goes deeper than before, so
  // every field is reset below.
  if (frames_.size() == depth_) frames_.emplace_back();
  Frame& f = frames_[depth_++];
  f.object = object;
  f.has_member = false;
  f.may_differ = false;
  f.begin = buf_.size();
  f.key_begin = key_begin;
  f.key_end = key_end;
  f.members.clear();
  buf_ += object ? '{' : '[';
}

// A container that was already sent ends with a 'c' step, and depth_ and sent_depth_ drop
// together. Otherwise its closer is written, and it becomes a finished member of its parent, which
// may cause a cut.
void PieceWriter::end() {
  if (depth_ == sent_depth_) {
    steps_ += 'c';
    --depth_;
    --sent_depth_;
    if (depth_ == 0) done_ = true;
    if (values_.size() + record_bytes_ >= piece_bytes_) flush();
    return;
  }
  const Frame& f = top();
  buf_ += f.object ? '}' : ']';
  --depth_;
  completed(f.begin, f.key_begin, f.key_end, f.may_differ);
}

// At the sent level the name is kept in key_ to go with its member's step. Otherwise the name goes
// into the buffer, and its span is recorded for the parent's member list.
void PieceWriter::key(std::string_view json) {
  if (depth_ == sent_depth_) {
    key_.assign(json);
    return;
  }
  Frame& f = top();
  if (f.has_member) buf_ += ',';
  f.has_member = true;
  // A name is a string in a piece's list, but inside a literal it may set the prototype.
  if (literal_may_differ(json)) f.may_differ = true;
  key_begin_ = buf_.size();
  buf_.append(json);
  key_end_ = buf_.size();
  buf_ += ':';
}

// The caller appends one value's text to the returned buffer and must then call value_done, which
// reads the value back from value_begin_.
std::string& PieceWriter::value_text() {
  if (depth_ > sent_depth_) {
    Frame& f = top();
    if (!f.object) {
      if (f.has_member) buf_ += ',';
      f.has_member = true;
    }
  }
  value_begin_ = buf_.size();
  return buf_;
}

// Only a value written as ready container text can need parsing; a scalar is never flagged.
void PieceWriter::value_done() {
  const std::string_view v = std::string_view(buf_).substr(value_begin_);
  const bool differ = !v.empty() && (v.front() == '{' || v.front() == '[') && literal_may_differ(v);
  completed(value_begin_, key_begin_, key_end_, differ);
}

// At depth 0 the top-level value is complete. At the sent level the buffer holds only this member,
// which becomes a step at once. Otherwise its span joins the parent's members, and while the
// buffer is over leaf_bytes_, outer containers are cut. With leaf 500 and 600 bytes buffered, cuts
// repeat until at most 500 remain or no open container is left unsent.
void PieceWriter::completed(std::size_t begin, std::size_t key_begin, std::size_t key_end, bool differ) {
  if (depth_ == 0) {
    done_ = true;
    return;
  }
  if (depth_ == sent_depth_) {
    send_member(top().object ? std::string_view(key_) : std::string_view(), buf_, differ);
    buf_.clear();
    return;
  }
  Frame& parent = top();
  if (!parent.object) key_begin = key_end = 0;
  parent.members.push_back({key_begin, key_end, begin, buf_.size(), differ});
  if (differ) parent.may_differ = true;
  while (buf_.size() > leaf_bytes_ && sent_depth_ < depth_) cut();
}

// The outermost container not yet sent goes as steps of its own from now on: its complete
// members as values, the one being written stays in the text.
void PieceWriter::cut() {
  // From here on the answer goes in pieces. key_ holds this container's name when its parent is an
  // object. The buffer is then trimmed to begin at the next open container's bracket, after that
  // container's name has been copied into key_, and every recorded offset is shifted by the same
  // amount.
  cut_ = true;
  Frame& f = frames_[sent_depth_];
  steps_ += f.object ? 'o' : 'a';
  if (sent_depth_ > 0 && frames_[sent_depth_ - 1].object) add_key(key_);
  const std::string_view text(buf_);
  for (const Member& m : f.members) {
    send_member(text.substr(m.key_begin, m.key_end - m.key_begin), text.substr(m.begin, m.end - m.begin),
                m.may_differ);
  }
  f.members.clear();
  ++sent_depth_;
  if (sent_depth_ == depth_) {
    buf_.clear();
    key_.clear();
    return;
  }
  Frame& next = frames_[sent_depth_];
  if (f.object) {
    key_.assign(text.substr(next.key_begin, next.key_end - next.key_begin));
  } else {
    key_.clear();
  }
  // What is sent goes; the places in the text move with it (an empty name stays empty).
  const std::size_t shift = next.begin;
  buf_.erase(0, shift);
  // An array member's empty span stays 0..0 instead of wrapping below zero.
  const auto move_name = [shift](std::size_t& begin, std::size_t& end) {
    if (end == begin) {
      begin = end = 0;
    } else {
      begin -= shift;
      end -= shift;
    }
  };
  next.key_begin = next.key_end = 0;
  for (std::size_t i = sent_depth_; i < depth_; ++i) {
    Frame& inner = frames_[i];
    inner.begin -= shift;
    if (i > sent_depth_) move_name(inner.key_begin, inner.key_end);
    for (Member& m : inner.members) {
      move_name(m.key_begin, m.key_end);
      m.begin -= shift;
      m.end -= shift;
    }
  }
}

// Before any cut, or at the top level, the record goes through the base JsonWriter's own form.
// After a cut, every open container is sent first, so the record can follow as an 'f' step,
// preceded by an 'x' step whenever the prefix changes.
void PieceWriter::file_record(std::string_view prefix, std::string_view name) {
  // A small answer stays one text. Once an answer is cut, records go in their short form: the
  // name alone, after the prefix whenever it changes, with the containers around them opened.
  if (!cut_ || depth_ == 0) {
    JsonWriter::file_record(prefix, name);
    return;
  }
  while (sent_depth_ < depth_) cut();
  if (!prefix_sent_ || prefix != prefix_) {
    prefix_sent_ = true;
    prefix_.assign(prefix);
    steps_ += 'x';
    values_ += ',';
    util::append_json_string(values_, prefix);
  }
  steps_ += 'f';
  if (top().object) add_key(key_);
  values_ += ',';
  util::append_json_string(values_, name);
  // The page builds a record from a few bytes: a piece holds fewer of them than of text.
  record_bytes_ += kRecordWeight;
  if (values_.size() + record_bytes_ >= piece_bytes_) flush();
}

// Names are kept as their quoted JSON text; an empty one means an array member and adds nothing.
void PieceWriter::add_key(std::string_view key) {
  if (key.empty()) return;
  values_ += ',';
  values_.append(key);
}

// A 'p' step carries the value as a JSON string to be parsed; a 'v' step carries it as a literal.
void PieceWriter::send_member(std::string_view key, std::string_view value, bool differ) {
  steps_ += differ ? 'p' : 'v';
  add_key(key);
  values_ += ',';
  if (differ) {
    util::append_json_string(values_, value);
  } else {
    values_.append(value);
  }
  if (values_.size() + record_bytes_ >= piece_bytes_) flush();
}

// Does nothing when there are no steps. Otherwise it emits before_, the steps as a JSON string,
// the values, then after_: a cut top-level object with member "k": 1 gives before_ + "ov" (quoted)
// + ,"k",1 + after_. Counters are reset before delivery.
void PieceWriter::flush() {
  if (steps_.empty()) return;
  std::string piece;
  piece.reserve(before_.size() + steps_.size() + values_.size() + after_.size() + 2);
  piece += before_;
  util::append_json_string(piece, steps_);
  piece += values_;
  piece += after_;
  steps_.clear();
  values_.clear();
  record_bytes_ = 0;
  deliver_(std::move(piece));
}

// Throws std::logic_error when the value is unfinished. It returns false when nothing was ever
// cut, and the caller then sends the kept text whole.
bool PieceWriter::finish() {
  if (!done_) throw std::logic_error("the answer's value is not complete");
  if (!cut_) return false;
  flush();
  return true;
}

// Text that is not exactly one JSON value goes as a single 'p' piece, and any pieces the writer
// had already delivered are dropped with the vector.
std::vector<std::string> answer_pieces(std::string_view json, std::size_t piece_bytes,
                                       std::string_view before, std::string_view after) {
  std::vector<std::string> pieces;
  PieceWriter writer(piece_bytes, std::string(before), std::string(after),
                     [&pieces](std::string piece) { pieces.push_back(std::move(piece)); });
  if (!tell_json(json, writer)) return {piece_to_parse(json, before, after)};
  if (writer.finish()) return pieces;
  // Small enough to go whole.
  const std::string& whole = writer.whole();
  if (literal_may_differ(whole)) return {piece_to_parse(whole, before, after)};
  std::string piece(before);
  piece += "\"v\",";
  piece += whole;
  piece += after;
  return {std::move(piece)};
}

// ---- origins ---------------------------------------------------------------------------------

std::optional<std::string> origin_of(std::string_view uri) {
  const auto origin = parse_origin(uri);
  if (!origin) return std::nullopt;
  return origin_text(*origin);
}

bool origin_allowed(std::string_view uri, const OriginRule& rule) {
  const auto origin = parse_origin(uri);
  if (!origin) return false;
  const auto same = [&](const Origin& other) {
    if (other.scheme != origin->scheme || other.port != origin->port) return false;
    if (other.host == origin->host) return true;
    return rule.loopback_alike && is_loopback_name(other.host) && is_loopback_name(origin->host);
  };
  return std::any_of(rule.allowed.begin(), rule.allowed.end(), [&](const std::string& candidate) {
    const auto other = parse_origin(candidate);
    return other && same(*other);
  });
}

SenderCheck check_sender(std::string_view sender_href, std::string_view committed_uri,
                         const OriginRule& rule) {
  // Two pages without an origin (about:blank, data:) are alike here: refusing answers the page.
  if (origin_of(sender_href) != origin_of(committed_uri)) return SenderCheck::drop;
  // The sender here has the same origin as the committed page; it is served only when that origin
  // is allowed.
  return origin_allowed(sender_href, rule) ? SenderCheck::serve : SenderCheck::refuse;
}

// ---- worker pool -----------------------------------------------------------------------------

QueueFull::QueueFull(std::size_t bound)
    : std::runtime_error("too many calls waiting: at most " + std::to_string(bound) +
                         " bytes of calls may wait for a worker") {}

// No threads are started here; submit starts them as work arrives, with at least one allowed.
WorkerPool::WorkerPool(std::size_t max_threads, std::size_t max_queued_bytes)
    : max_threads_(std::max<std::size_t>(1, max_threads)), max_queued_bytes_(max_queued_bytes) {}

// Workers leave only once the queue is empty, so tasks already queued still run before the joins
// return.
WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

// min keeps the subtraction from wrapping. With a bound of 100 and 70 queued, a weight of 30 fits
// and 31 does not.
bool WorkerPool::has_room(std::size_t weight) const {
  std::lock_guard lock(mutex_);
  return weight <= max_queued_bytes_ - std::min(queued_bytes_, max_queued_bytes_);
}

// Throws QueueFull when the weight does not fit. A new thread is started only when queued tasks
// outnumber idle workers and the cap is not reached.
void WorkerPool::submit(std::function<void()> task, std::size_t weight) {
  std::unique_lock lock(mutex_);
  // Refused before anything is kept, so what was refused is freed by the caller at once.
  if (weight > max_queued_bytes_ - std::min(queued_bytes_, max_queued_bytes_)) {
    lock.unlock();
    throw QueueFull(max_queued_bytes_);
  }
  queue_.push_back(Task{std::move(task), weight});
  queued_bytes_ += weight;
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // The threads there are will get to it; with none there is nobody.
      if (threads_.empty()) {
        // With no thread at all the task could never run, so it is taken back and the thread error
        // is thrown again.
        queue_.pop_back();
        queued_bytes_ -= weight;
        throw;
      }
    }
  }
  lock.unlock();
  wake_.notify_one();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t WorkerPool::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

// At least four cores are counted, plus two: 8 cores give 10 threads, and a hardware count of 0
// gives 6.
std::size_t WorkerPool::default_size() {
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::max<std::size_t>(4, cores) + 2;
}

// idle_ counts the workers waiting, which submit uses to decide whether to start a thread; tasks
// run in the order they were queued, outside the lock.
void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing is left to run
    std::function<void()> task = std::move(queue_.front().run);
    queued_bytes_ -= queue_.front().weight;
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task answers its own failures; one that throws anyway must not end the worker.
    }
    task = nullptr;  // what it captured goes away outside the lock
    lock.lock();
  }
}

namespace {

// Calls waiting on the service or on the user mostly sleep: their threads cost little, and
// enough of them let several uploads or downloads run side by side.
constexpr std::size_t kNetworkLaneThreads = 8;
constexpr std::size_t kDesktopLaneThreads = 4;

}  // namespace

// The first call creates all three pools; a lane value outside the three named ones gets the local
// pool.
WorkerPool& shared_pool(BridgeLane lane) {
  // Never destroyed: calls may still run while the process ends.
  static WorkerPool* local = new WorkerPool(WorkerPool::default_size(), kMaxQueuedBytes);
  static WorkerPool* network = new WorkerPool(kNetworkLaneThreads, kMaxQueuedBytes);
  static WorkerPool* desktop = new WorkerPool(kDesktopLaneThreads, kMaxQueuedBytes);
  switch (lane) {
    case BridgeLane::network:
      return *network;
    case BridgeLane::desktop:
      return *desktop;
    case BridgeLane::local:
      break;
  }
  return *local;
}

// Each call weighs its message bytes plus a fixed kQueuedCallBytes; a full pool throws QueueFull
// to the caller.
void submit_call(BridgeLane lane, std::size_t message_bytes, std::function<void()> task) {
  shared_pool(lane).submit(std::move(task), message_bytes + kQueuedCallBytes);
}

// Gives nullopt when the head names no known lane or the lane's pool has room; submit_call checks
// again when the call is queued. Otherwise it builds a QueueFull rejection, which carries a
// rejection only if an id was read.
std::optional<Decoded> refuse_early(std::string_view head, std::size_t message_bytes,
                                    const std::function<std::optional<BridgeLane>(const std::string&)>& lane_of) {
  Decoded early;
  read_head(head, early);
  const std::optional<BridgeLane> lane = lane_of(early.name);
  if (!lane || shared_pool(*lane).has_room(message_bytes + kQueuedCallBytes)) return std::nullopt;
  return reject_call(head, QueueFull(kMaxQueuedBytes).what());
}

}  // namespace desktop_client::platform::bridge
