#include "desktop_client/platform/windows/win_text.hpp"

#include <windows.h>

#include <vector>

namespace desktop_client::platform::windows_impl {

std::string system_message(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // FormatMessageW allocated the buffer itself, so it is released with LocalFree.
  std::wstring text = n > 0 && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) ::LocalFree(buffer);
  // Trims the line break and the final full stop, so "Access is denied.\r\n" becomes "Access is
  // denied".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(code);
  return to_utf8(text);
}

std::string error_text(unsigned long code) {
  return system_message(code) + " (" + std::to_string(code) + ")";
}

std::wstring long_path(const std::wstring& path) {
  if (path.rfind(L"\\\\?\\", 0) == 0) return path;
  std::wstring absolute = path;
  // The first call returns the size needed, counting the terminator. The second returns the length
  // without it, so m <= n means success; otherwise the path stays as given.
  const DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n > 0) {
    std::vector<wchar_t> buffer(n + 1);
    const DWORD m = ::GetFullPathNameW(path.c_str(), n + 1, buffer.data(), nullptr);
    if (m > 0 && m <= n) absolute.assign(buffer.data(), m);
  }
  // "\\server\share\a" becomes "\\?\UNC\server\share\a".
  if (absolute.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + absolute.substr(2);
  if (absolute.size() >= 2 && absolute[1] == L':') return L"\\\\?\\" + absolute;
  // Paths neither on a drive nor on a share are returned without a prefix.
  return absolute;
}

std::wstring without_long_prefix(const std::wstring& path) {
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
  if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

}  // namespace desktop_client::platform::windows_impl
