// The standalone reference back end as the e2e tests and the README start it: a child
// process with an argument vector, announcing its address on its first output line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "desktop_client/http_client.hpp"
#include "support/support.hpp"

extern char** environ;

namespace http = desktop_client::http;
using Json = nlohmann::ordered_json;

namespace {

// Stdout and stderr both go to one pipe, so first_line reads either the announcement or an error
// message.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn, unlike posix_spawnp, does no PATH search, so argv[0] must be a path to the
    // program.
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent closed its copy of the write end, so a read returns 0 once the child closes its
    // output or exits.
    out_ = fds[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + args[0]);
    }
  }
  // SIGTERM, then the bounded wait in wait_exit, which ends with SIGKILL if the child lingers.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_exit();
    }
    ::close(out_);
  }

  // Output up to the first line end, waiting at most timeout_seconds.
  std::string first_line(double timeout_seconds) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text.substr(0, text.find('\n'));
  }

  // Exit status once the child ended by itself (bounded wait).
  int wait_exit() {
    // Tries 100 times, 50 ms apart, for about 5 s, then kills. A kill, a death by signal or a
    // timeout all give -1, and pid_ becomes -1 in every case.
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(50 * 1000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// An empty result makes both tests skip.
std::string program() {
  const char* p = std::getenv("TALLOWIN_BACKEND");
  return p ? p : "";
}

TEST(ReferenceBackendProgram, AnnouncesItsAddressAndServesWithItsOptions) {
  if (program().empty()) {
    GTEST_SKIP() << "TALLOWIN_BACKEND names no program";
  }
  testsupport::TempDir data;
  testsupport::write_file(data / "a.txt", "content");
  const int port = testsupport::free_port();
  Child child({program(), "--host", "127.0.0.1", "--port", std::to_string(port), "--data", data.str(),
               "--health-status", "204", "--upload-error", "--token", "t&1"});
  ASSERT_EQ(child.first_line(10.0), "listening on 127.0.0.1:" + std::to_string(port));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // /health answers with the status given by --health-status, and a file asked for without the
  // token is refused with 403.
  EXPECT_EQ(http::get(base + "/health", 5.0).status, 204);
  EXPECT_EQ(http::get(base + "/files/a.txt", 5.0).status, 403);
  const auto file = http::get(base + "/files/a.txt?token=t%261", 5.0);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "content");
  const auto upload = http::post_multipart(base + "/api/upload-and-unpack",
                                           {{"source_folder", "", nullptr, std::string("x")}}, 5.0);
  // --upload-error makes any upload answer 422 with a JSON body holding "detail".
  EXPECT_EQ(upload.status, 422);
  EXPECT_TRUE(Json::parse(upload.body).contains("detail"));
}

TEST(ReferenceBackendProgram, BadArgumentsEndItWithAMessage) {
  if (program().empty()) {
    GTEST_SKIP() << "TALLOWIN_BACKEND names no program";
  }
  // Each argument list covers one way to fail: a non-numeric port, an unknown option and an option
  // missing its value. Each must print a message starting with "reference_backend: " and exit with
  // status 2.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--port", "nine"}, std::vector<std::string>{"--bogus"},
        std::vector<std::string>{"--port"}}) {
    std::vector<std::string> argv{program()};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(argv);
    EXPECT_NE(child.first_line(10.0).find("reference_backend: "), std::string::npos);
    EXPECT_EQ(child.wait_exit(), 2);
  }
}

}  // namespace
