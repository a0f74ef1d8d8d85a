#pragma once

// In-memory facilities for unit tests: they record what the core asks of them and can be
// told to fail.

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::fake {

}  // namespace desktop_client::platform::fake
