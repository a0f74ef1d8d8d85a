#pragma once

// The few file-system calls that std::filesystem lacks (advisory locks, file owner and mode,
// flushing to disk, process ids, the account's home folder), one #ifdef per system.

#include <chrono>
#include <mutex>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace desktop_client::util {

// An exclusive advisory lock on a lock file beside the data it guards, held while the object
// lives. Other processes (and other stores in this one) that lock the same file wait. When the
// lock file cannot be opened at all (a folder the user may not write) nothing is locked and
// held() is false: no cooperating writer can create files there either. A lock still held by
// another process after `wait` throws std::runtime_error.
class FileLock {
 public:
  FileLock(const std::filesystem::path& lock_file, std::chrono::milliseconds wait);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return held_; }

 private:
  // Stores of one process queue here first: the file lock is only polled, which would let
  // one busy thread of ours starve another until the wait runs out.
  struct InProcess {
    InProcess(const std::filesystem::path& lock_file,
              std::chrono::steady_clock::time_point deadline);
    ~InProcess();
    InProcess(const InProcess&) = delete;
    InProcess& operator=(const InProcess&) = delete;
    void* queue_;
  };
  InProcess in_process_;
  std::intptr_t handle_ = -1;
  bool held_ = false;
};

std::uint64_t current_process_id();
// False only when the system says no such process exists; true when unsure.
bool process_running(std::uint64_t pid);

// Replaces `target` with a file holding `bytes`: written to a temporary file in the target's
// folder, flushed to disk, then renamed over it, so a crash leaves the old or the new file.
// A symbolic link is followed and its target replaced. The new file keeps the old one's
// permission bits (and owner where the system lets us); a file that did not exist gets
// `new_file_mode` (POSIX permission bits, before the umask) when given. When the folder may not
// be written but the file may, the file is rewritten in place and flushed.
// Throws std::system_error.
void write_file_replacing(const std::filesystem::path& target, std::string_view bytes,
                          std::optional<unsigned> new_file_mode);

// Writes `bytes` to `target` only while nothing is there (a symbolic link is followed): the
// file appears whole or not at all, and a file that another process made first is left as it
// is, without any lock. False when something was there. Throws std::system_error.
bool create_file_once(const std::filesystem::path& target, std::string_view bytes,
                      std::optional<unsigned> new_file_mode);

// Creates a folder (and any missing folder above it) for its owner's eyes only, then tightens
// the folder itself as tighten_private_folder does. Throws std::filesystem::filesystem_error
// when it cannot be made (also when something that is not a folder stands there). On Windows
// the folders of the user's profile are private already: plain creation.
void create_private_folders(const std::filesystem::path& folder);
// Takes the group's and others' access away from a folder the process's user owns; a link,
// another user's folder or a failure is left alone (never throws).
void tighten_private_folder(const std::filesystem::path& folder) noexcept;
// The same for an existing regular file; nothing when it is absent.
void tighten_private_file(const std::filesystem::path& file) noexcept;

// Marker in the names of our temporary files: "<name>.tallowin-tmp-<pid>-<n>".
inline constexpr std::string_view TEMP_MARKER = ".tallowin-tmp-";

// The home folder of the account the process runs as, from the system's account records;
// nullopt when it cannot be found.
std::optional<std::filesystem::path> account_home_folder();

// What a folder listing says of an entry itself (a link is not followed); unknown when the
// listing does not say.
enum class EntryKind { directory, regular, symlink, other, unknown };

// Calls each(name, kind) for every entry of folder but "." and "..", in the listing's order.
// Where the system's listing gives names and kinds directly, no path object is made per entry
// (std::filesystem builds and splits one for each, which dominated the walk of large trees).
// Throws std::filesystem::filesystem_error with the system's error when the folder cannot be
// opened or read.
void list_folder(const std::filesystem::path& folder,
                 const std::function<void(std::string_view name, EntryKind kind)>& each);

}  // namespace desktop_client::util
