// What the offline page costs while it waits: CPU and context switches of the whole process
// tree over a stretch of idle time, for the program in cloud mode with its service unreachable
// (so it shows the offline page), against a bare WebKitGTK window showing the same document
// and a bare window showing an empty page, in the same run and in alternating order.
//
//   offline_page_bench [seconds] [rounds]   (default 60 s, 1 round; needs a display: run it
//                                            under scripts/with-display)
//
// The program is taken from $TALLOWIN_APP_DIR, else ../app beside the bench.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.hpp"
#include "desktop_client/offline_page.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kSettleSeconds = 5;  // past loading and the first checks

struct Cost {
  double cores = -1;
  double switches_per_second = 0;
};

bool wait_for(const std::function<bool()>& pred, double seconds) {
  const auto limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
  while (Clock::now() < limit) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// Starts the command, waits until `ready` (bounded) and a settling time, then measures the
// tree over `seconds`.
Cost measure(std::vector<std::string> command, const std::vector<std::string>& env,
             const std::string& log, const std::function<bool()>& ready, double seconds) {
  Cost cost;
  const pid_t pid = bench::spawn(std::move(command), env, log);
  if (pid < 0) return cost;
  int status = 0;
  const bool up = wait_for([&] { return ready() || ::waitpid(pid, &status, WNOHANG) == pid; }, 30) &&
                  ::kill(pid, 0) == 0;
  if (up) {
    std::this_thread::sleep_for(std::chrono::duration<double>(kSettleSeconds));
    const auto before = bench::tree_cost(pid);
    const auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto after = bench::tree_cost(pid);
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    cost.cores = (after.cpu_seconds - before.cpu_seconds) / elapsed;
    // Threads that ended meanwhile take their counts with them: never below nothing.
    cost.switches_per_second =
        std::max(0.0, static_cast<double>(after.context_switches - before.context_switches) / elapsed);
  }
  bench::end_tree(pid);
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "needs a display: scripts/with-display %s\n", argv[0]);
    return 2;
  }
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 60.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const fs::path self = fs::canonical("/proc/self/exe");
  const std::string bare = (self.parent_path() / "bare_webkit_window").string();
  const char* app_env = std::getenv("TALLOWIN_APP_DIR");
  const fs::path app_dir = app_env ? fs::path(app_env) : self.parent_path().parent_path() / "app";
  const std::string program = (app_dir / "tallowin").string();
  for (const std::string& needed : {bare, program}) {
    if (!fs::exists(needed)) {
      std::fprintf(stderr, "missing %s\n", needed.c_str());
      return 1;
    }
  }
  testsupport::TempDir dir;
  const fs::path document = dir / "offline.html";
  testsupport::write_file(document, desktop_client::get_offline_html(app_dir.string()));
  const fs::path blank = dir / "blank.html";
  testsupport::write_file(blank, "<!DOCTYPE html><html><body></body></html>");
  // Nothing listens there: every check of the page fails at once, as with a service that is down.
  const std::vector<std::string> settings = {
      "DEPLOY_MODE=cloud", "CLOUD_URL=http://127.0.0.1:" + std::to_string(bench::free_port())};

  struct Subject {
    const char* name;
    std::function<Cost(const fs::path& here)> run;
    std::vector<double> cores, switches;
  };
  std::vector<Subject> subjects;
  subjects.push_back({"program, offline page", [&](const fs::path& here) {
    const std::string log = (here / "program.log").string();
    return measure({program}, bench::environment_with_home(here / "home", settings), log,
                   [&] { return bench::file_text(log).find("[Window] 窗口已创建") != std::string::npos; },
                   seconds);
  }, {}, {}});
  subjects.push_back({"bare window, same document", [&](const fs::path& here) {
    return measure({bare, "file://" + document.string()}, bench::environment_with_home(here / "home"),
                   "", [] { return true; }, seconds);
  }, {}, {}});
  subjects.push_back({"bare window, empty page", [&](const fs::path& here) {
    return measure({bare, "file://" + blank.string()}, bench::environment_with_home(here / "home"), "",
                   [] { return true; }, seconds);
  }, {}, {}});

  std::printf("offline_page_bench: CPU of the whole process tree over %.0f s, %d round(s)\n", seconds,
              rounds);
  for (int round = 0; round < rounds; ++round) {
    // Alternating order: each round starts with a different subject.
    for (size_t k = 0; k < subjects.size(); ++k) {
      Subject& s = subjects[(k + static_cast<size_t>(round)) % subjects.size()];
      const fs::path here = dir / ("r" + std::to_string(round) + "-" + std::to_string(k));
      fs::create_directories(here);
      const Cost c = s.run(here);
      if (c.cores < 0) {
        std::fprintf(stderr, "%s: did not come up\n%s\n", s.name,
                     bench::file_text(here / "program.log").c_str());
        return 1;
      }
      s.cores.push_back(c.cores);
      s.switches.push_back(c.switches_per_second);
      std::printf("round %d: %-28s %.3f cores, %.0f context switches/s\n", round + 1, s.name, c.cores,
                  c.switches_per_second);
      std::fflush(stdout);
    }
  }
  std::printf("medians:\n");
  for (const Subject& s : subjects) {
    std::printf("  %-28s %.3f cores, %.0f context switches/s\n", s.name, bench::median(s.cores),
                bench::median(s.switches));
  }
  const double ours = bench::median(subjects[0].cores);
  std::printf("offline page target (<= 0.05 core): %s\n", ours <= 0.05 ? "met" : "NOT met");
  return 0;
}
