#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace desktop_client::util {

enum class PathStyle { windows, posix };

#ifdef _WIN32
inline constexpr PathStyle native_path_style = PathStyle::windows;
#else
inline constexpr PathStyle native_path_style = PathStyle::posix;
#endif

// Normal form of a path text. Windows style: "/" and "\" both separate, the result uses "\",
// a drive ("C:") or share ("\\server\share") prefix and its root separator stay. POSIX style:
// only "/" separates and a leading "/" stays. In both, repeated and trailing separators and
// "." components are dropped, ".." and letter case stay, and an empty text becomes ".".
std::string normal_form(std::string_view path, PathStyle style = native_path_style);

// Last kept component of a path in normal form; empty when only a root or prefix is left.
std::string path_name(std::string_view path, PathStyle style = native_path_style);

// Last component of a path text without normalising anything else (both separators count in
// Windows style).
std::string last_component(std::string_view path, PathStyle style = native_path_style);

// Suffix of a file name: from its last "." to the end, when that dot is neither the first nor
// the last character; otherwise "".
std::string suffix_of(std::string_view name);

// Unicode lower-casing with the full mapping (one character may become several). Bytes that
// are not UTF-8 (names from other systems' encodings) are kept as they are.
std::string unicode_lower(std::string_view utf8);

// Length of the valid UTF-8 sequence that starts at text[at] (1 for ASCII), 0 when none does
// (a stray continuation byte, an overlong form, a surrogate, a cut-off sequence, at the end).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);
// Where none does: how many bytes from text[at] on a decoder replaces by one U+FFFD (the
// longest start of a valid sequence, at least 1; the byte that broke it is not counted).
std::size_t utf8_ill_formed_length(std::string_view text, std::size_t at);

// Unicode simple lower-case mapping of one code point (the character itself when it has none).
// Full lower-casing on systems without ICU is built on it, so every system maps alike.
char32_t simple_lower(char32_t c);

// Whether the text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The text for showing to a person: every byte that is not part of well-formed UTF-8 becomes
// U+FFFD. Well-formed text comes back unchanged.
std::string display_form(std::string_view text);

// Local wall-clock time as YYYY-MM-DDTHH:MM:SS.ffffff, the fraction left out when zero.
std::string time_text(std::chrono::system_clock::time_point when);
std::string now_text();

// Leading and trailing white space removed (ASCII and Unicode white space).
std::string trim(std::string_view text);

// Standard Base64 with padding, no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace desktop_client::util
