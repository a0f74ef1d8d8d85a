/*
 * Implements the helpers that tests share: a temporary folder that is removed even after tests
 * revoke permissions, capture of standard output into a temporary file, scoped environment
 * variables, whole-file reading and writing, line splitting, and a set of system probes that
 * differ by platform. CapturedStdout swaps file descriptor 1 for a file and reads it back through
 * read_file and split_lines. LockHeldElsewhere holds a file lock from a child process on POSIX,
 * which reports success through a pipe, and from a second FileLock object in this process on
 * Windows. TestShare makes a UNC share only when running under wine.
 */
#include "support/support.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <fcntl.h>
#include <io.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "desktop_client/util/files.hpp"
#include "desktop_client/util/system.hpp"
#include "desktop_client/util/system_files.hpp"

namespace testsupport {

namespace fs = std::filesystem;

std::string text(const fs::path& path) { return desktop_client::util::path_text(path); }

fs::path u8(std::string_view utf8) { return desktop_client::util::path_from(utf8); }

TempDir::TempDir() {
  std::random_device rd;
  // Up to 100 random names are tried; create_directory with an error code returns false instead of
  // throwing when the name is taken, so a collision just moves on to the next name.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("tallowin-test-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      // canonical resolves links and relative parts, so path_ holds the folder's fully resolved
      // name.
      path_ = fs::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Give back permissions that tests took away so everything can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    // Symlinks are skipped so that permissions are never changed on targets outside the folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  // A second pass catches folders that were unreadable during the first one.
  for (int pass = 0; pass < 3; ++pass) {
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         !ignored && it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      std::error_code e2;
      // Files get owner rights back here too; each pass can reach entries that only became
      // listable after the pass before it.
      if (!it->is_symlink(e2)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, e2);
    }
  }
  // Errors go into ec, so removal failures are ignored and the destructor does not throw.
  fs::remove_all(path_, ec);
}

CapturedStdout::CapturedStdout() {
  // Flushing first sends output that is already buffered to the real standard output, not into the
  // capture file.
  std::fflush(stdout);
  std::random_device rd;
  file_ = fs::temp_directory_path() / ("tallowin-stdout-" + std::to_string(rd()));
#ifdef _WIN32
  int fd = ::_wopen(file_.c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, 0600);
  if (fd < 0) throw std::runtime_error("cannot capture standard output");
  // The duplicate of descriptor 1 is kept for the destructor; after dup2 and close, descriptor 1
  // is the only one open on the file.
  saved_fd_ = ::_dup(1);
  ::_dup2(fd, 1);
  ::_close(fd);
#else
  int fd = ::open(file_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  if (fd < 0) throw std::runtime_error("cannot capture standard output");
  saved_fd_ = ::dup(1);
  ::dup2(fd, 1);
  ::close(fd);
#endif
}

CapturedStdout::~CapturedStdout() {
  // Flushing before descriptor 1 is switched back lands any buffered output in the file, not on
  // the console.
  std::fflush(stdout);
#ifdef _WIN32
  ::_dup2(saved_fd_, 1);
  ::_close(saved_fd_);
#else
  ::dup2(saved_fd_, 1);
  ::close(saved_fd_);
#endif
  // The test framework reports a failed check on standard output too: without this, a check
  // that failed while output was captured would leave no message behind.
  if (::testing::Test::HasFailure()) {
    // read_file throws if the file cannot be opened, so the report is skipped rather than thrown
    // from a destructor.
    try {
      std::fprintf(stderr, "---- standard output captured by the failed test ----\n%s\n----\n",
                   read_file(file_).c_str());
    } catch (const std::exception&) {
      // Nothing more to show than the failure itself.
    }
  }
  std::error_code ec;
  fs::remove(file_, ec);
}

std::string CapturedStdout::text() {
  // Each call flushes and rereads the whole file, so it returns everything written since
  // construction.
  std::fflush(stdout);
  return read_file(file_);
}

std::vector<std::string> CapturedStdout::lines() { return split_lines(text()); }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // nullopt means the variable was unset; the destructor restores the saved value, or unsets it
  // again.
  old_ = desktop_client::util::env_get(name_);
  if (value) {
    desktop_client::util::env_set(name_, *value);
  } else {
    desktop_client::util::env_unset(name_);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    desktop_client::util::env_set(name_, *old_);
  } else {
    desktop_client::util::env_unset(name_);
  }
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// getline drops each newline, so a final newline adds no empty line: "a\n\nb\n" gives {"a", "",
// "b"}; carriage returns stay in the lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

#ifdef _WIN32
bool running_as_root() { return false; }

// Binds port 0 and reads back the kernel's choice, then closes the socket, so the port is only
// known free at that moment.
int free_port() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!ready) throw std::runtime_error("cannot start Winsock");
  SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::closesocket(fd);
  return port;
}

std::uint64_t ended_process_id() {
  wchar_t system[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) throw std::runtime_error("no system folder");
  const std::wstring cmd = std::wstring(system) + L"\\cmd.exe";
  // CreateProcessW may write into its command-line argument, so a writable string buffer is
  // passed.
  std::wstring line = L"cmd.exe /c exit 0";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &si, &pi)) {
    throw std::runtime_error("cannot start cmd.exe");
  }
  ::WaitForSingleObject(pi.hProcess, 30000);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  // The process has been waited for and its handles closed, so the returned id belonged to a
  // process that has ended.
  return pi.dwProcessId;
}

TestShare::TestShare() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const bool wine = ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  const auto prefix = desktop_client::util::env_get("WINEPREFIX");
  // Outside wine, or without an absolute WINEPREFIX, host_folder_ and unc_ stay empty.
  if (!wine || !prefix || prefix->empty() || (*prefix)[0] != '/') return;
  static std::atomic<int> counter{0};
  // The process id and a per-process counter make each host name unique across concurrent test
  // runs and instances.
  const std::string host = "tallowin-" + std::to_string(::GetCurrentProcessId()) + "-" +
                           std::to_string(++counter);
  // wine shows the build machine's root folder as drive Z:.
  host_folder_ = u8("Z:" + *prefix) / "dosdevices" / "unc" / u8(host);
  std::error_code ec;
  fs::create_directories(host_folder_ / "share", ec);
  // The share counts only if wine shows the new folder at \\host\share; otherwise it is removed
  // and unc_ stays empty.
  if (ec || !fs::is_directory(fs::path(L"\\\\" + u8(host).wstring() + L"\\share"), ec)) {
    fs::remove_all(host_folder_, ec);
    host_folder_.clear();
    return;
  }
  unc_ = "\\\\" + host + "\\share";
}

TestShare::~TestShare() {
  if (host_folder_.empty()) return;
  std::error_code ignored;
  fs::remove_all(host_folder_, ignored);
}

// The lock is taken by a separate FileLock object in this process and held until this object is
// destroyed.
LockHeldElsewhere::LockHeldElsewhere(const fs::path& lock_file)
    : in_process_(std::make_shared<desktop_client::util::FileLock>(lock_file, std::chrono::seconds(5))) {}

LockHeldElsewhere::~LockHeldElsewhere() = default;
#else
bool running_as_root() { return ::geteuid() == 0; }

TestShare::TestShare() = default;
TestShare::~TestShare() = default;

std::uint64_t ended_process_id() {
  const pid_t child = ::fork();
  // The child exits at once and waitpid reaps it, so the returned id is that of a process that has
  // ended.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint64_t>(child);
}

LockHeldElsewhere::LockHeldElsewhere(const fs::path& lock_file) {
  int ready[2];
  // The pipe lets the child report whether it obtained the lock, sending 'y' or 'n' as a single
  // byte.
  if (::pipe(ready) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    ::close(ready[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The child takes the lock, reports through the pipe and then pauses until the destructor
    // kills it; PR_SET_PDEATHSIG also kills it if this process dies first.
    desktop_client::util::FileLock lock(lock_file, std::chrono::seconds(5));
    const char held = lock.held() ? 'y' : 'n';
    if (::write(ready[1], &held, 1) != 1) ::_exit(1);
    for (;;) ::pause();  // until killed
  }
  ::close(ready[1]);
  child_ = child;
  char held = 0;
  pollfd p{ready[0], POLLIN, 0};
  // The parent waits up to 10 seconds for the child's report.
  const bool answered = ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &held, 1) == 1;
  ::close(ready[0]);
  // The child is killed and reaped before throwing, so a failed construction leaves no process
  // behind.
  if (!answered || held != 'y') {
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    throw std::runtime_error("the child could not take the lock " + text(lock_file));
  }
}

LockHeldElsewhere::~LockHeldElsewhere() {
  ::kill(static_cast<pid_t>(child_), SIGKILL);
  int status = 0;
  ::waitpid(static_cast<pid_t>(child_), &status, 0);
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}
#endif

}  // namespace testsupport
