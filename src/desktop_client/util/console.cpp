#include "desktop_client/util/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

#include "desktop_client/util/text.hpp"

namespace desktop_client {

namespace {

void write_line(std::FILE* stream, std::string_view text) {
  static std::mutex mutex;
  // Every line is UTF-8: a name that is not (a file name's raw bytes) is shown in its display
  // form, as toasts show it.
  std::string line = util::display_form(text);
  line += '\n';
  std::lock_guard<std::mutex> lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

void console_line(std::string_view text) { write_line(stdout, text); }

void error_line(std::string_view text) { write_line(stderr, text); }

}  // namespace desktop_client
