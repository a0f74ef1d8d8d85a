/*
 * Implements the benchmark process helpers: building a child's environment, starting and timing
 * programs with posix_spawn, and reading /proc to find a process tree and what it costs.
 * process_tree rebuilds the parent-to-children map from a fresh /proc scan on every call, and
 * tree_memory, tree_cost and end_tree each call it, so they see only the processes alive at that
 * moment. Processes that exit mid-scan simply drop out, because a missing /proc file reads as
 * empty.
 */
#include "bench_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

namespace {

// Checks pred every 20 ms until the deadline, then once more, so a condition met during the last
// sleep still counts; 5 seconds gives about 250 checks.
template <typename Pred>
bool wait_for(Pred pred, double seconds) {
  const auto limit = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
  while (std::chrono::steady_clock::now() < limit) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// The fields of /proc/<pid>/stat after the command name (which may hold blanks).
std::vector<std::string> stat_fields(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::vector<std::string> fields;
  if (!std::getline(in, line)) return fields;
  // The last ')' ends the command name even when the name holds ')' or blanks; skipping ") " makes
  // fields[0] the state and fields[1] the parent pid.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return fields;
  std::istringstream rest(line.substr(close + 2));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

}  // namespace

std::vector<std::string> environment_with_home(const fs::path& home,
                                               const std::vector<std::string>& extra) {
  const std::vector<std::string> dropped = {
      "DEPLOY_MODE", "DESKTOP_PORT", "CLOUD_URL", "LAN_HOST", "LAN_PORT", "DEV_MODE", "APP_PORT",
      "APP_HOST", "KESTRUNE_COMPONENT_PATH", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
      "XDG_CACHE_HOME", "TALLOWIN_WEB_ENGINE"};
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    // Entries are matched by the name before '='; an entry without '=' is compared whole, since
    // find returns npos and substr then keeps everything.
    if (std::find(dropped.begin(), dropped.end(), text.substr(0, text.find('='))) == dropped.end()) {
      env.push_back(text);
    }
  }
  fs::create_directories(home);
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  env.push_back("XDG_DATA_HOME=" + (home / ".local" / "share").string());
  env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
  // The extra entries go last; since inherited copies of the dropped names were removed, each of
  // those names appears only once.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env,
            const std::string& stdout_file, bool also_stderr) {
  std::vector<char*> argv;
  // argv points into the strings' own buffers, which is why args is taken by value: it must
  // outlive the posix_spawn call.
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
    // The dup2 is queued after the open, so standard error lands in the same truncated file.
    if (also_stderr) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = 0;
  // Uses posix_spawn rather than posix_spawnp, so args[0] must be a path. The child is not waited
  // for here; end_tree reaps it.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

double time_command(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The clock starts before the spawn, so process start-up is counted in the time.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  // Retries while waitpid reports an error, for example one interrupted by a signal.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
  return std::chrono::duration<double, std::milli>(end - start).count();
}

bool drop_caches() {
  ::sync();
  std::ofstream out("/proc/sys/vm/drop_caches");
  if (!out) return false;
  out << "3\n";
  out.flush();
  return static_cast<bool>(out);
}

std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const auto fields = stat_fields((entry.path() / "stat").string());
    if (fields.size() < 2) continue;
    // Maps each parent pid (fields[1]) to the pids whose parent it is.
    children[static_cast<pid_t>(std::stol(fields[1]))].push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> tree{root};
  // Breadth-first by index, because push_back may reallocate tree; root 10 with child 11 and
  // grandchild 12 gives {10, 11, 12}.
  for (size_t i = 0; i < tree.size(); ++i) {
    for (pid_t c : children[tree[i]]) tree.push_back(c);
  }
  return tree;
}

std::pair<long, long> tree_memory(pid_t root) {
  long rss = 0, pss = 0;
  for (pid_t pid : process_tree(root)) {
    // smaps_rollup reports values in kB.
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

TreeCost tree_cost(pid_t root) {
  TreeCost cost;
  // Converts clock ticks to seconds; 250 ticks at 100 ticks per second is 2.5 s.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (pid_t pid : process_tree(root)) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    // utime and stime are fields 14 and 15 of stat, 12 and 13 after the name.
    const auto fields = stat_fields((proc / "stat").string());
    if (fields.size() > 12) cost.cpu_seconds += (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
    std::error_code ec;
    // The error_code stops a process that has already exited from throwing.
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
      std::ifstream in(task.path() / "status");
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
          cost.context_switches += std::stoll(line.substr(line.find(':') + 1));
        }
      }
    }
  }
  return cost;
}

void end_tree(pid_t root) {
  const auto tree = process_tree(root);
  // Every member gets SIGTERM before any wait, so children are not left behind while root shuts
  // down.
  for (pid_t pid : tree) ::kill(pid, SIGTERM);
  int status = 0;
  // Only root can be reaped, since it is this process's child. On timeout the tree is listed again
  // to catch newer descendants, which get SIGKILL.
  if (!wait_for([&] { return ::waitpid(root, &status, WNOHANG) == root; }, 5)) {
    for (pid_t pid : process_tree(root)) ::kill(pid, SIGKILL);
    ::waitpid(root, &status, 0);
  }
  wait_for([&] {
    // Skips tree[0], the already-reaped root; kill with signal 0 only tests whether each pid still
    // exists.
    return std::none_of(tree.begin() + 1, tree.end(), [](pid_t p) { return ::kill(p, 0) == 0; });
  }, 5);
}

int free_port() {
  // Binding to port 0 lets the kernel choose the port; the socket is closed before returning, so
  // another process may take the port before the caller binds it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // With an even count this takes the upper middle: {1, 2, 3, 4} gives 3.
  return values[values.size() / 2];
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  if (in) s << in.rdbuf();
  return s.str();
}

}  // namespace bench
