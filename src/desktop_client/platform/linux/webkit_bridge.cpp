/*
 * Builds the JavaScript texts that the WebKitGTK window injects into pages or evaluates in them.
 * Each function passes this platform's constants (the message size limit, the head length and the
 * answer piece size) to the portable builders in bridge_core. The relay script forwards calls from
 * the page to the native handler, and the other scripts carry answers back, each to the page
 * instance whose token it names.
 */
#include "desktop_client/platform/linux/webkit_bridge.hpp"

#include "desktop_client/platform/bridge_core.hpp"
#include "desktop_client/platform/bridge_page_script.hpp"

namespace desktop_client::platform::linux_impl {

std::string bridge_page_script() {
  bridge::PageScriptForm form;
  form.page_token = true;
  // Page script with a per-page token and the data answer handlers.
  form.answers = bridge::data_answers();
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
      // Its length comes along: a lane with no room for it refuses without copying it out.
      handler.postMessage([href, detail.slice(0, head), detail, detail.length]);
    }
  }, true);
})();
)JS";
  // 7 and 6 are the lengths of "%LIMIT%" and "%HEAD%", and each placeholder appears once in the
  // template.
  script.replace(script.find("%LIMIT%"), 7, std::to_string(bridge::kMaxMessageBytes));
  script.replace(script.find("%HEAD%"), 6, std::to_string(kCallHeadChars));
  return script;
}

std::pair<std::string, std::string> bridge_piece_frame(std::string_view page, long long id) {
  return bridge::data_piece_frame(page, id);
}

std::vector<std::string> bridge_answer_scripts(std::string_view page, long long id,
                                               std::string result_json) {
  // kAnswerPieceBytes (512 KiB) sets the size at which an answer is cut into pieces.
  return bridge::data_answer_scripts(page, id, std::move(result_json), kAnswerPieceBytes);
}

std::string bridge_settle_script(std::string_view page, long long id, std::string_view result_json) {
  return bridge::data_settle_script(page, id, result_json);
}

std::string bridge_reject_script(std::string_view page, long long id, std::string_view message) {
  return bridge::data_reject_script(page, id, message);
}

}  // namespace desktop_client::platform::linux_impl
