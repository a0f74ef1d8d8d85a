#pragma once

// The page side of the bridge and the sender check, kept apart from the GTK plumbing.

#include <optional>
#include <string>
#include <vector>

namespace desktop_client::platform::linux_impl {

// Name of the isolated script world that alone can post to the native message handler. Page
// scripts never run in it, so neither a page nor any of its frames can reach the handler
// except through the relay that is injected into the top frame only.
inline constexpr const char* kBridgeWorld = "kestrune-bridge";
inline constexpr const char* kBridgeHandler = "kestrune";

// Defines window.kestrune in the page's own world (every frame; child frames get a bridge
// that refuses every call with "not allowed").
std::string bridge_page_script();

// Runs in the isolated world of the top frame: forwards the page's calls to the handler.
std::string bridge_relay_script();

// Script that settles call id of the current page: resolves with the value of the JSON text
// payload when ok, otherwise rejects with an Error whose message is payload.
std::string bridge_settle_script(long long id, bool ok, const std::string& payload);

// "scheme://host:port" with scheme and host in lower case and the scheme's default port
// written out; nullopt for addresses without a host (about:, data:, file:...).
std::optional<std::string> origin_of(const std::string& uri);

// Whether a page at uri may use the bridge, given the allowed origins (any spelling that
// origin_of understands).
bool origin_allowed(const std::string& uri, const std::vector<std::string>& allowed);

enum class SenderCheck {
  serve,   // the page shown now, of an allowed origin
  refuse,  // the page shown now, not allowed to call
  drop,    // a page that has been replaced since: nobody there waits for an answer
};

// Judges a call relayed from the page at sender_href while committed_uri is the page shown.
SenderCheck check_sender(const std::string& sender_href, const std::string& committed_uri,
                         const std::vector<std::string>& allowed);

}  // namespace desktop_client::platform::linux_impl
