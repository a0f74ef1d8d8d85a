#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "desktop_client/util/json.hpp"

namespace desktop_client::util {

// Text of a path in UTF-8, and a path from UTF-8 text, whatever the platform's own encoding.
std::string path_text(const std::filesystem::path& path);
std::filesystem::path path_from(std::string_view utf8);

// Writes the bytes to a temporary file in the same folder and renames it over the target, so
// a crash or a full disk never leaves a torn file behind. Throws std::system_error.
void replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Reads a whole file as bytes. Throws std::system_error naming the failure.
std::string read_file_bytes(const std::filesystem::path& path);

// The layout of the files the program writes: UTF-8 without BOM, two blanks per level, ": ",
// CR LF line ends, no final line end, non-ASCII as itself, lower-case \u00xx escapes,
// "[]" and "{}" for empty containers, members in insertion order.
std::string json_layout(const Json& value);

// Strict parse of a whole UTF-8 text: a byte-order mark, invalid UTF-8 or trailing text
// is a failure. Throws std::runtime_error with the reader's message.
Json parse_json_strict(std::string_view text);

// The user's home folder (HOME, or USERPROFILE on Windows).
std::filesystem::path home_folder();

}  // namespace desktop_client::util
