// Folder listing and folder tree of large folders, timed against `find` walking the same
// folders in the same run, in alternating order: first with cold caches (dropped before every
// walk; needs root), then warm. Builds its own fixture in a temporary folder and removes it.
//
//   folder_bench [runs]      (default 5 runs; the median is reported)

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "bench_process.hpp"
#include "desktop_client/core/workspace.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_client::Json;
using desktop_client::core::FileSystemAPI;
using Clock = std::chrono::steady_clock;

void make_file(const fs::path& path, std::size_t size) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  if (size > 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot size " + path.string());
  }
  ::close(fd);
}

double time_ms(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Resets the peak resident size so each phase reports its own peak.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::size_t count_nodes(const Json& nodes) {
  std::size_t n = 0;
  for (const Json& node : nodes) {
    ++n;
    if (node.contains("children")) n += count_nodes(node["children"]);
  }
  return n;
}

struct Figures {
  double ours_ms;
  double find_ms;
  double ratio;  // median of the run-by-run ratios
  long base_kb;
  long peak_kb;
  std::size_t answer_bytes;
  std::size_t entries;
};

void print(const char* what, const Figures& f) {
  std::printf("%s\n", what);
  std::printf("  entries in answer     %zu\n", f.entries);
  std::printf("  folder service        %9.1f ms (median)\n", f.ours_ms);
  std::printf("  find                  %9.1f ms (median)\n", f.find_ms);
  std::printf("  ratio service/find    %9.2f (median of the pairs)\n", f.ratio);
  std::printf("  resident before       %9.1f MiB\n", static_cast<double>(f.base_kb) / 1024.0);
  std::printf("  peak resident         %9.1f MiB (+%.1f MiB)\n", static_cast<double>(f.peak_kb) / 1024.0,
              static_cast<double>(f.peak_kb - f.base_kb) / 1024.0);
  std::printf("  answer as JSON text   %9.1f MiB\n", static_cast<double>(f.answer_bytes) / (1024.0 * 1024.0));
}

// find with an argument vector (no shell), its output thrown away; wall time in ms.
double time_find(const std::vector<std::string>& args) {
  std::vector<std::string> command{"find"};
  command.insert(command.end(), args.begin(), args.end());
  return bench::time_command(std::move(command));
}

// Times the folder service and find side by side, in alternating order. cold: the caches are
// dropped before every single walk; otherwise both sides run once first to warm them.
template <typename Call>
Figures measure(int runs, bool cold, Call call, const std::vector<std::string>& find_args) {
  Figures f{};
  if (!cold) {
    call();
    time_find(find_args);
  }
  ::malloc_trim(0);  // give back what earlier answers left, so the peak below is this phase's
  f.base_kb = status_kb("VmRSS");
  reset_peak();
  std::vector<double> ours;
  std::vector<double> theirs;
  std::vector<double> ratios;
  decltype(call()) answer{};
  for (int i = 0; i < runs; ++i) {
    double mine = 0, other = 0;
    const auto run_ours = [&] {
      if (cold) bench::drop_caches();
      mine = time_ms([&] { answer = call(); });
    };
    const auto run_find = [&] {
      if (cold) bench::drop_caches();
      other = time_find(find_args);
    };
    if (i % 2 == 0) {
      run_ours();
      run_find();
    } else {
      run_find();
      run_ours();
    }
    ours.push_back(mine);
    theirs.push_back(other);
    ratios.push_back(mine / other);
    if (i + 1 < runs) answer = {};
  }
  f.peak_kb = status_kb("VmHWM");
  f.ours_ms = median(ours);
  f.find_ms = median(theirs);
  f.ratio = median(ratios);
  // A text answer is counted through its parsed value.
  Json value;
  if constexpr (std::is_same_v<decltype(answer), std::string>) {
    f.answer_bytes = answer.size();
    value = Json::parse(answer);
  } else {
    value = std::move(answer);
    f.answer_bytes = value.dump().size();
  }
  f.entries = value.contains("items") ? value["items"].size() : count_nodes(value["tree"]);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  try {
    testsupport::TempDir tmp;
    FileSystemAPI api(tmp.path() / "cfg");

    // One folder with 100,000 files of a few sizes.
    const fs::path flat = tmp.path() / "flat";
    fs::create_directories(flat);
    for (int i = 0; i < 100000; ++i) {
      make_file(flat / ("Report_" + std::to_string(i) + (i % 3 ? ".xlsx" : ".pdf")),
                static_cast<std::size_t>(i % 7) * 100);
    }
    // A tree of 100,010 entries within three levels: 10 folders, 100 subfolders, 999 files
    // in each subfolder.
    const fs::path tree = tmp.path() / "tree";
    for (int a = 0; a < 10; ++a) {
      for (int b = 0; b < 10; ++b) {
        const fs::path sub = tree / ("dir" + std::to_string(a)) / ("Sub" + std::to_string(b));
        fs::create_directories(sub);
        for (int c = 0; c < 999; ++c) make_file(sub / ("file" + std::to_string(c) + ".csv"), 0);
      }
    }

    const std::string flat_text = flat.string();
    const std::string tree_text = tree.string();
    const std::vector<std::string> listing_find = {flat_text, "-mindepth", "1", "-maxdepth", "1",
                                                   "-printf", "%y %s %p\n"};
    const std::vector<std::string> tree_find = {tree_text, "-mindepth", "1", "-maxdepth", "3"};
    const auto listing = [&] { return api.get_folder_contents(flat_text); };
    const auto walk = [&] { return api.get_file_tree(tree_text, 3); };
    const auto walk_text = [&] { return api.get_file_tree_text(tree_text, 3); };

    const bool can_drop = bench::drop_caches();
    std::printf("folder_bench: %d runs each, service and find alternating\n", runs);
    if (!can_drop) {
      std::printf("(the caches cannot be dropped here: the cold figures are for a tree made just "
                  "before, which the caches still partly hold)\n");
    }
    for (const bool cold : {true, false}) {
      const char* state = cold ? "cold caches" : "warm caches";
      const Figures l = measure(runs, cold && can_drop, listing, listing_find);
      const Figures w = measure(runs, cold && can_drop, walk, tree_find);
      const Figures t = measure(runs, cold && can_drop, walk_text, tree_find);
      std::printf("---- %s\n", state);
      print("get_folder_contents, one folder of 100,000 files (find -maxdepth 1 -printf '%y %s %p')", l);
      print("get_file_tree depth 3, 100,010 entries, as a value (find -maxdepth 3)", w);
      print("get_file_tree depth 3, 100,010 entries, written as text for the bridge (find -maxdepth 3)", t);
      std::printf("tree target, %s (within 2x of find): value %s, text %s\n", state,
                  w.ratio <= 2.0 ? "met" : "NOT met", t.ratio <= 2.0 ? "met" : "NOT met");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "folder_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
