/*
 * Tests load the server component through DllServerHost from an ordered list of lookup folders,
 * run it on a worker thread, and probe it with raw loopback HTTP to see that it answers and then
 * stops. HostedRun pairs each run with a stop, so the host's run call can return and its thread
 * can end. status_line returns only the first line of each reply. The component folder comes from
 * TALLOWIN_COMPONENT_DIR. Tests that need a real component assert that the variable is set, while
 * the failure test uses it only for its last case.
 */
#include "desktop_client/platform/windows/dll_server_host.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "desktop_client/backend.hpp"
#include "desktop_client/core/config.hpp"
#include "support/support.hpp"
#include "windows_test_support.hpp"

namespace {

using desktop_client::platform::windows_impl::DllServerHost;
using desktop_client::platform::windows_impl::to_utf8;
using namespace std::chrono_literals;

// The folder of the built server component.
std::string component_folder() { return wintest::folder_from_environment("TALLOWIN_COMPONENT_DIR"); }

// Each test that opens sockets holds one of these for its scope, so Winsock is started before
// status_line runs and released afterwards.
struct Winsock {
  Winsock() { ::WSAStartup(MAKEWORD(2, 2), &data); }
  ~Winsock() { ::WSACleanup(); }
  WSADATA data;
};

// The status line of GET path on 127.0.0.1:port; empty when nothing answers.
std::string status_line(int port, const std::string& path) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // While the server is not yet listening, connect is refused and answer stays empty, so the
  // caller gets an empty string meaning "not yet".
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // Connection: close makes the server end the connection after its reply, so recv returns 0 and
    // the read loop ends instead of waiting.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(s, request.data(), static_cast<int>(request.size()), 0);
    char buffer[4096];
    int n;
    while ((n = ::recv(s, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::closesocket(s);
  // Without a CRLF, find gives npos and substr keeps the whole answer, and an empty answer stays
  // empty.
  return answer.substr(0, answer.find("\r\n"));
}

// A run of the host on a thread of its own. The server is asked to stop at the end of the
// scope too, so a failed assertion does not leave it serving.
class HostedRun {
 public:
  // std::launch::async puts the run on its own thread at once rather than deferring it until get.
  HostedRun(DllServerHost& host, std::function<void()> run)
      : host_(host), run_(std::async(std::launch::async, std::move(run))) {}
  ~HostedRun() {
    // valid() turns false after get, so the destructor only stops runs that stop_and_check did not
    // finish, such as after an ASSERT returned early.
    if (run_.valid()) host_.stop(5);
  }
  // Stops the server: its run ends in time and without a failure.
  void stop_and_check() {
    EXPECT_TRUE(host_.stop(5));
    // If this assertion returns early, get is skipped and the destructor stops the host again.
    ASSERT_EQ(run_.wait_for(5s), std::future_status::ready);
    // get rethrows, on this thread, any exception that run threw on the worker thread.
    EXPECT_NO_THROW(run_.get());
  }

 private:
  DllServerHost& host_;
  std::future<void> run_;
};

TEST(DllServerHost, InstallationFolderComponentServesHealthAndStops) {
  ASSERT_FALSE(component_folder().empty()) << "TALLOWIN_COMPONENT_DIR names the built component's folder";
  Winsock winsock;
  wintest::TempFolder empty;
  // The empty folder comes first in the lookup, so a loaded path naming the DLL shows that the
  // search went on to the component folder.
  DllServerHost host({to_utf8(empty.path().wstring()), component_folder()});
  ASSERT_TRUE(host.available());
  EXPECT_NE(host.loaded_path().find("kestrune_server.dll"), std::string::npos);

  const int port = wintest::free_port();
  // host and port are captured by reference. They are declared before run, so they outlive it.
  HostedRun run(host, [&] { host.run("kestrune_backend.app:app", "127.0.0.1", port, false, "info"); });
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // Polls every 100 ms for up to 15 s, and an empty line means the port is not answering yet.
  while ((line = status_line(port, "/health")).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(line, "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(port, "//health"), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(port, "/chat"), "HTTP/1.1 200 OK");
  run.stop_and_check();
}

TEST(DllServerHost, ListeningNoticeComesOnceTheServerAnswers) {
  ASSERT_FALSE(component_folder().empty()) << "TALLOWIN_COMPONENT_DIR names the built component's folder";
  Winsock winsock;
  DllServerHost host({component_folder()});
  ASSERT_TRUE(host.reports_listening());
  const int port = wintest::free_port();
  std::promise<void> listening;
  // A second call would make set_value throw, so the notice is expected exactly once.
  const std::function<void()> on_listening = [&] { listening.set_value(); };
  HostedRun run(host, [&] {
    host.run_notifying("kestrune_backend.app:app", "127.0.0.1", port, false, "info", on_listening);
  });
  // With the notice received, the probe below must succeed on its first try.
  ASSERT_EQ(listening.get_future().wait_for(15s), std::future_status::ready);
  // No polling: told means connections are taken.
  EXPECT_EQ(status_line(port, "/health"), "HTTP/1.1 200 OK");
  run.stop_and_check();
}

// The local start the program makes: nothing answers on the configured port, so the
// connection hosts the component from the installation folder and its first poll finds it.
TEST(DllServerHost, LocalStartThroughTheConnectionAnswersHealth) {
  ASSERT_FALSE(component_folder().empty()) << "TALLOWIN_COMPONENT_DIR names the built component's folder";
  Winsock winsock;
  testsupport::TempDir config_dir;
  testsupport::TempDir install;
  testsupport::TempDir home;
  desktop_client::core::ConfigManager config(config_dir.path(), {install.path(), home.path()},
                                             [](const std::string&) { return std::optional<std::string>(); });
  const int port = wintest::free_port();
  config.update([&](desktop_client::core::AppConfig& c) {
    c.server.deploy_mode = "local";
    c.server.port = port;
    c.server.timeout = 10;
  });
  // The install folder is empty, so the component is found in the second folder.
  auto host = std::make_shared<DllServerHost>(std::vector<std::string>{install.str(), component_folder()});
  desktop_client::BackendConnection connection(config, host, install.str());
  int sleeps = 0;
  // Counts sleeps instead of sleeping. Zero sleeps means the first check found the server
  // answering.
  connection.set_sleeper([&](double) { ++sleeps; });
  std::vector<std::string> lines;
  bool started = false;
  {
    testsupport::CapturedStdout out;
    started = connection.start_backend();
    lines = out.lines();
  }
  ASSERT_TRUE(started) << testing::PrintToString(lines);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[Backend] 进程内后端启动成功 (port " + std::to_string(port) + ", ~1s)");
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(status_line(port, "/health"), "HTTP/1.1 200 OK");
  // No HostedRun guards this start, so the server is stopped here.
  EXPECT_TRUE(host->stop(5));
}

TEST(DllServerHost, MissingBrokenAndRefusedComponentsSayWhy) {
  wintest::TempFolder empty;
  wintest::TempFolder broken;
  // A file with the DLL's name but no library inside, so finding it succeeds and loading it fails.
  std::ofstream(broken.path() / L"kestrune_server.dll") << "not a library";
  struct Case {
    std::vector<std::string> lookup;
    std::string expected;
  };
  const Case cases[] = {
      {{to_utf8(empty.path().wstring())}, "server component kestrune_server.dll not found"},
      {{to_utf8(broken.path().wstring())}, "server component kestrune_server.dll cannot be loaded: "},
  };
  for (const Case& c : cases) {
    DllServerHost host(c.lookup);
    EXPECT_FALSE(host.available());
    try {
      host.run("kestrune_backend.app:app", "127.0.0.1", 1, false, "info");
      ADD_FAILURE() << "run without a component must fail";
    } catch (const std::runtime_error& e) {
      // Only the prefix is compared, because the loader's own message follows the colon.
      EXPECT_EQ(std::string(e.what()).substr(0, c.expected.size()), c.expected) << e.what();
    }
  }
  // A component that loads but refuses the application: its own message comes back.
  if (component_folder().empty()) return;
  DllServerHost host({component_folder()});
  try {
    host.run("other.app:app", "127.0.0.1", 1, false, "info");
    ADD_FAILURE() << "an unknown application must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unknown application: other.app:app");
  }
}

}  // namespace
