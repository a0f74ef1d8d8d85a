#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_client/util/json.hpp"
#include "desktop_client/util/json_reader.hpp"

namespace desktop_client::util {

// Text of a path in UTF-8, and a path from UTF-8 text, whatever the platform's own encoding.
std::string path_text(const std::filesystem::path& path);
std::filesystem::path path_from(std::string_view utf8);

// Writes the bytes to a temporary file in the same folder and renames it over the target, so
// a crash or a full disk never leaves a torn file behind; the details (links, mode, owner, a
// folder that may not be written) are those of write_file_replacing. Throws std::system_error.
void replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             std::optional<unsigned> new_file_mode = std::nullopt);

// Removes the temporary files that saves of `target` left behind in processes that no longer
// run (a live process's are never touched). Returns how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& target);

// Reads a whole file as bytes. Throws std::system_error naming the failure, also for a file
// larger than max_bytes (checked before it is read).
std::string read_file_bytes(const std::filesystem::path& path,
                            std::optional<std::size_t> max_bytes = std::nullopt);

// The layout of the files the program writes: UTF-8 without BOM, two blanks per level, ": ",
// CR LF line ends, no final line end, non-ASCII as itself, lower-case \u00xx escapes,
// "[]" and "{}" for empty containers, members in insertion order. A number found in `texts`
// under its pointer with the same type and value is written with the text it was read with.
std::string json_layout(const Json& value, const NumberTexts* texts = nullptr);

// Strict parse of a whole UTF-8 text within `limits`: a byte-order mark, invalid UTF-8 or
// trailing text is a failure. Throws JsonReadError (a std::runtime_error) with the reason.
Json parse_json_strict(std::string_view text, const JsonLimits& limits = FILE_JSON_LIMITS,
                       NumberTexts* texts = nullptr);

// The user's home folder: HOME (USERPROFILE on Windows), or when that is unset or empty the
// account's home folder from the system. Throws std::runtime_error when neither is known.
std::filesystem::path home_folder();

}  // namespace desktop_client::util
