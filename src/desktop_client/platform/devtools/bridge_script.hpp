#pragma once

// The page side of the bridge for the DevTools-protocol web view. The page's world gets
// window.kestrune; an isolated world of the top frame relays its calls to the protocol binding,
// which page scripts cannot reach.

#include <string>

namespace desktop_client::platform::devtools {

inline constexpr const char* kBridgeWorld = "kestrune-bridge";
inline constexpr const char* kBridgeBinding = "__kestrune_send";

// Defines window.kestrune in the page's world of every frame; in child frames every call is
// refused with "not allowed".
std::string bridge_page_script();

// Runs in the isolated world kBridgeWorld of the top frame: forwards calls to the binding.
std::string bridge_relay_script();

// Expression that settles call id of the page: resolves with the value of the JSON text
// payload when ok, otherwise rejects with an Error whose message is payload.
std::string bridge_settle_script(long long id, bool ok, const std::string& payload);

// "data:text/html;charset=utf-8;base64,..." holding html.
std::string html_data_url(const std::string& html);

}  // namespace desktop_client::platform::devtools
