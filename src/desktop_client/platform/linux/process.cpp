/*
 * Helpers for process start-up on Linux. They repair closed standard descriptors, lift the
 * open-file limit, locate the executable's folder and build the component lookup list with ':' as
 * its separator. Each one acts on process-wide state and keeps none of its own.
 */
#include "desktop_client/platform/linux/process.hpp"

#include "desktop_client/platform/component_server_host.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace desktop_client::platform::linux_impl {

void fix_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only a descriptor that fcntl reports as not open (EBADF) is replaced; an open one, or any
    // other error, is left alone.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is this one.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) {
      // A closed stdin that cannot be reopened stays closed; only the output streams must exist.
      if (fd == 0) continue;
      throw std::system_error(errno, std::generic_category(), "cannot open the null device");
    }
    // Moves the new descriptor into place in case open() returned a different number, then drops
    // the extra one.
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);  // best effort: the old limit still works
  }
}

// read_symlink on /proc/self/exe gives the absolute path of the running binary; its parent is the
// folder.
std::string executable_folder() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "cannot find the running executable");
  std::string folder = exe.parent_path().string();
  if (folder.empty()) folder.push_back('/');  // not = "/": a false -Wrestrict of GCC 12 at -O3
  return folder;
}

std::vector<std::string> component_lookup_list(const std::string& install_dir) {
  return platform::component_lookup_list(install_dir, ':');
}

}  // namespace desktop_client::platform::linux_impl
