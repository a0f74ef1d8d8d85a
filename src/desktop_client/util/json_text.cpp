#include "desktop_client/util/json_text.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

namespace desktop_client::util {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xf];
  out += kHex[(code >> 8) & 0xf];
  out += kHex[(code >> 4) & 0xf];
  out += kHex[code & 0xf];
}

// The unsigned case must come first, because the library also reports unsigned numbers as
// integers, and get<int64_t> would wrap values above INT64_MAX. Thirty-two bytes exceed the 20
// characters of any 64-bit value with its sign.
void append_number(std::string& out, const Json& value) {
  char buffer[32];
  if (value.is_number_unsigned()) {
    auto r = std::to_chars(buffer, buffer + sizeof buffer, value.get<std::uint64_t>());
    out.append(buffer, r.ptr);
  } else if (value.is_number_integer()) {
    auto r = std::to_chars(buffer, buffer + sizeof buffer, value.get<std::int64_t>());
    out.append(buffer, r.ptr);
  } else {
    out += value.dump();  // shortest round-trip form; "null" when not finite
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view bytes) {
  out += '"';
  append_json_chars(out, bytes);
  out += '"';
}

void append_json_chars(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of plain characters are copied in one piece.
    std::size_t run = i;
    while (run < bytes.size()) {
      const unsigned char c = static_cast<unsigned char>(bytes[run]);
      // Bytes from 0x80 up leave the fast run because they need a UTF-8 check.
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(bytes.data() + i, run - i);
    i = run;
    if (i >= bytes.size()) break;
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      append_u_escape(out, c);
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      append_u_escape(out, 0xdc00u + c);
      ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in older script engines.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(bytes[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(bytes[i + 2]) & 0xfe) == 0xa8) {
      append_u_escape(out, 0x2000u + static_cast<unsigned char>(bytes[i + 2]) - 0x80u);
      i += 3;
      continue;
    }
    out.append(bytes.data() + i, n);
    i += n;
  }
}

std::string json_string(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  append_json_string(out, bytes);
  return out;
}

// Each frame holds a container, the iterator to its next child, and whether no comma is needed
// yet. open writes a scalar at once or pushes a frame for a container.
void append_json_text(std::string& out, const Json& root) {
  // Iterative, so the depth of a value never meets the stack's limit.
  struct Frame {
    const Json* container;
    Json::const_iterator next;
    bool first;
  };
  std::vector<Frame> stack;
  const auto scalar = [&](const Json& value) -> bool {
    switch (value.type()) {
      case Json::value_t::null:
      // Both null and discarded values are written as null.
      case Json::value_t::discarded:
        out += "null";
        return true;
      case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return true;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        append_number(out, value);
        return true;
      case Json::value_t::string:
        append_json_string(out, value.get_ref<const std::string&>());
        return true;
      // Binary data has no JSON form and is written as null.
      case Json::value_t::binary:
        out += "null";
        return true;
      case Json::value_t::array:
      case Json::value_t::object:
        return false;
    }
    return true;
  };
  const auto open = [&](const Json& value) {
    if (scalar(value)) return;
    out += value.is_object() ? '{' : '[';
    stack.push_back({&value, value.cbegin(), true});
  };
  open(root);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    // A finished container gets its closing bracket, so an empty one comes out as "{}" or "[]".
    if (frame.next == frame.container->cend()) {
      out += frame.container->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!frame.first) out += ',';
    frame.first = false;
    const auto it = frame.next++;
    if (frame.container->is_object()) {
      append_json_string(out, it.key());
      out += ':';
    }
    open(*it);  // may invalidate frame
  }
}

std::string json_text(const Json& value) {
  std::string out;
  append_json_text(out, value);
  return out;
}

// The default writes the full record. The path string is built from two parts, so prefix must end
// on a whole UTF-8 sequence. For example, "src/" and "a.c" give
// {"name":"a.c","path":"src/a.c","type":"file"}.
void JsonWriter::file_record(std::string_view prefix, std::string_view name) {
  std::string& text = value_text();
  text += R"({"name":)";
  append_json_string(text, name);
  text += R"(,"path":")";
  append_json_chars(text, prefix);
  append_json_chars(text, name);
  text += R"(","type":"file"})";
  value_done();
}

// ---- JsonTextWriter ---------------------------------------------------------------------------

void JsonTextWriter::separate() {
  // No comma directly after a key, none before the first item of a container, and one before every
  // later item.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!empty_) out_ += ',';
  empty_ = false;
}

// A new container is itself an item of its parent, so separate runs before empty_ is reset for the
// new container.
void JsonTextWriter::open(char bracket) {
  separate();
  out_ += bracket;
  closing_.push_back(bracket == '{' ? '}' : ']');
  empty_ = true;
}

// After a close, the parent holds an item, so its next item gets a comma.
void JsonTextWriter::end() {
  out_ += closing_.back();
  closing_.pop_back();
  empty_ = false;
}

// The colon is written here, and after_key_ stops the value from adding a comma.
void JsonTextWriter::key(std::string_view json) {
  separate();
  out_.append(json);
  out_ += ':';
  after_key_ = true;
}

}  // namespace desktop_client::util
