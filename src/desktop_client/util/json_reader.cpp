#include "desktop_client/util/json_reader.hpp"

#include <utility>
#include <vector>

namespace desktop_client::util {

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

// Builds the value with an explicit stack of open containers and counts their depth, so the
// reader stops at the first container beyond the limit.
class Builder {
 public:
  Builder(std::size_t max_depth, NumberTexts* texts) : max_depth_(max_depth), texts_(texts) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string& text) {
    if (texts_ != nullptr) (*texts_)[pointer_here()] = NumberText{Json(v), text};
    return put(Json(v));
  }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Open {
    Json* value;
    std::string pointer;
  };

  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  std::string pointer_here() const {
    if (stack_.empty()) return std::string();
    const Open& top = stack_.back();
    if (top.value->is_object()) return top.pointer + "/" + pointer_token(key_);
    return top.pointer + "/" + std::to_string(top.value->size());
  }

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

Json read_json(std::string_view text, const JsonLimits& limits, NumberTexts* texts) {
  if (text.size() > limits.max_bytes) {
    throw JsonReadError("the JSON text is larger than " + std::to_string(limits.max_bytes) +
                        " bytes");
  }
  NumberTexts found;
  Builder builder(limits.max_depth, texts != nullptr ? &found : nullptr);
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
