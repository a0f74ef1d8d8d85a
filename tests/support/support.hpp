#pragma once

// Helpers shared by the tests: temporary folders, captured console output, environment
// variables set for one scope, files written and read in one call.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The variable that names the home folder.
#ifdef _WIN32
inline constexpr const char* HOME_VARIABLE = "USERPROFILE";
#else
inline constexpr const char* HOME_VARIABLE = "HOME";
#endif

// UTF-8 text of a path and a path from UTF-8 text, on every system (a narrow std::string
// goes through the ANSI code page on Windows and mangles names such as "报表.xlsx").
std::string text(const std::filesystem::path& path);
std::filesystem::path u8(std::string_view utf8);

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return text(path_); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / u8(name); }

 private:
  std::filesystem::path path_;
};

// Captures what the process writes to standard output (file descriptor 1) while it lives.
class CapturedStdout {
 public:
  CapturedStdout();
  ~CapturedStdout();
  // Everything written so far (and keeps capturing).
  std::string text();
  std::vector<std::string> lines();

 private:
  int saved_fd_ = -1;
  std::filesystem::path file_;
};

// Sets (or with nullopt unsets) an environment variable and restores it on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);
std::vector<std::string> split_lines(const std::string& text);

// Skips the test on Windows with the reason (use where the tested behaviour does not exist
// there, such as POSIX permission bits, or where wine cannot show it).
#ifdef _WIN32
#define TALLOWIN_SKIP_ON_WINDOWS(reason) GTEST_SKIP() << (reason)
#else
#define TALLOWIN_SKIP_ON_WINDOWS(reason) static_cast<void>(0)
#endif
inline constexpr const char* NO_SYMLINKS =
    "wine implements no symbolic links (creating one fails with 'Function not implemented')";
inline constexpr const char* NO_PERMISSION_BITS =
    "Windows has no POSIX permission bits to take a folder's or file's read right away";

// A network share for tests. Under wine, \\<host>\share is a folder of the prefix
// (dosdevices/unc/<host>/share), made here and removed with everything in it; elsewhere there
// is none (a real share needs a server).
class TestShare {
 public:
  TestShare();
  ~TestShare();
  TestShare(const TestShare&) = delete;
  TestShare& operator=(const TestShare&) = delete;
  bool available() const { return !unc_.empty(); }
  // "\\host\share", without a final separator.
  const std::string& unc() const { return unc_; }

 private:
  std::filesystem::path host_folder_;
  std::string unc_;
};
inline constexpr const char* NO_TEST_SHARE =
    "no network share to test with: one is made only under wine, through its prefix";

// The id of a process of ours that has ended (and whose handles are closed).
std::uint64_t ended_process_id();

// Holds the advisory lock on lock_file while it lives, as another program's change would: in a
// child process where the system has fork(), else in this process (a second holder).
class LockHeldElsewhere {
 public:
  explicit LockHeldElsewhere(const std::filesystem::path& lock_file);
  ~LockHeldElsewhere();
  LockHeldElsewhere(const LockHeldElsewhere&) = delete;
  LockHeldElsewhere& operator=(const LockHeldElsewhere&) = delete;

 private:
  std::int64_t child_ = -1;
  std::shared_ptr<void> in_process_;
};

// Running as root makes permission tests meaningless.
bool running_as_root();

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

}  // namespace testsupport
