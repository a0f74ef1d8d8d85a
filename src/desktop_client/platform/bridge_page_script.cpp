/*
 * Builds the script that defines window.kestrune in a page, and the scripts that later settle its
 * calls. page_script joins fixed script fragments with what a PageScriptForm picks: whether calls
 * carry a random page token, a length limit checked in the page, a transport, and the answers
 * script. data_answers defines the page's settle and piece functions. settle_call,
 * data_piece_frame, data_settle_script and data_reject_script write calls of those functions, each
 * taking one list that starts with page and id. data_answer_scripts chooses, by size, between one
 * settle script and the pieces of answer_pieces.
 */
#include "desktop_client/platform/bridge_page_script.hpp"

#include "desktop_client/platform/bridge_core.hpp"
#include "desktop_client/util/json_text.hpp"

namespace desktop_client::platform::bridge {

std::string page_script(const PageScriptForm& form) {
  // The hasOwnProperty guard turns a second evaluation in the same window into a no-op, so the
  // bridge, nextId and the pending map are set up only once per window.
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
  // Four random 32-bit words, each written in base 36 and joined by dashes; settle and piece in
  // data_answers ignore any message whose first element differs from it.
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
  // JSON.stringify throws on cyclic or BigInt arguments; the catch below then rejects before
  // anything is stored in pending.
  script += form.page_token ? "        text = stringify({ id: id, page: page, name: name, args: args });\n"
                            : "        text = stringify({ id: id, name: name, args: args });\n";
  script += R"JS(      } catch (e) {
        reject(e);
        return;
      }
)JS";
  // Each UTF-16 code unit in text becomes at least one UTF-8 byte, so a text longer than
  // refuse_above units is surely above refuse_above bytes; shorter texts that are still too large
  // are left to the native side.
  if (form.refuse_above > 0) {
    script += "      // The native side refuses more bytes than this; a text this long never travels at all.\n"
              "      if (text.length > " +
              std::to_string(form.refuse_above) +
              ") { reject(new Error('message too large')); return; }\n";
  }
  // The entry is stored before the text leaves, so an answer that arrives during dispatch or send
  // still finds it; with a transport, a send that throws removes it again.
  script += R"JS(      pending.set(id, { resolve: resolve, reject: reject });
)JS";
  script += form.transport.empty()
                ? "      dispatch.call(doc, new CallEvent('kestrune-bridge-call', { detail: text }));\n"
                : "      try { send(text); } catch (e) { pending.delete(id); reject(e); }\n";
  script += R"JS(    });
  }
)JS";
  // Inserted inside the function so that the transport and answers scripts see pending, parse and
  // page as closure variables.
  script += form.transport;
  script += form.answers;
  // Null-prototype objects keep names such as constructor from resolving through Object.prototype.
  // Each name's function is cached, so repeated reads return the same function. defineProperty
  // without writable or configurable leaves window.kestrune fixed once it is set.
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

// The piece state of a call lives in streams between pieces: open is a stack of the containers
// being filled, and depth is its height. Members are set with define rather than assignment, so a
// key "__proto__" becomes an own property instead of the prototype. Example: [page, 7, "ovc", "a",
// 1] opens {}, gives member "a" the value 1, closes it back to depth 0 and resolves {a: 1}.
// member.value is cleared so the reused descriptor does not hold on to the last value. settle also
// clears streams, so an answer sent whole ends any stream of that id.
std::string data_answers() {
  return R"JS(  // Answers come as one list, a form the engine reads as data rather than compiling it as code:
  // [page, id, how, value]; how: 0 rejects with the text, 1 resolves with the value, 2 resolves
  // with the parsed text.
  function settle(message) {
    if (message[0] !== page) return;
    var id = message[1];
    var entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    streams.delete(id);
    var how = message[2];
    var value = message[3];
    if (how === 0) { entry.reject(new Error(value)); return; }
    if (how === 2) {
      try { value = parse(value); } catch (e) { entry.reject(e); return; }
    }
    entry.resolve(value);
  }
  // A big answer in pieces: [page, id, steps, values...] (see the native side for the steps).
  var streams = new Map();
  var define = Object.defineProperty;
  var isArray = Array.isArray;
  var member = Object.create(null);
  member.writable = true;
  member.enumerable = true;
  member.configurable = true;
  function piece(message) {
    if (message[0] !== page) return;
    var id = message[1];
    var entry = pending.get(id);
    if (!entry) return;
    var state = streams.get(id);
    if (!state) {
      state = Object.create(null);
      state.open = Object.create(null);
      state.depth = 0;
      streams.set(id, state);
    }
    var steps = message[2];
    var at = 3;
    try {
      for (var i = 0; i < steps.length; i++) {
        var step = steps[i];
        if (step === 'c') {
          if (--state.depth === 0) break;
          continue;
        }
        if (step === 'x') {
          state.prefix = message[at++];
          continue;
        }
        var top = state.depth > 0 ? state.open[state.depth - 1] : null;
        var name = top !== null && !isArray(top) ? message[at++] : null;
        var value;
        if (step === 'f') {
          var file = message[at++];
          value = { name: file, path: state.prefix + file, type: 'file' };
        } else if (step === 'v') value = message[at++];
        else if (step === 'p') value = parse(message[at++]);
        else value = step === 'o' ? {} : [];
        if (top === null) {
          state.value = value;
        } else {
          member.value = value;
          define(top, name === null ? top.length : name, member);
        }
        if (step === 'o' || step === 'a') state.open[state.depth++] = value;
        else if (top === null) break;
      }
    } catch (e) {
      member.value = undefined;
      pending.delete(id);
      streams.delete(id);
      entry.reject(e);
      return;
    }
    member.value = undefined;
    if (state.depth === 0) {
      pending.delete(id);
      streams.delete(id);
      entry.resolve(state.value);
    }
  }
  Object.defineProperty(window, '__kestrune_settle', { value: settle });
  Object.defineProperty(window, '__kestrune_piece', { value: piece });
)JS";
}

namespace {

// window.<function>([page, id, ...]); : a call of a dotted name with one JSON value, which the
// engine reads as data instead of compiling it.
std::string data_call(const char* function, std::string_view page, long long id,
                      std::string_view rest, std::size_t reserve) {
  // rest is written without quoting, so it must already be the JSON text of the list's remaining
  // elements.
  std::string script;
  // The 64 spare bytes cover the function name, the digits of id and the brackets.
  script.reserve(reserve + page.size() + 64);
  script += "window.";
  script += function;
  script += "([";
  util::append_json_string(script, page);
  script += ',';
  script += std::to_string(id);
  script += ',';
  script += rest;
  script += "]);";
  return script;
}

// how follows data_answers: 0 rejects with a text, 1 resolves with the value as written, 2
// resolves with the parsed text.
std::string settle_call(std::string_view page, long long id, int how, std::string_view value_text) {
  std::string rest = std::to_string(how);
  rest += ',';
  rest += value_text;
  return data_call("__kestrune_settle", page, id, rest, rest.size());
}

}  // namespace

// With an empty rest the text ends in ",]);", e.g. window.__kestrune_piece(["p",5,]); so before
// keeps everything up to the comma and after is "]);", and each piece's steps and values go
// between them.
std::pair<std::string, std::string> data_piece_frame(std::string_view page, long long id) {
  std::string before = data_call("__kestrune_piece", page, id, "", 0);
  const std::size_t at = before.size() - 3;  // before "]);"
  std::string after = before.substr(at);
  before.resize(at);
  return {std::move(before), std::move(after)};
}

std::vector<std::string> data_answer_scripts(std::string_view page, long long id,
                                             std::string result_json, std::size_t piece_bytes) {
  // Only a result strictly longer than piece_bytes is cut; one of exactly piece_bytes stays a
  // single settle script.
  if (result_json.size() > piece_bytes) {
    const auto [before, after] = data_piece_frame(page, id);
    return answer_pieces(result_json, piece_bytes, before, after);
  }
  return {data_settle_script(page, id, result_json)};
}

std::string data_settle_script(std::string_view page, long long id, std::string_view result_json) {
  // A JSON text is a script expression of the same value, with one exception: a member named
  // "__proto__" in a literal sets the prototype instead. Such answers are parsed instead.
  if (literal_may_differ(result_json)) {
    // The JSON text is quoted as a string, so the page parses it with JSON.parse and the member
    // becomes an own property.
    return settle_call(page, id, 2, util::json_string(result_json));
  }
  return settle_call(page, id, 1, result_json);
}

std::string data_reject_script(std::string_view page, long long id, std::string_view message) {
  // The message travels as a JSON string; the page turns it into the text of an Error.
  return settle_call(page, id, 0, util::json_string(message));
}

}  // namespace desktop_client::platform::bridge
