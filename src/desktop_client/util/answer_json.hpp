#pragma once

// A service's JSON answer passed on to the page as text. The page reads the value with
// JSON.parse, which takes what a stricter reader refuses (lone surrogate escapes such as
// "\ud800", numbers beyond a double's range such as 1e400): the text is checked against the
// JSON grammar only and handed on, never parsed into a value and written again.

#include <string>
#include <string_view>

#include "desktop_client/util/json_reader.hpp"

namespace desktop_client::util {

// The compact JSON text that the page's JSON.parse reads as the same value as it reads the
// body: the body's bytes decoded as UTF-8 as a browser decodes them (a leading byte-order mark
// dropped, each ill-formed sequence as one U+FFFD), whitespace between tokens left out, and
// U+2028/U+2029 escaped (the text may be evaluated as a script literal). Throws JsonReadError
// for a body larger than limits.max_bytes, nested deeper than limits.max_depth, or not JSON.
std::string answer_json_text(std::string_view body, const JsonLimits& limits);

// The bytes decoded as UTF-8 the way a browser decodes them: each maximal ill-formed
// subsequence becomes one U+FFFD. Well-formed text comes back unchanged.
std::string utf8_as_browser_decodes(std::string_view bytes);

}  // namespace desktop_client::util
