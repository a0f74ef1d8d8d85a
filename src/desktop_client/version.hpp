#pragma once

namespace desktop_client {

// The one definition of the version text.
inline constexpr const char* __version__ = "1.0.4";

}  // namespace desktop_client
