// Start-up, memory and bridge figures of the real program (build/app/tallowin), and of the
// web-view facility in a small host, measured against a bare WebKitGTK window
// (bare_webkit_window) that loads the same page in the same run.
//
//   startup_bench [rounds]     needs a display (run it under scripts/with-display)
//
// The bench serves the page itself: the program runs in local mode with its service port on
// the bench's server (so it finds a running service and opens /chat there), with a fresh HOME
// for every start. The program is taken from $TALLOWIN_APP_DIR, else ../app beside the bench.
//
// Start-up: from starting the process to the page's first painted frame (the page asks for
// /painted after two animation frames). Memory: peak RSS and PSS of the whole process tree
// (the program and the engine's processes) in the two seconds after that. Round trip: in the
// facility's host, time between consecutive get_version calls as the host sees them; in the
// program, each awaited get_version call timed by the page itself.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/webkit_harness.hpp"
#include "support/support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace webkit_harness;
using desktop_client::platform::linux_impl::make_webkit_webview;
using Clock = std::chrono::steady_clock;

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

// The bench's own environment with a HOME of its own (so no start finds a cache or settings
// of another) and `extra` added.
std::vector<std::string> environment_with_home(const fs::path& home,
                                               const std::vector<std::string>& extra = {}) {
  const std::vector<std::string> dropped = {
      "DEPLOY_MODE", "DESKTOP_PORT", "CLOUD_URL", "LAN_HOST", "LAN_PORT", "DEV_MODE", "APP_PORT",
      "APP_HOST", "KESTRUNE_COMPONENT_PATH", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
      "XDG_CACHE_HOME"};
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (std::find(dropped.begin(), dropped.end(), text.substr(0, text.find('='))) == dropped.end()) {
      env.push_back(text);
    }
  }
  fs::create_directories(home);
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  env.push_back("XDG_DATA_HOME=" + (home / ".local" / "share").string());
  env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env,
            const std::string& stdout_file = "") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stdout_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children[ppid].push_back(static_cast<pid_t>(std::stoi(name)));
  }
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (pid_t c : children[tree[i]]) tree.push_back(c);
  }
  return tree;
}

// RSS and PSS of the tree in KiB.
std::pair<long, long> tree_memory(pid_t root) {
  long rss = 0, pss = 0;
  for (pid_t pid : process_tree(root)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string key;
      long value = 0;
      if (!(fields >> key >> value)) continue;
      if (key == "Rss:") rss += value;
      if (key == "Pss:") pss += value;
    }
  }
  return {rss, pss};
}

void end_tree(pid_t root) {
  const auto tree = process_tree(root);
  for (pid_t pid : tree) ::kill(pid, SIGTERM);
  int status = 0;
  if (!wait_until([&] { return ::waitpid(root, &status, WNOHANG) == root; }, 5)) {
    for (pid_t pid : process_tree(root)) ::kill(pid, SIGKILL);
    ::waitpid(root, &status, 0);
  }
  wait_until([&] {
    return std::none_of(tree.begin() + 1, tree.end(), [](pid_t p) { return ::kill(p, 0) == 0; });
  }, 5);
}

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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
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

void print_ratio_line(const char* what, const char* unit, double ours, double facility, double bare,
                      const char* target) {
  std::printf("%s: program %.0f %s (ratio %.2f), facility host %.0f %s (ratio %.2f), bare window %.0f %s (target %s)\n",
              what, ours, unit, ours / bare, facility, unit, facility / bare, bare, unit, target);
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
  if (fs::exists(app_dir / ".kestrune")) {
    std::fprintf(stderr, "%s has a .kestrune folder: the program would use it instead of a fresh HOME\n",
                 app_dir.string().c_str());
    return 1;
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

  Series ours, host, plain;
  for (int round = 0; round < rounds; ++round) {
    const fs::path here = dir.path() / ("round" + std::to_string(round));
    const std::string storage = (here / "host-data").string();
    fs::create_directories(storage);
    const Sample b = measure(server, {bare, url}, environment_with_home(here / "bare-home"));
    const Sample h = measure(server, {self, "--host", url, storage}, environment_with_home(here / "host-home"));
    const Sample o = measure(server, {program}, environment_with_home(here / "home", program_settings),
                             (here / "program.log").string());
    if (b.startup_ms < 0 || h.startup_ms < 0 || o.startup_ms < 0) {
      std::fprintf(stderr, "round %d: a window never painted (program %s, facility host %s, bare %s)\n",
                   round + 1, o.startup_ms < 0 ? "no" : "yes", h.startup_ms < 0 ? "no" : "yes",
                   b.startup_ms < 0 ? "no" : "yes");
      if (o.startup_ms < 0) {
        std::fprintf(stderr, "program output:\n%s\n",
                     testsupport::read_file(here / "program.log").c_str());
      }
      return 1;
    }
    plain.add(b);
    host.add(h);
    ours.add(o);
    std::printf("round %d: start-up %.0f / %.0f / %.0f ms, RSS %ld / %ld / %ld KiB, PSS %ld / %ld / %ld KiB"
                " (program / facility host / bare)\n",
                round + 1, o.startup_ms, h.startup_ms, b.startup_ms, o.peak_rss, h.peak_rss, b.peak_rss,
                o.peak_pss, h.peak_pss, b.peak_pss);
    std::fflush(stdout);
  }
  std::printf("medians of %d rounds:\n", rounds);
  print_ratio_line("start to first paint", "ms", median(ours.ms), median(host.ms), median(plain.ms), "<= 1.20");
  print_ratio_line("peak RSS of the process tree", "KiB", median(ours.rss), median(host.rss),
                   median(plain.rss), "<= 1.10");
  print_ratio_line("peak PSS of the process tree", "KiB", median(ours.pss), median(host.pss),
                   median(plain.pss), "<= 1.10");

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
