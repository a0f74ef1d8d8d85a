// Start-up and bridge figures of the web-view window, measured against a bare WebKitGTK window
// (bare_webkit_window) that loads the same page in the same run.
//
//   startup_bench [rounds]     needs a display (run it under scripts/with-display)
//
// Start-up: from starting the process to the page's first painted frame (the page asks for
// /painted after two animation frames). Memory: peak RSS and PSS of the whole process tree
// (the program and the engine's processes) in the two seconds after that. Round trip: time
// between consecutive get_version calls of a page that awaits each answer before the next call.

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

pid_t spawn(std::vector<std::string> args, const std::string& stdout_file = "") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stdout_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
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

Sample measure(PageServer& server, std::vector<std::string> command) {
  server.clear_hits();
  Sample s;
  const auto started = Clock::now();
  const pid_t pid = spawn(std::move(command));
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

int run_bench(int rounds) {
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string bare = (fs::path(self).parent_path() / "bare_webkit_window").string();
  if (!fs::exists(bare)) {
    std::fprintf(stderr, "missing %s\n", bare.c_str());
    return 1;
  }
  PageServer server;
  server.page("/page.html", kPage);
  server.page("/painted", "");
  const std::string url = server.url("/page.html");
  testsupport::TempDir dir;

  std::vector<double> ours_ms, bare_ms, ours_rss, bare_rss, ours_pss, bare_pss;
  for (int round = 0; round < rounds; ++round) {
    const std::string storage = (dir.path() / ("data" + std::to_string(round))).string();
    fs::create_directories(storage);
    const Sample b = measure(server, {bare, url});
    const Sample o = measure(server, {self, "--host", url, storage});
    if (b.startup_ms < 0 || o.startup_ms < 0) {
      std::fprintf(stderr, "round %d: a window never painted\n", round);
      return 1;
    }
    bare_ms.push_back(b.startup_ms);
    ours_ms.push_back(o.startup_ms);
    bare_rss.push_back(static_cast<double>(b.peak_rss));
    ours_rss.push_back(static_cast<double>(o.peak_rss));
    bare_pss.push_back(static_cast<double>(b.peak_pss));
    ours_pss.push_back(static_cast<double>(o.peak_pss));
    std::printf("round %d: start-up %.0f ms (bare %.0f ms), RSS %ld KiB (bare %ld), PSS %ld KiB (bare %ld)\n",
                round + 1, o.startup_ms, b.startup_ms, o.peak_rss, b.peak_rss, o.peak_pss,
                b.peak_pss);
  }
  const double ms = median(ours_ms), bms = median(bare_ms);
  const double rss = median(ours_rss), brss = median(bare_rss);
  const double pss = median(ours_pss), bpss = median(bare_pss);
  std::printf("start to first paint (median of %d): %.0f ms, bare window %.0f ms, ratio %.2f (target <= 1.20)\n",
              rounds, ms, bms, ms / bms);
  std::printf("peak RSS of the process tree: %.0f KiB, bare window %.0f KiB, ratio %.2f (target <= 1.10)\n",
              rss, brss, rss / brss);
  std::printf("peak PSS of the process tree: %.0f KiB, bare window %.0f KiB, ratio %.2f (target <= 1.10)\n",
              pss, bpss, pss / bpss);

  const std::string out = (dir.path() / "rtt.txt").string();
  const std::string storage = (dir.path() / "rtt-data").string();
  fs::create_directories(storage);
  const pid_t pid = spawn({self, "--rtt", url, storage, "1000"}, out);
  int status = 0;
  if (pid < 0 || !wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 120)) {
    if (pid > 0) end_tree(pid);
    std::fprintf(stderr, "the round-trip run did not finish\n");
    return 1;
  }
  double rtt_median = 0, rtt_p99 = 0;
  size_t n = 0;
  std::ifstream in(out);
  if (!(in >> rtt_median >> rtt_p99 >> n)) {
    std::fprintf(stderr, "the round-trip run gave no figures\n");
    return 1;
  }
  std::printf("bridge round trip of get_version over %zu calls: median %.0f us, p99 %.0f us (target: median < 1000 us)\n",
              n, rtt_median, rtt_p99);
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
