// Rules of the HTTP client that need no peer.

#include <gtest/gtest.h>

#include <string>

#include "desktop_client/http_client.hpp"

namespace {

namespace http = desktop_client::http;

// Loopback decides whether a proxy may carry a request: a miss sends the local back end through
// the user's proxy, a false hit sends a company address around it.
TEST(HttpRules, LoopbackHosts) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},        {"LOCALHOST", true},         {"localhost.", true},
      {"127.0.0.1", true},        {"127.255.255.254", true},   {"127.0.0.2", true},
      {"::1", true},              {"[::1]", true},             {"0:0:0:0:0:0:0:1", true},
      {"::0:1", true},            {"::ffff:127.0.0.1", true},  {"[::FFFF:127.1.2.3]", true},
      {"128.0.0.1", false},       {"10.0.0.5", false},         {"126.255.255.255", false},
      {"127.0.0.256", false},     {"127.0.0", false},          {"127.0.0.1.kestrune-lan.test", false},
      {"localhost.kestrune-lan.test", false}, {"kestrune-localhost", false}, {"", false},
      {"::2", false},             {"::", false},               {"1::1", false},
      {"::ffff:10.0.0.1", false}, {":::1", false},             {"0:0:0:0:0:0:0:0:1", false},
      {"[::1", false},            {"127.0.0.01x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::is_loopback_host(c.host), c.loopback) << c.host;
}

}  // namespace
