#pragma once

#include <string>
#include <string_view>

#include "desktop_client/platform/windows/base/wide.hpp"

namespace desktop_client::platform::windows_impl {

// UTF-8 <-> UTF-16 for the wide Win32 calls: the base layer's conversion. Invalid input is
// replaced (U+FFFD), never fatal.
inline std::wstring to_utf16(std::string_view utf8) { return windows::widen(utf8); }
inline std::string to_utf8(std::wstring_view utf16) { return windows::narrow(utf16); }

// The system's message for an error code (GetLastError, HRESULT), in UTF-8, without the
// trailing line break; the number when the system has no message for it.
std::string system_message(unsigned long code);

// The same message followed by the code in brackets, for reports that must name the error.
std::string error_text(unsigned long code);

// An absolute path with the \\?\ prefix (\\?\UNC\ for shares), so file calls take paths longer
// than MAX_PATH. Relative paths are made absolute first; prefixed paths stay as they are.
std::wstring long_path(const std::wstring& path);

// The same path without a \\?\ or \\?\UNC\ prefix, as users and explorer know it.
std::wstring without_long_prefix(const std::wstring& path);

}  // namespace desktop_client::platform::windows_impl
