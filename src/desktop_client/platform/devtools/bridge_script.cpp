/*
 * Builds the scripts and the data URL that the DevTools-protocol web view injects and loads. The
 * page-world script comes from bridge::page_script, given a form that caps message size and adds a
 * settle function, defined on window as a non-writable property. bridge_settle_script writes the
 * call to that function for one call id. The relay script passes call events from the top frame to
 * the binding.
 */
#include "desktop_client/platform/devtools/bridge_script.hpp"

#include "desktop_client/platform/bridge_core.hpp"
#include "desktop_client/platform/bridge_page_script.hpp"
#include "desktop_client/util/json.hpp"

namespace desktop_client::platform::devtools {

std::string bridge_page_script() {
  bridge::PageScriptForm form;
  // Messages larger than the bridge's own limit are refused on the page side too.
  form.refuse_above = bridge::kMaxMessageBytes;
  // An id no longer pending is ignored, so a second answer for one call does nothing; text that
  // fails to parse rejects with the parse error.
  form.answers = R"JS(  function settle(id, ok, text) {
    var entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    if (!ok) { entry.reject(new Error(text)); return; }
    var value;
    try { value = parse(text); } catch (e) { entry.reject(e); return; }
    entry.resolve(value);
  }
  Object.defineProperty(window, '__kestrune_settle', { value: settle });
)JS";
  return bridge::page_script(form);
}

std::string bridge_relay_script() {
  return R"JS((function () {
  'use strict';
  if (window !== window.top) return;
  var name = ')JS" + std::string(kBridgeBinding) + R"JS(';
  document.addEventListener('kestrune-bridge-call', function (event) {
    var detail = event.detail;
    // The binding appears with this world; looked up per call, never cached too early.
    var send = window[name];
    if (typeof detail === 'string' && typeof send === 'function') send(detail);
  }, true);
})();
)JS";
}

std::string bridge_settle_script(long long id, bool ok, const std::string& payload) {
  // The payload travels as an ASCII-only JSON string literal, which is also a valid script
  // string literal whatever the text holds.
  const std::string literal = Json(payload).dump(-1, ' ', true, Json::error_handler_t::replace);
  // The guard makes the expression a no-op in a document without the bridge instead of throwing.
  return "window.__kestrune_settle && window.__kestrune_settle(" + std::to_string(id) + ", " +
         (ok ? "true" : "false") + ", " + literal + ");";
}

std::string html_data_url(const std::string& html) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "data:text/html;charset=utf-8;base64,";
  // Base64 makes 4 characters per started 3 bytes: 2 bytes reserve (2+2)/3*4 = 4.
  out.reserve(out.size() + (html.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(html[k]); };
  for (; i + 3 <= html.size(); i += 3) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A tail of 1 or 2 bytes is zero-padded and ends in "=" signs: "ab" gives v = 0x616200 and
  // "YWI=".
  if (const std::size_t rest = html.size() - i; rest > 0) {
    const unsigned v = (byte(i) << 16) | (rest == 2 ? byte(i + 1) << 8 : 0u);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace desktop_client::platform::devtools
