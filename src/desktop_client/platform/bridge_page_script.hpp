#pragma once

// The page side of the bridge that every engine shares: window.kestrune, whose operations
// send their calls as 'kestrune-bridge-call' events to the engine's relay and return promises
// that the engine's answer scripts settle. Only the message form and how answers arrive
// differ between engines.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop_client::platform::bridge {

struct PageScriptForm {
  // Each page instance has a random token its calls carry ("page"); its answers must name it.
  bool page_token = false;
  // Calls whose text is longer are refused in the page, never sent (0: the native side judges).
  std::size_t refuse_above = 0;
  // Script defining the functions on window that the engine's answer scripts call. It sees
  // pending (id -> {resolve, reject}), parse (JSON.parse as it was) and, with page_token, page.
  std::string answers;
  // Script defining send(text), which hands a call's text to the engine; empty: calls go as
  // 'kestrune-bridge-call' events on the document to a relay of the engine's.
  std::string transport;
};

// Defines window.kestrune in the page's own world (every frame; child frames get a bridge
// that refuses every call with "not allowed"). Captures what it needs before any page script
// runs, so a page that replaces JSON, dispatchEvent or CustomEvent later does not change how
// calls travel.
std::string page_script(const PageScriptForm& form);

// ---- answers handed to the page as data ----------------------------------------------------
// An engine that evaluates scripts in the page settles calls with window.__kestrune_settle(
// [page, id, how, value]) and hands big answers in pieces to window.__kestrune_piece([page, id,
// steps, values...]): one JSON list each, which the engine reads as data rather than compiling
// it as code. Only the page instance named page settles.

// PageScriptForm::answers for this form (needs page_token).
std::string data_answers();

// Settles call id with result_json, the JSON text of the value, evaluated once as it is.
std::string data_settle_script(std::string_view page, long long id, std::string_view result_json);
std::string data_reject_script(std::string_view page, long long id, std::string_view message);

// The script before and after the list of each piece of call id's answer (answer_pieces and
// PieceWriter write pieces between them).
std::pair<std::string, std::string> data_piece_frame(std::string_view page, long long id);

// The scripts that settle call id with result_json, to be evaluated in order, each after the
// one before has run: one settle script, or the pieces of an answer above piece_bytes.
std::vector<std::string> data_answer_scripts(std::string_view page, long long id,
                                             std::string result_json, std::size_t piece_bytes);

}  // namespace desktop_client::platform::bridge
