/*
 * Path texts are taken apart by split_path into a prefix, a root flag and components, which
 * normal_form and path_name put back together or pick from. UTF-8 is checked one sequence at a
 * time by utf8_start; validation, display, lower-casing and trimming all build on it or on
 * space_after and space_before. Lower-casing sends only well-formed runs to lower_case_full, so
 * stray bytes pass through unchanged. The rest are standalone helpers: local time text and Base64.
 */
#include "desktop_client/util/text.hpp"

#include "desktop_client/util/system.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace desktop_client::util {

namespace {

// In POSIX style a backslash is an ordinary character of a name.
bool is_separator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::windows && c == '\\');
}

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

struct SplitPath {
  std::string prefix;  // drive or share, in its final spelling
  bool root = false;   // a root separator follows the prefix
  std::vector<std::string_view> parts;
};

// Walks the text once. A prefix is only recognised in Windows style. "." and empty components are
// skipped, but ".." is kept as a plain part. The parts are views into `path`, so they live only as
// long as the caller's text.
SplitPath split_path(std::string_view path, PathStyle style) {
  SplitPath out;
  std::size_t pos = 0;
  if (style == PathStyle::windows) {
    if (path.size() >= 2 && is_separator(path[0], style) && is_separator(path[1], style)) {
      // \\server\share: both names must be there to make a share prefix.
      std::size_t server_end = 2;
      while (server_end < path.size() && !is_separator(path[server_end], style)) ++server_end;
      // Skips the separator after the server name; when the text ends there, share_end starts past
      // the end and the loop below does not run.
      std::size_t share_end = server_end + 1;
      while (share_end < path.size() && !is_separator(path[share_end], style)) ++share_end;
      if (server_end > 2 && server_end < path.size() && share_end > server_end + 1) {
        // The prefix is respelled with backslashes, so "//srv/share/a" yields the prefix
        // "\\srv\share", pos 11 and the part "a".
        out.prefix = "\\\\";
        out.prefix.append(path.substr(2, server_end - 2));
        out.prefix += '\\';
        out.prefix.append(path.substr(server_end + 1, share_end - server_end - 1));
        out.root = true;
        pos = share_end;
      }
    } else if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':') {
      // A drive without a separator after it ("C:a") stays relative: root is set only when a
      // separator follows.
      out.prefix = std::string(path.substr(0, 2));
      pos = 2;
    }
  }
  if (pos < path.size() && is_separator(path[pos], style)) out.root = true;
  while (pos < path.size()) {
    while (pos < path.size() && is_separator(path[pos], style)) ++pos;
    std::size_t end = pos;
    while (end < path.size() && !is_separator(path[end], style)) ++end;
    std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") out.parts.push_back(part);
    pos = end;
  }
  return out;
}

std::string lower_valid(std::string_view utf8) {
  return utf8.empty() ? std::string() : lower_case_full(utf8);
}

}  // namespace

namespace {

// The sequence that text[at] starts: how many bytes it needs (0 for a byte that starts none)
// and how many of them, from the lead on, are there and fit.
struct Utf8Start {
  std::size_t need = 0;
  std::size_t fitting = 0;
};

// Examples: E0 80 stops at the second byte (below 0xA0, overlong), giving need 3 and fitting 1. ED
// A0 is a surrogate and F4 90 is above U+10FFFF. C0, C1, F5 to FF and bare continuation bytes
// return need 0.
Utf8Start utf8_start(std::string_view text, std::size_t at) {
  Utf8Start s;
  if (at >= text.size()) return s;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  unsigned char low = 0x80;  // bounds of the second byte, which rule out overlong forms,
  unsigned char high = 0xbf;  // surrogates and values above U+10FFFF
  if (lead < 0x80) {
    s.need = 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    s.need = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    s.need = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    s.need = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return s;
  }
  s.fitting = 1;
  while (s.fitting < s.need && at + s.fitting < text.size()) {
    const unsigned char next = byte(s.fitting);
    // Only the second byte has lead-specific bounds; the later bytes need only be 10xxxxxx.
    const bool fits = s.fitting == 1 ? next >= low && next <= high : (next & 0xc0) == 0x80;
    if (!fits) break;
    ++s.fitting;
  }
  return s;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  const Utf8Start s = utf8_start(text, at);
  return s.need != 0 && s.fitting == s.need ? s.need : 0;
}

std::size_t utf8_ill_formed_length(std::string_view text, std::size_t at) {
  // A byte that starts no sequence has fitting 0, so the result is raised to 1 and a decoder
  // always moves forward.
  return std::max<std::size_t>(1, utf8_start(text, at).fitting);
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    // ASCII skips the sequence check.
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const std::size_t n = utf8_sequence_length(text, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

std::string display_form(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n =
        static_cast<unsigned char>(text[at]) < 0x80 ? 1 : utf8_sequence_length(text, at);
    // Each bad byte gets its own replacement, so a cut-off three-byte sequence of two bytes
    // becomes two U+FFFD.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(text.substr(at, n));
      at += n;
    }
  }
  return out;
}

std::string normal_form(std::string_view path, PathStyle style) {
  const char sep = style == PathStyle::windows ? '\\' : '/';
  SplitPath split = split_path(path, style);
  std::string out = split.prefix;
  if (split.root) out += sep;
  for (std::size_t i = 0; i < split.parts.size(); ++i) {
    if (i > 0) out += sep;
    out.append(split.parts[i]);
  }
  // push_back: GCC 12 at -O3 falsely reports -Wrestrict for assigning a literal here.
  if (out.empty()) out.push_back('.');
  return out;
}

// Unlike last_component, "a/b/" gives "b" here, because the empty trailing component is dropped.
std::string path_name(std::string_view path, PathStyle style) {
  SplitPath split = split_path(path, style);
  return split.parts.empty() ? std::string() : std::string(split.parts.back());
}

// A trailing separator gives "". A drive is stripped only when no separator precedes it, so
// "C:foo" gives "foo".
std::string last_component(std::string_view path, PathStyle style) {
  std::size_t end = path.size();
  std::size_t start = end;
  while (start > 0 && !is_separator(path[start - 1], style)) --start;
  std::string_view name = path.substr(start, end - start);
  if (style == PathStyle::windows && start == 0 && name.size() >= 2 && is_drive_letter(name[0]) &&
      name[1] == ':') {
    name.remove_prefix(2);
  }
  return std::string(name);
}

std::string suffix_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // So ".bashrc" and "a." give "", and "a.tar.gz" gives ".gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return std::string(name.substr(dot));
}

std::string unicode_lower(std::string_view utf8) {
  bool ascii = true;
  for (unsigned char c : utf8) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  if (ascii) {
    out.assign(utf8);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Empty runs never reach lower_case_full, because lower_valid returns "" for them first.
  if (is_valid_utf8(utf8)) return lower_valid(utf8);
  // Well-formed runs are lower-cased; each stray byte stays, so nothing of the name is lost.
  std::size_t run = 0;
  for (std::size_t at = 0; at < utf8.size();) {
    const std::size_t n =
        static_cast<unsigned char>(utf8[at]) < 0x80 ? 1 : utf8_sequence_length(utf8, at);
    if (n != 0) {
      at += n;
      continue;
    }
    // Example: for "AB\xFF", at 2 the text so far gives "ab", then \xFF is copied and run moves to
    // 3.
    out += lower_valid(utf8.substr(run, at - run));
    out += utf8[at];
    run = ++at;
  }
  out += lower_valid(utf8.substr(run));
  return out;
}

std::string time_text(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  // duration_cast truncates toward zero. For 1.5 s before the epoch, secs is -1 and micros is
  // -500000; the adjustment makes them -2 and 500000, so the fraction stays positive.
  if (micros < 0) {
    micros += 1000000;
    secs -= seconds(1);
  }
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm local{};
  {
    // std::localtime shares one buffer; keep its use to one thread at a time.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    // std::localtime can return null for a time it cannot convert; this line dereferences the
    // result without a check.
    local = *std::localtime(&t);
  }
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  if (micros != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  return out;
}

std::string now_text() { return time_text(std::chrono::system_clock::now()); }

namespace {

// Unicode White_Space, plus the ASCII separators 0x1c-0x1f that trimming usually drops too.
bool is_trimmed_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
         c == 0x202f || c == 0x205f || c == 0x3000;
}

// The white-space character that ends or starts at `at`, or 0 bytes. Every such character
// above ASCII is 2 or 3 bytes of UTF-8.
std::size_t space_after(std::string_view t, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
  if (at >= t.size()) return 0;
  if (b(at) < 0x80) return is_trimmed_space(b(at)) ? 1 : 0;
  if (at + 1 < t.size() && (b(at) & 0xe0) == 0xc0 && (b(at + 1) & 0xc0) == 0x80) {
    return is_trimmed_space(((b(at) & 0x1fu) << 6) | (b(at + 1) & 0x3fu)) ? 2 : 0;
  }
  if (at + 2 < t.size() && (b(at) & 0xf0) == 0xe0 && (b(at + 1) & 0xc0) == 0x80 &&
      (b(at + 2) & 0xc0) == 0x80) {
    return is_trimmed_space(((b(at) & 0x0fu) << 12) | ((b(at + 1) & 0x3fu) << 6) |
                            (b(at + 2) & 0x3fu))
               ? 3
               : 0;
  }
  return 0;
}

// Tries lengths 1 to 3 and accepts the first one whose decoded character ends exactly at `end`.
std::size_t space_before(std::string_view t, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_after(t, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string trim(std::string_view text) {
  std::size_t start = 0;
  while (std::size_t n = space_after(text, start)) start += n;
  std::size_t end = text.size();
  while (end > start) {
    const std::size_t n = space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return std::string(text.substr(start, end - start));
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Output length is four characters per started group of three bytes.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes are left over. Example: "M" encodes as "TQ==" and "Ma" as "TWE=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace desktop_client::util
