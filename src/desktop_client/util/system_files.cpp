/*
 * Implements the file services on POSIX and on Windows. It replaces a file through a temporary
 * file in the same folder, creates a file only when its name is free, makes private folders, and
 * locks a file across threads and processes. It also answers process and folder queries. Writes
 * first resolve links, so the file a link names is replaced, not the link. Temporary names join
 * the target name, TEMP_MARKER, the process id and a counter, so writers in different processes or
 * threads get different names. FileLock first waits its turn in a per-file queue inside the
 * process, then takes the system's lock on the file.
 */
#include "desktop_client/util/system_files.hpp"

#include "desktop_client/util/system.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <condition_variable>
#include <cerrno>
#include <climits>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "desktop_client/util/files.hpp"

#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace desktop_client::util {

namespace fs = std::filesystem;

namespace {

// The message is the action followed by the quoted path, with the errno value in the generic
// category.
[[noreturn]] void throw_error(int err, const std::string& what, const fs::path& path) {
  throw std::system_error(std::error_code(err, std::generic_category()),
                          what + " '" + path_text(path) + "'");
}

// The file a path finally names: links followed, relative targets taken from the link's folder.
fs::path resolve_links(fs::path path) {
  // Follows at most 40 links, then fails with ELOOP. A path that cannot be examined or read as a
  // link is returned as it stands. For example, /a/cfg -> ../b/cfg gives /a/../b/cfg.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(path, ec) || ec) return path;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) return path;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  throw_error(ELOOP, "too many levels of links at", path);
}

// For example, settings.json in process 4242 with counter 7 gives settings.json, TEMP_MARKER, then
// "4242-7", in the target's folder, so the final rename stays on one file system.
fs::path temp_path_for(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  const std::string name = path_text(target.filename()) + std::string(TEMP_MARKER) +
                           std::to_string(current_process_id()) + "-" +
                           std::to_string(counter.fetch_add(1));
  return target.parent_path() / path_from(name);
}

}  // namespace

namespace {

// Waiters of one process are served in arrival order.
struct InProcessQueue {
  std::mutex m;
  std::condition_variable cv;
  // Tickets of waiting threads, oldest first; only the front one may take the lock.
  std::deque<std::uint64_t> waiting;
  std::uint64_t next = 0;
  // True while a thread of this process holds the lock.
  bool held = false;
};

// One queue per lexically normal path, so "a/./lock" and "a/lock" share one. Queues are never
// removed, so the returned reference stays valid for the life of the process.
InProcessQueue& queue_for(const fs::path& lock_file) {
  static std::mutex guard;
  static std::map<fs::path::string_type, std::unique_ptr<InProcessQueue>> by_file;
  std::lock_guard<std::mutex> hold(guard);
  auto& slot = by_file[lock_file.lexically_normal().native()];
  if (!slot) slot = std::make_unique<InProcessQueue>();
  return *slot;
}

[[noreturn]] void throw_locked(const fs::path& lock_file) {
  throw std::runtime_error(
      std::string("'").append(path_text(lock_file)).append("' is locked by another program"));
}

}  // namespace

// Takes a ticket and waits until no thread holds the lock and this ticket is at the front. On
// timeout it leaves the queue and wakes the others, since the next ticket may now be at the front.
// It then throws the same message as for a lock held by another program.
FileLock::InProcess::InProcess(const fs::path& lock_file,
                               std::chrono::steady_clock::time_point deadline)
    : queue_(&queue_for(lock_file)) {
  auto& q = *static_cast<InProcessQueue*>(queue_);
  std::unique_lock<std::mutex> hold(q.m);
  const std::uint64_t me = q.next++;
  q.waiting.push_back(me);
  const bool turn = q.cv.wait_until(hold, deadline, [&] { return !q.held && q.waiting.front() == me; });
  if (!turn) {
    q.waiting.erase(std::find(q.waiting.begin(), q.waiting.end(), me));
    q.cv.notify_all();
    hold.unlock();
    throw_locked(lock_file);
  }
  // The winner leaves the queue and marks the lock held; the others wait until the destructor
  // clears held.
  q.waiting.pop_front();
  q.held = true;
}

// Notifies all, because only the front ticket's wait can end, and a single notify might wake a
// different waiter.
FileLock::InProcess::~InProcess() {
  auto& q = *static_cast<InProcessQueue*>(queue_);
  {
    std::lock_guard<std::mutex> hold(q.m);
    q.held = false;
  }
  q.cv.notify_all();
}

namespace {

}  // namespace

#ifndef _WIN32

namespace {

// write may take fewer bytes than offered, so it repeats until all are out; EINTR restarts the
// call.
void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_error(errno, "cannot write", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Used when no temporary file can be made in the folder. It writes through the file's own
// descriptor, then truncates to the new length so a shorter content leaves no tail of the old one.
// Mode and owner stay as they were.
void rewrite_in_place(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw_error(errno, "cannot write", path);
  try {
    write_all(fd, bytes, path);
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
      throw_error(errno, "cannot write", path);
    }
    if (::fsync(fd) != 0) throw_error(errno, "cannot write", path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw_error(errno, "cannot write", path);
}

// Runs prepare (mode, owner), writes the bytes to the new temporary file behind fd, flushes
// and closes it; on any failure the temporary file is removed.
void fill_temp(int fd, const fs::path& temp, std::string_view bytes,
               const std::function<void()>& prepare) {
  try {
    prepare();
    write_all(fd, bytes, temp);
    if (::fsync(fd) != 0) throw_error(errno, "cannot write", temp);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  // close can still report a deferred write error, so a failing close counts as a failed write.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw_error(err, "cannot write", temp);
  }
}

// So that the rename itself survives a power loss.
void sync_folder(const fs::path& folder) {
  // An empty parent means the current folder. Failures are ignored, since the rename has already
  // happened.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// Copies the mode and owner of an existing regular file onto a new temporary file, then renames it
// over the file. The temporary of an existing file is created 0600, so its content is never open
// to others before the old mode is set. A new file gets new_file_mode, default 0666, masked by the
// umask.
void write_file_replacing(const fs::path& target, std::string_view bytes,
                          std::optional<unsigned> new_file_mode) {
  const fs::path file = resolve_links(target);
  struct stat old {};
  // A missing target, or one that is not a regular file, counts as new, so no mode or owner is
  // copied.
  const bool existed = ::stat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  const fs::path temp = temp_path_for(file);
  const mode_t create_mode = existed ? 0600 : static_cast<mode_t>(new_file_mode.value_or(0666));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
  if (fd < 0) {
    const int err = errno;
    // A folder this account may not write, holding a file it may: the file is then rewritten in
    // place.
    if (existed && (err == EACCES || err == EPERM)) {
      rewrite_in_place(file, bytes);
      return;
    }
    throw_error(err, "cannot create", temp);
  }
  fill_temp(fd, temp, bytes, [&] {
    if (!existed) return;
    // Owner first: a change of owner may clear mode bits. Giving the file to another account
    // is not ours to do; the group may still be kept.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
      (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
    // Only permission, setuid, setgid and sticky bits are copied; the file type bits are masked
    // off.
    if (::fchmod(fd, old.st_mode & 07777) != 0) throw_error(errno, "cannot set the mode of", temp);
  });
  // rename replaces the file in one step. On failure the temporary is removed and the old file
  // stays as it was.
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw_error(err, "cannot replace", file);
  }
  sync_folder(file.parent_path());
}

// Writes a temporary file, then hard-links it to the target name. link fails with EEXIST when the
// name is taken, so an existing file is never overwritten. Returns false when the name exists and
// true when this call made the file.
bool create_file_once(const fs::path& target, std::string_view bytes,
                      std::optional<unsigned> new_file_mode) {
  const fs::path file = resolve_links(target);
  const fs::path temp = temp_path_for(file);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        static_cast<mode_t>(new_file_mode.value_or(0666)));
  if (fd < 0) throw_error(errno, "cannot create", temp);
  fill_temp(fd, temp, bytes, [] {});
  // A hard link never replaces what is there, whoever made it meanwhile.
  int err = ::link(temp.c_str(), file.c_str()) == 0 ? 0 : errno;
  // After any other link error, lstat decides: a taken name gives false, and a free name lets the
  // temporary be renamed into place.
  if (err != 0 && err != EEXIST) {
    // A file system without hard links: a rename while the name is still free.
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0) {
      err = EEXIST;
    } else if (errno == ENOENT) {
      if (::rename(temp.c_str(), file.c_str()) == 0) {
        sync_folder(file.parent_path());
        return true;
      }
      err = errno;
    }
  }
  ::unlink(temp.c_str());
  // The temporary was unlinked just above in every case; after a successful link the target name
  // still holds the data.
  if (err == EEXIST) return false;
  if (err != 0) throw_error(err, "cannot create", file);
  sync_folder(file.parent_path());
  return true;
}

// Walks up from folder, collecting the missing parts until one exists, then creates them from the
// top down with mode 0700, so each new folder is private from the start. EEXIST from a folder made
// meanwhile is accepted. For example, with only /home/u present, /home/u/.app/x makes .app and
// then .app/x.
void create_private_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    // The root is its own parent, so the walk stops there.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      throw fs::filesystem_error("cannot create the folder", *it,
                                 std::error_code(errno, std::generic_category()));
    }
  }
  // Catches a path that exists but is not a folder.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw fs::filesystem_error("cannot create the folder", folder,
                               std::make_error_code(std::errc::not_a_directory));
  }
  // Also tightens a folder that already existed.
  tighten_private_folder(folder);
}

namespace {

// Opened without following a link, so the mode is changed on what was looked at.
void tighten_opened(const fs::path& path, int flags, bool folder) noexcept {
  // Clears the group and other bits only on an object of the expected kind owned by the effective
  // user; 0755 becomes 0700 and 0644 becomes 0600. O_NONBLOCK keeps the open from waiting on a
  // FIFO.
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
      st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    (void)::fchmod(fd, st.st_mode & 07700);
  }
  ::close(fd);
}

}  // namespace

void tighten_private_folder(const fs::path& folder) noexcept {
  tighten_opened(folder, O_RDONLY | O_DIRECTORY, true);
}

void tighten_private_file(const fs::path& file) noexcept { tighten_opened(file, O_RDONLY, false); }

// The in-process turn comes first, through the member initialiser, followed by an flock retried
// every 5 ms. The deadline is taken again after the in-process wait, so the total wait can reach
// about twice wait. A lock file that cannot be opened, or a file system without flock, leaves the
// lock not held instead of throwing.
FileLock::FileLock(const fs::path& lock_file, std::chrono::milliseconds wait)
    : in_process_(lock_file, std::chrono::steady_clock::now() + wait) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // flock needs no write access, so a read-only descriptor still serves.
  if (fd < 0) fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      handle_ = fd;
      held_ = true;
      return;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      ::close(fd);  // a file system without locks: nothing to wait for
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      throw std::runtime_error(
          std::string("'").append(path_text(lock_file)).append("' is locked by another program"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// handle_ is set only when flock succeeded. The in-process turn is released after this body, when
// in_process_ is destroyed.
FileLock::~FileLock() {
  if (handle_ < 0) return;
  const int fd = static_cast<int>(handle_);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

// Answers true when in doubt: for pid 0, for a pid beyond the range of pid_t, and when kill(pid,
// 0) fails with anything but ESRCH, such as EPERM for another user's live process.
bool process_running(std::uint64_t pid) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

std::optional<fs::path> account_home_folder() {
  // Looks up the real user's passwd entry with the reentrant call. On ERANGE the buffer doubles
  // while below 1 MiB; from the 16384 default that is at most six doublings. An empty home counts
  // as unknown.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    return fs::path(found->pw_dir);
  }
}

// Calls each for every entry but "." and "..", with the type readdir reports; DT_UNKNOWN becomes
// unknown, and the caller must check. errno is cleared before each readdir because a null result
// means either the end or an error. Close calls closedir even when each throws.
void list_folder(const fs::path& folder, const std::function<void(std::string_view, EntryKind)>& each) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    throw fs::filesystem_error("cannot list the folder", folder, std::error_code(errno, std::generic_category()));
  }
  struct Close {
    DIR* dir;
    ~Close() { ::closedir(dir); }
  } close{dir};
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        throw fs::filesystem_error("cannot list the folder", folder,
                                   std::error_code(errno, std::generic_category()));
      }
      return;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    EntryKind kind = EntryKind::unknown;
    switch (entry->d_type) {
      case DT_DIR: kind = EntryKind::directory; break;
      case DT_REG: kind = EntryKind::regular; break;
      case DT_LNK: kind = EntryKind::symlink; break;
      case DT_UNKNOWN: break;
      default: kind = EntryKind::other; break;
    }
    each(name, kind);
  }
}

#else  // _WIN32

namespace {

// Returns false when the file cannot be opened or a write or flush fails. No error code is kept,
// so callers report EIO.
bool write_whole(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

// Writes the temporary file, then replace_file moves it over the target. If the temporary could
// not be created at all, an existing regular file is overwritten directly instead. new_file_mode
// is not used on this system.
void write_file_replacing(const fs::path& target, std::string_view bytes,
                          std::optional<unsigned> /*new_file_mode*/) {
  const fs::path file = resolve_links(target);
  const fs::path temp = temp_path_for(file);
  auto write_to = [&bytes](const fs::path& path) { return write_whole(path, bytes); };
  if (!write_to(temp)) {
    std::error_code ignored;
    // Whether the temporary exists tells if the write failed at creation or later; only a failure
    // at creation falls back.
    const bool created = fs::exists(temp, ignored);
    fs::remove(temp, ignored);
    if (!created && fs::is_regular_file(file, ignored) && write_to(file)) return;
    throw_error(EIO, "cannot write", temp);
  }
  std::error_code ec;
  // Retries while a reader holds the target open for a moment.
  replace_file(temp, file, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw std::system_error(ec, "cannot replace '" + path_text(file) + "'");
  }
}

bool create_file_once(const fs::path& target, std::string_view bytes,
                      std::optional<unsigned> /*new_file_mode*/) {
  const fs::path file = resolve_links(target);
  const fs::path temp = temp_path_for(file);
  std::error_code ignored;
  if (!write_whole(temp, bytes)) {
    fs::remove(temp, ignored);
    throw_error(EIO, "cannot write", temp);
  }
  // Without MOVEFILE_REPLACE_EXISTING the move never replaces what is there.
  if (::MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD err = ::GetLastError();
  fs::remove(temp, ignored);
  // Both codes mean the name is taken; the temporary is already removed.
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
  throw std::system_error(std::error_code(static_cast<int>(err), std::system_category()),
                          "cannot create '" + path_text(file) + "'");
}

// Creates missing folders with default permissions; the tighten functions do nothing on this
// system.
void create_private_folders(const fs::path& folder) {
  fs::create_directories(folder);
  if (!fs::is_directory(folder)) {
    throw fs::filesystem_error("cannot create the folder", folder,
                               std::make_error_code(std::errc::not_a_directory));
  }
}

void tighten_private_folder(const fs::path&) noexcept {}

void tighten_private_file(const fs::path&) noexcept {}

// The same scheme as on POSIX, with LockFileEx on the first byte. The share flags let other
// processes open, write or delete the lock file; only that byte is exclusive.
FileLock::FileLock(const fs::path& lock_file, std::chrono::milliseconds wait)
    : in_process_(lock_file, std::chrono::steady_clock::now() + wait) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE h = ::CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    h = ::CreateFileW(lock_file.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    OVERLAPPED at{};
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      handle_ = reinterpret_cast<std::intptr_t>(h);
      held_ = true;
      return;
    }
    // Any error other than a lock held elsewhere gives up without a lock.
    if (::GetLastError() != ERROR_LOCK_VIOLATION) {
      ::CloseHandle(h);
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::CloseHandle(h);
      throw std::runtime_error(
          std::string("'").append(path_text(lock_file)).append("' is locked by another program"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

FileLock::~FileLock() {
  if (handle_ == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED at{};
  ::UnlockFileEx(h, 0, 1, 0, &at);
  ::CloseHandle(h);
}

std::uint64_t current_process_id() { return ::GetCurrentProcessId(); }

// Only ERROR_INVALID_PARAMETER from OpenProcess counts as gone; access denied counts as running.
// An opened process is running when its exit code is STILL_ACTIVE or cannot be read.
bool process_running(std::uint64_t pid) {
  if (pid == 0 || pid > 0xffffffffull) return true;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return ::GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  const bool running = !::GetExitCodeProcess(h, &code) || code == STILL_ACTIVE;
  ::CloseHandle(h);
  return running;
}

// The account's profile folder as the shell knows it (USERPROFILE is only its copy in the
// environment, which a parent may have dropped).
std::optional<fs::path> account_home_folder() {
  // The buffer is freed on failure too; CoTaskMemFree accepts null.
  PWSTR folder = nullptr;
  if (FAILED(::SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &folder))) {
    ::CoTaskMemFree(folder);
    return std::nullopt;
  }
  std::optional<fs::path> out;
  if (folder != nullptr && *folder != L'\0') out = fs::path(folder);
  ::CoTaskMemFree(folder);
  return out;
}

// Names are converted to UTF-8 by path_text. Kinds come from symlink_status, so a link is reported
// as a link. A status error leaves the kind unknown, and an iteration error throws.
void list_folder(const fs::path& folder, const std::function<void(std::string_view, EntryKind)>& each) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (;;) {
    if (ec) throw fs::filesystem_error("cannot list the folder", folder, ec);
    if (it == fs::directory_iterator()) return;
    const std::string name = path_text(it->path().filename());
    std::error_code kind_ec;
    const fs::file_status st = it->symlink_status(kind_ec);
    EntryKind kind = EntryKind::unknown;
    if (!kind_ec) {
      switch (st.type()) {
        case fs::file_type::directory: kind = EntryKind::directory; break;
        case fs::file_type::regular: kind = EntryKind::regular; break;
        case fs::file_type::symlink: kind = EntryKind::symlink; break;
        default: kind = EntryKind::other; break;
      }
    }
    each(name, kind);
    it.increment(ec);
  }
}

#endif

}  // namespace desktop_client::util
