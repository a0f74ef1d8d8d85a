/*
 * Names the calling thread and reads its name back through the kernel32 thread-description
 * functions, which are looked up by name at run time. Each lookup is cached in a function-local
 * static, so it happens once per process, and a missing function turns both calls into no-ops.
 */
#include "desktop_client/platform/windows/win_threads.hpp"

#include <windows.h>

#include "desktop_client/platform/windows/win_text.hpp"

namespace desktop_client::platform::windows_impl {

namespace {

// Looked up at run time: mingw-w64 does not declare them, and older systems lack them.
template <typename Function>
Function kernel_function(const char* name) {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  return kernel ? reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(kernel, name)))
                : nullptr;
}

}  // namespace

void name_current_thread(const std::string& name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // The static is initialised once even across threads. A null pointer means the system lacks the
  // function, so the call is skipped.
  static const auto set = kernel_function<SetDescription>("SetThreadDescription");
  if (set) set(::GetCurrentThread(), to_utf16(name).c_str());
}

std::string current_thread_name() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const auto get = kernel_function<GetDescription>("GetThreadDescription");
  if (!get) return {};
  PWSTR description = nullptr;
  // The system allocates the description, so it is freed with LocalFree after the conversion.
  if (FAILED(get(::GetCurrentThread(), &description)) || !description) return {};
  std::string name = to_utf8(description);
  ::LocalFree(description);
  return name;
}

}  // namespace desktop_client::platform::windows_impl
