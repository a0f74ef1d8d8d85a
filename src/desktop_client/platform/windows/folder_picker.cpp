/*
 * Shows the system folder dialog on a thread of its own and returns its outcome to the calling
 * thread as a value or an exception. run_dialog does the COM work and throws on every failed step
 * except cancel. pick_folder runs it on a new apartment-threaded thread, stores the result or the
 * error text in Outcome, joins, then rethrows the text on the caller's thread.
 */
#include "desktop_client/platform/windows/folder_picker.hpp"

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <stdexcept>
#include <thread>

#include "desktop_client/platform/windows/com_ptr.hpp"
#include "desktop_client/platform/windows/win_text.hpp"

namespace desktop_client::platform::windows_impl {

namespace {

// Carries the dialog's result across threads: chosen stays nullopt on cancel, and failure is set
// only when a step threw.
struct Outcome {
  std::optional<std::vector<std::string>> chosen;
  std::string failure;
};

// Turns a failed HRESULT into an exception naming the step, with the HRESULT looked up as a system
// message code.
void check(HRESULT hr, const char* what) {
  if (FAILED(hr)) throw std::runtime_error(std::string(what) + ": " + system_message(static_cast<unsigned long>(hr)));
}

Outcome run_dialog(HWND owner, const std::wstring& start_folder) {
  Outcome outcome;
  Com<IFileOpenDialog> dialog;
  check(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                           reinterpret_cast<void**>(dialog.out())),
        "cannot create the folder dialog");
  FILEOPENDIALOGOPTIONS options = 0;
  // The current options are read first and added to, so the dialog keeps its default flags.
  check(dialog->GetOptions(&options), "cannot set up the folder dialog");
  check(dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST),
        "cannot set up the folder dialog");
  if (!start_folder.empty()) {
    Com<IShellItem> folder;
    // A start folder that does not exist leaves the dialog where the system would open it.
    if (SUCCEEDED(::SHCreateItemFromParsingName(start_folder.c_str(), nullptr, IID_IShellItem,
                                                reinterpret_cast<void**>(folder.out())))) {
      dialog->SetFolder(folder.p);
    }
  }
  const HRESULT shown = dialog->Show(owner);
  // Cancel is no error: the Outcome goes back with chosen still nullopt.
  if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return outcome;
  check(shown, "cannot show the folder dialog");
  Com<IShellItem> result;
  check(dialog->GetResult(result.out()), "cannot read the chosen folder");
  PWSTR path = nullptr;
  check(result->GetDisplayName(SIGDN_FILESYSPATH, &path), "cannot read the chosen folder");
  // Multiple selection is never turned on, so the vector always holds exactly one path.
  outcome.chosen = std::vector<std::string>{to_utf8(path)};
  ::CoTaskMemFree(path);
  return outcome;
}

}  // namespace

std::optional<std::vector<std::string>> pick_folder(HWND owner, const std::string& start_folder) {
  Outcome outcome;
  const std::wstring start = to_utf16(start_folder);
  // The dialog needs a single-threaded apartment; the calling worker may be in another one.
  std::thread([&] {
    // The result is kept so that CoUninitialize runs only after a successful init; S_FALSE also
    // counts as success and needs it.
    const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    try {
      if (FAILED(init)) check(init, "cannot prepare the folder dialog");
      outcome = run_dialog(owner, start);
    } catch (const std::exception& e) {
      outcome.failure = e.what();
    }
    if (SUCCEEDED(init)) ::CoUninitialize();
  }).join();
  if (!outcome.failure.empty()) throw std::runtime_error(outcome.failure);
  return outcome.chosen;
}

}  // namespace desktop_client::platform::windows_impl
