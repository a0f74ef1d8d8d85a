#pragma once

// Helpers shared by the tests: temporary folders, captured console output, environment
// variables set for one scope, files written and read in one call.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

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

// Running as root makes permission tests meaningless.
bool running_as_root();

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

}  // namespace testsupport
