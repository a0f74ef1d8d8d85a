#pragma once

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "desktop_client/util/json.hpp"

namespace desktop_client::util {

// Bounds checked before and while a JSON text is read, so that no outside text can exhaust
// memory or the stack of code that walks the value recursively.
struct JsonLimits {
  std::size_t max_bytes;
  std::size_t max_depth;  // containers inside each other; a scalar alone is depth 0
};

// Files the program keeps (settings, workspaces). Their own layout is three levels deep; the
// bound also keeps a rewrite (two blanks per level) small.
inline constexpr JsonLimits FILE_JSON_LIMITS{8u * 1024 * 1024, 64};
// Answers of the back-end service.
inline constexpr JsonLimits ANSWER_JSON_LIMITS{64u * 1024 * 1024, 256};

// A text that is not JSON, or one beyond the limits.
struct JsonReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Exact source texts of the numbers of a read value, by JSON pointer: a number the program
// does not change is written back as it stood ("1.50", "1e400", 99999999999999999999).
struct NumberText {
  Json value;
  std::string text;
};
using NumberTexts = std::map<std::string, NumberText>;

// One reference token of a JSON pointer ("~" and "/" escaped).
std::string pointer_token(std::string_view key);

// Reads one whole JSON text (a UTF-8 byte-order mark is skipped, trailing text is a failure,
// invalid UTF-8 and lone surrogate escapes are failures, except \udc80-\udcff, which stand for
// the byte of a name that is not UTF-8). Never recurses per nesting level.
// With texts, records the source text of every number that is not a plain integer.
Json read_json(std::string_view text, const JsonLimits& limits, NumberTexts* texts = nullptr);

}  // namespace desktop_client::util
