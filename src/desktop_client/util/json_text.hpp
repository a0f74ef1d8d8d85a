#pragma once

// JSON text for strings that may hold bytes that are not UTF-8 (file names on Linux are bytes).
// Such a byte b is written as the lone surrogate escape \udcXX (0xdc00 + b); a reader that maps
// those escapes back to bytes (the page bridge's decoder) gets the very same bytes again.

#include <string>
#include <string_view>

#include "desktop_client/util/json.hpp"
#include "desktop_client/util/text.hpp"

namespace desktop_client::util {

// Appends bytes as a quoted JSON string: valid UTF-8 as itself, '"', '\\' and control
// characters escaped, U+2028/U+2029 escaped (the text may be evaluated as a script), every
// byte that is not part of a valid UTF-8 sequence as \udc80..\udcff.
void append_json_string(std::string& out, std::string_view bytes);
std::string json_string(std::string_view bytes);

// Compact JSON text of a value, with strings written by append_json_string. Numbers as the
// JSON library writes them; a number that is not finite becomes null.
void append_json_text(std::string& out, const Json& value);
std::string json_text(const Json& value);

}  // namespace desktop_client::util
