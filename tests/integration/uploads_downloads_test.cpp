// Uploads, the folder import and downloads of the page bridge against real HTTP peers: the
// reference back end for the service's behaviour, a small scripted server for the answers the
// back end never gives (201, bodies that are not JSON, odd details).

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop_client/api_handlers.hpp"
#include "reference_backend.hpp"
#include "support/bridge_test_app.hpp"
#include "support/loopback_peer.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using bridgetest::put;
using bridgetest::TestApp;
using desktop_client::Json;

// Hashes the bytes with SHA-256 through OpenSSL's one-shot EVP_Digest, which sets length to 32.
// Each digest byte becomes two lowercase hex digits, high nibble first, so the byte 0xA7 gives
// "a7" and the result is 64 characters.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  return hex;
}

// Deterministic filler: the same size and seed always give the same bytes, because mt19937 is
// seeded explicitly and only the low 8 bits of each draw are kept. Tests rebuild expected contents
// and hashes from this.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xff);
  return bytes;
}

// The per-file record the bridge is expected to report: the display name, the byte count and the
// hex SHA-256 of the bytes. Tests compare whole answers against it, so key names and value types
// must match exactly.
Json summary(const std::string& name, const std::string& bytes) {
  return Json{{"name", name}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)}};
}

// The failure shape every bridge operation returns: success false plus the exact error text.
Json error_record(const std::string& text) { return Json{{"success", false}, {"error", text}}; }

// A scripted HTTP peer on a free port of 127.0.0.1.
class ScriptedServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Each POST on any path first has its body drained through the content reader, accepting every
  // multipart part and chunk, so the client finishes sending before the handler writes the
  // scripted status and body.
  explicit ScriptedServer(Handler handler) {
    server_.Post(".*", [handler](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
      reader([](const httplib::MultipartFormData&) { return true; }, [](const char*, std::size_t) { return true; });
      handler(req, res);
    });
    // Binds before the listener thread starts, so port() is valid as soon as the constructor
    // returns. The loop below then waits at most 500 × 10 ms = 5 s for the server to run.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // stop() must come before join(), or join would wait forever on listen_after_bind.
  ~ScriptedServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Fixture for every transfer test: a temporary folder, the bridge app configured on it, and a
// reference back end serving files from the "served" subfolder.
class TransferTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  // Initialised from tmp, so tmp must stay declared before app and served. Members are destroyed
  // in reverse order: backend first, then app, then the temporary folder.
  TestApp app{tmp.path()};
  fs::path served = tmp.path() / "served";
  std::unique_ptr<reference_backend::Server> backend;

  void SetUp() override {
    fs::create_directories(served);
    start_backend({});
  }

  // Replaces any running back end. reset() destroys the old server before the new one is built.
  // Host, port and data folder are always overwritten, whatever the test passed in. The app is
  // then pointed at the port the started server reports.
  void start_backend(reference_backend::Options options) {
    backend.reset();
    options.host = "127.0.0.1";
    options.port = 0;
    options.data_dir = served;
    backend = std::make_unique<reference_backend::Server>(options);
    backend->start();
    point_at(backend->port());
  }

  // Local mode on 127.0.0.1:port: both upload addresses and backend_url lead there.
  void point_at(int port) {
    app.config().update([&](auto& cfg) {
      cfg.server.deploy_mode = "local";
      cfg.server.host = "127.0.0.1";
      cfg.server.port = port;
      cfg.workspace_dir = (tmp.path() / "ws").string();
    });
  }

  // Back-end requests are recorded as "METHOD target" strings; this keeps those starting with the
  // prefix, in their recorded order.
  std::vector<std::string> requests_of(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& r : backend->requests()) {
      if (r.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
};

// ---- single upload ----------------------------------------------------------------------------

TEST_F(TransferTest, SingleUploadGoesToTheLocalAddressInEveryMode) {
  // 300000 bytes with seed 1; the Chinese name with a space checks that non-ASCII names reach the
  // form unchanged.
  const std::string bytes = random_bytes(300000, 1);
  const fs::path file = tmp.path() / "in" / "报告 1.xlsx";
  put(file, bytes);
  const Json expected = Json{{"success", true}, {"data", summary("报告 1.xlsx", bytes)}};
  EXPECT_EQ(app.upload_local_file(Json{{"path", file.string()}}).dump(), expected.dump());

  // The cloud and LAN addresses point at port 1, where nothing answers. The uploads still
  // succeeding shows they go to the local host and port whatever the mode.
  for (const char* mode : {"cloud", "lan"}) {
    app.config().update([&](auto& cfg) {
      cfg.server.deploy_mode = mode;
      cfg.server.cloud_url = "http://127.0.0.1:1";
      cfg.server.lan_host = "127.0.0.1";
      cfg.server.lan_port = 1;
    });
    EXPECT_EQ(app.upload_local_file(file.string()).dump(), expected.dump()) << mode;
  }
  // One POST per call: the local-mode upload plus one each in cloud and LAN mode.
  EXPECT_EQ(requests_of("POST /api/upload").size(), 3u);
}

TEST_F(TransferTest, SingleUploadFailures) {
  // A missing path yields the fixed missing-file text and sends nothing.
  EXPECT_EQ(app.upload_local_file((tmp.path() / "nothing.xlsx").string()), error_record("文件不存在"));

  // A folder passes the existence test and fails to open.
  const Json folder = app.upload_local_file(tmp.path().string());
  EXPECT_EQ(folder["success"], false);
  EXPECT_NE(folder["error"].get<std::string>().find("directory"), std::string::npos) << folder.dump();
  EXPECT_TRUE(requests_of("POST").empty());

  const fs::path file = tmp.path() / "a.csv";
  put(file, "x,y\n");
  {
    // A 201 is not taken as success: only the status is reported, and the JSON detail is ignored.
    ScriptedServer created([](const httplib::Request&, httplib::Response& res) {
      res.status = 201;
      res.set_content(R"({"detail": "made"})", "application/json");
    });
    point_at(created.port());
    EXPECT_EQ(app.upload_local_file(file.string()), error_record("上传失败: 201"));
  }
  {
    ScriptedServer not_json([](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_content("<html>ok</html>", "text/html");
    });
    point_at(not_json.port());
    const Json answer = app.upload_local_file(file.string());
    EXPECT_EQ(answer["success"], false);
    EXPECT_FALSE(answer["error"].get<std::string>().empty());
  }
  // free_port gives a port with no listener, so the connection is refused and the error text must
  // not be empty.
  point_at(testsupport::free_port());  // nobody listens
  const Json refused = app.upload_local_file(file.string());
  EXPECT_EQ(refused["success"], false);
  EXPECT_FALSE(refused["error"].get<std::string>().empty());
}

// A service that answers an upload with 1.5 GiB is not read beyond the answer bound: the page
// gets the refusal naming the bound, and the peer sent little more than the bound.
TEST_F(TransferTest, HugeServiceAnswersAreRefusedAtTheirBound) {
  put(tmp.path() / "in" / "a.xlsx", "x");
  for (const char* operation : {"upload_local_file", "import_folder_via_upload"}) {
    SCOPED_TRACE(operation);
    // The peer offers 1.5 GiB (3 << 29 bytes). The refusal names 67108864 bytes, which is 64 MiB.
    testsupport::LoopbackPeer peer(testsupport::LoopbackPeer::endless_body(3ull << 29, false, 256ull << 20));
    point_at(peer.port());
    const Json answer = std::string(operation) == "upload_local_file"
                            ? app.upload_local_file((tmp.path() / "in" / "a.xlsx").string())
                            : app.import_folder_via_upload((tmp.path() / "in").string());
    EXPECT_EQ(answer, error_record("服务回答过大: 上限为 67108864 字节"));
    // 88 MiB ((64 + 24) << 20): the bound plus 24 MiB of slack for what sockets buffer before the
    // client stops reading.
    EXPECT_LT(peer.bytes_sent(), (64ull + 24) << 20);
  }
}

TEST_F(TransferTest, ServiceAnswerReachesThePageAsItsJsonParseReadsIt) {
  // The page's JSON.parse takes lone surrogates and numbers beyond a double's range: so does
  // the answer, whichever upload it comes from.
  const fs::path file = tmp.path() / "one" / "a.csv";
  put(file, "x,y\n");
  struct Case {
    std::string body;
    std::string answer;  // the answer's JSON text, as it goes to the page
  };
  // Cases 1 and 2 keep lone surrogates and out-of-range numbers as written. Case 3 drops the
  // leading byte-order mark and replaces the invalid byte. Case 4 fails at byte 8: in {"a": 1,}
  // the comma is byte 7, so the closing brace at byte 8 stands where a member name should be.
  const std::vector<Case> cases = {
      {R"({"name":"\ud800","n":1e400})", R"({"success":true,"data":{"name":"\ud800","n":1e400}})"},
      {R"(["\udfff", -1e400, 99999999999999999999])", R"({"success":true,"data":["\udfff",-1e400,99999999999999999999]})"},
      {"\xEF\xBB\xBF\"bad \xFF byte\"", "{\"success\":true,\"data\":\"bad \xEF\xBF\xBD byte\"}"},
      {"{\"a\": 1,}", R"({"success":false,"error":"the answer is not JSON: expected a member name at byte 8"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ScriptedServer server([&](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_content(c.body, "application/json");
    });
    point_at(server.port());
    // Both operations go through bridge_function with a one-element argument array, as the page
    // calls them. answer_text gives the exact text the page would parse.
    for (const auto& [operation, argument] : {std::pair{"upload_local_file", file.string()},
                                              std::pair{"import_folder_via_upload", file.parent_path().string()}}) {
      const auto answer = app.bridge_function(operation)(Json::array({argument}));
      EXPECT_EQ(desktop_client::platform::bridge::answer_text(answer), c.answer) << operation;
    }
  }
}

TEST_F(TransferTest, NamesThatAreNotUtf8GoOutInTheirDisplayForm) {
  // "报告.xlsx" in GBK: the path's bytes open the file, the form carries a UTF-8 name.
  const fs::path folder = tmp.path() / "gbk";
  // The file is created under its raw bytes. Both the single upload and the folder import must
  // report the same display form, "shown", as the name.
  const fs::path file = folder / "\xB1\xA8\xB8\xE6.xlsx";
  put(file, "abc");
  const std::string shown = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.xlsx";
  EXPECT_EQ(app.upload_local_file(Json{{"path", file.string()}}).dump(),
            Json({{"success", true}, {"data", summary(shown, "abc")}}).dump());
  EXPECT_EQ(app.import_folder_via_upload(folder.string())["data"]["files"], Json::array({summary(shown, "abc")}));
}

TEST_F(TransferTest, OnlyRegularFilesAreUploaded) {
  // Devices never end and FIFOs block on opening: both answer at once, as a missing file does.
  const fs::path fifo = tmp.path() / "pipe.csv";
  // mkfifo returns 0 on success. Opening a FIFO for reading blocks until a writer appears, so an
  // upload that opened it would hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), fifo.string()}) {
    SCOPED_TRACE(path);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(app.upload_local_file(path), error_record("文件不存在"));
    // The two-second bound proves neither path was opened and read.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  // The folder import never selected them either.
  put(tmp.path() / "in" / "real.xlsx", "abc");
  // Both files carry a selected extension; only the regular one appears in the import's list.
  ASSERT_EQ(::mkfifo((tmp.path() / "in" / "pipe.xlsx").c_str(), 0600), 0);
  EXPECT_EQ(app.import_folder_via_upload((tmp.path() / "in").string())["data"]["files"],
            Json::array({summary("real.xlsx", "abc")}));
  const auto requests = backend->requests();
  // std::count matches whole strings, so the folder import's "POST /api/upload-and-unpack" does
  // not count. No single upload of the device or the FIFO was sent.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "POST /api/upload"), 0);
}

TEST_F(TransferTest, FileCutShortWhileSentEndsTheUploadWithAnError) {
  const fs::path file = tmp.path() / "big.pdf";
  // 32 MiB (32 << 20) seeded with 7: large enough that sending is still in progress when the file
  // is cut.
  put(file, random_bytes(32 << 20, 7));
  // The peer cuts the file once the first bytes arrived, then reads on as long as bytes come.
  httplib::Server server;
  // exchange(true) returns the old value, so the file is shrunk to 1000 bytes on the first body
  // chunk only; later chunks are just consumed.
  std::atomic<bool> cut{false};
  server.Post("/api/upload", [&](const httplib::Request&, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
    reader([](const httplib::MultipartFormData&) { return true; },
           [&](const char*, std::size_t) {
             if (!cut.exchange(true)) fs::resize_file(file, 1000);
             return true;
           });
    res.set_content("{}", "application/json");
  });
  // The server waits 30 s on a silent client. The 20 s limit below therefore shows the client
  // ended the upload by itself when the file came up short, not through a timeout.
  server.set_read_timeout(30, 0);
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  point_at(port);
  const auto start = std::chrono::steady_clock::now();
  const Json answer = app.upload_local_file(file.string());
  const auto took = std::chrono::steady_clock::now() - start;
  server.stop();
  thread.join();
  EXPECT_TRUE(cut);
  EXPECT_EQ(answer["success"], false);
  EXPECT_NE(answer.value("error", "").find("ended after"), std::string::npos) << answer.dump();
  // The error must say the file "ended after" some size rather than report a server or network
  // failure.
  EXPECT_LT(took, std::chrono::seconds(20));
}

// ---- folder import ----------------------------------------------------------------------------

class FolderImportTest : public TransferTest {
 protected:
  // chosen sits two levels below tmp, so "chosen/../chosen" and a sibling "other" tree stay inside
  // the temporary folder.
  fs::path chosen = tmp.path() / "tree" / "chosen";
  std::map<std::string, std::string> contents;  // relative path -> bytes

  void add(const std::string& relative, std::size_t size) {
    // The seed is the entry count plus 7, so every file gets different bytes and a different hash.
    // The map keeps the bytes for building expected summaries.
    const std::string bytes = random_bytes(size, static_cast<unsigned>(contents.size() + 7));
    put(chosen / relative, bytes);
    contents[relative] = bytes;
  }

  void SetUp() override {
    TransferTest::SetUp();
    // The sizes 1000 + index make each top-level file's size distinct. The names probe
    // case-insensitive extensions and leading "_", "~$", "." or "__". They also cover double,
    // missing, trailing-dot and bare extensions.
    for (const char* name : {"a.XLSX", "b.Csv", "_c.pdf", "x.et", "d.xlsm", "e.xls.bak", "noext", "~$g.xlsx",
                             ".h.csv", "__i.pdf", "trailing.", ".csv"}) {
      add(name, 1000 + contents.size());
    }
    add("sub/a.XLSX", 2048);
    add("sub/l2/l3/deep3.pdf", 333);
    add("sub/l2/l3/l4/deep4.pdf", 444);
    add(".git/config.csv", 10);
    add("__pycache__/m.xls", 10);
    add("~tmp/n.xlsx", 10);
    add("sub/.hidden/o.xlsx", 10);
    add("other/p.xls", 4096);
    // A file symlink, a directory symlink and a dangling symlink. Only link.csv is expected; it
    // carries a.XLSX's bytes.
    fs::create_symlink(chosen / "a.XLSX", chosen / "link.csv");
    fs::create_directory_symlink(chosen / "sub", chosen / "linked_dir");
    fs::create_symlink(chosen / "missing.csv", chosen / "dangling.csv");
  }

  // What the walk must send: the selected files in file-system order, a folder's own files
  // before those of its subfolders.
  Json expected_files(const std::set<std::string>& selected) {
    Json files = Json::array();
    std::function<void(const fs::path&, const std::string&)> visit = [&](const fs::path& folder,
                                                                        const std::string& prefix) {
      std::vector<fs::path> subfolders;
      for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string relative = prefix + entry.path().filename().string();
        // is_directory follows links, so the is_symlink check keeps linked_dir out of the
        // recursion. That entry then falls to the selection test, where it is not selected.
        if (entry.is_directory() && !entry.is_symlink()) {
          subfolders.push_back(entry.path());
        } else if (selected.count(relative)) {
          // The expected name is the link's own name, "link.csv", while the bytes are its
          // target's.
          const std::string bytes = relative == "link.csv" ? contents["a.XLSX"] : contents[relative];
          files.push_back(summary(entry.path().filename().string(), bytes));
        }
      }
      // Recursion happens only after all of the folder's own entries, giving
      // files-before-subfolders order. The prefix keeps relative paths joined with "/".
      for (const fs::path& sub : subfolders) visit(sub, prefix + sub.filename().string() + "/");
    };
    visit(chosen, "");
    return files;
  }
};

TEST_F(FolderImportTest, SendsTheSelectionInWalkOrder) {
  const std::set<std::string> selected{"a.XLSX", "b.Csv", "_c.pdf", "x.et", "link.csv",
                                       "sub/a.XLSX", "sub/l2/l3/deep3.pdf", "other/p.xls"};
  const Json files = expected_files(selected);
  // All 8 selected names must exist on disk. From SetUp, the walk keeps some files three folders
  // down but not four, and skips hidden, "__" and "~" folders.
  ASSERT_EQ(files.size(), selected.size());

  // The path travels exactly as given; "." components and a final separator change nothing.
  const std::string given = (tmp.path() / "tree" / "." / "chosen").string() + "/";
  const Json answer = app.import_folder_via_upload(Json{{"folder_path", given}});
  EXPECT_EQ(answer.dump(), Json({{"success", true}, {"data", {{"files", files}, {"source_folder", given}}}}).dump());
  // The whole selection goes in one POST to the unpacking endpoint; source_folder echoes the given
  // text with its "." and trailing separator.
  EXPECT_EQ(requests_of("POST /api/upload-and-unpack").size(), 1u);

  // The bare form is the same request.
  EXPECT_EQ(app.import_folder_via_upload(chosen.string())["data"]["files"], files);
}

TEST_F(FolderImportTest, FoldersThatYieldNothing) {
  const std::string none = "文件夹中未找到支持的文件";
  // Below a hidden folder, or reached through "..": every component counts.
  put(tmp.path() / ".hidden" / "inner" / "a.xlsx", "1");
  put(tmp.path() / "~work" / "a.xlsx", "1");
  put(tmp.path() / "__cache" / "a.xlsx", "1");
  put(tmp.path() / "deep" / "1" / "2" / "3" / "4" / "a.xlsx", "1");
  // Each folder holds a supported file, yet every case yields nothing. ".hidden", "~work" and
  // "__cache" are excluded as components. "deep" has its file four folders down, the "../chosen"
  // path contains "..", and chosen/noext is a file.
  for (const fs::path& folder : {tmp.path() / ".hidden" / "inner", tmp.path() / "~work", tmp.path() / "__cache",
                                 chosen / ".." / "chosen", tmp.path() / "deep", chosen / "noext"}) {
    SCOPED_TRACE(folder.string());
    if (fs::is_directory(folder)) {
      EXPECT_EQ(app.import_folder_via_upload(folder.string()), error_record(none));
    } else {
      EXPECT_EQ(app.import_folder_via_upload(folder.string()), error_record("文件夹不存在: " + folder.string()));
    }
  }
  const std::string missing = (tmp.path() / "gone").string();
  EXPECT_EQ(app.import_folder_via_upload(Json{{"folder_path", missing}}), error_record("文件夹不存在: " + missing));
  EXPECT_TRUE(requests_of("POST").empty());
}

TEST_F(FolderImportTest, UnreadableFoldersAndFiles) {
  // Root ignores permission bits, so the unreadable-folder checks cannot hold there.
  if (testsupport::running_as_root()) GTEST_SKIP() << "permissions do not bind root";
  fs::permissions(chosen / "other", fs::perms::owner_all, fs::perm_options::remove);
  const Json files = app.import_folder_via_upload(chosen.string())["data"]["files"];
  for (const Json& f : files) EXPECT_NE(f["name"], "p.xls");
  // The 8 selected files minus p.xls under the unreadable "other": an unreadable subfolder is
  // skipped, not fatal.
  EXPECT_EQ(files.size(), 7u);
  fs::permissions(chosen / "other", fs::perms::owner_all, fs::perm_options::add);

  fs::permissions(chosen / "b.Csv", fs::perms::owner_read, fs::perm_options::remove);
  const Json locked = app.import_folder_via_upload(chosen.string());
  EXPECT_EQ(locked["success"], false);
  EXPECT_NE(locked["error"].get<std::string>().find("b.Csv"), std::string::npos) << locked.dump();
  // That one POST is the first import's. An unreadable selected file fails the whole import,
  // naming the file, before anything is sent.
  EXPECT_EQ(requests_of("POST").size(), 1u);  // the failed import sent nothing
}

TEST_F(FolderImportTest, ErrorAnswers) {
  reference_backend::Options failing;
  failing.upload_error = true;
  start_backend(failing);
  // The back end's 422 is reported as "HTTP <status> <detail>".
  EXPECT_EQ(app.import_folder_via_upload(chosen.string()), error_record("上传失败: HTTP 422 无法解析上传的文件"));

  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The detail text is taken only from a "detail" member of an object. A string detail is used as
  // is, and an array is re-serialised compactly. A null detail, a missing detail, an array body or
  // a non-JSON body leave the detail empty after the status. A 201 counts as failure too.
  const std::vector<Case> cases{
      {500, "Internal trouble", "上传失败: HTTP 500 "},
      {201, R"({"detail": "created"})", "上传失败: HTTP 201 created"},
      {400, R"({"detail": [{"loc": ["body"], "msg": "坏"}]})", R"(上传失败: HTTP 400 [{"loc":["body"],"msg":"坏"}])"},
      {400, R"({"detail": null})", "上传失败: HTTP 400 "},
      {400, R"(["detail"])", "上传失败: HTTP 400 "},
      {503, R"({"other": 1})", "上传失败: HTTP 503 "},
  };
  for (const Case& c : cases) {
    ScriptedServer server([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    point_at(server.port());
    EXPECT_EQ(app.import_folder_via_upload(chosen.string()), error_record(c.error)) << c.body;
  }
}

TEST_F(FolderImportTest, BaseAddressIsJoinedAsText) {
  app.config().update([&](auto& cfg) {
    cfg.server.deploy_mode = "cloud";
    cfg.server.cloud_url = backend->base_url() + "/";
  });
  EXPECT_EQ(app.import_folder_via_upload(chosen.string())["success"], true);
  // The path is appended to the base URL as text, so the trailing slash yields a double slash in
  // the request target.
  EXPECT_EQ(requests_of("POST //api/upload-and-unpack").size(), 1u);
}

// ---- downloads ------------------------------------------------------------------------------

class DownloadTest : public TransferTest {
 protected:
  // 200000 bytes with seed 3; the files below are served by the reference back end under /files/.
  // The default download folder is "下载" inside the workspace folder set by point_at.
  std::string report = random_bytes(200000, 3);
  fs::path folder = tmp.path() / "ws" / "下载";

  void SetUp() override {
    TransferTest::SetUp();
    put(served / "report.xlsx", report);
    put(served / "archive.tar.gz", "tgz");
    put(served / "big.bin", random_bytes(4 << 20, 4));
  }

  Json download(const Json& params) { return app.save_download_file(params); }
  Json saved_at(const fs::path& path) { return Json{{"success", true}, {"path", path.string()}}; }
};

TEST_F(DownloadTest, FreeNamesAndReveal) {
  const Json relative = Json{{"url", "/files/report.xlsx"}, {"filename", "report.xlsx"}};
  // A taken name gets "(n)" before the extension, with n counting up from 1 until a free name is
  // found.
  EXPECT_EQ(download(relative), saved_at(folder / "report.xlsx"));
  EXPECT_EQ(download(relative), saved_at(folder / "report(1).xlsx"));
  EXPECT_EQ(download(relative), saved_at(folder / "report(2).xlsx"));
  EXPECT_EQ(testsupport::read_file(folder / "report(2).xlsx"), report);

  const std::string absolute = backend->base_url() + "/files/archive.tar.gz";
  EXPECT_EQ(download(Json{{"url", absolute}, {"filename", "archive.tar.gz"}}), saved_at(folder / "archive.tar.gz"));
  // Only the last extension is kept after the number: "archive.tar.gz" becomes
  // "archive.tar(1).gz". Without a filename the name "download" is used and numbered the same way.
  EXPECT_EQ(download(Json{{"url", absolute}, {"filename", "archive.tar.gz"}}), saved_at(folder / "archive.tar(1).gz"));
  EXPECT_EQ(download(Json{{"url", absolute}}), saved_at(folder / "download"));
  EXPECT_EQ(download(Json{{"url", absolute}}), saved_at(folder / "download(1)"));
  EXPECT_EQ(testsupport::read_file(folder / "download(1)"), "tgz");

  const auto calls = app.recorder().reveals();
  // One reveal per successful download, 7 so far, each with wait false and the saved path.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].path, (folder / "report.xlsx").string());
  EXPECT_FALSE(calls[0].wait);
  EXPECT_EQ(calls[6].path, (folder / "download(1)").string());

  // A failing file manager changes nothing.
  app.recorder().fail_next(100, "no file manager");
  // A failing reveal still leaves the download successful, and the counter moves on to (3).
  EXPECT_EQ(download(relative), saved_at(folder / "report(3).xlsx"));
}

TEST_F(DownloadTest, OnlyTheFinalComponentOfTheNameCounts) {
  // Both "\" and "/" count as separators and a drive prefix is dropped. Only the final component
  // names the file, so all five land directly in the download folder.
  for (const auto& [given, name] : std::vector<std::pair<std::string, std::string>>{
           {"..\\..\\evil\\x.xlsx", "x.xlsx"},
           {"../../evil/y.xlsx", "y.xlsx"},
           {"C:\\Windows\\z.csv", "z.csv"},
           {"D:w.pdf", "w.pdf"},
           {"/etc/v.xls", "v.xls"}}) {
    EXPECT_EQ(download(Json{{"url", "/files/report.xlsx"}, {"filename", given}}), saved_at(folder / name)) << given;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 5);

  // ".." stays inside the folder.
  EXPECT_EQ(download(Json{{"url", "/files/report.xlsx"}, {"filename", "a\\.."}}), saved_at(folder / "..(1)"));
  // A non-string filename or URL is rejected by throwing, not with an error record.
  EXPECT_THROW(download(Json{{"url", "/files/report.xlsx"}, {"filename", nullptr}}), std::invalid_argument);
  EXPECT_THROW(download(Json{{"url", 5}}), std::invalid_argument);
}

TEST_F(DownloadTest, NameOfTheFolderItselfIsNumberedInsideTheFolder) {
  // A name with no final component denotes the download folder, which is taken: the free name
  // is the folder's own name with a number, and the file lands inside that folder.
  const fs::path dotted = tmp.path() / "my downloads.d";
  fs::create_directories(dotted);
  struct Case {
    std::string download_dir;  // as set by the page ("" for the default folder)
    std::string filename;
    fs::path expected;
  };
  // The numbers run 1 to 5 because each earlier case left its file behind. For "my downloads.d"
  // the number goes before the ".d", and a trailing "/" on the folder setting changes nothing.
  const std::vector<Case> cases = {
      {"", "", folder / "下载(1)"},
      {"", "", folder / "下载(2)"},
      {"", "C:\\", folder / "下载(3)"},
      {"", "evil/", folder / "下载(4)"},
      {"", ".", folder / "下载(5)"},
      {dotted.string() + "/", "", dotted / "my downloads(1).d"},
      {dotted.string(), "D:\\x\\", dotted / "my downloads(2).d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.download_dir + " | " + c.filename);
    app.config().update([&](auto& cfg) { cfg.download_dir = c.download_dir; });
    EXPECT_EQ(download(Json{{"url", "/files/report.xlsx"}, {"filename", c.filename}}), saved_at(c.expected));
    EXPECT_EQ(testsupport::read_file(c.expected), report);
  }
  // Nothing beside the folders, in their parents.
  EXPECT_FALSE(fs::exists(tmp.path() / "ws" / "下载(1)"));
  EXPECT_FALSE(fs::exists(tmp.path() / "my downloads(1).d"));
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(DownloadTest, TokenIsAppendedUnchanged) {
  download(Json{{"url", "/files/report.xlsx"}, {"token", "abc"}});
  download(Json{{"url", "/files/report.xlsx?gzip=0"}, {"token", "a&b+c"}});
  download(Json{{"url", "/files/report.xlsx"}, {"token", 42}});
  download(Json{{"url", "/files/report.xlsx"}, {"token", ""}});
  // The token is appended without encoding, as "?token=" or "&token=" after an existing query. A
  // number is written as its digits, and an empty token adds nothing.
  EXPECT_EQ(requests_of("GET /files/"),
            (std::vector<std::string>{"GET /files/report.xlsx?token=abc", "GET /files/report.xlsx?gzip=0&token=a&b+c",
                                      "GET /files/report.xlsx?token=42", "GET /files/report.xlsx"}));

  reference_backend::Options guarded;
  guarded.token = "s3cret";
  start_backend(guarded);
  EXPECT_EQ(download(Json{{"url", "/files/report.xlsx"}, {"token", "s3cret"}, {"filename", "t.xlsx"}}),
            saved_at(folder / "t.xlsx"));
  const Json refused = download(Json{{"url", "/files/report.xlsx"}, {"filename", "u.xlsx"}});
  // Against a back end requiring a token, a download without one reports the status code and its
  // reason text.
  EXPECT_EQ(refused, error_record("下载失败: HTTP 403 Forbidden"));
}

TEST_F(DownloadTest, EncodingsAndRedirects) {
  // The gzip-encoded answer is saved decoded, and the redirect is followed; both files equal the
  // original bytes.
  EXPECT_EQ(download(Json{{"url", "/files/report.xlsx?gzip=1"}, {"filename", "g.xlsx"}}), saved_at(folder / "g.xlsx"));
  EXPECT_EQ(testsupport::read_file(folder / "g.xlsx"), report);
  EXPECT_EQ(download(Json{{"url", "/redirect/files/report.xlsx"}, {"filename", "r.xlsx"}}),
            saved_at(folder / "r.xlsx"));
  EXPECT_EQ(testsupport::read_file(folder / "r.xlsx"), report);
}

TEST_F(DownloadTest, FailuresLeaveNoFile) {
  EXPECT_EQ(download(Json{{"url", "/files/none.xlsx"}, {"filename", "none.xlsx"}}),
            error_record("下载失败: HTTP 404 Not Found"));
  EXPECT_FALSE(fs::exists(folder / "none.xlsx"));

  // The /broken/ route fails partway through a 4 MiB body. The partly written file must be
  // removed.
  const Json broken = download(Json{{"url", "/broken/big.bin"}, {"filename", "big.bin"}});
  EXPECT_EQ(broken["success"], false);
  EXPECT_TRUE(broken["error"].get<std::string>().starts_with("下载失败: ")) << broken.dump();
  EXPECT_FALSE(fs::exists(folder / "big.bin"));

  // Moving the port to one with no listener makes the connection fail before any file is created.
  app.config().update([&](auto& cfg) { cfg.server.port = testsupport::free_port(); });
  const Json refused = download(Json{{"url", "/files/report.xlsx"}, {"filename", "c.xlsx"}});
  EXPECT_EQ(refused["success"], false);
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("下载失败: ")) << refused.dump();

  // No failed download leaves a file or triggers a reveal.
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(app.recorder().reveals().empty());
}

TEST_F(DownloadTest, WhereDownloadsGo) {
  const Json request = Json{{"url", "/files/report.xlsx"}, {"filename", "f.xlsx"}};
  const fs::path custom = tmp.path() / "mine";
  fs::create_directories(custom);

  // An existing custom folder, with blanks around it.
  app.config().update([&](auto& cfg) { cfg.download_dir = "  " + custom.string() + " "; });
  EXPECT_EQ(download(request), saved_at(custom / "f.xlsx"));

  // A custom folder that is not there: the default folder, created.
  app.config().update([&](auto& cfg) { cfg.download_dir = (tmp.path() / "absent").string(); });
  EXPECT_EQ(download(request), saved_at(folder / "f.xlsx"));
  EXPECT_FALSE(fs::exists(tmp.path() / "absent"));
  // The configured path is still reported as the effective folder, even though downloads fell back
  // to the default.
  EXPECT_EQ(app.get_download_dir()["effective_dir"], (tmp.path() / "absent").string());

  // A custom "folder" that is a file: the Desktop.
  fs::create_directories(app.home() / "Desktop");
  put(tmp.path() / "plain.txt", "x");
  app.config().update([&](auto& cfg) { cfg.download_dir = (tmp.path() / "plain.txt").string(); });
  // A setting naming a regular file falls back to the Desktop under the app's home, not to the
  // workspace folder.
  EXPECT_EQ(download(request), saved_at(app.home() / "Desktop" / "f.xlsx"));

  // No workspace folder: "下载" on the Desktop.
  app.config().update([&](auto& cfg) {
    cfg.download_dir = "";
    cfg.workspace_dir = "";
  });
  EXPECT_EQ(download(request), saved_at(app.home() / "Desktop" / "下载" / "f.xlsx"));
}

TEST_F(DownloadTest, ConcurrentDownloadsOfOneNameNeverShareAFile) {
  constexpr int kCount = 8;
  std::vector<Json> answers(kCount);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCount; ++i) {
    // All eight calls race through app.call for the same name. Each must claim a different path,
    // so the outcome is report.xlsx plus report(1) to report(7), whatever order they ran in.
    threads.emplace_back([&, i] {
      answers[i] = app.call("save_download_file", Json::array({Json{{"url", "/files/report.xlsx"},
                                                                    {"filename", "report.xlsx"}}}));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> paths;
  for (const Json& a : answers) {
    ASSERT_EQ(a["success"], true) << a.dump();
    paths.insert(a["path"].get<std::string>());
  }
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kCount));
  std::set<std::string> expected{(folder / "report.xlsx").string()};
  // Numbers 1 to 7 follow the unnumbered name, and every file must hold the full report, so no two
  // downloads wrote into the same file.
  for (int i = 1; i < kCount; ++i) expected.insert((folder / ("report(" + std::to_string(i) + ").xlsx")).string());
  EXPECT_EQ(paths, expected);
  for (const std::string& p : paths) EXPECT_EQ(testsupport::read_file(p), report) << p;
}

}  // namespace
