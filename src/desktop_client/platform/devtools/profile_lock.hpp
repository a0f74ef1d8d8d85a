#pragma once

// The browser's storage folder belongs to one copy of the program. A browser started on a
// folder that another copy's browser uses hands its window over to that browser and ends, so
// the second copy is refused before its browser starts. The lock is the system's own lock on a
// file in the folder: it ends with the process that holds it, so a copy that died leaves
// nothing that blocks the next start.

#include <memory>
#include <stdexcept>
#include <string>

namespace desktop_client::platform::devtools {

// Another live process holds the folder.
class ProfileInUse : public std::runtime_error {
 public:
  explicit ProfileInUse(const std::string& folder)
      : std::runtime_error("another copy of the program is already running on the browser "
                           "storage folder " + folder + "; use its window, or close it first") {}
};

// Held until destroyed.
class ProfileLock {
 public:
  virtual ~ProfileLock() = default;
};

// Name of the lock file inside the folder.
inline constexpr const char* kProfileLockName = "tallowin.lock";

// Takes the folder (which must exist) for this process without waiting. Throws ProfileInUse
// when another process holds it, std::runtime_error when the lock file cannot be opened.
std::unique_ptr<ProfileLock> lock_profile(const std::string& folder);

}  // namespace desktop_client::platform::devtools
