#pragma once

#include <string>
#include <vector>

namespace desktop_client::platform::linux_impl {

// Binds each missing standard stream (closed descriptor 0, 1 or 2) to the null device.
// Throws when the null device cannot be opened for a missing output stream.
void fix_standard_streams();

// Raises the soft limit of open files to the hard limit: a folder import keeps every
// selected file open while its request runs.
void raise_open_file_limit();

// Folder of the running executable, absolute, without a final separator.
std::string executable_folder();

// The component lookup list: folders from KESTRUNE_COMPONENT_PATH (":"-separated), with the
// installation folder inserted first unless it is already listed (then left where it is).
std::vector<std::string> component_lookup_list(const std::string& install_dir);

}  // namespace desktop_client::platform::linux_impl
