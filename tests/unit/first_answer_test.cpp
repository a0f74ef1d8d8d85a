// The first exchange with a started browser: a browser that shows its window but never answers
// (remote debugging turned off by a policy) is told apart from one still starting, in bounded
// time, and one that answers is let through.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "desktop_client/platform/devtools/first_answer.hpp"
#include "support/fake_browser.hpp"

namespace {

namespace dt = desktop_client::platform::devtools;
using Clock = std::chrono::steady_clock;

// A browser that neither reads nor answers its pipe; whether it shows a window is the test's.
class SilentBrowser : public dt::BrowserProcess, public dt::MessagePipe {
 public:
  explicit SilentBrowser(bool window) : window_(window) {}
  dt::MessagePipe& pipe() override { return *this; }
  bool wait_exit(double) override { return true; }
  void kill() override { close(); }
  bool shows_window() override { return window_; }
  bool send(const char*, std::size_t) override { return true; }
  std::size_t receive(char*, std::size_t) override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_; });
    return 0;
  }
  void close() override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  const bool window_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
};

TEST(FirstAnswer, ASilentBrowserIsReportedInBoundedTimeNamingThePolicies) {
  struct Case {
    const char* what;
    bool window;
    const char* report;
    double seconds;  // when the report is due
  };
  const dt::AnswerWait limits{0.3, 1.5};
  const Case cases[] = {
      {"its window is on screen", true, "remote debugging is turned off by a browser policy", 0.3},
      {"no window seen", false, "remote debugging may be turned off by a browser policy", 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SilentBrowser browser(c.window);
    dt::Connection connection(browser);
    connection.start([](const std::string&, const desktop_client::Json&, const std::string&) {}, [] {});
    const auto begin = Clock::now();
    std::string error;
    try {
      dt::await_first_answer(connection, browser, [] { return false; }, limits);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    const double took = std::chrono::duration<double>(Clock::now() - begin).count();
    EXPECT_NE(error.find(c.report), std::string::npos) << error;
    EXPECT_NE(error.find("RemoteDebuggingAllowed"), std::string::npos) << error;
    EXPECT_NE(error.find("DeveloperToolsAvailability"), std::string::npos) << error;
    EXPECT_GE(took, c.seconds);
    EXPECT_LT(took, c.seconds + 1);
    connection.close();
  }
}

TEST(FirstAnswer, AnAnswerOrACancelEndsTheWait) {
  {
    fakebrowser::FakeBrowser fake;
    auto process = fake.launch({});
    dt::Connection connection(process->pipe());
    connection.start([](const std::string&, const desktop_client::Json&, const std::string&) {}, [] {});
    EXPECT_EQ(dt::await_first_answer(connection, *process, [] { return false; }, {0.3, 5}),
              dt::FirstAnswer::answered);
    connection.close();
  }
  {
    SilentBrowser browser(true);
    dt::Connection connection(browser);
    connection.start([](const std::string&, const desktop_client::Json&, const std::string&) {}, [] {});
    EXPECT_EQ(dt::await_first_answer(connection, browser, [] { return true; }, {5, 5}),
              dt::FirstAnswer::cancelled);
    connection.close();
  }
}

}  // namespace
