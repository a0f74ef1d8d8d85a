#pragma once

// The page side of the bridge for the embedded web view (WebView2), kept apart from the
// window: window.kestrune from platform/bridge_page_script, whose calls travel as web messages
// through chrome.webview (captured when the document is created, before any page script
// runs), and answers that the window evaluates in the page as data lists. No header of the
// web view's SDK is needed here, so the scripts can be tested in any engine.

#include <cstddef>
#include <string>

namespace desktop_client::platform::windows_impl {

// Leading characters of a call's text read to address a rejection (the id and the page token
// come first), without reading the rest.
inline constexpr std::size_t kCallHeadChars = 256;

// Answers larger than this reach the page in pieces of about this size.
inline constexpr std::size_t kAnswerPieceBytes = 512u << 10;

// Registered to run at the creation of every document, in every frame: defines
// window.kestrune; child frames get a bridge that refuses every call with "not allowed".
std::string webview2_page_script();

}  // namespace desktop_client::platform::windows_impl
