#include "desktop_client/util/answer_json.hpp"

#include <vector>

#include "desktop_client/util/text.hpp"

namespace desktop_client::util {

std::string utf8_as_browser_decodes(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, at);
    if (n != 0) {
      out.append(bytes.substr(at, n));
      at += n;
      continue;
    }
    // One U+FFFD for the longest start of a valid sequence; the byte that broke it is read
    // again as the start of what follows.
    const std::size_t taken = utf8_ill_formed_length(bytes, at);
    out += "\xEF\xBF\xBD";
    at += taken;
  }
  return out;
}

namespace {

// Checks one JSON text token by token with an explicit stack (no recursion per level) and
// writes its tokens without the whitespace between them.
class AnswerText {
 public:
  AnswerText(std::string_view text, std::size_t max_depth) : t_(text), max_depth_(max_depth) {
    out_.reserve(text.size());
  }

  std::string run() {
    std::vector<char> open;  // '{' or '[' of the containers not yet closed
    space();
    for (;;) {
      if (value_opens(open)) continue;
      for (;;) {  // after a value: close containers, or go on after a comma
        space();
        if (open.empty()) {
          if (p_ != t_.size()) fail("text after the value");
          return std::move(out_);
        }
        const char close = open.back() == '{' ? '}' : ']';
        if (p_ < t_.size() && t_[p_] == close) {
          take();
          open.pop_back();
          continue;
        }
        expect(',');
        if (open.back() == '{') member_name();
        break;
      }
    }
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw JsonReadError("the answer is not JSON: " + what + " at byte " + std::to_string(p_));
  }

  char peek() const {
    if (p_ >= t_.size()) fail("unexpected end");
    return t_[p_];
  }
  void take() { out_ += t_[p_++]; }
  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    take();
    space();
  }
  void space() {
    while (p_ < t_.size() &&
           (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) {
      ++p_;
    }
  }

  // Reads one value, or opens a container: true when a container was opened and its first
  // value (or member name) is next.
  bool value_opens(std::vector<char>& open) {
    const char c = peek();
    if (c == '{' || c == '[') {
      if (open.size() >= max_depth_) {
        throw JsonReadError("the JSON text is nested more than " + std::to_string(max_depth_) +
                            " levels deep");
      }
      take();
      space();
      const char close = c == '{' ? '}' : ']';
      if (peek() == close) {
        take();
        return false;
      }
      open.push_back(c);
      if (c == '{') member_name();
      return true;
    }
    if (c == '"') {
      string();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      number();
    } else if (!word("true") && !word("false") && !word("null")) {
      fail("unexpected character");
    }
    return false;
  }

  void member_name() {
    if (peek() != '"') fail("expected a member name");
    string();
    space();
    expect(':');
  }

  bool word(std::string_view w) {
    if (t_.substr(p_, w.size()) != w) return false;
    out_.append(w);
    p_ += w.size();
    return true;
  }

  std::size_t digits() {
    const std::size_t from = p_;
    while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    return p_ - from;
  }

  // The grammar only: the value is JSON.parse's to make (1e400 is Infinity there).
  void number() {
    const std::size_t from = p_;
    if (t_[p_] == '-') ++p_;
    if (p_ < t_.size() && t_[p_] == '0') {
      ++p_;
    } else if (digits() == 0) {
      fail("bad number");
    }
    if (p_ < t_.size() && t_[p_] == '.') {
      ++p_;
      if (digits() == 0) fail("bad number");
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (digits() == 0) fail("bad number");
    }
    out_.append(t_.substr(from, p_ - from));
  }

  static bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // Any \uXXXX escape passes, lone surrogates too: JSON.parse takes them.
  void string() {
    take();  // the opening quote
    std::size_t run = p_;
    const auto flush = [&] { out_.append(t_.substr(run, p_ - run)); };
    for (;;) {
      if (p_ >= t_.size()) fail("unterminated string");
      const auto c = static_cast<unsigned char>(t_[p_]);
      if (c == '"') {
        flush();
        take();
        return;
      }
      if (c < 0x20) fail("control character in a string");
      if (c == '\\') {
        const char e = p_ + 1 < t_.size() ? t_[p_ + 1] : '\0';
        if (e == 'u') {
          for (std::size_t k = 2; k < 6; ++k) {
            if (p_ + k >= t_.size() || !is_hex(t_[p_ + k])) fail("bad \\u escape");
          }
          p_ += 6;
        } else if (e != '\0' && std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
          p_ += 2;
        } else {
          fail("bad escape");
        }
        continue;
      }
      // U+2028 and U+2029 end a line in older script engines.
      if (c == 0xe2 && p_ + 2 < t_.size() && static_cast<unsigned char>(t_[p_ + 1]) == 0x80 &&
          (t_[p_ + 2] == '\xA8' || t_[p_ + 2] == '\xA9')) {
        flush();
        out_ += t_[p_ + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        p_ += 3;
        run = p_;
        continue;
      }
      ++p_;
    }
  }

  std::string_view t_;
  std::size_t max_depth_;
  std::size_t p_ = 0;
  std::string out_;
};

}  // namespace

std::string answer_json_text(std::string_view body, const JsonLimits& limits) {
  if (body.size() > limits.max_bytes) {
    throw JsonReadError("the JSON text is larger than " + std::to_string(limits.max_bytes) +
                        " bytes");
  }
  std::string text = utf8_as_browser_decodes(body);
  std::string_view view(text);
  if (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
  return AnswerText(view, limits.max_depth).run();
}

}  // namespace desktop_client::util
