// Start-up, memory and bridge figures of the real program (build/app/tallowin), and of the
// web-view facility in a small host, measured against a bare WebKitGTK window
// (bare_webkit_window) that loads the same page in the same run.
//
//   startup_bench [rounds]     needs a display (run it under scripts/with-display)
//
// The bench serves the page itself and starts the program two ways, each with a fresh HOME:
// in local mode with its service port on the bench's server (so it finds a running service
// and opens /chat there), and in local mode on a free port, so it hosts the reference back
// end in process (its /chat is the same page, given through KESTRUNE_BACKEND_CHAT_PAGE). Each
// round starts the four subjects in a different order. The program is taken from
// $TALLOWIN_APP_DIR, else ../app beside the bench.
//
// Start-up: from starting the process to the page's first painted frame (the page asks for
// /painted after two animation frames). Memory: peak RSS and PSS of the whole process tree
// (the program and the engine's processes) in the two seconds after that. Round trip: in the
// facility's host, time between consecutive get_version calls as the host sees them; in the
// program, each awaited get_version call timed by the page itself.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.hpp"
#include "integration/webkit_harness.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace webkit_harness;
using desktop_client::platform::linux_impl::make_webkit_webview;
using Clock = std::chrono::steady_clock;
using bench::end_tree;
using bench::environment_with_home;
using bench::median;
using bench::spawn;
using bench::tree_memory;

const char* kPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>bench</title>
<style>body{background:#0F172A;color:#fff;font-family:sans-serif}</style></head>
<body><h1>Tallowin</h1><p>研发费用合规助手</p>
<script>
addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() =>
  fetch('/painted'))));
</script></body></html>)";

// Times `calls` awaited get_version calls after one warm-up call and reports
// /rtt/<median us>/<p99 us>/<mean us>/<calls>.
std::string rtt_page(int calls) {
  return R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>rtt</title></head><body>
<script>
addEventListener('load', async () => {
  const n = )" + std::to_string(calls) + R"(, d = [];
  let failed = '';
  try {
    await window.kestrune.get_version();
    const t0 = performance.now();
    for (let i = 0; i < n; i++) {
      const s = performance.now();
      await window.kestrune.get_version();
      d.push(performance.now() - s);
    }
    const total = performance.now() - t0;
    d.sort((a, b) => a - b);
    const us = x => Math.round(x * 1000);
    fetch('/rtt/' + us(d[n >> 1]) + '/' + us(d[Math.min(n - 1, Math.floor(n * 99 / 100))]) + '/' +
          us(total / n) + '/' + n + '/' + (self.crossOriginIsolated ? 'isolated' : 'not-isolated'));
  } catch (e) {
    fetch('/rtt-failed/' + encodeURIComponent(String(e)));
  }
});
</script></body></html>)";
}

// ---- children ---------------------------------------------------------------------------------

WindowOptions window_at(const std::string& url) {
  WindowOptions o;
  o.title = "Tallowin | Kestrune 研发费用合规助手";
  o.url = url;
  o.width = 1400;
  o.height = 900;
  o.min_width = 800;
  o.min_height = 600;
  o.background_color = "#0F172A";
  o.bridge_origins = {url.substr(0, url.find('/', 8))};
  return o;
}

// The facility's window on url until the parent ends it.
int host_child(const std::string& url, const std::string& storage) {
  auto facility = make_webkit_webview();
  auto window = facility->create_window(window_at(url));
  window->expose("get_version", [](const Json&) -> Json { return "1.0.4"; });
  GuiOptions gui;
  gui.storage_path = storage;
  facility->start(gui);
  return 0;
}

// Round trips of get_version from the page; prints "median_us p99_us calls".
int rtt_child(const std::string& url, const std::string& storage, int calls) {
  auto facility = make_webkit_webview();
  auto window = std::dynamic_pointer_cast<WebkitWindow>(facility->create_window(window_at(url)));
  std::mutex mutex;
  std::vector<Clock::time_point> stamps;
  stamps.reserve(static_cast<size_t>(calls) + 1);
  window->expose("get_version", [&](const Json&) -> Json {
    std::lock_guard lock(mutex);
    stamps.push_back(Clock::now());
    return "1.0.4";
  });
  GuiOptions gui;
  gui.storage_path = storage;
  std::thread driver([&] {
    try {
      wait_until([&] { return window->is_open(); }, 20);
      wait_loaded(*window, url);
      window->run_script("for (let i = 0; i < " + std::to_string(calls + 1) +
                             "; i++) await window.kestrune.get_version(); return null",
                         120);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "rtt: %s\n", e.what());
    }
    window->destroy();
  });
  facility->start(gui);
  driver.join();
  std::vector<double> gaps;
  for (size_t i = 1; i < stamps.size(); ++i) {
    gaps.push_back(std::chrono::duration<double, std::micro>(stamps[i] - stamps[i - 1]).count());
  }
  if (gaps.empty()) return 1;
  std::sort(gaps.begin(), gaps.end());
  const double median = gaps[gaps.size() / 2];
  const double p99 = gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)];
  std::printf("%.1f %.1f %zu\n", median, p99, gaps.size());
  return 0;
}

// ---- the parent -------------------------------------------------------------------------------

struct Sample {
  double startup_ms = -1;
  long peak_rss = 0;
  long peak_pss = 0;
};

Sample measure(PageServer& server, std::vector<std::string> command,
               const std::vector<std::string>& env, const std::string& stdout_file = "") {
  server.clear_hits();
  Sample s;
  const auto started = Clock::now();
  const pid_t pid = spawn(std::move(command), env, stdout_file);
  if (pid < 0) return s;
  if (wait_until([&] { return !server.hits("/painted").empty(); }, 30)) {
    s.startup_ms =
        std::chrono::duration<double, std::milli>(server.hits("/painted").front() - started).count();
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < until) {
      const auto [rss, pss] = tree_memory(pid);
      s.peak_rss = std::max(s.peak_rss, rss);
      s.peak_pss = std::max(s.peak_pss, pss);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  end_tree(pid);
  return s;
}

struct Series {
  std::vector<double> ms, rss, pss;
  void add(const Sample& s) {
    ms.push_back(s.startup_ms);
    rss.push_back(static_cast<double>(s.peak_rss));
    pss.push_back(static_cast<double>(s.peak_pss));
  }
};

// The facility's round trips in its host: "median p99 calls" or nothing.
bool host_round_trips(const std::string& self, const std::string& url, const fs::path& dir,
                      double& rtt_median, double& rtt_p99, size_t& n) {
  const std::string out = (dir / "rtt.txt").string();
  const std::string storage = (dir / "rtt-data").string();
  fs::create_directories(storage);
  const pid_t pid = spawn({self, "--rtt", url, storage, "1000"}, environment_with_home(dir / "rtt-home"), out);
  int status = 0;
  if (pid < 0 || !wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 120)) {
    if (pid > 0) end_tree(pid);
    return false;
  }
  std::ifstream in(out);
  return static_cast<bool>(in >> rtt_median >> rtt_p99 >> n);
}

// The program's round trips as its page timed them: median, p99 and mean in microseconds.
bool program_round_trips(PageServer& server, const std::string& program,
                         const std::vector<std::string>& env, const fs::path& log, double& rtt_median,
                         double& rtt_p99, double& mean, size_t& n, bool& isolated) {
  server.clear_hits();
  // A cross-origin isolated page gets the finer clock it needs for single calls.
  server.page("/chat", rtt_page(1000),
              "Cross-Origin-Opener-Policy: same-origin\r\nCross-Origin-Embedder-Policy: require-corp\r\n");
  const pid_t pid = spawn({program}, env, log.string());
  if (pid < 0) return false;
  std::string report;
  wait_until([&] {
    for (const auto& path : server.paths()) {
      if (path.rfind("/rtt", 0) == 0) report = path;
    }
    return !report.empty();
  }, 120);
  end_tree(pid);
  server.page("/chat", kPage);
  unsigned long long a = 0, b = 0, c = 0, calls = 0;
  if (std::sscanf(report.c_str(), "/rtt/%llu/%llu/%llu/%llu", &a, &b, &c, &calls) != 4) {
    if (!report.empty()) std::fprintf(stderr, "the program's page reported %s\n", report.c_str());
    return false;
  }
  isolated = report.find("/isolated") != std::string::npos;
  rtt_median = static_cast<double>(a);
  rtt_p99 = static_cast<double>(b);
  mean = static_cast<double>(c);
  n = static_cast<size_t>(calls);
  return true;
}

// A pair's ratio per round, then the median of those ratios.
double median_ratio(const std::vector<double>& ours, const std::vector<double>& reference) {
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size() && i < reference.size(); ++i) ratios.push_back(ours[i] / reference[i]);
  return median(ratios);
}

int run_bench(int rounds) {
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string bare = (fs::path(self).parent_path() / "bare_webkit_window").string();
  const char* app_env = std::getenv("TALLOWIN_APP_DIR");
  const fs::path app_dir = app_env ? fs::path(app_env) : fs::path(self).parent_path().parent_path() / "app";
  const std::string program = (app_dir / "tallowin").string();
  for (const std::string& needed : {bare, program}) {
    if (!fs::exists(needed)) {
      std::fprintf(stderr, "missing %s\n", needed.c_str());
      return 1;
    }
  }
  for (const char* local : {".kestrune", ".env"}) {
    if (fs::exists(app_dir / local)) {
      std::fprintf(stderr, "%s has a %s: the program would not start as a new user's does\n",
                   app_dir.string().c_str(), local);
      return 1;
    }
  }
  PageServer server;
  server.page("/chat", kPage);
  server.page("/painted", "");
  // The program's start-up asks for a running service on its port; these answer its checks.
  server.page("/health", "");
  const std::string url = server.url("/chat");
  testsupport::TempDir dir;
  // Local mode on the bench's port: the program finds the service running and opens /chat.
  const std::vector<std::string> program_settings = {"DEPLOY_MODE=local",
                                                     "DESKTOP_PORT=" + std::to_string(server.port())};
  // The in-process start: nothing listens on the program's port, so it hosts the reference
  // back end, whose /chat is the same page reporting its paint to the bench's server.
  const fs::path inprocess_page = dir.path() / "inprocess-chat.html";
  {
    std::string page = kPage;
    const std::string local_report = "fetch('/painted')";
    page.replace(page.find(local_report), local_report.size(),
                 "fetch('" + server.url("/painted") + "', {mode: 'no-cors'})");
    testsupport::write_file(inprocess_page, page);
  }

  struct Subject {
    const char* name;
    std::function<Sample(const fs::path& here)> run;
    Series series;
  };
  std::vector<Subject> subjects;
  subjects.push_back({"bare window", [&](const fs::path& here) {
    return measure(server, {bare, url}, environment_with_home(here / "home"));
  }, {}});
  subjects.push_back({"facility host", [&](const fs::path& here) {
    const std::string storage = (here / "host-data").string();
    fs::create_directories(storage);
    return measure(server, {self, "--host", url, storage}, environment_with_home(here / "home"));
  }, {}});
  subjects.push_back({"program, service running", [&](const fs::path& here) {
    return measure(server, {program}, environment_with_home(here / "home", program_settings),
                   (here / "program.log").string());
  }, {}});
  subjects.push_back({"program, in-process start", [&](const fs::path& here) {
    const std::vector<std::string> settings = {
        "DEPLOY_MODE=local", "DESKTOP_PORT=" + std::to_string(bench::free_port()),
        "KESTRUNE_BACKEND_CHAT_PAGE=" + inprocess_page.string()};
    return measure(server, {program}, environment_with_home(here / "home", settings),
                   (here / "program.log").string());
  }, {}});

  for (int round = 0; round < rounds; ++round) {
    std::printf("round %d:", round + 1);
    // Alternating order: each round starts with the next subject.
    for (size_t k = 0; k < subjects.size(); ++k) {
      Subject& s = subjects[(k + static_cast<size_t>(round)) % subjects.size()];
      const fs::path here = dir.path() / ("round" + std::to_string(round) + "-" + std::to_string(k));
      fs::create_directories(here);
      const Sample sample = s.run(here);
      if (sample.startup_ms < 0) {
        std::fprintf(stderr, "\nround %d: %s never painted\n", round + 1, s.name);
        if (fs::exists(here / "program.log")) {
          std::fprintf(stderr, "program output:\n%s\n", testsupport::read_file(here / "program.log").c_str());
        }
        return 1;
      }
      s.series.add(sample);
      std::printf(" %s %.0f ms (RSS %ld KiB, PSS %ld KiB)%s", s.name, sample.startup_ms, sample.peak_rss,
                  sample.peak_pss, k + 1 < subjects.size() ? ";" : "\n");
      std::fflush(stdout);
    }
  }
  const Series& plain = subjects[0].series;
  std::printf("medians of %d rounds, alternating order; ratios to the bare window pair by pair:\n", rounds);
  const struct {
    const char* what;
    const char* unit;
    std::vector<double> Series::*values;
    const char* target;
  } rows[] = {{"start to first paint", "ms", &Series::ms, "<= 1.15"},
              {"peak RSS of the process tree", "KiB", &Series::rss, "<= 1.10"},
              {"peak PSS of the process tree", "KiB", &Series::pss, "<= 1.10"}};
  for (const auto& row : rows) {
    std::printf("%s (target %s):\n", row.what, row.target);
    for (const Subject& s : subjects) {
      std::printf("  %-26s %9.0f %s", s.name, median(s.series.*row.values), row.unit);
      if (&s != &subjects[0]) std::printf("  ratio %.2f", median_ratio(s.series.*row.values, plain.*row.values));
      std::printf("\n");
    }
  }

  double rtt_median = 0, rtt_p99 = 0;
  size_t n = 0;
  if (!host_round_trips(self, url, dir.path(), rtt_median, rtt_p99, n)) {
    std::fprintf(stderr, "the facility's round-trip run did not finish\n");
    return 1;
  }
  std::printf("bridge round trip of get_version in the facility host over %zu calls: median %.0f us, p99 %.0f us (target: median < 1000 us)\n",
              n, rtt_median, rtt_p99);
  double mean = 0;
  bool isolated = false;
  const fs::path rtt_home = dir.path() / "rtt-program-home";
  if (!program_round_trips(server, program, environment_with_home(rtt_home, program_settings),
                           dir.path() / "rtt-program.log", rtt_median, rtt_p99, mean, n, isolated)) {
    std::fprintf(stderr, "the program's round-trip run did not finish; its output:\n%s\n",
                 testsupport::read_file(dir.path() / "rtt-program.log").c_str());
    return 1;
  }
  std::printf("bridge round trip of get_version in the program, timed by its page, over %zu calls: median %.0f us, p99 %.0f us, mean %.0f us (target: median < 1000 us)%s\n",
              n, rtt_median, rtt_p99, mean,
              isolated ? "" : "; the page's clock has 1 ms steps here, so only the mean is exact");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--host") return host_child(args[1], args[2]);
  if (args.size() == 4 && args[0] == "--rtt") return rtt_child(args[1], args[2], std::stoi(args[3]));
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "needs a display: scripts/with-display %s\n", argv[0]);
    return 2;
  }
  return run_bench(args.empty() ? 5 : std::max(1, std::stoi(args[0])));
}
