/*
 * Reads KEY=VALUE text into ordered pairs and copies them into the process environment without
 * replacing anything already set. parse_dotenv walks the text line by line: it trims each line,
 * strips an optional export word and checks the key with valid_key. It then hands the rest to
 * parse_value, which reads bare, single-quoted and double-quoted values; a line that fails any
 * step is dropped and parsing goes on. load_dotenv reads the file within DOTENV_MAX_BYTES, parses
 * it and calls set_env only where get_env finds nothing.
 */
#include "desktop_client/dotenv.hpp"

#include <exception>
#include <system_error>

#include "desktop_client/util/files.hpp"
#include "desktop_client/util/system.hpp"

namespace desktop_client {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Carriage returns count as blanks here, so lines from CRLF files lose their trailing '\r'.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Keys start with a letter or '_' and may then hold digits, '.' and '-': "APP.port-2" passes,
// while "2KEY" and an empty key fail.
bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(key.front())) return false;
  for (char c : key) {
    if (!(alpha(c) || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  }
  return true;
}

// What may follow a closing quote: nothing, or a comment.
bool only_comment_left(std::string_view rest) {
  rest = trim_blanks(rest);
  return rest.empty() || rest.front() == '#';
}

std::optional<std::string> parse_value(std::string_view v) {
  v = trim_blanks(v);
  if (v.empty()) return std::string();
  // Single quotes take everything up to the next quote literally, with no escapes; anything after
  // the closing quote other than a comment rejects the line.
  if (v.front() == '\'') {
    const auto close = v.find('\'', 1);
    if (close == std::string_view::npos || !only_comment_left(v.substr(close + 1))) return std::nullopt;
    return std::string(v.substr(1, close - 1));
  }
  if (v.front() == '"') {
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
      const char c = v[i];
      if (c == '"') {
        if (!only_comment_left(v.substr(i + 1))) return std::nullopt;
        return out;
      }
      // A backslash as the last character is not an escape: it is copied, the loop ends without a
      // closing quote and the line is rejected. An unknown escape such as \q keeps both
      // characters.
      if (c == '\\' && i + 1 < v.size()) {
        const char e = v[++i];
        switch (e) {
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case '\\': case '"': case '\'': out += e; break;
          default: out += '\\'; out += e; break;
        }
        continue;
      }
      out += c;
    }
    return std::nullopt;  // no closing quote on this line
  }
  // Bare value: a "#" after a blank starts a comment.
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '#' && is_blank(v[i - 1])) {
      v = v.substr(0, i);
      break;
    }
  }
  return std::string(trim_blanks(v));
}

}  // namespace

EnvEntries parse_dotenv(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  EnvEntries entries;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = trim_blanks(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    // The word is stripped only when a blank follows it, so "export=1" keeps export as its key.
    if (line.substr(0, 6) == "export" && line.size() > 6 && is_blank(line[6])) {
      line = trim_blanks(line.substr(7));
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim_blanks(line.substr(0, eq));
    if (!valid_key(key)) continue;
    auto value = parse_value(line.substr(eq + 1));
    // Values holding a NUL byte are dropped, since the environment stores NUL-terminated strings.
    if (!value || value->find('\0') != std::string::npos) continue;
    entries.emplace_back(std::string(key), std::move(*value));
  }
  return entries;
}

std::size_t load_dotenv(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return 0;
  std::string text;
  try {
    text = util::read_file_bytes(file, DOTENV_MAX_BYTES);
  } catch (const std::exception&) {
    return 0;
  }
  std::size_t set = 0;
  for (const auto& [key, value] : parse_dotenv(text)) {
    // Existing variables are never overwritten: with "A=1" and then "A=2" in the file, A becomes 1
    // and only one variable is counted.
    if (get_env(key)) continue;
    set_env(key, value);
    ++set;
  }
  return set;
}

std::optional<std::string> get_env(const std::string& name) { return util::env_get(name); }

void set_env(const std::string& name, const std::string& value) { util::env_set(name, value); }

}  // namespace desktop_client
