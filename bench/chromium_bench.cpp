// Start-up, memory and bridge round trip of the program with the Chromium engine
// (TALLOWIN_WEB_ENGINE=chromium), measured side by side in one run against a bare
// `chromium --app=<page>` window and against the program with WebKitGTK.
//
//   chromium_bench [rounds]     needs a display (run it under scripts/with-display)
//
// Every round starts the three in turn, the order rotating from round to round, each with a
// fresh HOME (so a fresh browser profile). Start-up: from starting the process to the page's
// first painted frame (the page asks for /painted after two animation frames). Memory: peak
// PSS and RSS of the whole process tree in the two seconds after that. Round trip: awaited
// get_version calls timed by the page itself in the program with the Chromium engine.
// Goals: start-up <= 1.15x and PSS <= 1.05x of the bare window; round trip median < 1 ms.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.hpp"
#include "integration/webkit_harness.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using webkit_harness::PageServer;
using webkit_harness::wait_until;
using Clock = std::chrono::steady_clock;

const char* kPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>bench</title>
<style>body{background:#0F172A;color:#fff;font-family:sans-serif}</style></head>
<body><h1>Tallowin</h1><p>研发费用合规助手</p>
<script>
addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() =>
  fetch('/painted'))));
</script></body></html>)";

// Awaited get_version calls after a warm-up; reports /rtt/<median us>/<p99 us>/<calls>.
const char* kRttPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>rtt</title></head>
<body><script>
addEventListener('load', async () => {
  const n = 2000, d = [];
  try {
    for (let i = 0; i < 50; i++) await window.kestrune.get_version();
    for (let i = 0; i < n; i++) {
      const s = performance.now();
      await window.kestrune.get_version();
      d.push(performance.now() - s);
    }
    d.sort((a, b) => a - b);
    const us = x => Math.round(x * 1000);
    fetch('/rtt/' + us(d[n >> 1]) + '/' + us(d[Math.floor(n * 99 / 100)]) + '/' + n);
  } catch (e) {
    fetch('/rtt-failed/' + encodeURIComponent(String(e)));
  }
});
</script></body></html>)";

struct Sample {
  double startup_ms = -1;
  long pss = 0;
  long rss = 0;
};

Sample measure(PageServer& server, std::vector<std::string> command,
               const std::vector<std::string>& env, const fs::path& log) {
  server.clear_hits();
  Sample s;
  const auto started = Clock::now();
  const pid_t pid = bench::spawn(std::move(command), env, log.string(), true);
  if (pid < 0) return s;
  if (wait_until([&] { return !server.hits("/painted").empty(); }, 60)) {
    s.startup_ms =
        std::chrono::duration<double, std::milli>(server.hits("/painted").front() - started).count();
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < until) {
      const auto [rss, pss] = bench::tree_memory(pid);
      s.pss = std::max(s.pss, pss);
      s.rss = std::max(s.rss, rss);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  bench::end_tree(pid);
  return s;
}

std::string find_chromium() {
  if (const char* chosen = std::getenv("TALLOWIN_CHROMIUM"); chosen != nullptr && *chosen) return chosen;
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"}) {
    if (fs::exists(path)) return path;
  }
  return {};
}

int run_bench(int rounds) {
  const std::string self = fs::canonical("/proc/self/exe").string();
  const char* app_env = std::getenv("TALLOWIN_APP_DIR");
  const fs::path app_dir = app_env ? fs::path(app_env) : fs::path(self).parent_path().parent_path() / "app";
  const std::string program = (app_dir / "tallowin").string();
  const std::string chromium = find_chromium();
  if (!fs::exists(program) || chromium.empty()) {
    std::fprintf(stderr, "needs %s and a chromium\n", program.c_str());
    return 1;
  }
  PageServer server;
  server.page("/chat", kPage);
  server.page("/painted", "");
  server.page("/health", "");
  const std::string url = server.url("/chat");
  testsupport::TempDir dir;
  const std::vector<std::string> local = {"DEPLOY_MODE=local", "DESKTOP_PORT=" + std::to_string(server.port())};
  std::vector<std::string> with_chromium = local;
  with_chromium.push_back("TALLOWIN_WEB_ENGINE=chromium");

  struct Contender {
    const char* name;
    std::function<Sample(const fs::path&)> run;
    std::vector<double> ms, pss, rss;
  };
  std::vector<Contender> contenders = {
      {"program (Chromium engine)",
       [&](const fs::path& home) {
         return measure(server, {program}, bench::environment_with_home(home, with_chromium), home / "log");
       }, {}, {}, {}},
      {"bare chromium --app",
       [&](const fs::path& home) {
         // The same switches the program's launcher gives, without the protocol pipe.
         std::vector<std::string> cmd = {chromium, "--password-store=basic", "--no-first-run",
                                         "--no-default-browser-check", "--disable-default-apps",
                                         "--user-data-dir=" + (home / "profile").string(),
                                         "--window-size=1400,900", "--app=" + url};
         if (::geteuid() == 0) cmd.insert(cmd.begin() + 1, "--no-sandbox");
         return measure(server, cmd, bench::environment_with_home(home, {}), home / "log");
       }, {}, {}, {}},
      {"program (WebKitGTK)",
       [&](const fs::path& home) {
         return measure(server, {program}, bench::environment_with_home(home, local), home / "log");
       }, {}, {}, {}},
  };
  for (int round = 0; round < rounds; ++round) {
    std::printf("round %d:", round + 1);
    for (std::size_t k = 0; k < contenders.size(); ++k) {
      auto& c = contenders[(k + static_cast<std::size_t>(round)) % contenders.size()];
      const fs::path home = dir.path() / ("r" + std::to_string(round) + "-" + std::to_string(k));
      const Sample s = c.run(home);
      if (s.startup_ms < 0) {
        std::fprintf(stderr, "\n%s never painted; its output:\n%s\n", c.name,
                     testsupport::read_file(home / "log").c_str());
        return 1;
      }
      c.ms.push_back(s.startup_ms);
      c.pss.push_back(static_cast<double>(s.pss));
      c.rss.push_back(static_cast<double>(s.rss));
      std::printf("  %s %.0f ms, PSS %ld KiB, RSS %ld KiB;", c.name, s.startup_ms, s.pss, s.rss);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  const auto& ours = contenders[0];
  const auto& bare = contenders[1];
  const auto& webkit = contenders[2];
  std::printf("medians of %d rounds:\n", rounds);
  // Ratios of the same round, whose two starts shared the machine's load.
  const auto paired = [&](const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) ratios.push_back(a[i] / b[i]);
    return bench::median(ratios);
  };
  std::printf("start to first paint: Chromium engine %.0f ms, bare chromium %.0f ms (ratio of the medians %.2f, median of the rounds' ratios %.2f, goal <= 1.15), WebKitGTK %.0f ms\n",
              bench::median(ours.ms), bench::median(bare.ms), bench::median(ours.ms) / bench::median(bare.ms),
              paired(ours.ms, bare.ms), bench::median(webkit.ms));
  std::printf("peak PSS of the process tree: Chromium engine %.0f KiB, bare chromium %.0f KiB (ratio of the medians %.2f, median of the rounds' ratios %.2f, goal <= 1.05), WebKitGTK %.0f KiB\n",
              bench::median(ours.pss), bench::median(bare.pss), bench::median(ours.pss) / bench::median(bare.pss),
              paired(ours.pss, bare.pss), bench::median(webkit.pss));
  std::printf("peak RSS of the process tree: Chromium engine %.0f KiB, bare chromium %.0f KiB, WebKitGTK %.0f KiB\n",
              bench::median(ours.rss), bench::median(bare.rss), bench::median(webkit.rss));

  // Round trip, in the program with the Chromium engine; a cross-origin isolated page has the
  // fine clock single calls need.
  server.clear_hits();
  server.page("/chat", kRttPage,
              "Cross-Origin-Opener-Policy: same-origin\r\nCross-Origin-Embedder-Policy: require-corp\r\n");
  const fs::path home = dir.path() / "rtt";
  const pid_t pid = bench::spawn({program}, bench::environment_with_home(home, with_chromium), (home / "log").string(), true);
  std::string report;
  wait_until([&] {
    for (const auto& path : server.paths()) {
      if (path.rfind("/rtt", 0) == 0) report = path;
    }
    return !report.empty();
  }, 120);
  bench::end_tree(pid);
  unsigned long long med = 0, p99 = 0, calls = 0;
  if (std::sscanf(report.c_str(), "/rtt/%llu/%llu/%llu", &med, &p99, &calls) != 3) {
    std::fprintf(stderr, "no round-trip report (%s); output:\n%s\n", report.c_str(),
                 testsupport::read_file(home / "log").c_str());
    return 1;
  }
  std::printf("bridge round trip of get_version (Chromium engine), %llu calls timed by the page: median %llu us, p99 %llu us (goal: median < 1000 us)\n",
              calls, med, p99);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "needs a display: scripts/with-display %s\n", argv[0]);
    return 2;
  }
  return run_bench(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
}
