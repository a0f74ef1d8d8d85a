#pragma once

// Checks of the HTTP client that every system's transport must pass against the reference
// back end at base_url (it serves /files/<name> from its data folder, /redirect/<path> and
// /broken/<name>, which ends the connection halfway).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_client/http_client.hpp"

namespace http_checks {

namespace http = desktop_client::http;

// Half text (compresses well), half noise (does not), so gzip pieces come in odd sizes.
inline std::string sample_bytes(std::size_t n) {
  std::string s;
  s.reserve(n);
  std::mt19937 rng(42);
  while (s.size() < n / 2) s += "line " + std::to_string(s.size()) + " of a compressible text\n";
  while (s.size() < n) s += static_cast<char>(rng());
  s.resize(n);
  return s;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// What a streamed download handed its caller.
struct Streamed {
  std::vector<long> statuses;
  std::string body;
  std::size_t pieces = 0;
  std::size_t largest = 0;
  bool empty_piece = false;
  bool piece_before_headers = false;
};

inline Streamed stream(const std::string& url, std::size_t piece_size = 4096) {
  Streamed s;
  http::get_streamed(
      url, 10.0, [&](long status) { s.statuses.push_back(status); },
      [&](std::string_view piece) {
        if (s.statuses.empty()) s.piece_before_headers = true;
        if (piece.empty()) s.empty_piece = true;
        s.largest = std::max(s.largest, piece.size());
        ++s.pieces;
        s.body.append(piece);
      },
      piece_size);
  return s;
}

// blob.bin (whose bytes are blob) plain, gzip-encoded (decoded on the way) and behind a
// redirect: whole, in bounded pieces, none before the status.
inline void check_streamed_downloads(const std::string& base_url, const std::string& blob) {
  for (const std::string path :
       {"/files/blob.bin", "/files/blob.bin?gzip=1", "/redirect/files/blob.bin?gzip=1"}) {
    SCOPED_TRACE(path);
    const Streamed s = stream(base_url + path);
    EXPECT_EQ(s.statuses, std::vector<long>{200});
    EXPECT_FALSE(s.piece_before_headers);
    EXPECT_FALSE(s.empty_piece);
    EXPECT_LE(s.largest, 4096u);
    EXPECT_GT(s.pieces, 1u);
    EXPECT_TRUE(s.body == blob) << "got " << s.body.size() << " bytes of " << blob.size();
  }
}

// A caller that refuses an error status ends the download before any piece arrives.
inline void check_caller_stops_on_error_status(const std::string& base_url) {
  std::size_t pieces = 0;
  try {
    http::get_streamed(
        base_url + "/files/unknown.bin", 5.0,
        [](long status) {
          if (status >= 400) throw http::HttpError(http::status_text(status));
        },
        [&](std::string_view) { ++pieces; });
    ADD_FAILURE() << "no failure";
  } catch (const http::HttpError& e) {
    EXPECT_STREQ(e.what(), "HTTP 404 Not Found");
  }
  EXPECT_EQ(pieces, 0u);
}

// A transfer cut halfway fails, after handing over exactly the bytes that did arrive.
inline void check_broken_transfer_fails(const std::string& base_url, const std::string& blob) {
  std::string got;
  try {
    http::get_streamed(base_url + "/broken/blob.bin", 5.0, nullptr,
                       [&](std::string_view piece) { got.append(piece); });
    ADD_FAILURE() << "a transfer cut halfway counted as success";
  } catch (const http::HttpError& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
  EXPECT_LT(got.size(), blob.size());
  EXPECT_EQ(got, blob.substr(0, got.size()));
}

}  // namespace http_checks
