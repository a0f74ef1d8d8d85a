// Stands in for explorer.exe in tests: appends its arguments, as the C runtime's rules read
// them, to the file named by TALLOWIN_STANDIN_RECORD (one per line, UTF-8, then a blank
// line), after waiting TALLOWIN_STANDIN_SLEEP_MS milliseconds when that is set.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  wchar_t sleep_ms[32] = {};
  if (::GetEnvironmentVariableW(L"TALLOWIN_STANDIN_SLEEP_MS", sleep_ms, 32) > 0) ::Sleep(std::wcstoul(sleep_ms, nullptr, 10));
  wchar_t record[1024] = {};
  if (::GetEnvironmentVariableW(L"TALLOWIN_STANDIN_RECORD", record, 1024) == 0) return 2;
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::string text;
  for (int i = 1; i < count; ++i) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, args[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, args[i], -1, arg.data(), n, nullptr, nullptr);
    text += arg + "\n";
  }
  text += "\n";
  ::LocalFree(args);
  FILE* file = _wfopen(record, L"ab");
  if (!file) return 3;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
  return 0;
}
