// The parts of the HTTP client that every transport shares; the transports themselves live
// in platform/<system>/base.

#include "desktop_client/http_client.hpp"

#include <array>
#include <charconv>
#include <optional>

namespace desktop_client::http {

// The message states the bound in bytes; bound_ keeps the number for callers that need it without
// parsing what().
BodyTooLarge::BodyTooLarge(std::size_t bound)
    : HttpError("服务回答过大: 上限为 " + std::to_string(bound) + " 字节"), bound_(bound) {}

namespace {

// Only ASCII A-Z are folded, one byte at a time, so UTF-8 bytes pass through unchanged and no
// locale is consulted.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Four decimal parts of 0-255 ("127.0.0.1"), nothing else.
std::optional<std::array<int, 4>> ipv4_parts(std::string_view text) {
  std::array<int, 4> parts{};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos || dot == 0 || dot > 3) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + dot, parts[i]);
    // from_chars must consume the whole part, so "1.2.3.4.5" fails on its last part "4.5".
    if (ec != std::errc() || end != text.data() + dot || parts[i] > 255) return std::nullopt;
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return parts;
}

// The eight 16-bit groups of an IPv6 text ("::1", "0:0::1", "::ffff:127.0.0.1").
std::optional<std::array<unsigned, 8>> ipv6_groups(std::string_view text) {
  // Groups before a "::" collect in head and groups after it in tail; tail is later right-aligned
  // into the eight slots, which fills the gap with zeros.
  std::array<unsigned, 8> head{};
  std::array<unsigned, 8> tail{};
  std::size_t heads = 0;
  std::size_t tails = 0;
  bool gap = false;
  if (text.starts_with("::")) {
    gap = true;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    std::array<unsigned, 8>& into = gap ? tail : head;
    std::size_t& count = gap ? tails : heads;
    const std::size_t colon = text.find(':');
    const std::string_view part = text.substr(0, colon);
    if (part.find('.') != std::string_view::npos && colon == std::string_view::npos) {
      const auto v4 = ipv4_parts(part);
      if (!v4 || count + 2 > 8) return std::nullopt;
      into[count++] = static_cast<unsigned>((*v4)[0] << 8 | (*v4)[1]);
      into[count++] = static_cast<unsigned>((*v4)[2] << 8 | (*v4)[3]);
      break;
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, 16);
    if (part.empty() || part.size() > 4 || ec != std::errc() || end != part.data() + part.size() ||
        count >= 8) {
      return std::nullopt;
    }
    into[count++] = value;
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
    // A colon right after a group's colon opens the gap; a second gap, or a single trailing colon,
    // is rejected.
    if (text.starts_with(":")) {
      if (gap) return std::nullopt;
      gap = true;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return std::nullopt;
    }
  }
  // A gap stands for at least one zero group, so at most seven explicit groups may go with it, and
  // without a gap exactly eight are needed. For "0:0::1", heads=2 and tails=1, giving
  // 0,0,0,0,0,0,0,1.
  if (heads + tails > (gap ? 7u : 8u) || (!gap && heads != 8)) return std::nullopt;
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < heads; ++i) groups[i] = head[i];
  for (std::size_t i = 0; i < tails; ++i) groups[8 - tails + i] = tail[i];
  return groups;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string name = lower_ascii(host);
  // Brackets come off only as a pair, and one trailing dot is dropped, so "[::1]" and "LocalHost."
  // both count as loopback.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost") return true;
  // Any 127.x.y.z address counts, not only 127.0.0.1.
  if (const auto v4 = ipv4_parts(name)) return (*v4)[0] == 127;
  const auto v6 = ipv6_groups(name);
  if (!v6) return false;
  const auto& g = *v6;
  const bool zero_head = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0;
  if (zero_head && g[5] == 0 && g[6] == 0 && g[7] == 1) return true;  // ::1
  return zero_head && g[5] == 0xffff && (g[6] >> 8) == 127;           // ::ffff:127.x.y.z
}

std::string status_text(long status) {
  const char* reason = "";
  switch (status) {
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: break;
  }
  // Unlisted codes get no reason phrase: 418 gives "HTTP 418", while 404 gives "HTTP 404 Not
  // Found".
  std::string text = "HTTP " + std::to_string(status);
  if (*reason) text += std::string(" ") + reason;
  return text;
}

}  // namespace desktop_client::http
