#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace desktop_client::platform::windows_impl {

// The system's folder dialog (IFileOpenDialog picking folders) for one folder, owned by
// owner (may be null) and starting in start_folder (ignored when it does not exist). Blocks
// the calling thread until the dialog closes; the dialog runs on a thread of its own with a
// single-threaded apartment, whatever the caller's apartment is. nullopt when cancelled.
// Throws with the system's message when the dialog cannot be shown.
std::optional<std::vector<std::string>> pick_folder(HWND owner, const std::string& start_folder);

}  // namespace desktop_client::platform::windows_impl
