// The WinHTTP client against a real HTTP peer: the reference back end of the Linux build,
// started by tests/windows/http_with_backend, which names it in TALLOWIN_TEST_BACKEND_URL and
// its data folder in TALLOWIN_TEST_BACKEND_DATA. Without them the tests that need the peer
// skip; the failures that need no peer (refused port, connect time-out) always run.

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "desktop_client/http_client.hpp"
#include "desktop_client/util/json.hpp"
#include "support/http_checks.hpp"
#include "support/loopback_peer.hpp"
#include "support/silent_listener.hpp"
#include "support/support.hpp"

namespace http = desktop_client::http;
using desktop_client::Json;

namespace {

// Hex SHA-256 of the bytes through Windows CNG: open the algorithm provider, make a hash object,
// feed all bytes, finish into the 32-byte digest, then write each byte as two lowercase hex
// digits, high nibble first (0xAB gives "ab"), for 64 characters in all. If any step fails, the
// result is the empty string. Handles are released in the reverse order of opening. The multipart
// test compares this with the sha256 the back end reports.
std::string sha256_hex(const std::string& bytes) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[32];
  std::string out;
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return out;
  if (BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
    // BCryptHashData takes a non-const byte pointer, hence the const_cast; the bytes are only
    // read.
    if (BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                       static_cast<ULONG>(bytes.size()), 0) == 0 &&
        BCryptFinishHash(hash, digest, sizeof digest, 0) == 0) {
      static const char hex[] = "0123456789abcdef";
      for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
      }
    }
    BCryptDestroyHash(hash);
  }
  BCryptCloseAlgorithmProvider(alg, 0);
  return out;
}

using http_checks::File;
using http_checks::sample_bytes;

// Binary read by wide path, so files with Chinese names under data_ open; the tests check the File
// as a boolean before using it.
File open_read(const std::filesystem::path& path) { return File(_wfopen(path.c_str(), L"rb")); }

// An unset variable reads as empty, which SetUp takes as no back end.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Wine's ntdll exports wine_get_version and Windows' own does not, so finding that export tells
// the run is under wine.
bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The fixture for tests that need the back end. SetUp reads its URL and data folder, skips when
// either is missing, and writes into that folder the files the back end then serves: the sample
// blob and a small file with a Chinese name.
class WinHttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = environment("TALLOWIN_TEST_BACKEND_URL");
    // The back end runs on the build machine; wine shows its root folder as drive Z:.
    std::string data = environment("TALLOWIN_TEST_BACKEND_DATA");
    // A POSIX absolute path such as /srv/data becomes Z:/srv/data, the same folder as wine shows
    // it.
    if (data.rfind('/', 0) == 0) data = "Z:" + data;
    if (base_.empty() || data.empty()) {
      GTEST_SKIP() << "no reference back end: run through tests/windows/http_with_backend, which "
                      "starts the Linux build's one";
    }
    data_ = testsupport::u8(data);
    // 3 * 1024 * 1024 + 123 = 3,145,851 bytes. The streamed, broken-transfer and upload checks all
    // compare against this blob.
    blob_ = sample_bytes(3 * 1024 * 1024 + 123);
    testsupport::write_file(data_ / "blob.bin", blob_);
    testsupport::write_file(data_ / testsupport::u8("中文 名.txt"), "你好");
  }

  // What the back end was asked, as "METHOD target", oldest first.
  std::vector<std::string> requests() {
    // Asks the back end with a 5 s time-out and parses its JSON array of strings.
    return Json::parse(http::get(base_ + "/api/requests", 5.0).body).get<std::vector<std::string>>();
  }

  std::string base_;
  std::filesystem::path data_;
  std::string blob_;
};

// Error statuses come back in the Response like 200 does; status_text turns a code into the "HTTP
// <code> <reason>" line.
TEST_F(WinHttpClient, StatusOfAnAnswerIsReportedNotThrown) {
  const struct {
    std::string path;
    long status;
  } cases[] = {{"/health", 200}, {"/files/unknown.bin", 404}, {"/nowhere", 404}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(http::get(base_ + c.path, 5.0).status, c.status);
  }
  EXPECT_EQ(http::status_text(404), "HTTP 404 Not Found");
}

TEST_F(WinHttpClient, RedirectIsFollowedToAFileWithAChineseName) {
  // The target is the percent-encoded UTF-8 form of the file written in SetUp, so the body must be
  // that file's text.
  const http::Response r =
      http::get(base_ + "/redirect/files/%E4%B8%AD%E6%96%87%20%E5%90%8D.txt", 5.0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "你好");
  EXPECT_EQ(r.content_type, "application/octet-stream");
  // The two entries before the newest are checked: the redirect, then the file it pointed to, each
  // sent by the client as its own GET.
  const std::vector<std::string> seen = requests();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[seen.size() - 3], "GET /redirect/files/%E4%B8%AD%E6%96%87%20%E5%90%8D.txt");
  EXPECT_EQ(seen[seen.size() - 2], "GET /files/%E4%B8%AD%E6%96%87%20%E5%90%8D.txt");
}

// The query gzip=1 asks for a gzip-encoded body; either way the client must hand back exactly the
// blob's bytes.
TEST_F(WinHttpClient, StreamedBodyArrivesWholeInBoundedPiecesAlsoGzipEncoded) {
  // gzip is decoded here, since WinHTTP's own decoding is not offered.
  http_checks::check_streamed_downloads(base_, blob_);
  // The whole-body request decodes as well.
  EXPECT_TRUE(http::get(base_ + "/files/blob.bin?gzip=1", 10.0).body == blob_);
}

TEST_F(WinHttpClient, StreamedCallerStopsOnErrorStatusBeforeAnyPiece) {
  http_checks::check_caller_stops_on_error_status(base_);
}

TEST_F(WinHttpClient, BrokenTransferFailsAfterDeliveringWhatArrived) {
  http_checks::check_broken_transfer_fails(base_, blob_);
}

// A part is (field, file name, open FILE*, plain value). Two file parts share the field "files",
// and the last part is a plain field with no file. The back end answers with each file's name,
// size and sha256 and the field's value, compared as one JSON.
TEST_F(WinHttpClient, MultipartSendsChineseFileNamesFilesAndFields) {
  const std::string small = "第二个文件";
  testsupport::write_file(data_ / testsupport::u8("明细.csv"), small);
  File big = open_read(data_ / "blob.bin");
  File second = open_read(data_ / testsupport::u8("明细.csv"));
  ASSERT_TRUE(big && second);
  const http::Response r = http::post_multipart(
      base_ + "/api/upload-and-unpack",
      {{"files", "报告 2024.xlsx", big.get(), std::nullopt},
       {"files", "明细.csv", second.get(), std::nullopt},
       {"source_folder", "", nullptr, std::string("D:\\账目\\2024\\")}},
      10.0);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json expected = {
      {"files",
       {{{"name", "报告 2024.xlsx"}, {"size", blob_.size()}, {"sha256", sha256_hex(blob_)}},
        {{"name", "明细.csv"}, {"size", small.size()}, {"sha256", sha256_hex(small)}}}},
      {"source_folder", "D:\\账目\\2024\\"}};
  EXPECT_EQ(Json::parse(r.body), expected);

  // A file part starts where the file stands; at its end it is an empty part.
  File rest = open_read(data_ / "blob.bin");
  ASSERT_TRUE(rest);
  // The part is read from offset 1000, so the back end sees 3,145,851 - 1000 = 3,144,851 bytes,
  // hashed from that point. The time-out here is std::nullopt.
  _fseeki64(rest.get(), 1000, SEEK_SET);
  const Json answer = Json::parse(
      http::post_multipart(base_ + "/api/upload", {{"file", "rest.bin", rest.get(), std::nullopt}},
                           std::nullopt)
          .body);
  EXPECT_EQ(answer["size"], blob_.size() - 1000);
  EXPECT_EQ(answer["sha256"], sha256_hex(blob_.substr(1000)));
  // At the end of the file there is nothing left to read, and the part arrives with size 0.
  _fseeki64(rest.get(), 0, SEEK_END);
  EXPECT_EQ(Json::parse(http::post_multipart(base_ + "/api/upload",
                                             {{"file", "empty.bin", rest.get(), std::nullopt}}, 5.0)
                            .body)["size"],
            0);
}

// ---- failures that need no peer ----------------------------------------------------------------

TEST(WinHttpFailures, RefusedPortAndAddressesThatAreNotWebAddressesThrow) {
  // free_port gives a port with no listener, so the connection is refused. The error must name
  // "connect" and must come well before the 5 s time-out, which the 4 s bound checks.
  const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::free_port()) + "/health";
  const auto start = std::chrono::steady_clock::now();
  try {
    http::get(refused, 5.0);
    FAIL() << "refused connection counted as an answer";
  } catch (const http::HttpError& e) {
    EXPECT_NE(std::string(e.what()).find("connect"), std::string::npos) << e.what();
  }
  // Refused at once, not after the time-out.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 4.0);
  // Neither a malformed string nor a file: URL gets a status; both throw HttpError.
  EXPECT_THROW(http::get("not a url", 2.0), http::HttpError);
  EXPECT_THROW(http::get("file:///C:/windows/win.ini", 2.0), http::HttpError);
  // tcp_connect reports the refusal as false instead of throwing.
  EXPECT_FALSE(http::tcp_connect("127.0.0.1", testsupport::free_port(), 1.0));
}

// A listener whose backlog is full: the kernel completes no further connection, so a new
// one waits in its connect until the client's time-out.
class FullListener {
 public:
  // Binds to port 0 on loopback, so the system picks the port, which getsockname then reads back.
  // The backlog is 1. If bind, listen or getsockname fails, port_ stays 0 and full_ false, and the
  // test skips.
  FullListener() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Fill the queue: connect until a connection no longer completes at once.
    for (int i = 0; i < 64; ++i) {
      SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
      u_long nonblocking = 1;
      ioctlsocket(s, FIONBIO, &nonblocking);
      fillers_.push_back(s);
      // A non-blocking connect returns at once, so completion is seen by select finding the socket
      // writable within 200 ms. The first socket that is not writable in that time marks the queue
      // full. If all 64 complete, full_ stays false.
      connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fd_set writable;
      FD_ZERO(&writable);
      FD_SET(s, &writable);
      timeval tv{0, 200000};
      if (select(0, nullptr, &writable, nullptr, &tv) == 0) {
        full_ = true;
        break;
      }
    }
  }
  // The fillers are closed before the listener.
  ~FullListener() {
    for (SOCKET s : fillers_) closesocket(s);
    closesocket(listener_);
  }
  // A copy would close the same sockets a second time.
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  bool full() const { return full_; }
  int port() const { return port_; }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  std::vector<SOCKET> fillers_;
  int port_ = 0;
  bool full_ = false;
};

TEST(WinHttpFailures, ConnectTimeOutEndsAStalledConnection) {
  FullListener stalled;
  if (!stalled.full()) GTEST_SKIP() << "the system completed every connection; no stalled connect to time out";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(http::get("http://127.0.0.1:" + std::to_string(stalled.port()) + "/health", 1.0),
               http::HttpError);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.5);
  EXPECT_FALSE(http::tcp_connect("127.0.0.1", stalled.port(), 0.5));
}

TEST(WinHttpFailures, ReceiveTimeOutEndsASilentPeer) {
  if (under_wine()) {
    GTEST_SKIP() << "wine's WinHTTP does not honour the receive time-out (it waits for the peer "
                    "without end); the time-outs are set the same way and this runs on Windows";
  }
  testsupport::SilentListener silent;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(http::get("http://127.0.0.1:" + std::to_string(silent.port()) + "/health", 1.0),
               http::HttpError);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The bounds are those of the connect case: failure about the 1 s time-out after the start,
  // neither at once nor much later.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.5);
}

TEST(WinHttpBounds, WholeBodiesStopAtTheirBound) { http_checks::check_whole_bodies_stop_at_their_bound(); }

}  // namespace
