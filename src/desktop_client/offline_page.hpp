#pragma once

// The built-in page the main window shows while the back end cannot be reached. It polls the
// bridge operation check_backend_health and moves to the service's page once it answers "ok".

#include <string>

#include "desktop_client/core/config.hpp"

namespace desktop_client {

// "data:image/png;base64,..." of the first logo candidate that exists under install_dir, or
// "" when none exists (or the one found cannot be read as a file). Looks again on every call.
std::string _get_logo_base64(const std::string& install_dir);

// The whole offline document: head piece + logo element (only with a logo) + body piece.
std::string get_offline_html(const std::string& install_dir);

// The same for the installation folder of the running program.
inline std::string _get_logo_base64() { return _get_logo_base64(core::PROJECT_ROOT()); }
inline std::string get_offline_html() { return get_offline_html(core::PROJECT_ROOT()); }

}  // namespace desktop_client
