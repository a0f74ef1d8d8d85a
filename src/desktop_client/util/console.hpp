#pragma once

#include <string_view>

namespace desktop_client {

// One console line on standard output: written in one piece with its line end and flushed,
// so lines never interleave and none is lost when the process ends abruptly. Always UTF-8:
// bytes that are not (from a file name) are written as U+FFFD (util::display_form).
void console_line(std::string_view text);

// The same on standard error.
void error_line(std::string_view text);

}  // namespace desktop_client
