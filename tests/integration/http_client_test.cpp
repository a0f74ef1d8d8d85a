/*
 * Exercises the HTTP client against a local reference back end and small loopback peers: streamed
 * and redirected downloads, error statuses, multipart uploads, transport failures, timeouts, TCP
 * probes, concurrent calls, body bounds and proxy routing. HttpClientTest writes a blob of 3 MiB
 * plus 123 bytes and a UTF-8-named text file into a temporary folder that a fresh server serves
 * for each test. Uploads are checked by comparing the sizes and SHA-256 digests the server reports
 * with those computed here. Several checks live in http_checks and receive only the base address
 * and the blob.
 */
#include "desktop_client/http_client.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/http_checks.hpp"
#include "support/loopback_peer.hpp"
#include "support/silent_listener.hpp"
#include "reference_backend.hpp"
#include "support/support.hpp"

namespace http = desktop_client::http;
using Json = nlohmann::ordered_json;
using testsupport::TempDir;

namespace {

// Hashes in one EVP_Digest call and writes each digest byte as two lowercase hex digits, so a
// 32-byte digest gives 64 characters. buf holds the two digits plus the terminator.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    out += buf;
  }
  return out;
}

using http_checks::File;
using http_checks::sample_bytes;

class HttpClientTest : public ::testing::Test {
 protected:
  // The server starts after both files exist and serves data_, so every test can fetch them
  // straight away.
  void SetUp() override {
    // That is 3,145,728 + 123 = 3,145,851 bytes.
    blob_ = sample_bytes(3 * 1024 * 1024 + 123);
    testsupport::write_file(data_ / "blob.bin", blob_);
    testsupport::write_file(data_ / "中文 名.txt", "你好");
    reference_backend::Options o;
    o.data_dir = data_.path();
    server_ = std::make_unique<reference_backend::Server>(o);
    server_->start();
    base_ = server_->base_url();
  }

  // Declared first, so it is destroyed last, after the server that serves it has gone.
  TempDir data_;
  std::string blob_;
  std::unique_ptr<reference_backend::Server> server_;
  std::string base_;
};

TEST_F(HttpClientTest, StreamedDownloadsArriveWholeInBoundedPieces) {
  http_checks::check_streamed_downloads(base_, blob_);
}

TEST_F(HttpClientTest, GetFollowsRedirectsAndReportsFinalStatus) {
  // The server records two requests, the redirect and its target. The target keeps the
  // percent-encoding, and the body shows the text file from SetUp was reached.
  const http::Response r = http::get(base_ + "/redirect/files/%E4%B8%AD%E6%96%87%20%E5%90%8D.txt", 5.0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "你好");
  EXPECT_EQ(r.content_type, "application/octet-stream");
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], "GET /files/%E4%B8%AD%E6%96%87%20%E5%90%8D.txt");
}

TEST_F(HttpClientTest, ErrorStatusIsReportedNotThrown) {
  const http::Response r = http::get(base_ + "/files/unknown.bin", 5.0);
  EXPECT_EQ(r.status, 404);
  // Known codes carry their reason phrase. An unknown code such as 599 gives only the number.
  EXPECT_EQ(http::status_text(r.status), "HTTP 404 Not Found");
  EXPECT_EQ(http::status_text(599), "HTTP 599");
}

TEST_F(HttpClientTest, StreamedCallerStopsOnErrorStatusBeforeAnyPiece) {
  http_checks::check_caller_stops_on_error_status(base_);
}

TEST_F(HttpClientTest, BrokenTransferFailsAfterDeliveringWhatArrived) {
  http_checks::check_broken_transfer_fails(base_, blob_);
}

// Two file parts share the field name "files", and a text field passes no FILE* and carries its
// value instead. The server answers with each file's name, size and digest in send order, plus the
// field.
TEST_F(HttpClientTest, MultipartStreamsFilesWithUtf8NamesAndTextFields) {
  const std::string small = "第二个文件";
  testsupport::write_file(data_ / "small.csv", small);
  File big(std::fopen((data_ / "blob.bin").c_str(), "rb"));
  File second(std::fopen((data_ / "small.csv").c_str(), "rb"));
  ASSERT_TRUE(big && second);
  const http::Response r = http::post_multipart(
      base_ + "/api/upload-and-unpack",
      {{"files", "报告 2024.xlsx", big.get(), std::nullopt},
       {"files", "明细.csv", second.get(), std::nullopt},
       {"source_folder", "", nullptr, std::string("D:/账目/2024/")}},
      10.0);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json answer = Json::parse(r.body);
  const Json expected = {
      {"files",
       {{{"name", "报告 2024.xlsx"}, {"size", blob_.size()}, {"sha256", sha256_hex(blob_)}},
        {{"name", "明细.csv"}, {"size", small.size()}, {"sha256", sha256_hex(small)}}}},
      {"source_folder", "D:/账目/2024/"}};
  EXPECT_EQ(answer, expected);
}

TEST_F(HttpClientTest, MultipartSendsFileFromItsCurrentPosition) {
  // Reading starts at offset 1000, so the server must see blob_.size() - 1000 bytes, with the
  // digest of that tail.
  File f(std::fopen((data_ / "blob.bin").c_str(), "rb"));
  ASSERT_TRUE(f);
  std::fseek(f.get(), 1000, SEEK_SET);
  const http::Response r =
      http::post_multipart(base_ + "/api/upload", {{"file", "rest.bin", f.get(), std::nullopt}}, std::nullopt);
  ASSERT_EQ(r.status, 200);
  const Json answer = Json::parse(r.body);
  EXPECT_EQ(answer["size"], blob_.size() - 1000);
  EXPECT_EQ(answer["sha256"], sha256_hex(blob_.substr(1000)));

  // At its end: an empty part, not a failure.
  std::fseek(f.get(), 0, SEEK_END);
  const http::Response empty =
      http::post_multipart(base_ + "/api/upload", {{"file", "empty.bin", f.get(), std::nullopt}}, 5.0);
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(Json::parse(empty.body)["size"], 0);
}

TEST_F(HttpClientTest, UnreadableFilePartFailsWithTheReadError) {
  // A folder opens as a FILE* on Linux but cannot be read.
  File folder(std::fopen(data_.path().c_str(), "rb"));
  ASSERT_TRUE(folder);
  try {
    http::post_multipart(base_ + "/api/upload", {{"file", "x", folder.get(), std::nullopt}}, 5.0);
    FAIL() << "an unreadable file was sent";
  } catch (const http::HttpError& e) {
    // The error text is "cannot read file: " followed by the system's message for the failed read.
    EXPECT_EQ(std::string(e.what()), "cannot read file: Is a directory");
  }
}

// A separate server set to fail uploads. Its 422 answer and JSON body come back as a response, not
// as an exception.
TEST_F(HttpClientTest, UploadErrorAnswerIsReturnedWithItsBody) {
  reference_backend::Options o;
  o.upload_error = true;
  reference_backend::Server failing(o);
  failing.start();
  File f(std::fopen((data_ / "blob.bin").c_str(), "rb"));
  const http::Response r = http::post_multipart(failing.base_url() + "/api/upload-and-unpack",
                                                {{"files", "a.xlsx", f.get(), std::nullopt}}, 10.0);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(Json::parse(r.body)["detail"], "无法解析上传的文件");
}

// Nothing listens on the free port, so the connection is refused. The thrown text must name the
// host. A malformed address and a file: address must both throw.
TEST(HttpClientFailures, TransportFailuresThrowWithCurlsText) {
  const int refused = testsupport::free_port();
  try {
    http::get("http://127.0.0.1:" + std::to_string(refused) + "/health", 2.0);
    FAIL() << "refused connection counted as an answer";
  } catch (const http::HttpError& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
  }
  EXPECT_THROW(http::get("not a url", 2.0), http::HttpError);
  // Only web addresses are fetched.
  EXPECT_THROW(http::get("file:///etc/hostname", 2.0), http::HttpError);
}

// With a 1-second timeout against a listener that never answers, the call must fail after at least
// 0.9 seconds and well before 3.5 seconds.
TEST(HttpClientFailures, TimeOutBoundsEachWait) {
  testsupport::SilentListener silent;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(http::get("http://127.0.0.1:" + std::to_string(silent.port()) + "/health", 1.0),
               http::HttpError);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.5);
}

// Ports outside 1..65535 must give false without trying to connect. 65536 and 1<<40 would both
// become 0 if cut to 16 bits.
TEST(HttpClientTcp, ConnectOnlyProbe) {
  reference_backend::Server server(reference_backend::Options{});
  server.start();
  EXPECT_TRUE(http::tcp_connect("127.0.0.1", server.port(), 1.0));
  EXPECT_TRUE(http::tcp_connect("localhost", server.port(), 1.0));
  EXPECT_FALSE(http::tcp_connect("127.0.0.1", testsupport::free_port(), 1.0));
  for (long long bad : {0LL, -1LL, 65536LL, 1LL << 40}) EXPECT_FALSE(http::tcp_connect("127.0.0.1", bad, 1.0));
  // Nothing was sent: the server saw no request.
  EXPECT_TRUE(server.requests().empty());
}

// Eight threads each make five calls, so all 40 must succeed.
TEST(HttpClientThreads, ConcurrentRequestsEachGetTheirOwnAnswer) {
  reference_backend::Server server(reference_backend::Options{});
  server.start();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        if (http::get(server.base_url() + "/health", 5.0).status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
}

}  // namespace

namespace {

TEST(HttpClientBounds, WholeBodiesStopAtTheirBound) { http_checks::check_whole_bodies_stop_at_their_bound(); }

// The user's proxy variables carry every address but loopback: a LAN or cloud name reaches the
// proxy (which answers itself; nothing leaves the machine), the local back end never does.
TEST(HttpClientProxy, LoopbackGoesDirectOtherAddressesThroughTheUsersProxy) {
  // Answers a CONNECT tunnel with 403 and any plain request with 200 "via proxy".
  testsupport::LoopbackPeer proxy([](const testsupport::LoopbackPeer::Request& r,
                                     const testsupport::LoopbackPeer::Send& send) {
    // A tunnel is refused: the proxy only has to show what reached it.
    testsupport::LoopbackPeer::fixed(r.method == "CONNECT" ? 403 : 200, "via proxy")(r, send);
  });
  testsupport::LoopbackPeer backend(testsupport::LoopbackPeer::fixed(200, "direct"));
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  testsupport::ScopedEnv http_proxy("http_proxy", proxy_url);
  testsupport::ScopedEnv https_proxy("https_proxy", proxy_url);
  // no_proxy names only an unrelated host, and NO_PROXY is unset, so the loopback exemption must
  // come from the client itself.
  testsupport::ScopedEnv no_proxy("no_proxy", "kestrune-elsewhere.test");
  testsupport::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  const std::string port = std::to_string(backend.port());

  struct Case {
    std::string url;
    bool through_proxy;
  };
  const Case cases[] = {
      {"http://kestrune-lan.test:9002/health", true},
      {"https://kestrune-cloud.test/health", true},
      {"http://127.0.0.1:" + port + "/health", false},
      {"http://localhost:" + port + "/health", false},
      {"http://LOCALHOST:" + port + "/health", false},
      {"http://127.0.0.2:" + port + "/health", false},
      {"http://[::1]:" + port + "/health", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The request count is taken before each call, so only requests made by this case are counted.
    const std::size_t before = proxy.requests().size();
    std::string body;
    try {
      body = http::get(c.url, 5.0).body;
    } catch (const http::HttpError&) {
      // 127.0.0.2 and ::1 find no listener, and the proxy refuses the tunnel.
    }
    const auto seen = proxy.requests();
    // The proxy request count grows by one for proxied names and by none for every loopback form.
    EXPECT_EQ(seen.size() - before, c.through_proxy ? 1u : 0u);
    if (c.through_proxy && seen.size() > before) {
      // The proxied request's target must carry the original host name.
      EXPECT_NE(seen.back().target.find("kestrune-"), std::string::npos) << seen.back().target;
    }
    if (c.url.find("//127.0.0.1:") != std::string::npos || c.url.find("ocal") != std::string::npos) {
      EXPECT_EQ(body, "direct");
    }
  }
}

}  // namespace
