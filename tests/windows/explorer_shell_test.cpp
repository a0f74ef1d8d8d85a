/*
 * Tests ExplorerShell by pointing it at explorer_standin.exe, which sits beside the test binary,
 * and reading back, through runs, the argument lists recorded in the file named by
 * TALLOWIN_STANDIN_RECORD. quote_argument is checked against the system's CommandLineToArgvW
 * parser. Reveal tests cover odd paths, relative paths, the waiting and non-waiting forms, and
 * failures. The last test moves the desktop and documents folders in HKCU through
 * ScopedShellFolder, which restores the prior registry value on scope exit, and expects
 * user_folder to follow them.
 */
#include "desktop_client/platform/windows/explorer_shell.hpp"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "windows_test_support.hpp"

namespace {

using desktop_client::platform::windows_impl::ExplorerShell;
using desktop_client::platform::windows_impl::to_utf8;
using desktop_client::platform::windows_impl::quote_argument;
using namespace std::chrono_literals;

std::wstring standin() {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return (std::filesystem::path(self).parent_path() / L"explorer_standin.exe").wstring();
}

// Each run of the stand-in: its arguments.
std::vector<std::vector<std::string>> runs(const std::filesystem::path& record) {
  // A missing record file reads as no lines, so no runs come back.
  std::ifstream in(record, std::ios::binary);
  std::vector<std::vector<std::string>> all;
  std::vector<std::string> current;
  std::string line;
  while (std::getline(in, line)) {
    // A run counts only once its blank line is read. Lines after the last blank line are not
    // returned.
    if (line.empty()) {
      all.push_back(current);
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return all;
}

struct Env {
  // Sets the variable for this process, so programs it starts inherit it. Passing nullptr in the
  // destructor removes it again.
  Env(const wchar_t* name, const std::wstring& value) : name_(name) { ::SetEnvironmentVariableW(name, value.c_str()); }
  ~Env() { ::SetEnvironmentVariableW(name_, nullptr); }
  const wchar_t* name_;
};

TEST(QuoteArgument, ReadsBackAsOneArgument) {
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"plain", L"plain"},
      {L"with blank", L"\"with blank\""},
      {L"", L"\"\""},
      {L"C:\\a b\\", L"\"C:\\a b\\\\\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"a\\\"b c", L"\"a\\\\\\\"b c\""},
      {L"C:\\x\\y", L"C:\\x\\y"},
  };
  for (const auto& [argument, quoted] : cases) {
    EXPECT_EQ(quote_argument(argument), quoted) << to_utf8(argument);
    // What the system's own parser makes of it.
    int count = 0;
    wchar_t** args = ::CommandLineToArgvW((L"prog.exe " + quote_argument(argument, true)).c_str(), &count);
    // Whatever the quoting, the parser must see the program name plus exactly one argument that
    // equals the input.
    ASSERT_EQ(count, 2) << to_utf8(argument);
    EXPECT_EQ(std::wstring(args[1]), argument);
    ::LocalFree(args);
  }
}

TEST(ExplorerShell, ExplorerReceivesSelectAndTheWholeAbsolutePath) {
  wintest::TempFolder temp;
  const std::wstring base = temp.path().wstring();
  const auto record = temp.path() / L"record.txt";
  Env record_env(L"TALLOWIN_STANDIN_RECORD", record.wstring());
  ExplorerShell shell(standin());

  const std::vector<std::wstring> paths = {
      base + L"\\with blanks\\report 1.pdf",
      base + L"\\a,b,c.pdf",
      base + L"\\say \"hi\".txt",
      base + L"\\发票 报告\\二〇二六.xlsx",
      base + L"\\folder with blank\\",
  };
  // The paths cover blanks, commas, quotes, CJK names and a trailing separator.
  for (const auto& path : paths) shell.reveal(to_utf8(path), true);
  // A relative path is made absolute against the current folder.
  wchar_t current[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, current);
  shell.reveal("relative name.txt", true);

  const auto seen = runs(record);
  ASSERT_EQ(seen.size(), paths.size() + 1);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Each run receives "/select," and the full path as a separate argument.
    EXPECT_EQ(seen[i], (std::vector<std::string>{"/select,", to_utf8(paths[i])}));
  }
  std::wstring expected_relative = current;
  // GetCurrentDirectoryW ends with a backslash only for a root such as C:\, so one is added only
  // when missing.
  if (expected_relative.back() != L'\\') expected_relative += L'\\';
  EXPECT_EQ(seen.back(), (std::vector<std::string>{"/select,", to_utf8(expected_relative + L"relative name.txt")}));
}

TEST(ExplorerShell, WaitingFormWaitsAndTheOtherDoesNot) {
  wintest::TempFolder temp;
  const auto record = temp.path() / L"record.txt";
  Env record_env(L"TALLOWIN_STANDIN_RECORD", record.wstring());
  Env sleep_env(L"TALLOWIN_STANDIN_SLEEP_MS", L"1500");
  ExplorerShell shell(standin());

  shell.reveal(to_utf8(temp.path().wstring()), true);
  EXPECT_EQ(runs(record).size(), 1u);  // written before the wait ended

  shell.reveal(to_utf8(temp.path().wstring()), false);
  EXPECT_EQ(runs(record).size(), 1u);  // still asleep
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (runs(record).size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs(record).size(), 2u);
}

TEST(ExplorerShell, FailuresCarryTheSystemsMessage) {
  wintest::TempFolder temp;
  ExplorerShell missing((temp.path() / L"no-such-explorer.exe").wstring());
  try {
    // A program that does not exist cannot be started, and the error must carry a non-empty
    // message.
    missing.reveal("C:\\x.txt", true);
    FAIL() << "starting a missing program must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  ExplorerShell shell(standin());
  EXPECT_THROW(shell.reveal("", true), std::runtime_error);
  // Both an empty path and a path with an embedded NUL are rejected with runtime_error.
  EXPECT_THROW(shell.reveal(std::string("a\0b", 3), true), std::runtime_error);
}

// One value of the user's shell folders (HKCU ... Explorer\User Shell Folders), replaced for a
// test and put back after it. The tests run in a private wine prefix; on Windows the test that
// uses it does not run.
class ScopedShellFolder {
 public:
  ScopedShellFolder(const wchar_t* name, const std::wstring& folder) : name_(name) {
    // Creates the key if it is absent. On failure key_ is null, so set() is false and the
    // destructor does nothing.
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_, nullptr) !=
        ERROR_SUCCESS) {
      key_ = nullptr;
      return;
    }
    DWORD type = 0;
    DWORD size = 0;
    // The first query, with no buffer, gets the size in bytes. One more wchar_t keeps a NUL at the
    // end: 10 bytes give 6 wchar_t.
    if (::RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      old_.resize(size / sizeof(wchar_t) + 1);
      had_ = ::RegQueryValueExW(key_, name, nullptr, &old_type_, reinterpret_cast<BYTE*>(old_.data()), &size) ==
             ERROR_SUCCESS;
    }
    // The size includes the terminating NUL, so a 5-character folder is written as 12 bytes.
    set_ = ::RegSetValueExW(key_, name, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                            static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  ~ScopedShellFolder() {
    if (!key_) return;
    // Puts back the old value with its old type, or deletes the value if none existed before and
    // one was set.
    if (had_) {
      ::RegSetValueExW(key_, name_, 0, old_type_, reinterpret_cast<const BYTE*>(old_.data()),
                       static_cast<DWORD>((std::wcslen(old_.data()) + 1) * sizeof(wchar_t)));
    } else if (set_) {
      ::RegDeleteValueW(key_, name_);
    }
    ::RegCloseKey(key_);
  }
  ScopedShellFolder(const ScopedShellFolder&) = delete;
  ScopedShellFolder& operator=(const ScopedShellFolder&) = delete;
  bool set() const { return set_; }

 private:
  static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  const wchar_t* name_;
  HKEY key_ = nullptr;
  std::vector<wchar_t> old_;
  DWORD old_type_ = REG_EXPAND_SZ;
  bool had_ = false;
  bool set_ = false;
};

// The desktop and documents folders moved elsewhere (as folder redirection does) are found
// where the shell keeps them, not under the profile's "Desktop" and "Documents".
TEST(ExplorerShell, UserFoldersFollowTheirRedirection) {
  if (!wintest::under_wine()) {
    // Writes the current user's registry, so outside wine the test is skipped.
    GTEST_SKIP() << "moves the user's own desktop and documents folders; runs in the private wine prefix only";
  }
  wintest::TempFolder temp;
  const std::filesystem::path desktop = temp.path() / L"重定向的桌面";
  const std::filesystem::path documents = temp.path() / L"Redirected Documents";
  std::filesystem::create_directories(desktop);
  std::filesystem::create_directories(documents);
  ScopedShellFolder moved_desktop(L"Desktop", desktop.wstring());
  // Personal is the value that holds the documents folder.
  ScopedShellFolder moved_documents(L"Personal", documents.wstring());
  ASSERT_TRUE(moved_desktop.set() && moved_documents.set());

  // Only user_folder is called, so no program is started and the path given is never run.
  ExplorerShell shell(L"unused.exe");
  using desktop_client::platform::UserFolder;
  EXPECT_EQ(shell.user_folder(UserFolder::desktop), to_utf8(desktop.wstring()));
  EXPECT_EQ(shell.user_folder(UserFolder::documents), to_utf8(documents.wstring()));
}

}  // namespace
