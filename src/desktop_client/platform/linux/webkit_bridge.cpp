#include "desktop_client/platform/linux/webkit_bridge.hpp"

#include "desktop_client/platform/bridge_core.hpp"
#include "desktop_client/platform/bridge_page_script.hpp"
#include "desktop_client/util/json_text.hpp"

namespace desktop_client::platform::linux_impl {

std::string bridge_page_script() {
  bridge::PageScriptForm form;
  form.page_token = true;
  form.answers = R"JS(  // Answers come as one list, a form the engine reads as data rather than compiling it as code:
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
  return bridge::page_script(form);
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

// window.<function>([page, id, ...]); : a call of a dotted name with one JSON value, which the
// engine reads as data instead of compiling it.
std::string data_call(const char* function, std::string_view page, long long id,
                      std::string_view rest, std::size_t reserve) {
  std::string script;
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

std::string settle_call(std::string_view page, long long id, int how, std::string_view value_text) {
  std::string rest = std::to_string(how);
  rest += ',';
  rest += value_text;
  return data_call("__kestrune_settle", page, id, rest, rest.size());
}

}  // namespace

std::pair<std::string, std::string> bridge_piece_frame(std::string_view page, long long id) {
  std::string before = data_call("__kestrune_piece", page, id, "", 0);
  const std::size_t at = before.size() - 3;  // before "]);"
  std::string after = before.substr(at);
  before.resize(at);
  return {std::move(before), std::move(after)};
}

std::vector<std::string> bridge_answer_scripts(std::string_view page, long long id,
                                               std::string result_json) {
  if (result_json.size() > kAnswerPieceBytes) {
    const auto [before, after] = bridge_piece_frame(page, id);
    return bridge::answer_pieces(result_json, kAnswerPieceBytes, before, after);
  }
  return {bridge_settle_script(page, id, result_json)};
}

std::string bridge_settle_script(std::string_view page, long long id, std::string_view result_json) {
  // A JSON text is a script expression of the same value, with one exception: a member named
  // "__proto__" in a literal sets the prototype instead. Such answers are parsed instead.
  if (bridge::literal_may_differ(result_json)) {
    return settle_call(page, id, 2, util::json_string(result_json));
  }
  return settle_call(page, id, 1, result_json);
}

std::string bridge_reject_script(std::string_view page, long long id, std::string_view message) {
  return settle_call(page, id, 0, util::json_string(message));
}

}  // namespace desktop_client::platform::linux_impl
