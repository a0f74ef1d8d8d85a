#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "desktop_client/platform/windows/base/wide.hpp"
#include "desktop_client/util/system.hpp"
#include "desktop_client/util/text.hpp"

namespace desktop_client::util {

namespace fs = std::filesystem;
using platform::windows::narrow;
using platform::windows::widen;

std::optional<std::string> env_get(const std::string& name) {
  const std::wstring wname = widen(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(wname.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buffer.size()) return narrow(std::wstring_view(buffer.data(), n));
    buffer.resize(n);
  }
}

bool env_set(const std::string& name, const std::string& value) {
  const std::wstring wname = widen(name);
  const std::wstring wvalue = widen(value);
  // The C runtime keeps its own copy and cannot hold an empty value (it would remove the
  // variable); the system's block is the one that counts and keeps the empty value.
  _wputenv_s(wname.c_str(), wvalue.c_str());
  return SetEnvironmentVariableW(wname.c_str(), wvalue.c_str()) != 0;
}

bool env_unset(const std::string& name) {
  const std::wstring wname = widen(name);
  _wputenv_s(wname.c_str(), L"");
  return SetEnvironmentVariableW(wname.c_str(), nullptr) != 0 ||
         GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

namespace {

std::wstring map_case(std::wstring_view text, DWORD flags) {
  if (text.empty()) return {};
  const int in = static_cast<int>(text.size());
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, flags, text.data(), in, nullptr, 0, nullptr,
                              nullptr, 0);
  if (n <= 0) return std::wstring(text);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, flags, text.data(), in, out.data(), n, nullptr, nullptr, 0);
  return out;
}

// One character (a code unit or a surrogate pair) starting at i.
std::size_t char_length(std::wstring_view text, std::size_t i) {
  return IS_HIGH_SURROGATE(text[i]) && i + 1 < text.size() && IS_LOW_SURROGATE(text[i + 1]) ? 2
                                                                                          : 1;
}

char32_t code_point(std::wstring_view ch) {
  if (ch.size() == 2) {
    return 0x10000 + ((static_cast<char32_t>(ch[0]) - 0xD800) << 10) +
           (static_cast<char32_t>(ch[1]) - 0xDC00);
  }
  return static_cast<char32_t>(ch[0]);
}

bool is_cased(std::wstring_view ch) {
  return simple_lower(code_point(ch)) != code_point(ch) || map_case(ch, LCMAP_LOWERCASE) != ch ||
         map_case(ch, LCMAP_UPPERCASE) != ch;
}

bool is_case_ignorable(std::wstring_view ch) {
  if (ch.size() != 1) return false;
  const wchar_t c = ch[0];
  if (c == L'\'' || c == L'.' || c == L':' || c == L'^' || c == L'`' || c == 0x00AD ||
      c == 0x00B7 || c == 0x2018 || c == 0x2019 || c == 0x2024 || c == 0x2027) {
    return true;
  }
  WORD type = 0;
  return GetStringTypeW(CT_CTYPE3, &c, 1, &type) && (type & C3_NONSPACING) != 0;
}

// Final sigma: preceded by a cased letter and not followed by one (case-ignorable characters
// in between are skipped), as full lower-casing demands.
bool is_final_sigma(std::wstring_view text, std::size_t at) {
  bool before = false;
  for (std::size_t i = at; i > 0;) {
    std::size_t start = i - 1;
    if (start > 0 && IS_LOW_SURROGATE(text[start]) && IS_HIGH_SURROGATE(text[start - 1])) --start;
    const std::wstring_view ch = text.substr(start, i - start);
    i = start;
    if (is_case_ignorable(ch)) continue;
    before = is_cased(ch);
    break;
  }
  if (!before) return false;
  for (std::size_t i = at + 1; i < text.size();) {
    const std::size_t len = char_length(text, i);
    const std::wstring_view ch = text.substr(i, len);
    i += len;
    if (is_case_ignorable(ch)) continue;
    return !is_cased(ch);
  }
  return true;
}

}  // namespace

// The mapping comes from our own Unicode table rather than LCMapStringEx: the system's tables
// differ between Windows versions (and wine), and names must sort alike everywhere.
std::string lower_case_full(std::string_view utf8) {
  const std::wstring text = widen(utf8);
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = char_length(text, i);
    const char32_t c = code_point(std::wstring_view(text).substr(i, len));
    if (c == 0x0130) {  // capital I with dot: "i" and a combining dot above
      out += L"i\u0307";
    } else if (c == 0x03A3) {
      out += is_final_sigma(text, i) ? L'\u03C2' : L'\u03C3';
    } else {
      const char32_t lower = simple_lower(c);
      if (lower >= 0x10000) {
        out += static_cast<wchar_t>(0xD800 + ((lower - 0x10000) >> 10));
        out += static_cast<wchar_t>(0xDC00 + ((lower - 0x10000) & 0x3FF));
      } else {
        out += static_cast<wchar_t>(lower);
      }
    }
    i += len;
  }
  return narrow(out);
}

void replace_file(const fs::path& from, const fs::path& to, std::error_code& ec) {
  // Readers open files without FILE_SHARE_DELETE, which makes a replace fail while they read;
  // they hold the file only for a moment, so wait for them within a bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      ec.clear();
      return;
    }
    const DWORD error = GetLastError();
    const bool busy = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                      error == ERROR_LOCK_VIOLATION;
    if (!busy || std::chrono::steady_clock::now() >= deadline) {
      ec = std::error_code(static_cast<int>(error), std::system_category());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

fs::path executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return fs::path(std::wstring(buffer.data(), n));
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace desktop_client::util
