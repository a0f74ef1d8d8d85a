// The browser storage folder's lock on POSIX systems: flock on a file in the folder, released by
// the system when the process ends however it ends.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop_client/platform/devtools/profile_lock.hpp"

namespace desktop_client::platform::devtools {

namespace {

class FlockProfileLock : public ProfileLock {
 public:
  explicit FlockProfileLock(int fd) : fd_(fd) {}
  ~FlockProfileLock() override { ::close(fd_); }

 private:
  const int fd_;
};

}  // namespace

std::unique_ptr<ProfileLock> lock_profile(const std::string& folder) {
  const std::string path = folder + "/" + kProfileLockName;
  // Close-on-exec: the browser must not keep our lock alive after we end.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    throw std::runtime_error("cannot open the lock of the browser storage folder " + path + ": " +
                             std::strerror(errno));
  }
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int saved = errno;
    ::close(fd);
    if (saved == EWOULDBLOCK) {
      throw ProfileInUse(folder);
    }
    throw std::runtime_error("cannot lock the browser storage folder " + folder + ": " +
                             std::strerror(saved));
  }
  return std::make_unique<FlockProfileLock>(fd);
}

}  // namespace desktop_client::platform::devtools
