#include "desktop_client/util/json_reader.hpp"

#include <utility>
#include <vector>

namespace desktop_client::util {

// Each character is handled once, so the "~" of an emitted "~1" is never escaped again: "a/~b"
// becomes "a~1~0b".
std::string pointer_token(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// Names that are not UTF-8 are stored with each stray byte as a lone surrogate escape
// \udc80-\udcff, which the underlying parser refuses. Before parsing, such an escape becomes
// NUL + \u00XX and a real \u0000 becomes NUL + \u0001 (a raw NUL never stands in a JSON string);
// restore_bytes undoes it in every string the parser hands over.
int hex_value(char c) {
  // Accepts a hex digit of either case; -1 for any other character marks the escape as not hex.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool may_hold_byte_escapes(std::string_view text) {
  for (std::size_t i = text.find("\\u"); i != std::string_view::npos; i = text.find("\\u", i + 1)) {
    if (i + 3 < text.size() && (text[i + 2] == '0' || text[i + 2] == 'd' || text[i + 2] == 'D')) {
      return true;
    }
  }
  return false;
}

std::string mark_byte_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  bool after_high = false;  // the previous item was a high surrogate escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '"') {
      in_string = false;
      after_high = false;
      out += c;
      continue;
    }
    // An ordinary character, or a backslash at the very end, ends any surrogate pair in progress.
    if (c != '\\' || i + 1 >= text.size()) {
      after_high = false;
      out += c;
      continue;
    }
    if (text[i + 1] != 'u' || i + 5 >= text.size()) {
      out += c;
      out += text[i + 1];
      ++i;
      after_high = false;
      continue;
    }
    int code = 0;
    bool hex = true;
    // All four positions are read even after a bad digit; the escape is then copied unchanged for
    // the parser to report.
    for (std::size_t k = 2; k < 6; ++k) {
      const int h = hex_value(text[i + k]);
      if (h < 0) hex = false;
      code = code * 16 + (h < 0 ? 0 : h);
    }
    if (hex && code == 0) {
      out += "\\u0000\\u0001";
    } else if (hex && code >= 0xdc80 && code <= 0xdcff && !after_high) {
      out += "\\u0000\\u00";
      out.append(text.substr(i + 4, 2));
    } else {
      out.append(text.substr(i, 6));
    }
    after_high = hex && code >= 0xd800 && code <= 0xdbff;
    i += 5;
  }
  return out;
}

// Undoes mark_byte_escapes on a decoded string: NUL 0x01 becomes one NUL, and NUL followed by the
// UTF-8 form of U+0080-U+00FF becomes that byte. For example, NUL C3 BF gives ((0xc3 & 3) << 6) |
// (0xbf & 0x3f) = 0xff. Any other NUL is kept, and strings without NUL return at once.
void restore_bytes(std::string& v) {
  if (v.find('\0') == std::string::npos) return;
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\0' || i + 1 >= v.size()) {
      out += v[i];
      continue;
    }
    const auto next = static_cast<unsigned char>(v[i + 1]);
    if (next == 0x01) {
      out += '\0';
      ++i;
    } else if ((next == 0xc2 || next == 0xc3) && i + 2 < v.size()) {
      // U+0080-U+00FF in UTF-8 stands for the byte of the same value.
      const auto low = static_cast<unsigned char>(v[i + 2]);
      out += static_cast<char>(((next & 0x03) << 6) | (low & 0x3f));
      i += 2;
    } else {
      out += v[i];
    }
  }
  v = std::move(out);
}

// Builds the value with an explicit stack of open containers and counts their depth, so the
// reader stops at the first container beyond the limit.
class Builder {
 public:
  Builder(std::size_t max_depth, NumberTexts* texts) : max_depth_(max_depth), texts_(texts) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  // Only floats keep their source text. The pointer is taken before put, while an array's size
  // still equals the new element's index.
  bool number_float(Json::number_float_t v, const std::string& text) {
    if (texts_ != nullptr) (*texts_)[pointer_here()] = NumberText{Json(v), text};
    return put(Json(v));
  }
  bool string(std::string& v) {
    restore_bytes(v);
    return put(Json(std::move(v)));
  }
  bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  // The key is held until its value arrives, when place and pointer_here read it.
  bool key(std::string& k) {
    restore_bytes(k);
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Goes through fail, which keeps only the first message, so an earlier depth error is not
  // overwritten.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // An open container with its JSON pointer; the root's pointer is the empty string.
  struct Open {
    Json* value;
    std::string pointer;
  };

  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // In an object, the current key escaped; in an array, the index the value will get, which is the
  // present size. For example, the third element of /a gets "/a/2".
  std::string pointer_here() const {
    if (stack_.empty()) return std::string();
    const Open& top = stack_.back();
    if (top.value->is_object()) return top.pointer + "/" + pointer_token(key_);
    return top.pointer + "/" + std::to_string(top.value->size());
  }

  // A duplicate key replaces the earlier value in its old position. Pointers on the stack stay
  // valid because only the innermost container grows while it is open, and it lives inside a
  // parent that does not change meanwhile.
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back().value;
    if (parent.is_object()) {
      Json& slot = parent[key_];
      slot = std::move(value);
      return &slot;
    }
    parent.push_back(std::move(value));
    return &parent.back();
  }

  bool put(Json value) {
    place(std::move(value));
    return true;
  }

  // With max_depth 64, the 65th nested bracket fails. The pointer must be taken before place adds
  // the container to its parent.
  bool open(Json container) {
    if (stack_.size() >= max_depth_) {
      return fail("the JSON text is nested more than " + std::to_string(max_depth_) +
                  " levels deep");
    }
    std::string pointer = pointer_here();
    Json* slot = place(std::move(container));
    stack_.push_back(Open{slot, std::move(pointer)});
    return true;
  }

  // The parser calls this only for a container that start_object or start_array opened, so the
  // stack is never empty here.
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  NumberTexts* texts_;
  Json root_;
  std::vector<Open> stack_;
  std::string key_;
  std::string error_;
};

}  // namespace

// The byte limit applies to the caller's text, before the rewrite lengthens it. Number texts are
// collected locally and reach *texts only on success, so a failed read leaves it unchanged.
Json read_json(std::string_view text, const JsonLimits& limits, NumberTexts* texts) {
  if (text.size() > limits.max_bytes) {
    throw JsonReadError("the JSON text is larger than " + std::to_string(limits.max_bytes) +
                        " bytes");
  }
  NumberTexts found;
  Builder builder(limits.max_depth, texts != nullptr ? &found : nullptr);
  std::string marked;
  if (may_hold_byte_escapes(text)) {
    marked = mark_byte_escapes(text);
    // text now views marked, which lives until the function returns.
    text = marked;
  }
  // strict = true makes trailing text a failure; comments are not allowed.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder,
                                  Json::input_format_t::json, true, false);
  if (!ok) {
    throw JsonReadError(builder.error().empty() ? "the JSON text cannot be read"
                                                : builder.error());
  }
  if (texts != nullptr) *texts = std::move(found);
  return builder.take();
}

}  // namespace desktop_client::util
