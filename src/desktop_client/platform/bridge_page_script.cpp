#include "desktop_client/platform/bridge_page_script.hpp"

namespace desktop_client::platform::bridge {

std::string page_script(const PageScriptForm& form) {
  std::string script = R"JS((function () {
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
)JS";
  if (form.page_token) {
    script += R"JS(  // This page instance: a page that replaces it later may reuse the same ids.
  var words = new Uint32Array(4);
  crypto.getRandomValues(words);
  var page = slice.call(words).map(function (w) { return w.toString(36); }).join('-');
)JS";
  }
  script += R"JS(  function call(name, args) {
    return new Promise(function (resolve, reject) {
      if (!isTop) { reject(new Error('not allowed')); return; }
      var id = nextId++;
      var text;
      try {
)JS";
  script += form.page_token ? "        text = stringify({ id: id, page: page, name: name, args: args });\n"
                            : "        text = stringify({ id: id, name: name, args: args });\n";
  script += R"JS(      } catch (e) {
        reject(e);
        return;
      }
)JS";
  if (form.refuse_above > 0) {
    script += "      // The native side refuses more bytes than this; a text this long never travels at all.\n"
              "      if (text.length > " +
              std::to_string(form.refuse_above) +
              ") { reject(new Error('message too large')); return; }\n";
  }
  script += R"JS(      pending.set(id, { resolve: resolve, reject: reject });
      dispatch.call(doc, new CallEvent('kestrune-bridge-call', { detail: text }));
    });
  }
)JS";
  script += form.answers;
  script += R"JS(  var operations = Object.create(null);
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
})();
)JS";
  return script;
}

}  // namespace desktop_client::platform::bridge
