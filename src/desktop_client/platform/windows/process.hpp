#pragma once

#include <string>
#include <vector>

namespace desktop_client::platform::windows {

inline constexpr const wchar_t* APP_USER_MODEL_ID = L"Halvorine.Tallowin";
inline constexpr const wchar_t* kStartFailureTitle = L"Tallowin 无法启动";

// Sets the process's explicit application user-model id when the shell library offers the
// operation; returns false (and changes nothing) when it does not.
bool set_app_user_model_id(const wchar_t* id);

// Binds each missing standard stream (a GUI program started without redirection has none)
// to the null device, in the C runtime and as the process's standard handle. Throws when the
// null device cannot be opened for a missing output stream.
void fix_standard_streams();

// True when the process was started without a standard error stream (as the shell starts a
// GUI program); ask before fix_standard_streams binds it to the null device.
bool standard_error_missing();

// Shows a start failure's report in a message box and returns when the user has closed it: a
// program started from the file manager has no console that would show the report.
void show_start_failure(const std::string& report);

// The C runtime can have as many files open as a folder import needs.
void raise_open_file_limit();

// Folder of the running executable, absolute, without a final separator.
std::string executable_folder();

// The component lookup list: folders from KESTRUNE_COMPONENT_PATH (";"-separated), with the
// installation folder inserted first unless it is already listed (then left where it is).
std::vector<std::string> component_lookup_list(const std::string& install_dir);

}  // namespace desktop_client::platform::windows
