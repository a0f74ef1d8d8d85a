#include "desktop_client/platform/windows/explorer_shell.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <stdexcept>
#include <vector>

#include "desktop_client/platform/windows/win_text.hpp"

namespace desktop_client::platform::windows_impl {

namespace {

std::wstring windows_explorer() {
  wchar_t folder[MAX_PATH + 1] = {};
  // At most MAX_PATH characters are asked for; 0 is a failure and a larger value is the size
  // needed, so both are errors.
  const UINT n = ::GetWindowsDirectoryW(folder, MAX_PATH);
  if (n == 0 || n > MAX_PATH) throw std::runtime_error(system_message(::GetLastError()));
  std::wstring path(folder, n);
  if (path.back() != L'\\') path += L'\\';
  return path + L"explorer.exe";
}

std::wstring absolute(const std::wstring& path) {
  // Called first with no buffer, it returns the size needed including the NUL; the second call
  // returns the length written without it.
  const DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) throw std::runtime_error(system_message(::GetLastError()));
  std::vector<wchar_t> buffer(n + 1);
  const DWORD m = ::GetFullPathNameW(path.c_str(), n + 1, buffer.data(), nullptr);
  if (m == 0 || m > n) throw std::runtime_error(system_message(::GetLastError()));
  // Explorer knows paths the way users write them, not in the \\?\ form.
  return without_long_prefix(std::wstring(buffer.data(), m));
}

}  // namespace

std::wstring quote_argument(const std::wstring& argument, bool always) {
  // Left unquoted only when not forced, non-empty and free of blanks and quotes; an empty argument
  // becomes "" so it still counts as one argument.
  if (!always && !argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Example: a\"b (a, backslash, quote, b) has one backslash before the quote, so 1*2+1 = 3
      // are written, giving "a\\\"b", which reads back as a\"b.
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      // A backslash run not followed by a quote is read literally, so it is kept as it is.
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted += c;
  }
  // Backslashes before the closing quote are doubled so they stay backslashes.
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

ExplorerShell::ExplorerShell(std::wstring explorer) : explorer_(std::move(explorer)) {}

void ExplorerShell::reveal(const std::string& path, bool wait) {
  if (path.empty()) throw std::runtime_error("cannot reveal an empty path");
  if (path.find('\0') != std::string::npos) throw std::runtime_error("a path holding a NUL character names no file");
  // The program is also passed as the application name, so CreateProcessW runs exactly that file
  // and searches no path.
  const std::wstring program = explorer_.empty() ? windows_explorer() : explorer_;
  // Example: C:\a b\x.txt gives explorer.exe /select, "C:\a b\x.txt"; the path is always quoted.
  std::wstring command = quote_argument(program) + L" /select, " + quote_argument(absolute(to_utf16(path)), true);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // The command line buffer must be writable.
  std::vector<wchar_t> line(command.begin(), command.end());
  line.push_back(L'\0');
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
    throw std::runtime_error(system_message(::GetLastError()));
  }
  ::CloseHandle(process.hThread);
  // Its exit status says nothing we could act on.
  if (wait) ::WaitForSingleObject(process.hProcess, INFINITE);
  ::CloseHandle(process.hProcess);
}

std::shared_ptr<Shell> make_explorer_shell() { return std::make_shared<ExplorerShell>(); }

std::optional<std::string> ExplorerShell::user_folder(UserFolder which) const {
  PWSTR folder = nullptr;
  const KNOWNFOLDERID& id = which == UserFolder::desktop ? FOLDERID_Desktop : FOLDERID_Documents;
  // Not verified: a folder moved to a share that is offline still names where it belongs.
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &folder);
  std::optional<std::string> out;
  // A failed call, a null result and an empty path all give nullopt; CoTaskMemFree accepts null,
  // so the free runs in every case.
  if (SUCCEEDED(hr) && folder && *folder) out = to_utf8(folder);
  ::CoTaskMemFree(folder);
  return out;
}

}  // namespace desktop_client::platform::windows_impl
