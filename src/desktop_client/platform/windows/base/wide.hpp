#pragma once

// UTF-8 <-> UTF-16 at the edge of Win32 calls. Invalid input becomes U+FFFD, never a failure.

#include <string>
#include <string_view>

namespace desktop_client::platform::windows {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace desktop_client::platform::windows
