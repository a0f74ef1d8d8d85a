/*
 * Converts text between UTF-8 and UTF-16 for Win32 calls, each direction in two passes: a first
 * call with no output buffer returns the length needed, and a second fills a string of exactly
 * that size.
 */
#include "desktop_client/platform/windows/base/wide.hpp"

#include <windows.h>

#include <climits>
#include <stdexcept>

namespace desktop_client::platform::windows {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The Win32 conversion functions take an int length, so longer input is refused here before the
  // cast below could cut it short.
  if (utf8.size() > static_cast<std::size_t>(INT_MAX)) throw std::length_error("text too long");
  const int in = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  if (utf16.size() > static_cast<std::size_t>(INT_MAX)) throw std::length_error("text too long");
  const int in = static_cast<int>(utf16.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace desktop_client::platform::windows
