// Handing an answer's scripts to the page: in order, at most two in flight, nothing for a page
// that was replaced, a writing worker held back while the page is behind and released when the
// page goes away, a failure while writing settled as a rejection after what the page has.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop_client/platform/answer_pump.hpp"
#include "desktop_client/util/json_text.hpp"

namespace {

namespace bridge = desktop_client::platform::bridge;
using namespace std::chrono_literals;

// A page and its UI thread, run by the test: posted tasks wait until pump(); scripts count as
// run once finish_one() says so.
class FakePage {
 public:
  bridge::PageChannel channel() {
    bridge::PageChannel c;
    c.post = [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    };
    c.evaluate = [this](const std::string& script, std::function<void()> done) {
      if (!shown.load()) return false;
      evaluated.push_back(script);
      running_.push_back(std::move(done));
      max_running = std::max(max_running, running_.size());
      return true;
    };
    c.current = [this] { return shown.load(); };
    return c;
  }
  // Runs what was posted so far (the UI thread's turn).
  void pump() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }
  // The oldest script in flight has run.
  bool finish_one() {
    if (running_.empty()) return false;
    auto done = std::move(running_.front());
    running_.pop_front();
    done();
    return true;
  }
  // Pumps and finishes scripts until nothing moves for a while.
  void drain() {
    for (int idle = 0; idle < 20;) {
      pump();
      if (finish_one()) {
        idle = 0;
      } else {
        ++idle;
        std::this_thread::sleep_for(5ms);
      }
    }
  }

  std::atomic<bool> shown{true};
  std::vector<std::string> evaluated;
  std::size_t max_running = 0;

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::deque<std::function<void()>> running_;
};

TEST(AnswerPump, ScriptsGoInOrderTwoAtATimeAndStopForAReplacedPage) {
  FakePage page;
  bridge::deliver_scripts(page.channel(), {"a", "b", "c", "d", "e"});
  page.pump();
  EXPECT_EQ(page.evaluated, (std::vector<std::string>{"a", "b"}));
  page.finish_one();
  EXPECT_EQ(page.evaluated, (std::vector<std::string>{"a", "b", "c"}));
  page.shown.store(false);  // the page is replaced
  page.drain();
  EXPECT_EQ(page.evaluated, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_LE(page.max_running, 2u);
}

// A writer that tells a list of n long strings, failing after fail_after of them (-1: never).
desktop_client::platform::BridgeResult::Writer list_writer(int n, int fail_after = -1) {
  return [n, fail_after](desktop_client::util::JsonWriter& w) {
    w.begin_array();
    for (int i = 0; i < n; ++i) {
      if (i == fail_after) throw std::runtime_error("the folder went away");
      w.string(std::string(1000, 'x') + std::to_string(i));
    }
    w.end();
  };
}

TEST(AnswerPump, AWrittenAnswerGoesInPiecesAndEndsAsTheWriterEnds) {
  struct Case {
    const char* what;
    int fail_after;
    const char* last;  // the last script the page gets starts so
  };
  const Case cases[] = {
      {"written whole", -1, "piece"},
      {"failing half-way", 60, "reject:the folder went away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePage page;
    std::atomic<bool> written{false};
    std::thread worker([&] {
      bridge::stream_answer(page.channel(), list_writer(100, c.fail_after), 4096, {"piece(", ")"},
                            [](std::string_view json) { return "settle:" + std::string(json); },
                            [](std::string_view text) { return "reject:" + std::string(text); });
      written.store(true);
    });
    while (!written.load()) page.drain();
    worker.join();
    page.drain();
    ASSERT_GT(page.evaluated.size(), 3u);
    EXPECT_EQ(page.evaluated.back().rfind(c.last, 0), 0u) << page.evaluated.back().substr(0, 80);
    for (std::size_t i = 0; i + 1 < page.evaluated.size(); ++i) EXPECT_EQ(page.evaluated[i].rfind("piece(", 0), 0u);
    EXPECT_LE(page.max_running, 2u);
  }
}

// The worker waits while the page is behind, and stops writing once the page has gone: no
// worker is held for ever by a page that never takes its pieces.
TEST(AnswerPump, AWriterHeldBackByASlowPageStopsWhenThePageGoes) {
  FakePage page;
  std::atomic<int> told{0};
  std::atomic<bool> written{false};
  std::thread worker([&] {
    bridge::stream_answer(
        page.channel(),
        [&](desktop_client::util::JsonWriter& w) {
          w.begin_array();
          for (int i = 0; i < 10000; ++i) {
            w.string(std::string(1000, 'y'));
            ++told;
          }
          w.end();
        },
        4096, {"piece(", ")"}, [](std::string_view) { return std::string("settle"); },
        [](std::string_view) { return std::string("reject"); });
    written.store(true);
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(written.load()) << "the worker wrote everything though the page took nothing";
  EXPECT_LT(told.load(), 10000);
  page.shown.store(false);
  for (int i = 0; i < 200 && !written.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(written.load()) << "the worker still writes for a page that has gone";
  worker.join();
  page.drain();
  EXPECT_TRUE(page.evaluated.empty());
}

}  // namespace
