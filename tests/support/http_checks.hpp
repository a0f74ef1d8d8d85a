#pragma once

// Checks of the HTTP client that every system's transport must pass against the reference
// back end at base_url (it serves /files/<name> from its data folder, /redirect/<path> and
// /broken/<name>, which ends the connection halfway).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_client/http_client.hpp"
#include "support/loopback_peer.hpp"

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

// A body read whole stops at its bound: an answer far larger than the bound (announced, or sent
// chunked without a length) is refused after little more than the bound went over the wire,
// and the refusal names the bound. The peer gives up after 256 MiB, so a client that reads on
// shows as one that took far more than its bound.
inline void check_whole_bodies_stop_at_their_bound() {
  constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
  constexpr std::uint64_t kPeerMost = 256ull * 1024 * 1024;
  // Socket buffers on both sides hold a few MiB that the client never asked for.
  constexpr std::uint64_t kSlack = 24ull * 1024 * 1024;
  struct Case {
    const char* what;
    std::uint64_t size;
    bool chunked;
    bool post;
    std::size_t bound;
  };
  const Case cases[] = {
      {"upload answered by 1.5 GiB", kGiB + kGiB / 2, false, true, http::ANSWER_BODY_BOUND},
      {"health answered by 3 GiB", 3 * kGiB, false, false, 1024 * 1024},
      {"chunked answer without a length", 3 * kGiB, true, false, 1024 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::LoopbackPeer peer(testsupport::LoopbackPeer::endless_body(c.size, c.chunked, kPeerMost));
    try {
      if (c.post) {
        http::FormPart field;
        field.name = "source_folder";
        field.text = "x";
        http::post_multipart(peer.base_url() + "/api/upload", {field}, 30.0, c.bound);
      } else {
        http::get(peer.base_url() + "/health", 30.0, c.bound);
      }
      ADD_FAILURE() << "an answer beyond the bound was taken";
    } catch (const http::BodyTooLarge& e) {
      EXPECT_EQ(e.bound(), c.bound);
      EXPECT_NE(std::string(e.what()).find(std::to_string(c.bound)), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "refused for another reason: " << e.what();
    }
    EXPECT_LT(peer.bytes_sent(), c.bound + kSlack) << "the client read on past its bound";
  }
}

}  // namespace http_checks
