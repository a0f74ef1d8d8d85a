#include "desktop_client/platform/linux/webkit_bridge.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>

#include "desktop_client/util/json.hpp"

namespace desktop_client::platform::linux_impl {

std::string bridge_page_script() {
  // Captures what it needs before any page script runs, so a page that replaces JSON,
  // dispatchEvent or CustomEvent later does not change how calls travel.
  return R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'kestrune')) return;
  var isTop = (window === window.top);
  var doc = document;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var CallEvent = CustomEvent;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var slice = Array.prototype.slice;
  var pending = new Map();
  var nextId = 1;
  function call(name, args) {
    return new Promise(function (resolve, reject) {
      if (!isTop) { reject(new Error('not allowed')); return; }
      var id = nextId++;
      var text;
      try {
        text = stringify({ id: id, name: name, args: args });
      } catch (e) {
        reject(e);
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      dispatch.call(doc, new CallEvent('kestrune-bridge-call', { detail: text }));
    });
  }
  function settle(id, ok, text) {
    var entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    if (!ok) { entry.reject(new Error(text)); return; }
    var value;
    try { value = parse(text); } catch (e) { entry.reject(e); return; }
    entry.resolve(value);
  }
  var operations = Object.create(null);
  var bridge = new Proxy(Object.create(null), {
    get: function (target, name) {
      // Not a thenable, not convertible: only operation names give functions.
      if (typeof name !== 'string' || name === 'then' || name === 'toJSON') return undefined;
      if (!operations[name]) {
        operations[name] = function () { return call(name, slice.call(arguments)); };
      }
      return operations[name];
    }
  });
  Object.defineProperty(window, 'kestrune', { value: bridge, enumerable: true });
  Object.defineProperty(window, '__kestrune_settle', { value: settle });
})();
)JS";
}

std::string bridge_relay_script() {
  return R"JS((function () {
  'use strict';
  var handler = window.webkit.messageHandlers.kestrune;
  var stringify = JSON.stringify;
  var place = window.location;
  // Each call names the page that made it: the native side may handle it only after the next
  // page has already replaced this one.
  document.addEventListener('kestrune-bridge-call', function (event) {
    var detail = event.detail;
    if (typeof detail === 'string') {
      handler.postMessage(stringify({ href: String(place.href), call: detail }));
    }
  }, true);
})();
)JS";
}

std::string bridge_settle_script(long long id, bool ok, const std::string& payload) {
  // The payload travels as an ASCII-only JSON string literal, which is also a valid script
  // string literal whatever the text holds.
  const std::string literal =
      Json(payload).dump(-1, ' ', true, Json::error_handler_t::replace);
  return "window.__kestrune_settle && window.__kestrune_settle(" + std::to_string(id) + ", " +
         (ok ? "true" : "false") + ", " + literal + ");";
}

std::optional<std::string> origin_of(const std::string& uri) {
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return std::nullopt;
  std::optional<std::string> origin;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme != nullptr && host != nullptr && *host != '\0') {
    std::string s = scheme;
    std::string h = host;
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
    int port = g_uri_get_port(parsed);
    if (port < 0) {
      if (s == "http" || s == "ws") port = 80;
      if (s == "https" || s == "wss") port = 443;
    }
    origin = s + "://" + h + ":" + std::to_string(port);
  }
  g_uri_unref(parsed);
  return origin;
}

bool origin_allowed(const std::string& uri, const std::vector<std::string>& allowed) {
  const auto origin = origin_of(uri);
  if (!origin) return false;
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& candidate) {
    const auto other = origin_of(candidate);
    return other && *other == *origin;
  });
}

SenderCheck check_sender(const std::string& sender_href, const std::string& committed_uri,
                         const std::vector<std::string>& allowed) {
  if (origin_of(sender_href) != origin_of(committed_uri)) return SenderCheck::drop;
  return origin_allowed(sender_href, allowed) ? SenderCheck::serve : SenderCheck::refuse;
}

}  // namespace desktop_client::platform::linux_impl
