#include "desktop_client/platform/linux/webkit_bridge.hpp"

#include "desktop_client/platform/bridge_core.hpp"
#include "desktop_client/util/json_text.hpp"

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
  // This page instance: a page that replaces it later may reuse the same ids.
  var words = new Uint32Array(4);
  crypto.getRandomValues(words);
  var page = slice.call(words).map(function (w) { return w.toString(36); }).join('-');
  function call(name, args) {
    return new Promise(function (resolve, reject) {
      if (!isTop) { reject(new Error('not allowed')); return; }
      var id = nextId++;
      var text;
      try {
        text = stringify({ id: id, page: page, name: name, args: args });
      } catch (e) {
        reject(e);
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      dispatch.call(doc, new CallEvent('kestrune-bridge-call', { detail: text }));
    });
  }
  // how: 0 rejects with the text, 1 resolves with the value, 2 resolves with the parsed text.
  function settle(token, id, how, value) {
    if (token !== page) return;
    var entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    if (how === 0) { entry.reject(new Error(value)); return; }
    if (how === 2) {
      try { value = parse(value); } catch (e) { entry.reject(e); return; }
    }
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
  std::string script = R"JS((function () {
  'use strict';
  var handler = window.webkit.messageHandlers.kestrune;
  var place = window.location;
  var limit = %LIMIT%;
  var head = %HEAD%;
  // Each call names the page that made it: the native side may handle it only after the next
  // page has already replaced this one. A call too large for the bridge never leaves this
  // process: its head names the caller of the rejection.
  document.addEventListener('kestrune-bridge-call', function (event) {
    var detail = event.detail;
    if (typeof detail !== 'string') return;
    var href = String(place.href);
    if (detail.length > limit) {
      handler.postMessage([href, detail.slice(0, head)]);
    } else {
      handler.postMessage([href, detail.slice(0, head), detail]);
    }
  }, true);
})();
)JS";
  script.replace(script.find("%LIMIT%"), 7, std::to_string(bridge::kMaxMessageBytes));
  script.replace(script.find("%HEAD%"), 6, std::to_string(kCallHeadChars));
  return script;
}

namespace {

std::string settle_call(std::string_view page, long long id, int how, std::string_view value_text,
                        std::size_t reserve) {
  std::string script;
  script.reserve(reserve + 96);
  script += "window.__kestrune_settle && window.__kestrune_settle(";
  util::append_json_string(script, page);
  script += ", ";
  script += std::to_string(id);
  script += ", ";
  script += std::to_string(how);
  script += ", ";
  script += value_text;
  script += ");";
  return script;
}

}  // namespace

std::string bridge_settle_script(std::string_view page, long long id, std::string_view result_json) {
  // A JSON text is a script expression of the same value, with one exception: a member named
  // "__proto__" in a literal sets the prototype instead. Such rare answers are parsed instead.
  if (result_json.find("\"__proto__\"") != std::string_view::npos) {
    return settle_call(page, id, 2, util::json_string(result_json), result_json.size() * 2);
  }
  return settle_call(page, id, 1, result_json, result_json.size());
}

std::string bridge_reject_script(std::string_view page, long long id, std::string_view message) {
  return settle_call(page, id, 0, util::json_string(message), message.size());
}

}  // namespace desktop_client::platform::linux_impl
