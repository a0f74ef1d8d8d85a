#pragma once

// The page side of the bridge that every engine shares: window.kestrune, whose operations
// send their calls as 'kestrune-bridge-call' events to the engine's relay and return promises
// that the engine's answer scripts settle. Only the message form and how answers arrive
// differ between engines.

#include <cstddef>
#include <string>

namespace desktop_client::platform::bridge {

struct PageScriptForm {
  // Each page instance has a random token its calls carry ("page"); its answers must name it.
  bool page_token = false;
  // Calls whose text is longer are refused in the page, never sent (0: the native side judges).
  std::size_t refuse_above = 0;
  // Script defining the functions on window that the engine's answer scripts call. It sees
  // pending (id -> {resolve, reject}), parse (JSON.parse as it was) and, with page_token, page.
  std::string answers;
};

// Defines window.kestrune in the page's own world (every frame; child frames get a bridge
// that refuses every call with "not allowed"). Captures what it needs before any page script
// runs, so a page that replaces JSON, dispatchEvent or CustomEvent later does not change how
// calls travel.
std::string page_script(const PageScriptForm& form);

}  // namespace desktop_client::platform::bridge
