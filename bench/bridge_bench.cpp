// The page bridge under the loads users feel, in the real WebKitGTK engine:
//   1. get_file_tree of a large tree (depth 3) through the bridge, against `find` walking the
//      same tree in the same run (alternating order, ratio pair by pair), cold and warm;
//   2. get_version round trips sent while that tree call runs, and the longest stretch the GTK
//      main thread was busy;
//   3. resident memory of this process before and after five tree calls;
//   6. list_files of a 1,000-file folder with 10 and 100 calls in flight, three times each in
//      alternating order: calls/s, p99, threads, and the ratio of the two pair by pair;
//   7. get_version round trip alone: median and p99.
// Run under a display (scripts/with-display):  bridge_bench [tree_entries] [runs]
// Cold figures need permission to drop the page cache (root); otherwise they are left out.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.hpp"
#include "desktop_client/core/workspace.hpp"
#include "integration/webkit_harness.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace webkit_harness;
using desktop_client::core::FileSystemAPI;
using desktop_client::platform::linux_impl::make_webkit_webview;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long status_field(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::string(name).size());
  }
  return -1;
}

// Folders of `fan` entries, three levels: fan + fan^2 + fan^3 entries.
void make_tree(const fs::path& root, int fan) {
  for (int a = 0; a < fan; ++a) {
    const fs::path d1 = root / ("dir_" + std::to_string(a));
    for (int b = 0; b < fan; ++b) {
      const fs::path d2 = d1 / ("sub_" + std::to_string(b));
      fs::create_directories(d2);
      for (int c = 0; c < fan; ++c) {
        const int fd = ::open((d2 / ("file_" + std::to_string(c) + ".txt")).c_str(),
                              O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
      }
    }
  }
}

const char* kPage = "<!DOCTYPE html><html><body>bench</body></html>";

}  // namespace

int main(int argc, char** argv) {
  const long entries = argc > 1 ? std::atol(argv[1]) : 300000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  int fan = 1;
  while (fan + fan * fan + fan * fan * fan < entries) ++fan;

  testsupport::TempDir tmp;
  const fs::path tree = tmp.path() / "tree";
  const fs::path flat = tmp.path() / "flat";
  std::printf("building the fixture: %d entries in a tree of depth 3, 1000 files in a folder...\n",
              fan + fan * fan + fan * fan * fan);
  std::fflush(stdout);
  make_tree(tree, fan);
  fs::create_directories(flat);
  for (int i = 0; i < 1000; ++i) {
    const int fd = ::open((flat / ("report_" + std::to_string(i) + ".xlsx")).c_str(),
                          O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }

  FileSystemAPI api(tmp.path() / "cfg");
  // The fixture's long temporary path makes its answer larger than the tree a user with this
  // many entries would get; the bound is not what is measured here.
  api.set_tree_size_limit(FileSystemAPI::MAX_TREE_ANSWER_BYTES * 4);
  std::printf("answer of the tree call: %.1f MiB\n", api.get_file_tree_text(tree.string(), 3).size() / 1048576.0);
  PageServer server;
  server.page("/page.html", kPage);
  WindowOptions o;
  o.title = "bridge bench";
  o.url = server.url("/page.html");
  o.width = 1000;
  o.height = 700;
  o.bridge_origins = {server.origin()};
  auto facility = make_webkit_webview();
  auto window = std::dynamic_pointer_cast<WebkitWindow>(facility->create_window(o));
  window->expose("get_version", [](const Json&) -> Json { return "1.0.4"; });
  // As the program registers it: written to the page while the walk goes on.
  window->expose("get_file_tree", [&](const Json& args) {
    const std::string path = args.at(0).at("path").get<std::string>();
    return desktop_client::platform::BridgeResult::from_writer(
        [&api, path](desktop_client::util::JsonWriter& out) { api.write_file_tree(path, 3, out); });
  });
  window->expose("list_files", [&](const Json& args) -> Json {
    return api.get_folder_contents(args.at(0).get<std::string>());
  });

  const std::string tree_call =
      "window.kestrune.get_file_tree({path: " + Json(tree.string()).dump() + ", max_depth: 3})";
  const std::string flat_arg = Json(flat.string()).dump();
  int status = 0;

  std::thread driver([&] {
    try {
      wait_until([&] { return window->is_open(); }, 30);
      wait_loaded(*window, server.origin());

      // 7. get_version alone
      const Json rtt = window->run_script(R"JS(
        const d = [];
        for (let i = 0; i < 1000; i++) {
          const s = performance.now(); await window.kestrune.get_version(); d.push(performance.now() - s);
        }
        d.sort((a, b) => a - b);
        return [d[500], d[990]];)JS", 120);
      std::printf("\n[7] get_version round trip: median %.2f ms, p99 %.2f ms\n", rtt[0].get<double>(),
                  rtt[1].get<double>());

      // 3. memory before the tree calls
      const long rss_before = status_field("VmRSS:");

      // 1. tree through the bridge against find, alternating which goes first
      const bool cold_possible = bench::drop_caches();
      for (const bool cold : {true, false}) {
        if (cold && !cold_possible) {
          std::printf("\n[1] cold: not measured (cannot drop the page cache without root)\n");
          continue;
        }
        std::vector<double> bridge_ms, find_ms, ratios;
        int size = 0;
        for (int run = 0; run < runs; ++run) {
          double b = 0, f = 0;
          for (int turn = 0; turn < 2; ++turn) {
            const bool bridge_turn = (turn == 0) == (run % 2 == 0);
            if (cold) bench::drop_caches();
            if (bridge_turn) {
              const Json r = window->run_script(
                  "const s = performance.now(); const t = await " + tree_call +
                      "; return [performance.now() - s, t.tree ? t.tree.length : -1]",
                  300);
              b = r[0].get<double>();
              size = r[1].get<int>();
            } else {
              f = bench::time_command({"find", tree.string(), "-maxdepth", "3", "-printf", "%y %p\\n"});
            }
          }
          bridge_ms.push_back(b);
          find_ms.push_back(f);
          ratios.push_back(b / f);
        }
        std::printf("\n[1] get_file_tree (%s, %d top entries): bridge median %.0f ms, find median %.0f ms,"
                    " ratio median %.2fx (pairs:", cold ? "cold" : "warm", size, bench::median(bridge_ms),
                    bench::median(find_ms), bench::median(ratios));
        for (double r : ratios) std::printf(" %.2f", r);
        std::printf(")\n");
      }

      // 2. responsiveness during one tree call; a task handed to the GTK thread in a loop
      // shows how long it stays busy at a stretch
      std::atomic<bool> probing{true};
      double worst_gtk_ms = 0;
      std::thread prober([&] {
        while (probing.load()) {
          const auto s = Clock::now();
          window->committed_uri(60);
          worst_gtk_ms = std::max(worst_gtk_ms, ms_since(s));
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
      const Json during = window->run_script(
          "const d = []; let done = false;"
          "const t = " + tree_call + ".then(() => { done = true; });"
          "while (!done) { const s = performance.now(); await window.kestrune.get_version();"
          "  d.push(performance.now() - s); }"
          "await t; d.sort((a, b) => a - b);"
          "return [d.length, d[Math.floor(d.length / 2)], d[Math.min(d.length - 1, Math.floor(d.length * 0.99))],"
          "        d[d.length - 1]]",
          300);
      probing.store(false);
      prober.join();
      std::printf("\n[2] during a tree call: %d get_version calls, median %.1f ms, p99 %.1f ms, max %.1f ms;"
                  " longest wait for the GTK thread %.1f ms\n",
                  during[0].get<int>(), during[1].get<double>(), during[2].get<double>(),
                  during[3].get<double>(), worst_gtk_ms);

      // 3. memory after five tree calls (this process; the page's process is another)
      for (int i = 0; i < 5; ++i) window->run_script("await " + tree_call + "; return null", 300);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const long rss_after = status_field("VmRSS:");
      std::printf("\n[3] main process resident: %.0f MiB before the tree calls, %.0f MiB after 5 more"
                  " (%+.0f%%)\n",
                  rss_before / 1024.0, rss_after / 1024.0,
                  100.0 * (static_cast<double>(rss_after) - rss_before) / rss_before);

      // 6. list_files under load, 10 and 100 in flight in alternating order; the ratio is
      // taken pair by pair.
      std::map<int, std::vector<double>> rates;
      for (const int in_flight : {10, 100, 100, 10, 10, 100}) {
        std::atomic<bool> sampling{true};
        long most_threads = 0;
        std::thread sampler([&] {
          while (sampling.load()) {
            most_threads = std::max(most_threads, status_field("Threads:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        });
        const Json load = window->run_script(
            "const d = []; const end = performance.now() + 3000; const start = performance.now();"
            "async function lane() { while (performance.now() < end) {"
            "  const s = performance.now(); await window.kestrune.list_files(" + flat_arg + ");"
            "  d.push(performance.now() - s); } }"
            "await Promise.all(Array.from({length: " + std::to_string(in_flight) + "}, lane));"
            "const secs = (performance.now() - start) / 1000; d.sort((a, b) => a - b);"
            "return [d.length / secs, d[Math.min(d.length - 1, Math.floor(d.length * 0.99))]]",
            120);
        sampling.store(false);
        sampler.join();
        std::printf("\n[6] list_files of 1000 files, %d in flight: %.0f calls/s, p99 %.0f ms, at most %ld"
                    " threads\n",
                    in_flight, load[0].get<double>(), load[1].get<double>(), most_threads);
        rates[in_flight].push_back(load[0].get<double>());
      }
      std::vector<double> ratios;
      for (std::size_t i = 0; i < rates[10].size() && i < rates[100].size(); ++i) {
        ratios.push_back(rates[100][i] / rates[10][i]);
      }
      std::printf("\n[6] list_files throughput: 10 in flight median %.0f calls/s, 100 in flight median"
                  " %.0f calls/s, 100/10 ratio median %.2f (goal >= 1)\n",
                  bench::median(rates[10]), bench::median(rates[100]), bench::median(ratios));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bridge_bench: %s\n", e.what());
      status = 1;
    }
    window->destroy();
  });
  GuiOptions gui;
  gui.storage_path = (tmp.path() / "storage").string();
  facility->start(gui);
  driver.join();
  return status;
}
