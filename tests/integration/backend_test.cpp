/*
 * Tests BackendConnection against real loopback servers and scripted server hosts, with console
 * output captured line by line. The static probes are checked on their own. start_backend and
 * check_backend_health are then driven through cloud, lan and local settings set on a
 * ConfigManager kept in temporary folders. The in-process start is covered with ScriptedHost,
 * whose runs block until release() and can be told to report listening or to throw, and with
 * PluginServerHost loading the real component from TALLOWIN_APP_DIR. set_sleeper replaces the
 * pause between polls, so tests count the pauses instead of waiting them out.
 */
#include "desktop_client/backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "desktop_client/dotenv.hpp"
#include "desktop_client/http_client.hpp"
#include "desktop_client/platform/linux/plugin_server_host.hpp"
#include "support/loopback_peer.hpp"
#include "support/silent_listener.hpp"
#include "reference_backend.hpp"
#include "support/support.hpp"

namespace dc = desktop_client;
namespace core = desktop_client::core;
using dc::BackendConnection;
using dc::platform::linux_impl::PluginServerHost;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

using Lines = std::vector<std::string>;

// Elapsed wall time as a fractional second count; timing tests check it against a lower and an
// upper bound.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Starts a reference back end whose /health answers health_status, optionally behind a redirect;
// with the default port 0 the tests read the real port back through port() or base_url().
std::unique_ptr<reference_backend::Server> serve(int health_status = 200, bool redirect = false,
                                                 int port = 0) {
  reference_backend::Options o;
  o.health_status = health_status;
  o.health_redirect = redirect;
  o.port = port;
  auto s = std::make_unique<reference_backend::Server>(o);
  s->start();
  return s;
}

// Empty when TALLOWIN_APP_DIR is unset; InProcessStart skips on that empty string.
std::string app_dir() {
  const char* dir = std::getenv("TALLOWIN_APP_DIR");
  return dir ? dir : "";
}

// A server host that records what it was handed and serves nothing: it blocks until released.
class ScriptedHost : public dc::platform::ServerHost {
 public:
  // Without on_run_ the host does not report listening, so the connection polls without waiting
  // for a signal.
  ScriptedHost() = default;
  // A host whose runs tell they listen: each one calls `on_run` with the listening callback.
  explicit ScriptedHost(std::function<void(const std::function<void()>&)> on_run)
      : on_run_(std::move(on_run)) {}
  bool available() override { return true; }
  // True exactly when a run callback was given, which is what makes run_notifying worth calling.
  bool reports_listening() override { return static_cast<bool>(on_run_); }
  // on_run_ runs before anything is recorded: when it throws, as in the untold-end test, run is
  // never reached and calls() stays empty.
  void run_notifying(const std::string& app, const std::string& host, int port, bool reload,
                     const std::string& log_level, const std::function<void()>& on_listening) override {
    if (on_run_) on_run_(on_listening);
    run(app, host, port, reload, log_level);
  }
  void run(const std::string& app, const std::string& host, int port, bool reload,
           const std::string& log_level) override {
    // Records the call as five strings, e.g. port 8080 and reload false give "8080" and "no
    // reload", then blocks the calling thread until release.
    std::unique_lock lock(mutex_);
    calls_.push_back({app, host, std::to_string(port), reload ? "reload" : "no reload", log_level});
    ++running_;
    cv_.wait(lock, [this] { return released_; });
    // The count drops and waiters are woken so that release() can see the last run leave.
    --running_;
    cv_.notify_all();
  }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Lets every run return and waits until they did.
  void release() {
    // released_ is never reset, so any run that begins after this returns at once.
    std::unique_lock lock(mutex_);
    released_ = true;
    cv_.notify_all();
    // The wait is bounded at five seconds and its result is ignored; release() returns even when a
    // run is still inside on_run_.
    cv_.wait_for(lock, std::chrono::seconds(5), [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> calls_;
  int running_ = 0;
  bool released_ = false;
  std::function<void(const std::function<void()>&)> on_run_;
};

// Each test gets fresh temporary folders, a ConfigManager over them, and a connection whose
// install folder is where tests write ".env".
class BackendTest : public ::testing::Test {
 protected:
  // The third argument answers nullopt for any name it is given.
  BackendTest()
      : config_(config_dir_.path(), core::ConfigManager::Locations{install_.path(), home_.path()},
                [](const std::string&) { return std::optional<std::string>(); }) {}

  // Every change goes through ConfigManager::update, so it is seen by connections made before or
  // after it.
  void set(const std::function<void(core::AppConfig&)>& fn) { config_.update(fn); }

  // The timeout sets how many polls the start makes: with a counting sleeper, a timeout of 3 and
  // nothing listening gives 3 pauses.
  void local_mode(long long port, long long timeout = 10) {
    set([&](core::AppConfig& c) {
      c.server.deploy_mode = "local";
      c.server.port = port;
      c.server.timeout = timeout;
    });
  }

  // A null host leaves the choice of server host to BackendConnection.
  BackendConnection connection(std::shared_ptr<dc::platform::ServerHost> host = nullptr) {
    return BackendConnection(config_, std::move(host), install_.str());
  }

  // Console lines written while fn runs.
  template <class F>
  Lines console_of(F&& fn) {
    // Output is captured only while `out` lives, so the lines are read before it is destroyed.
    testsupport::CapturedStdout out;
    fn();
    return out.lines();
  }

  // Declared before config_ so that they are built first; config_'s initializer reads their paths.
  TempDir config_dir_, install_, home_;
  core::ConfigManager config_;
  // No variable of the test's own environment leaks into a start.
  ScopedEnv app_port_{"APP_PORT", std::nullopt};
  ScopedEnv app_host_{"APP_HOST", std::nullopt};
  // A ".env" that sets this marker lets a test tell whether the file was loaded at all.
  ScopedEnv marker_{"TALLOWIN_DOTENV_MARKER", std::nullopt};
};

// ---- probes ------------------------------------------------------------------------------------

TEST(BackendProbes, UpExactlyWhenFinalStatusIs200) {
  // One probe outcome: the status /health answers, whether a redirect leads to it, and whether the
  // service counts as up.
  struct Case {
    int status;
    bool redirect;
    bool up;
  };
  // Only 200 counts as up, and only the final status matters: a redirect ending at 200 is up, one
  // ending at 204 is down.
  for (const Case c : {Case{200, false, true}, Case{204, false, false}, Case{500, false, false},
                       Case{404, false, false}, Case{200, true, true}, Case{204, true, false}}) {
    SCOPED_TRACE(std::to_string(c.status) + (c.redirect ? " after a redirect" : ""));
    auto server = serve(c.status, c.redirect);
    // Both probes are expected to agree on every case.
    EXPECT_EQ(BackendConnection::_check_cloud_available(server->base_url()), c.up);
    EXPECT_EQ(BackendConnection::_check_remote_available(server->base_url()), c.up);
  }
}

TEST(BackendProbes, UnreachableOrInvalidAddressesAreDown) {
  // A free port with nothing listening, so the connection is refused.
  const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::free_port());
  // Refused, empty, not a URL, unsupported scheme and an unclosed IPv6 bracket must all count as
  // down, without throwing.
  for (const std::string& base : {refused, std::string(), std::string("not an address"),
                                 std::string("ftp://127.0.0.1:1"), std::string("http://[::1")}) {
    EXPECT_FALSE(BackendConnection::_check_cloud_available(base)) << base;
    EXPECT_FALSE(BackendConnection::_check_remote_available(base)) << base;
  }
}

TEST(BackendProbes, SilentServiceIsDownAfterTheProbesTimeOut) {
  // Accepts connections but never answers, so only the probe's own time-out can end the request.
  testsupport::SilentListener silent;
  const std::string base = "http://127.0.0.1:" + std::to_string(silent.port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(BackendConnection::_check_remote_available(base));
  const double took = seconds_since(start);
  // The lower bound shows the probe waited out its time-out rather than giving up early; the upper
  // one that it did not hang.
  EXPECT_GE(took, 4.5);
  EXPECT_LT(took, 7.5);
}

// A "/health" answered by gigabytes is not read on: the probe stops at its bound (1 MiB and
// what the sockets buffer) and counts the service as down.
TEST(BackendProbes, HugeHealthAnswerIsNotReadOn) {
  // The peer offers a body of 3 GiB (3 << 30 bytes).
  testsupport::LoopbackPeer peer(testsupport::LoopbackPeer::endless_body(3ull << 30, false, 256ull << 20));
  EXPECT_FALSE(BackendConnection::_check_remote_available(peer.base_url()));
  // 24 << 20 is 24 MiB: room for the 1 MiB read bound plus what the kernel buffers on both
  // sockets.
  EXPECT_LT(peer.bytes_sent(), 24ull << 20);
}

TEST(BackendProbes, ConnectionProbeOnlyConnects) {
  auto server = serve();
  testsupport::SilentListener silent;
  // Succeeds with the default host and with "localhost", and also on the silent listener, since
  // accepting the connection is enough.
  EXPECT_TRUE(BackendConnection::_check_backend_running(server->port()));
  EXPECT_TRUE(BackendConnection::_check_backend_running(server->port(), "localhost"));
  EXPECT_TRUE(BackendConnection::_check_backend_running(silent.port()));
  EXPECT_FALSE(BackendConnection::_check_backend_running(testsupport::free_port()));
  // Ports outside 1 to 65535 are refused as values, including one far beyond the int range.
  for (long long bad : {0LL, -5LL, 65536LL, 99999999999LL}) {
    EXPECT_FALSE(BackendConnection::_check_backend_running(bad)) << bad;
  }
  // No request reached the server, so the probe only connected.
  EXPECT_TRUE(server->requests().empty());
}

// ---- start_backend -------------------------------------------------------------------------------

TEST_F(BackendTest, CloudModeProbesTheCloudOnly) {
  // With the default settings the mode is cloud, so only cloud_url matters.
  auto up = serve(200);
  set([&](core::AppConfig& c) { c.server.cloud_url = up->base_url(); });
  auto conn = connection();
  bool result = false;
  Lines lines = console_of([&] { result = conn.start_backend(); });
  EXPECT_TRUE(result);
  EXPECT_TRUE(conn.backend_ready());
  EXPECT_EQ(lines, (Lines{"[Backend] Cloud mode: " + up->base_url(), "[Backend] Cloud service OK"}));

  auto down = serve(503);
  set([&](core::AppConfig& c) { c.server.cloud_url = down->base_url(); });
  // A second connection is used so nothing from the first run's success carries over.
  auto conn2 = connection(std::make_shared<ScriptedHost>());
  lines = console_of([&] { result = conn2.start_backend(); });
  EXPECT_FALSE(result);
  EXPECT_FALSE(conn2.backend_ready());
  EXPECT_EQ(lines, (Lines{"[Backend] Cloud mode: " + down->base_url(), "[Backend] Cloud service unreachable"}));
}

TEST_F(BackendTest, LanModeBuildsItsAddressFromHostAndPort) {
  auto up = serve(200);
  set([&](core::AppConfig& c) {
    c.server.deploy_mode = "lan";
    c.server.lan_host = "127.0.0.1";
    c.server.lan_port = up->port();
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(up->port());
  auto conn = connection();
  bool result = false;
  Lines lines = console_of([&] { result = conn.start_backend(); });
  EXPECT_TRUE(result);
  EXPECT_TRUE(conn.backend_ready());
  EXPECT_EQ(lines, (Lines{"[Backend] LAN mode: " + base, "[Backend] LAN service OK (" + base + ")"}));
  // Exactly one request, the /health probe.
  EXPECT_EQ(up->requests(), Lines{"GET /health"});

  const int refused = testsupport::free_port();
  set([&](core::AppConfig& c) { c.server.lan_port = refused; });
  const std::string down = "http://127.0.0.1:" + std::to_string(refused);
  auto conn2 = connection();
  lines = console_of([&] { result = conn2.start_backend(); });
  EXPECT_FALSE(result);
  EXPECT_EQ(lines, (Lines{"[Backend] LAN mode: " + down, "[Backend] LAN service unreachable (" + down + ")"}));
}

TEST_F(BackendTest, LocalBackendAlreadyListeningOnLoopback) {
  // Answers 500 to everything; the running check connects only, so it still counts.
  auto running = serve(500);  // only the connection counts, not what it answers
  // Any mode other than cloud and lan is local; the probe ignores `host`.
  set([&](core::AppConfig& c) {
    c.server.deploy_mode = "anything else";
    c.server.host = "192.0.2.10";
    c.server.port = running->port();
  });
  // The marker in ".env" must stay unset afterwards: a back end found running means the file is
  // not loaded.
  testsupport::write_file(install_ / ".env", "TALLOWIN_DOTENV_MARKER=loaded\n");
  auto host = std::make_shared<ScriptedHost>();
  auto conn = connection(host);
  bool result = false;
  const Lines lines = console_of([&] { result = conn.start_backend(); });
  EXPECT_TRUE(result);
  EXPECT_TRUE(conn.backend_ready());
  EXPECT_EQ(lines, Lines{"[Backend] 后端已在运行 (端口 " + std::to_string(running->port()) + ")"});
  // No run was started, since something already listens on the port.
  EXPECT_TRUE(host->calls().empty());
  EXPECT_EQ(dc::get_env("TALLOWIN_DOTENV_MARKER"), std::nullopt);
  EXPECT_TRUE(running->requests().empty());
}

TEST_F(BackendTest, NothingListensAndAutoStartDisabled) {
  // Nothing listens, and with auto_start off the start gives up after one line without touching
  // the host.
  local_mode(testsupport::free_port());
  set([](core::AppConfig& c) { c.server.auto_start = false; });
  auto host = std::make_shared<ScriptedHost>();
  auto conn = connection(host);
  bool result = true;
  const Lines lines = console_of([&] { result = conn.start_backend(); });
  EXPECT_FALSE(result);
  EXPECT_FALSE(conn.backend_ready());
  EXPECT_EQ(lines, Lines{"[Backend] 自动启动已禁用"});
  EXPECT_TRUE(host->calls().empty());
}

// ---- check_backend_health ----------------------------------------------------------------------------

TEST_F(BackendTest, CloudHealthUsesTheAddressAsItStands) {
  // The trailing slash is kept, so the probe asks "//health" and the reported URL ends "//chat";
  // the redirect still ends at 200.
  auto up = serve(200, /*redirect=*/true);
  set([&](core::AppConfig& c) { c.server.cloud_url = up->base_url() + "/"; });
  auto conn = connection();
  EXPECT_EQ(conn.check_backend_health(), (dc::Json{{"ok", true}, {"url", up->base_url() + "//chat"}}));
  ASSERT_FALSE(up->requests().empty());
  EXPECT_EQ(up->requests().front(), "GET //health");
  // A healthy answer from check_backend_health leaves backend_ready false; only start_backend sets
  // it.
  EXPECT_FALSE(conn.backend_ready());

  auto down = serve(204);
  set([&](core::AppConfig& c) { c.server.cloud_url = down->base_url(); });
  // 204 is not 200, so health reports ok false with a null url.
  EXPECT_EQ(conn.check_backend_health().dump(), R"({"ok":false,"url":null})");
}

TEST_F(BackendTest, LanHealth) {
  auto up = serve(200);
  set([&](core::AppConfig& c) {
    c.server.deploy_mode = "lan";
    c.server.lan_host = "127.0.0.1";
    c.server.lan_port = up->port();
  });
  auto conn = connection();
  EXPECT_EQ(conn.check_backend_health(),
            (dc::Json{{"ok", true}, {"url", "http://127.0.0.1:" + std::to_string(up->port()) + "/chat"}}));
  set([&](core::AppConfig& c) { c.server.lan_port = testsupport::free_port(); });
  EXPECT_EQ(conn.check_backend_health().dump(), R"({"ok":false,"url":null})");
}

TEST_F(BackendTest, HealthGivesUpWithinItsTimeOut) {
  testsupport::SilentListener silent;
  set([&](core::AppConfig& c) { c.server.cloud_url = "http://127.0.0.1:" + std::to_string(silent.port()); });
  auto conn = connection();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(conn.check_backend_health().dump(), R"({"ok":false,"url":null})");
  const double took = seconds_since(start);
  // Between 2.5 and 5 seconds: shorter than the probes' roughly five-second wait in the
  // silent-service test above.
  EXPECT_GE(took, 2.5);
  EXPECT_LT(took, 5.0);
}

// 9002 answers 500, so it is asked and passed over; 8088 answers 200 and is the one reported.
TEST_F(BackendTest, LocalHealthTriesTheTwoFixedPortsInOrder) {
  std::unique_ptr<reference_backend::Server> on9002, on8088;
  try {
    on9002 = serve(500, false, 9002);
    on8088 = serve(200, false, 8088);
  } catch (const std::exception& e) {
    // Binding a fixed port fails when another process holds it, and the test cannot run then.
    GTEST_SKIP() << "ports 9002 and 8088 must be free on this machine: " << e.what();
  }
  // The configured port is never asked, even when a healthy back end listens there.
  auto configured = serve(200);
  local_mode(configured->port());
  // APP_PORT also names the configured port, and it is ignored as well.
  ScopedEnv app_port("APP_PORT", std::to_string(configured->port()));
  auto conn = connection();
  EXPECT_EQ(conn.check_backend_health(), (dc::Json{{"ok", true}, {"url", "http://127.0.0.1:8088/chat"}}));
  EXPECT_EQ(on9002->requests(), Lines{"GET /health"});
  EXPECT_TRUE(configured->requests().empty());

  // Without 8088 neither fixed port is healthy, so health reports down.
  on8088.reset();
  EXPECT_EQ(conn.check_backend_health().dump(), R"({"ok":false,"url":null})");
}

// ---- in-process start -------------------------------------------------------------------------------

const char* const ANNOUNCE = "[Backend] 正在进程内启动后端服务...";
const char* const TIMED_OUT = "[Backend] 进程内后端启动超时";

bool has_line(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The success line for this port with any poll count from 1.
bool is_success_line(const std::string& line, int port) {
  const std::string head = "[Backend] 进程内后端启动成功 (port " + std::to_string(port) + ", ~";
  if (!line.starts_with(head) || !line.ends_with("s)")) return false;
  const std::string count = line.substr(head.size(), line.size() - head.size() - 2);
  // Digits only and no leading zero, which together mean a count of at least 1.
  return !count.empty() && count[0] != '0' &&
         count.find_first_not_of("0123456789") == std::string::npos;
}

std::string success_line(int port, int polls) {
  return "[Backend] 进程内后端启动成功 (port " + std::to_string(port) + ", ~" + std::to_string(polls) + "s)";
}

// Both a null host and a PluginServerHost over an empty folder must fail the same way, and in
// neither case is ".env" loaded.
TEST_F(BackendTest, WithoutServerComponentTheStartFailsWithTwoLines) {
  local_mode(testsupport::free_port());
  testsupport::write_file(install_ / ".env", "TALLOWIN_DOTENV_MARKER=loaded\n");
  TempDir empty;
  for (auto host : {std::shared_ptr<dc::platform::ServerHost>(),
                    std::shared_ptr<dc::platform::ServerHost>(
                        std::make_shared<PluginServerHost>(std::vector<std::string>{empty.str()}))}) {
    auto conn = connection(host);
    bool result = true;
    const Lines lines = console_of([&] { result = conn.start_backend(); });
    EXPECT_FALSE(result);
    EXPECT_EQ(lines, (Lines{ANNOUNCE, "[Backend] 服务器组件不可用，此版本仅支持 cloud 和 lan 模式",
                            "[Backend] 请在配置中设置 deploy_mode 为 'cloud' 或 'lan'"}));
    EXPECT_EQ(dc::get_env("TALLOWIN_DOTENV_MARKER"), std::nullopt);
  }
}

TEST(PluginServerHostLoading, AComponentThatDoesNotLoadSaysWhy) {
  TempDir empty;
  TempDir broken;
  // A file with the library's name that is not a shared library.
  testsupport::write_file(broken / PluginServerHost::LIBRARY_NAME, "not a shared library\n");
  PluginServerHost missing(std::vector<std::string>{empty.str()});
  // The list is searched in order: the empty folder first, then the broken file is found and fails
  // to load.
  PluginServerHost unloadable(std::vector<std::string>{empty.str(), broken.str()});
  EXPECT_FALSE(missing.available());
  EXPECT_FALSE(unloadable.available());
  // run throws runtime_error when the component is not there; "no failure" stands for a run that
  // did not throw.
  const auto failure = [](PluginServerHost& host) {
    try {
      host.run("app", "127.0.0.1", 1, false, "info");
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  EXPECT_EQ(failure(missing), "server component libkestrune_server.so not found");
  const std::string text = failure(unloadable);
  EXPECT_EQ(text.rfind("server component libkestrune_server.so cannot be loaded: ", 0), 0u) << text;
  // The load failure names the file that was tried.
  EXPECT_NE(text.find((broken / PluginServerHost::LIBRARY_NAME).string()), std::string::npos) << text;
}

// Uses the real component; TearDown insists the hosted server stops within ten seconds so it does
// not outlive the test.
class InProcessStart : public BackendTest {
 protected:
  void SetUp() override {
    if (app_dir().empty()) {
      GTEST_SKIP() << "TALLOWIN_APP_DIR names no installation folder";
    }
    // The lookup list is searched in order: a folder without the component comes first.
    host_ = std::make_shared<PluginServerHost>(std::vector<std::string>{lookup_first_.str(), app_dir()});
  }
  void TearDown() override {
    if (host_) {
      EXPECT_TRUE(host_->stop(10.0)) << "the hosted server did not end";
    }
  }

  TempDir lookup_first_;
  std::shared_ptr<PluginServerHost> host_;
};

// The counting sleeper must stay at 0: the component reports listening, so the first poll already
// succeeds.
TEST_F(InProcessStart, RealComponentServesTheBackEnd) {
  const int port = testsupport::free_port();
  local_mode(port);
  auto conn = connection(host_);
  int sleeps = 0;
  conn.set_sleeper([&](double) { ++sleeps; });
  bool result = false;
  const Lines lines = console_of([&] { result = conn.start_backend(); });
  ASSERT_TRUE(result) << testing::PrintToString(lines);
  EXPECT_TRUE(conn.backend_ready());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), ANNOUNCE);
  // The component tells when it listens, so the first poll already finds it.
  EXPECT_TRUE(host_->reports_listening());
  EXPECT_EQ(lines.back(), success_line(port, 1));
  EXPECT_EQ(sleeps, 0);
  EXPECT_TRUE(has_line(lines, "[Backend] 后端服务器启动于 127.0.0.1:" + std::to_string(port)));
  // The loaded path shows the empty lookup_first_ folder was passed over.
  EXPECT_EQ(host_->loaded_path(), app_dir() + "/libkestrune_server.so");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(dc::http::get(base + "/health", 5.0).status, 200);
  // The /chat page is served by the component itself.
  EXPECT_NE(dc::http::get(base + "/chat", 5.0).body.find("window.kestrune"), std::string::npos);
}

// Precedence of ports: the environment's APP_PORT over the ".env" file's over the configured one.
TEST_F(InProcessStart, DotenvSuppliesThePortUnlessTheEnvironmentHasOne) {
  const int configured = testsupport::free_port();
  const int from_file = testsupport::free_port();
  const int from_env = testsupport::free_port();
  local_mode(configured);
  // A comment line and an "export" prefix must both be accepted by the ".env" reader.
  testsupport::write_file(install_ / ".env",
                          "# local start\nexport APP_PORT=" + std::to_string(from_file) + "\n");
  const std::string loaded = "[Backend] .env loaded from " + (install_ / ".env").string();

  {
    auto conn = connection(host_);
    bool result = false;
    const Lines lines = console_of([&] { result = conn.start_backend(); });
    EXPECT_TRUE(result);
    // The load report is the second line, right after the announcement.
    EXPECT_EQ(lines.at(1), loaded);
    EXPECT_TRUE(is_success_line(lines.back(), from_file)) << lines.back();
    // The configured port was left unused.
    EXPECT_FALSE(BackendConnection::_check_backend_running(configured));
  }
  {
    // With APP_PORT set in the environment, ".env" is still loaded and reported, but its port
    // loses.
    ScopedEnv env("APP_PORT", std::to_string(from_env));
    auto conn = connection(host_);
    bool result = false;
    const Lines lines = console_of([&] { result = conn.start_backend(); });
    EXPECT_TRUE(result);
    EXPECT_TRUE(has_line(lines, loaded));
    EXPECT_TRUE(is_success_line(lines.back(), from_env)) << lines.back();
  }
}

// A key set by the ".env" file reaches the hosted back end, handed over, and leaves the
// environment that the web engine and the file manager would inherit.
TEST_F(InProcessStart, ASecretFromDotenvGoesToTheComponentNotToTheEnvironment) {
  // Unset for this test, so any value seen afterwards could only have come from the file.
  ScopedEnv key("DASHSCOPE_API_KEY", std::nullopt);
  const int port = testsupport::free_port();
  local_mode(port);
  testsupport::write_file(install_ / ".env", "APP_PORT=" + std::to_string(port) +
                                                 "\nDASHSCOPE_API_KEY=sk-from-the-file\n");
  auto conn = connection(host_);
  bool result = false;
  const Lines lines = console_of([&] { result = conn.start_backend(); });
  ASSERT_TRUE(result) << testing::PrintToString(lines);
  // The process environment still lacks the key after the start, so child processes do not inherit
  // it.
  EXPECT_EQ(dc::get_env("DASHSCOPE_API_KEY"), std::nullopt);
  const auto handed = dc::http::get("http://127.0.0.1:" + std::to_string(port) + "/api/component-settings", 5.0);
  EXPECT_EQ(dc::Json::parse(handed.body), dc::Json::parse(R"({"DASHSCOPE_API_KEY": 16})"));
  // The value itself appears in no console line.
  for (const std::string& line : lines) EXPECT_EQ(line.find("sk-from-the-file"), std::string::npos) << line;
}

TEST_F(InProcessStart, TimeoutZeroGivesTheTimeOutLineAtOnce) {
  // A folder named ".env" supplies nothing but is announced all the same.
  std::filesystem::create_directory(install_ / ".env");
  const int port = testsupport::free_port();
  // Timeout 0 means no poll waits at all, so the start reports the time-out within a second.
  local_mode(port, 0);
  auto conn = connection(host_);
  bool result = true;
  const auto start = std::chrono::steady_clock::now();
  const Lines lines = console_of([&] { result = conn.start_backend(); });
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_FALSE(result);
  EXPECT_FALSE(conn.backend_ready());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], ANNOUNCE);
  EXPECT_EQ(lines[1], "[Backend] .env loaded from " + (install_ / ".env").string());
  EXPECT_TRUE(has_line(lines, TIMED_OUT));
  // APP_PORT is not left set in the environment by the start.
  EXPECT_EQ(dc::get_env("APP_PORT"), std::nullopt);
  // The server thread was started all the same.
  bool listening = false;
  // Up to 100 tries 50 ms apart, about five seconds, for the server thread to come up after the
  // start has already given up.
  for (int i = 0; i < 100 && !listening; ++i) {
    listening = BackendConnection::_check_backend_running(port);
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(listening);
}

TEST_F(InProcessStart, ServerFailureIsReportedFromItsThread) {
  // The server is handed APP_HOST, which it cannot bind here; the polls go to 127.0.0.1.
  ScopedEnv host("APP_HOST", std::string("192.0.2.1"));
  const int port = testsupport::free_port();
  local_mode(port, 2);
  auto conn = connection(host_);
  // A no-op sleeper: the two polls of timeout 2 cost no time.
  conn.set_sleeper([](double) {});
  testsupport::CapturedStdout out;
  EXPECT_FALSE(conn.start_backend());
  const std::string failure = "[Backend] 后端服务器运行失败: cannot listen on 192.0.2.1:" + std::to_string(port);
  Lines lines;
  // The failure line comes from the server thread, possibly after start_backend returned, so
  // captured output is re-read for up to five seconds.
  for (int i = 0; i < 100 && !has_line(lines, failure); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lines = out.lines();
  }
  EXPECT_TRUE(has_line(lines, failure)) << testing::PrintToString(lines);
  EXPECT_TRUE(has_line(lines, TIMED_OUT));
  // The start line with APP_HOST is printed before the bind fails.
  EXPECT_TRUE(has_line(lines, "[Backend] 后端服务器启动于 192.0.2.1:" + std::to_string(port)));
}

TEST_F(BackendTest, PollsCountUntilTheBackEndAccepts) {
  const int port = testsupport::free_port();
  local_mode(port, 5);
  ScopedEnv host_env("APP_HOST", std::string("192.0.2.7"));
  auto host = std::make_shared<ScriptedHost>();
  auto conn = connection(host);
  std::unique_ptr<reference_backend::Server> late;
  int sleeps = 0;
  // The back end comes up during the second sleep, so the third poll finds it.
  conn.set_sleeper([&](double seconds) {
    EXPECT_EQ(seconds, 1.0);
    if (++sleeps == 2) late = serve(200, false, port);
  });
  bool result = false;
  const Lines lines = console_of([&] { result = conn.start_backend(); });
  EXPECT_TRUE(result);
  EXPECT_EQ(sleeps, 2);
  EXPECT_EQ(lines.back(), success_line(port, 3));
  // Released before calls() is read so the blocked run ends.
  host->release();
  ASSERT_EQ(host->calls().size(), 1u);
  // The host receives the fixed app name, APP_HOST, the configured port, no reload and log level
  // "info".
  EXPECT_EQ(host->calls()[0],
            (std::vector<std::string>{"kestrune_backend.app:app", "192.0.2.7", std::to_string(port),
                                      "no reload", "info"}));
}

TEST_F(BackendTest, FirstPollWaitsUntilTheComponentTellsItListens) {
  const int port = testsupport::free_port();
  local_mode(port, 5);
  std::unique_ptr<reference_backend::Server> late;
  // Comes up a while after the start, later than an immediate first poll would look.
  auto host = std::make_shared<ScriptedHost>([&](const std::function<void()>& on_listening) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    late = serve(200, false, port);
    on_listening();
  });
  auto conn = connection(host);
  int sleeps = 0;
  conn.set_sleeper([&](double) { ++sleeps; });
  bool result = false;
  const Lines lines = console_of([&] { result = conn.start_backend(); });
  // Released only after the start, since the run blocks until then.
  host->release();
  EXPECT_TRUE(result);
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(lines.back(), success_line(port, 1));
}

TEST_F(BackendTest, ARunThatEndsUntoldLetsThePollsGoOnAtOnce) {
  // The component promised to tell but fails before it listens: the polls need not wait for
  // the whole time-out before they start, and run as many times as ever.
  local_mode(testsupport::free_port(), 3);
  // Throws before calling on_listening, so the wait for the signal must end when the run ends.
  auto host = std::make_shared<ScriptedHost>(
      [](const std::function<void()>&) { throw std::runtime_error("cannot bind"); });
  auto conn = connection(host);
  int sleeps = 0;
  conn.set_sleeper([&](double) { ++sleeps; });
  bool result = true;
  const auto start = std::chrono::steady_clock::now();
  testsupport::CapturedStdout out;
  result = conn.start_backend();
  // Sleeps are no-ops, so the time can only come from waiting for the listening signal; under 2.5
  // s shows it did not wait out the time-out.
  EXPECT_LT(seconds_since(start), 2.5);
  EXPECT_FALSE(result);
  // Three sleeps, as many as in a start whose run never reports.
  EXPECT_EQ(sleeps, 3);
  const Lines lines = out.lines();
  EXPECT_TRUE(has_line(lines, "[Backend] 后端服务器运行失败: cannot bind")) << testing::PrintToString(lines);
  EXPECT_TRUE(has_line(lines, TIMED_OUT));
}

TEST_F(BackendTest, PollsRunOutWithTheTimeOutLine) {
  // Nothing ever listens: three refused polls, each followed by a sleep.
  local_mode(testsupport::free_port(), 3);
  auto host = std::make_shared<ScriptedHost>();
  auto conn = connection(host);
  int sleeps = 0;
  conn.set_sleeper([&](double) { ++sleeps; });
  bool result = true;
  const Lines lines = console_of([&] { result = conn.start_backend(); });
  host->release();
  EXPECT_FALSE(result);
  EXPECT_EQ(sleeps, 3);  // one after every refused poll, the last one included
  EXPECT_EQ(lines.front(), ANNOUNCE);
  EXPECT_TRUE(has_line(lines, TIMED_OUT));
}

TEST_F(BackendTest, InvalidAppPortIsReportedNotThrown) {
  local_mode(testsupport::free_port());
  // A digit string with a letter inside, an empty value, a word and a number beyond any port must
  // each become one report line, with no run started and nothing thrown.
  for (const std::string bad : {"90x2", "", "port", "99999999999999"}) {
    ScopedEnv env("APP_PORT", bad);
    auto host = std::make_shared<ScriptedHost>();
    auto conn = connection(host);
    bool result = true;
    Lines lines;
    EXPECT_NO_THROW(lines = console_of([&] { result = conn.start_backend(); }));
    EXPECT_FALSE(result);
    EXPECT_EQ(lines, (Lines{ANNOUNCE, "[Backend] APP_PORT 不是有效的端口号: " + bad}));
    EXPECT_TRUE(host->calls().empty());
  }
}

}  // namespace
