#pragma once

// The page side of the bridge, kept apart from the GTK plumbing. The rules for reading calls,
// origins and answers are the portable ones in platform/bridge_core.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop_client::platform::linux_impl {

// Name of the isolated script world that alone can post to the native message handler. Page
// scripts never run in it, so neither a page nor any of its frames can reach the handler
// except through the relay that is injected into the top frame only.
inline constexpr const char* kBridgeWorld = "kestrune-bridge";
inline constexpr const char* kBridgeHandler = "kestrune";

// Leading characters of a call's text that the relay sends with every call: enough for the id
// and the page token, which come first.
inline constexpr std::size_t kCallHeadChars = 256;

// Defines window.kestrune in the page's own world (every frame; child frames get a bridge
// that refuses every call with "not allowed"). Each page instance has a token of its own that
// its calls carry and its answers must match.
std::string bridge_page_script();

// Runs in the isolated world of the top frame: forwards the page's calls to the handler as
// [href, head, text], or [href, head] when the text is larger than the bridge takes.
std::string bridge_relay_script();

// Script that settles call id of the page instance named page. ok: result_json is the JSON
// text of the value, evaluated once as it is; otherwise message is the rejection's text.
std::string bridge_settle_script(std::string_view page, long long id, std::string_view result_json);

// Answers larger than this reach the page in pieces of about this size.
inline constexpr std::size_t kAnswerPieceBytes = 512u << 10;

// The scripts that settle call id with result_json, to be evaluated in order, each after the
// one before has run: one settle script, or the pieces of a big answer.
std::vector<std::string> bridge_answer_scripts(std::string_view page, long long id,
                                               std::string result_json);
// The script before and after the list of each piece of call id's answer (bridge::answer_pieces
// and bridge::PieceWriter write pieces between them).
std::pair<std::string, std::string> bridge_piece_frame(std::string_view page, long long id);
std::string bridge_reject_script(std::string_view page, long long id, std::string_view message);

}  // namespace desktop_client::platform::linux_impl
