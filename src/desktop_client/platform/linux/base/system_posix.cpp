/*
 * POSIX and ICU helpers: environment variables through getenv, setenv and unsetenv, full Unicode
 * lower-casing, file replacement by rename, and the running program's path from /proc.
 */
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdlib>

#include "desktop_client/util/system.hpp"

namespace desktop_client::util {

namespace fs = std::filesystem;

// nullopt only when the variable is unset; a set but empty variable gives an empty string.
std::optional<std::string> env_get(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

bool env_set(const std::string& name, const std::string& value) {
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool env_unset(const std::string& name) { return ::unsetenv(name.c_str()) == 0; }

std::string lower_case_full(std::string_view utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // The root locale applies no language's special rules; a full mapping may change the text's
  // length.
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

void replace_file(const fs::path& from, const fs::path& to, std::error_code& ec) {
  fs::rename(from, to, ec);
}

fs::path executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.is_absolute()) return {};
  return exe;
}

}  // namespace desktop_client::util
