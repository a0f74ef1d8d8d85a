#include "desktop_client/platform/windows/process.hpp"

#include "desktop_client/platform/component_server_host.hpp"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "desktop_client/platform/windows/base/wide.hpp"
#include "desktop_client/util/files.hpp"
#include "desktop_client/util/system.hpp"

namespace desktop_client::platform::windows {

bool set_app_user_model_id(const wchar_t* id) {
  using SetId = HRESULT(WINAPI*)(PCWSTR);
  HMODULE shell = LoadLibraryW(L"shell32.dll");
  if (shell == nullptr) return false;
  const auto set_id = reinterpret_cast<SetId>(
      reinterpret_cast<void*>(GetProcAddress(shell, "SetCurrentProcessExplicitAppUserModelID")));
  // shell32 stays loaded: the shell reads the id from it later.
  return set_id != nullptr && SUCCEEDED(set_id(id));
}

namespace {

bool stream_missing(int fd, DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;
  // The C runtime marks a descriptor it could not bind at start-up with a negative handle.
  return _get_osfhandle(fd) < 0;
}

}  // namespace

bool standard_error_missing() { return stream_missing(2, STD_ERROR_HANDLE); }

void show_start_failure(const std::string& report) {
  const std::wstring text = L"Tallowin 启动失败，错误报告如下：\n\n" + widen(report);
  // Top-most and taking the foreground: nothing else of ours is on screen to sit behind.
  ::MessageBoxW(nullptr, text.c_str(), kStartFailureTitle,
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

void fix_standard_streams() {
  static const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int fd = 0; fd <= 2; ++fd) {
    if (!stream_missing(fd, which[fd])) continue;
    // freopen on a stream that never had a descriptor does not bind descriptor 0-2 in every C
    // runtime; opening the device and duplicating it onto the descriptor does.
    const int opened = _wopen(L"NUL", (fd == 0 ? _O_RDONLY : _O_WRONLY) | _O_BINARY);
    if (opened < 0) {
      if (fd == 0) continue;
      throw std::system_error(errno, std::generic_category(), "cannot open the null device");
    }
    if (opened != fd) {
      const int rc = _dup2(opened, fd);
      _close(opened);
      if (rc != 0 && fd != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot bind the null device");
      }
    }
    std::FILE* stream = fd == 0 ? stdin : fd == 1 ? stdout : stderr;
    std::clearerr(stream);
    SetStdHandle(which[fd], reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
  }
}

void raise_open_file_limit() {
  // The C runtime's own table of streams; 8192 is its largest.
  _setmaxstdio(8192);
}

std::string executable_folder() {
  const std::filesystem::path exe = util::executable_path();
  if (exe.empty()) throw std::runtime_error("the program's own path is not known");
  return util::path_text(exe.parent_path());
}

std::vector<std::string> component_lookup_list(const std::string& install_dir) {
  return platform::component_lookup_list(install_dir, ';');
}

}  // namespace desktop_client::platform::windows
