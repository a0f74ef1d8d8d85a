#pragma once

// Helpers shared by the files of the page bridge operations.

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_client/util/json.hpp"

namespace desktop_client::api_detail {

// Longest path text a page may pass: far beyond any path the systems accept, small enough that
// no answer or settings file grows without bound from it.
inline constexpr std::size_t MAX_PATH_ARGUMENT_BYTES = 65536;

// The path argument: in a record the value under key (nullopt when the key is missing); any
// other argument is itself the path. Handed on unchanged; a text longer than
// MAX_PATH_ARGUMENT_BYTES throws std::length_error, which rejects the call.
std::optional<Json> path_argument(const Json& params, std::string_view key);

// The path as text, or std::invalid_argument naming the operation.
std::string text_argument(const std::optional<Json>& value, std::string_view operation,
                          std::string_view what);

// An error record: {"success": false, "error": text}.
Json error_record(const std::string& text);

struct FileCloser {
  void operator()(std::FILE* file) const noexcept {
    if (file != nullptr) std::fclose(file);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// std::fopen with a UTF-8 path on every platform.
std::FILE* open_file(const std::string& path, const char* mode);

// Text of a C library error number, followed by ": " and the path.
std::string errno_text(int error, const std::string& path);

// A text with an embedded NUL names no file: the system would see only the part before it.
inline bool names_no_file(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace desktop_client::api_detail
