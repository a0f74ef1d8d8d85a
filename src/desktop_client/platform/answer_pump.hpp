#pragma once

// Hands the scripts that settle one bridge call to the page, for engines that evaluate scripts
// in the page and tell when one has run. A big answer goes in pieces, each sent once the one
// before last has run, so the page and the UI thread stay free for other work between pieces
// and other answers do not queue up behind a big one; a written answer's pieces go while the
// worker still writes it, and the worker waits while too many pieces wait for the page.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::bridge {

struct PageChannel {
  // Any thread: runs task on the UI thread (dropped when the window is gone).
  std::function<void(std::function<void()>)> post;
  // UI thread: evaluates script in the page shown now and calls done on the UI thread once it
  // has run; false (done never called) when there is no page to evaluate it in.
  std::function<bool(const std::string& script, std::function<void()> done)> evaluate;
  // Any thread: the page that made the call is still the one shown.
  std::function<bool()> current;
};

// Any thread: hands scripts to the page in order (each one evaluated after the one before has
// been handed over; at most two in flight); dropped once the page is replaced.
void deliver_scripts(const PageChannel& channel, std::vector<std::string> scripts);

// Worker thread: writes an answer with write and hands each piece to the page as soon as it is
// cut (between the script texts of frame); the last settles call id of page instance page with
// settle(json) for a small answer. A failure while writing rejects the call with reject(text)
// (the page drops what it built); a page that goes away stops the writing.
void stream_answer(const PageChannel& channel, const BridgeResult::Writer& write,
                   std::size_t piece_bytes, std::pair<std::string, std::string> frame,
                   const std::function<std::string(std::string_view json)>& settle,
                   const std::function<std::string(std::string_view text)>& reject);

}  // namespace desktop_client::platform::bridge
