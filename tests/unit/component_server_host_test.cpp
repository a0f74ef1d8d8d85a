/*
 * Tests the host that looks for a server component in a list of folders and runs it. FakeHost
 * replaces the library loader: the candidate file's text decides the outcome, and a load that
 * succeeds hands back fake_run and fake_stop. The fake entry points share a mutex, a condition
 * variable and a few globals with the tests. fake_run records its arguments in last_run; when
 * run_result is 0 it then blocks until fake_stop sets stop_asked, and otherwise it returns
 * run_result at once with run_message copied into the error buffer. A test sets these globals
 * under the mutex before each run.
 */
#include "desktop_client/platform/component_server_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "desktop_client/util/files.hpp"
#include "support/support.hpp"

namespace dc = desktop_client;
using testsupport::TempDir;
using namespace std::chrono_literals;

namespace {

// What the fake component's entry points do, shared with the test.
std::mutex component_mutex;
std::condition_variable component_changed;
// Cleared by the test before a run and set by fake_stop; fake_run waits for it.
bool stop_asked = false;
// Zero makes fake_run block until a stop; any other value is returned at once as the run's failure
// code.
int run_result = 0;
// Copied into the host's error buffer. The second failure case leaves it empty, so the host must
// word the error itself.
const char* run_message = "";
std::string last_run;  // "app host port reload level"

int fake_run(const char* app, const char* host, int port, int reload, const char* level, char* error,
             size_t error_size) {
  std::unique_lock lock(component_mutex);
  last_run = std::string(app) + " " + host + " " + std::to_string(port) + " " + std::to_string(reload) + " " + level;
  // The wait is bounded at 10 seconds, so a run that is never stopped still returns and the test
  // can end.
  if (run_result == 0) component_changed.wait_for(lock, 10s, [] { return stop_asked; });
  std::strncpy(error, run_message, error_size - 1);
  return run_result;
}

void fake_stop() {
  std::lock_guard lock(component_mutex);
  stop_asked = true;
  component_changed.notify_all();
}

// Loads "libraries" by the first line of their file: "good" gives the fake entry points,
// anything else fails with that text.
class FakeHost : public dc::platform::ComponentServerHost {
 public:
  using ComponentServerHost::ComponentServerHost;
  // Every path passed to load_library, in the order the host tried them.
  std::vector<std::string> tried;

 protected:
  // A file holding exactly "good" loads. Any other content fails, and that content becomes the
  // reason in why, which the host then puts into its error text.
  std::optional<EntryPoints> load_library(const std::string& path, std::string& why) override {
    tried.push_back(path);
    const std::string content = dc::util::read_file_bytes(dc::util::path_from(path));
    if (content != "good") {
      why = content;
      return std::nullopt;
    }
    // Run comes first and stop second, passed as untyped pointers that the host casts back.
    return EntryPoints{reinterpret_cast<void*>(&fake_run), reinterpret_cast<void*>(&fake_stop)};
  }
};

// Three folders: one with no comp file, one whose comp file fails to load and one whose comp file
// loads.
struct Folders {
  TempDir empty, broken, good;
  Folders() {
    testsupport::write_file(broken / "comp", "bad library");
    testsupport::write_file(good / "comp", "good");
  }
};

TEST(ComponentServerHost, LookupGoesThroughTheListAndSaysWhyNothingLoaded) {
  Folders f;
  struct Case {
    std::vector<std::string> lookup;
    bool available;
    std::string failure;  // what run() says when nothing is available
  };
  // The first folder that loads wins, even after a broken one. When none loads, run names the
  // failed load if there was one and otherwise says the component was not found; an empty list
  // behaves like a list of empty folders.
  const Case cases[] = {
      {{f.empty.str(), f.broken.str(), f.good.str()}, true, ""},
      {{f.good.str(), f.broken.str()}, true, ""},
      {{f.empty.str(), f.broken.str()}, false, "server component comp cannot be loaded: bad library"},
      {{f.empty.str()}, false, "server component comp not found"},
      {{}, false, "server component comp not found"},
  };
  for (const Case& c : cases) {
    FakeHost host(c.lookup, "comp");
    EXPECT_EQ(host.available(), c.available);
    if (c.available) {
      EXPECT_EQ(host.loaded_path(), dc::util::path_text(f.good.path() / "comp"));
      continue;
    }
    // With nothing loaded the path is empty and run throws instead of calling anything.
    EXPECT_EQ(host.loaded_path(), "");
    try {
      host.run("kestrune_backend.app:app", "127.0.0.1", 9002, false, "info");
      ADD_FAILURE() << "run without a component must fail";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.failure);
    }
  }
}

TEST(ComponentServerHost, RunHandsOverItsArgumentsAndStopEndsIt) {
  Folders f;
  FakeHost host({f.good.str()}, "comp");
  {
    std::lock_guard lock(component_mutex);
    stop_asked = false;
    run_result = 0;
    run_message = "";
  }
  // run blocks inside fake_run, so it runs on its own thread. Still pending after 100 ms shows
  // that it waits for stop.
  auto run = std::async(std::launch::async, [&] { host.run("kestrune_backend.app:app", "0.0.0.0", 9100, false, "info"); });
  EXPECT_EQ(run.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(host.stop(5));
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_NO_THROW(run.get());
  // The reload flag false reaches the component as 0.
  EXPECT_EQ(last_run, "kestrune_backend.app:app 0.0.0.0 9100 0 info");
  // A stop with no wait after the run has ended still reports success.
  EXPECT_TRUE(host.stop(0));  // nothing left to stop

  struct Failure {
    int code;
    const char* message;
    std::string expected;
  };
  // A nonzero code with a message fails the run with that message. With an empty message the host
  // words it as "server ended with code N". fake_run returns at once here, so no thread is needed.
  for (const Failure& failure : {Failure{1, "cannot listen on 0.0.0.0:9100", "cannot listen on 0.0.0.0:9100"},
                                 Failure{2, "", "server ended with code 2"}}) {
    {
      std::lock_guard lock(component_mutex);
      run_result = failure.code;
      run_message = failure.message;
    }
    try {
      host.run("kestrune_backend.app:app", "0.0.0.0", 9100, false, "info");
      ADD_FAILURE() << "a failing server must fail the run";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), failure.expected);
    }
  }
}

}  // namespace
