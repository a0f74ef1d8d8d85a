#include "desktop_client/platform/linux/inotify_notifier.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "desktop_client/platform/change_deliveries.hpp"
#include "desktop_client/util/console.hpp"

namespace desktop_client::platform::linux_impl {

namespace {

constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// The two halves of one rename arrive back to back; an IN_MOVED_FROM still alone after this
// long was a move out of the watched folders.
constexpr auto MOVE_PAIRING_WAIT = std::chrono::milliseconds(50);

std::string join_path(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string error_text(int error) { return std::strerror(error); }

struct Entry {
  std::string name;
  bool is_dir;
};

// The entries of a folder; symbolic links count as files so they are never followed.
bool list_folder(const std::string& path, std::vector<Entry>& out) {
  out.clear();
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  while (dirent* ent = ::readdir(dir)) {
    const char* name = ent->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    bool is_dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({name, is_dir});
  }
  ::closedir(dir);
  return true;
}

}  // namespace

struct InotifyNotifier::State {
  struct Root {
    std::string path;
    std::shared_ptr<ChangeHandler> handler;
    bool recursive = true;
    int wd = -1;               // its watch while it is there
    bool lost = false;         // deleted or moved away since it was watched
    int waiting_wd = -1;       // while lost: watch of the nearest folder above it that exists
    std::string waiting_path;  // that folder's path
  };
  // One watched folder. Paths are not stored but rebuilt from the parent chain, so renaming a
  // folder only touches its own node.
  struct Watch {
    int parent = -1;   // watch of the parent folder; -1 for a scheduled folder
    std::string name;  // component name; the whole path text for a scheduled folder
    std::size_t root = 0;
    std::map<std::string, int> subfolders;
    // Files known in this folder. True: reported by a listing, so the creation event that may
    // still be queued for it is a duplicate.
    std::unordered_map<std::string, bool> files;
  };
  struct PendingMove {
    int wd;
    std::string name;
    bool is_dir;
    std::chrono::steady_clock::time_point deadline;
  };

  int inotify_fd = -1;
  int wake_fd = -1;
  std::vector<Root> roots;
  std::unordered_map<int, Watch> watches;
  ChangeDeliveries deliveries;
  std::unordered_map<std::uint32_t, PendingMove> pending_moves;
  // Watches of folders above lost roots, and the roots waiting on each.
  std::unordered_map<int, std::vector<std::size_t>> waiters;
  bool limit_reported = false;

  std::atomic<bool> stop_requested{false};
  std::atomic<std::thread::id> thread_id{};
  std::mutex mutex;
  std::condition_variable finished_changed;
  bool finished = false;

  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // ---- the tree of watches ----

  std::string path_of(int wd) const {
    std::vector<const std::string*> names;
    int at = wd;
    while (true) {
      const Watch& w = watches.at(at);
      names.push_back(&w.name);
      if (w.parent < 0) break;
      at = w.parent;
    }
    std::string path = *names.back();
    for (auto it = names.rbegin() + 1; it != names.rend(); ++it) path = join_path(path, **it);
    return path;
  }

  bool is_ancestor_or_self(int candidate, int wd) const {
    for (int at = wd; at >= 0;) {
      if (at == candidate) return true;
      auto it = watches.find(at);
      if (it == watches.end()) return false;
      at = it->second.parent;
    }
    return false;
  }

  void set_root(int wd, std::size_t root) {
    std::vector<int> stack{wd};
    while (!stack.empty()) {
      Watch& w = watches.at(stack.back());
      stack.pop_back();
      w.root = root;
      for (const auto& [name, child] : w.subfolders) stack.push_back(child);
    }
  }

  // Drops a watch and everything below it; remove_watches also tells the kernel (for folders
  // that left the tree; for deleted ones the kernel has already dropped them).
  void forget(int wd, bool remove_watches) {
    auto it = watches.find(wd);
    if (it == watches.end()) return;
    if (it->second.parent >= 0) {
      auto parent = watches.find(it->second.parent);
      if (parent != watches.end()) {
        auto sub = parent->second.subfolders.find(it->second.name);
        if (sub != parent->second.subfolders.end() && sub->second == wd) {
          parent->second.subfolders.erase(sub);
        }
      }
    }
    std::vector<int> stack{wd};
    while (!stack.empty()) {
      const int at = stack.back();
      stack.pop_back();
      auto node = watches.find(at);
      if (node == watches.end()) continue;
      for (const auto& [name, child] : node->second.subfolders) stack.push_back(child);
      if (remove_watches && waiters.count(at) == 0) ::inotify_rm_watch(inotify_fd, at);
      watches.erase(node);
    }
  }

  void report_limit() {
    if (limit_reported) return;
    limit_reported = true;
    console_line(
        "[FileWatcher] 已达到系统的目录监控数量上限 (fs.inotify.max_user_watches)，"
        "部分子目录未被监控");
  }

  // Watches the folder at parent/name (or the scheduled folder root when parent is -1).
  // Returns the watch and whether it is new; -1 when the folder cannot be watched.
  std::pair<int, bool> attach(int parent, const std::string& name, std::size_t root) {
    const std::string path = parent < 0 ? roots[root].path : join_path(path_of(parent), name);
    std::uint32_t mask = WATCH_MASK;
    if (parent >= 0) mask |= IN_DONT_FOLLOW;
    const int wd = ::inotify_add_watch(inotify_fd, path.c_str(), mask);
    if (wd < 0) {
      if (errno == ENOSPC) report_limit();
      if (parent < 0 && errno != ENOSPC && errno != ENOENT && errno != ENOTDIR) {
        throw std::runtime_error("无法监控目录 " + path + ": " + error_text(errno));
      }
      return {-1, false};
    }
    auto it = watches.find(wd);
    if (it == watches.end()) {
      watches.emplace(wd, Watch{parent, parent < 0 ? path : name, root, {}, {}});
      if (parent >= 0) watches.at(parent).subfolders[name] = wd;
      return {wd, true};
    }
    // Already watched: the same folder scheduled twice, or met again under a new name after
    // lost events. Relink it unless that would make a cycle (a bind mount of an ancestor).
    if (parent < 0) return {wd, false};
    if (is_ancestor_or_self(wd, parent)) return {-1, false};
    Watch& w = it->second;
    if (w.parent != parent || w.name != name) {
      forget_link(wd);
      w.parent = parent;
      w.name = name;
      set_root(wd, watches.at(parent).root);
    }
    watches.at(parent).subfolders[name] = wd;
    return {wd, false};
  }

  // Removes a watch from its parent's list of subfolders, keeping the node.
  void forget_link(int wd) {
    const Watch& w = watches.at(wd);
    if (w.parent < 0) return;
    auto parent = watches.find(w.parent);
    if (parent == watches.end()) return;
    auto sub = parent->second.subfolders.find(w.name);
    if (sub != parent->second.subfolders.end() && sub->second == wd) {
      parent->second.subfolders.erase(sub);
    }
  }

  void deliver_later(std::size_t root, std::string path, bool is_dir) {
    deliveries.created(roots[root].handler, FileCreatedEvent{std::move(path), is_dir});
  }

  // ---- scheduled folders that go away and come back ----

  static std::string parent_path_of(const std::string& path) {
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    const std::size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return path == "." || path == ".." ? std::string() : ".";
    if (slash == 0) return end > 1 ? "/" : std::string();
    return path.substr(0, slash);
  }

  static bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  // Marks every watched root whose watch is gone as lost, says so, and waits for it.
  void check_roots() {
    for (std::size_t r = 0; r < roots.size(); ++r) {
      Root& root = roots[r];
      if (root.lost || root.wd < 0 || watches.count(root.wd) != 0) continue;
      root.wd = -1;
      root.lost = true;
      deliveries.root_removed(root.handler, root.path);
      wait_for(r);
    }
  }

  void stop_waiting(std::size_t r) {
    Root& root = roots[r];
    if (root.waiting_wd < 0) return;
    auto it = waiters.find(root.waiting_wd);
    if (it != waiters.end()) {
      std::erase(it->second, r);
      if (it->second.empty()) {
        waiters.erase(it);
        if (watches.count(root.waiting_wd) == 0) ::inotify_rm_watch(inotify_fd, root.waiting_wd);
      }
    }
    root.waiting_wd = -1;
    root.waiting_path.clear();
  }

  // Watches the nearest existing folder above a lost root for the next folder on its way
  // (the same mask as every other watch, so a folder watched for both keeps its events), or
  // watches the root again when it is already back.
  void wait_for(std::size_t r) {
    Root& root = roots[r];
    if (is_folder(root.path)) {
      restore(r);
      return;
    }
    for (std::string above = parent_path_of(root.path); !above.empty();
         above = parent_path_of(above)) {
      if (above == root.waiting_path && root.waiting_wd >= 0) return;  // still the same
      const int wd = ::inotify_add_watch(inotify_fd, above.c_str(), WATCH_MASK);
      if (wd < 0) {
        if (errno == ENOSPC) {
          report_limit();
          stop_waiting(r);
          return;
        }
        continue;  // missing too, or not to be watched: look further up
      }
      stop_waiting(r);
      root.waiting_wd = wd;
      root.waiting_path = above;
      waiters[wd].push_back(r);
      // It may have come back between the test above and the watch.
      if (is_folder(root.path)) restore(r);
      return;
    }
    stop_waiting(r);
  }

  void restore(std::size_t r) {
    Root& root = roots[r];
    int wd = -1;
    bool fresh = false;
    try {
      std::tie(wd, fresh) = attach(-1, root.path, r);
    } catch (const std::exception&) {
      wd = -1;
    }
    if (wd < 0) return;  // gone again at once; the waiting watch stays
    stop_waiting(r);
    root.wd = wd;
    root.lost = false;
    // Its contents are there already: only what appears from now on is reported.
    if (fresh && root.recursive) sync_tree(wd, false, nullptr);
    deliveries.root_restored(root.handler, root.path);
  }

  // An event on a folder that lost roots wait on: a folder appeared there, or the folder
  // itself went away. Either way each root looks again for where to wait.
  void handle_waiters(const inotify_event& event) {
    auto it = waiters.find(event.wd);
    if (it == waiters.end()) return;
    const bool gone = (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
    const bool folder_came = (event.mask & (IN_CREATE | IN_MOVED_TO)) && (event.mask & IN_ISDIR);
    if (!gone && !folder_came) return;
    const std::vector<std::size_t> waiting = it->second;
    if (event.mask & IN_IGNORED) {
      // The kernel dropped this watch: nothing to remove any more.
      waiters.erase(it);
      for (std::size_t r : waiting) {
        roots[r].waiting_wd = -1;
        roots[r].waiting_path.clear();
      }
    }
    for (std::size_t r : waiting) {
      if (gone && roots[r].waiting_wd == event.wd) {
        stop_waiting(r);
      }
      if (roots[r].lost) wait_for(r);
    }
  }

  // Lists a watched folder and the folders below it. report: entries not known before are
  // reported as creations. rescan: also drops entries that are gone and visits every folder
  // once (visited), including those already watched.
  void sync_tree(int top, bool report, std::unordered_set<int>* visited) {
    std::vector<int> stack{top};
    std::vector<Entry> entries;
    while (!stack.empty() && !stop_requested) {
      const int wd = stack.back();
      stack.pop_back();
      if (visited != nullptr && !visited->insert(wd).second) continue;
      if (watches.find(wd) == watches.end()) continue;
      const std::string path = path_of(wd);
      if (!list_folder(path, entries)) continue;
      std::unordered_set<std::string> seen_files;
      std::unordered_set<std::string> seen_dirs;
      for (const auto& entry : entries) {
        Watch& w = watches.at(wd);
        const std::size_t root = w.root;
        if (entry.is_dir) {
          seen_dirs.insert(entry.name);
          const bool known = w.subfolders.count(entry.name) != 0;
          if (report && !known) deliver_later(root, join_path(path, entry.name), true);
          if (!roots[root].recursive) continue;
          const auto [child, fresh] = attach(wd, entry.name, root);
          if (child < 0) continue;
          if (fresh || (visited != nullptr && visited->count(child) == 0)) stack.push_back(child);
        } else {
          seen_files.insert(entry.name);
          if (w.files.count(entry.name) == 0) {
            w.files.emplace(entry.name, report);
            if (report) deliver_later(root, join_path(path, entry.name), false);
          }
        }
      }
      if (visited != nullptr) {
        Watch& w = watches.at(wd);
        for (auto it = w.files.begin(); it != w.files.end();) {
          it = seen_files.count(it->first) ? std::next(it) : w.files.erase(it);
        }
        std::vector<int> gone;
        for (const auto& [name, child] : w.subfolders) {
          if (!seen_dirs.count(name)) gone.push_back(child);
        }
        for (int child : gone) forget(child, true);
      }
    }
  }

  // ---- events ----

  void folder_appeared(int parent, const std::string& name) {
    Watch& w = watches.at(parent);
    if (w.subfolders.count(name) != 0) return;  // already met while listing
    const std::size_t root = w.root;
    deliver_later(root, join_path(path_of(parent), name), true);
    if (!roots[root].recursive) return;
    const auto [child, fresh] = attach(parent, name, root);
    // Watched first, listed second: what was made inside before the watch existed is found
    // by the listing, what came after by events, and the known names keep each one single.
    if (child >= 0 && fresh) sync_tree(child, true, nullptr);
  }

  void file_appeared(int parent, const std::string& name) {
    Watch& w = watches.at(parent);
    auto known = w.files.find(name);
    if (known != w.files.end() && known->second) {
      known->second = false;  // the listing reported it already
      return;
    }
    w.files[name] = false;
    deliver_later(w.root, join_path(path_of(parent), name), false);
  }

  void moved_within(const PendingMove& from, int to_wd, const std::string& to_name) {
    auto source = watches.find(from.wd);
    Watch& target = watches.at(to_wd);
    if (!from.is_dir) {
      if (source != watches.end()) source->second.files.erase(from.name);
      target.files[to_name] = false;
      return;
    }
    int child = -1;
    if (source != watches.end()) {
      auto sub = source->second.subfolders.find(from.name);
      if (sub != source->second.subfolders.end()) child = sub->second;
    }
    if (child >= 0 && !is_ancestor_or_self(child, to_wd)) {
      forget_link(child);
      Watch& w = watches.at(child);
      w.parent = to_wd;
      w.name = to_name;
      target.subfolders[to_name] = child;
      set_root(child, target.root);
      return;
    }
    // A folder that was not watched (the watch limit, or it was unreadable) is tried again at
    // its new place; its contents are old, so nothing is reported.
    if (roots[target.root].recursive && target.subfolders.count(to_name) == 0) {
      const auto [wd, fresh] = attach(to_wd, to_name, target.root);
      if (wd >= 0 && fresh) sync_tree(wd, false, nullptr);
    }
  }

  void moved_out(const PendingMove& from) {
    auto source = watches.find(from.wd);
    if (source == watches.end()) return;
    if (!from.is_dir) {
      source->second.files.erase(from.name);
      return;
    }
    auto sub = source->second.subfolders.find(from.name);
    if (sub != source->second.subfolders.end()) forget(sub->second, true);
  }

  void settle_moves(bool all) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = pending_moves.begin(); it != pending_moves.end();) {
      if (all || it->second.deadline <= now) {
        moved_out(it->second);
        it = pending_moves.erase(it);
      } else {
        ++it;
      }
    }
  }

  void rescan() {
    console_line("[FileWatcher] 文件事件过多，正在重新扫描监控目录");
    settle_moves(true);
    std::unordered_set<int> visited;
    for (std::size_t r = 0; r < roots.size(); ++r) {
      int wd;
      bool fresh;
      if (roots[r].lost) continue;  // waited for on its own
      try {
        std::tie(wd, fresh) = attach(-1, roots[r].path, r);
      } catch (const std::exception&) {
        continue;  // the scheduled folder itself is gone
      }
      if (wd >= 0) roots[r].wd = wd;
      if (wd >= 0) sync_tree(wd, true, &visited);
    }
    std::vector<int> stale;
    for (const auto& [wd, w] : watches) {
      if (!visited.count(wd)) stale.push_back(wd);
    }
    for (int wd : stale) forget(wd, true);
    check_roots();
  }

  void handle(const inotify_event& event) {
    handle_tree(event);
    handle_waiters(event);
    check_roots();
  }

  void handle_tree(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      rescan();
      return;
    }
    if (event.mask & IN_IGNORED) {
      forget(event.wd, false);
      return;
    }
    auto it = watches.find(event.wd);
    if (it == watches.end()) return;  // queued before its watch was dropped
    const bool is_dir = (event.mask & IN_ISDIR) != 0;
    if (event.mask & (IN_MOVE_SELF | IN_DELETE_SELF)) {
      // A scheduled folder moved away or deleted: its new place is unknown, so stop watching
      // it; check_roots then waits for it to come back.
      if (it->second.parent < 0) forget(event.wd, true);
      return;
    }
    if (event.len == 0) return;
    const std::string name(event.name);
    if (event.mask & IN_CREATE) {
      if (is_dir) {
        folder_appeared(event.wd, name);
      } else {
        file_appeared(event.wd, name);
      }
    } else if (event.mask & IN_MOVED_FROM) {
      pending_moves[event.cookie] = {event.wd, name, is_dir,
                                     std::chrono::steady_clock::now() + MOVE_PAIRING_WAIT};
    } else if (event.mask & IN_MOVED_TO) {
      auto from = pending_moves.find(event.cookie);
      if (from != pending_moves.end()) {
        const PendingMove move = from->second;
        pending_moves.erase(from);
        moved_within(move, event.wd, name);
      } else if (is_dir) {
        folder_appeared(event.wd, name);
      } else {
        file_appeared(event.wd, name);
      }
    } else if (event.mask & IN_DELETE) {
      if (is_dir) {
        auto sub = it->second.subfolders.find(name);
        if (sub != it->second.subfolders.end()) forget(sub->second, false);
      } else {
        it->second.files.erase(name);
      }
    }
  }

  // Reads what the kernel has queued; false when nothing was there.
  bool read_events() {
    alignas(inotify_event) char buffer[64 * 1024];
    bool any = false;
    while (!stop_requested) {
      const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // EAGAIN: drained
      }
      if (n == 0) break;
      any = true;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        handle(*event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return any;
  }

  int poll_timeout_ms() const {
    if (pending_moves.empty()) return -1;
    auto earliest = std::chrono::steady_clock::time_point::max();
    for (const auto& [cookie, move] : pending_moves) earliest = std::min(earliest, move.deadline);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        earliest - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, left.count() + 1));
  }

  void run() {
    thread_id = std::this_thread::get_id();
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    while (!stop_requested) {
      if (!deliveries.empty()) {
        deliveries.deliver_one();
        // Keep the watches in step with the folders while events are being handled.
        if (!stop_requested) read_events();
        settle_moves(false);
        continue;
      }
      const int ready = ::poll(fds, 2, poll_timeout_ms());
      if (ready < 0 && errno != EINTR) {
        console_line("[FileWatcher] 目录监控出错: " + error_text(errno));
        break;
      }
      if (stop_requested) break;
      if (ready > 0 && (fds[0].revents & POLLIN)) read_events();
      settle_moves(false);
    }
  }
};

InotifyNotifier::InotifyNotifier() : state_(std::make_shared<State>()) {
  // Made here, so stop() can wake the thread from any thread without racing start().
  state_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state_->wake_fd < 0) throw std::runtime_error("无法创建目录监控: " + error_text(errno));
}

InotifyNotifier::~InotifyNotifier() {
  stop();
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (!thread_.joinable()) return;
  release_delivery_thread(*state_, thread_);
}

void InotifyNotifier::schedule(std::shared_ptr<ChangeHandler> handler, const std::string& folder,
                               bool recursive) {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (started_) throw std::logic_error("schedule after start");
  State::Root root;
  root.path = folder;
  root.handler = std::move(handler);
  root.recursive = recursive;
  state_->roots.push_back(std::move(root));
}

void InotifyNotifier::start() {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (started_) throw std::logic_error("the notifier was already started");
  State& s = *state_;
  if (s.inotify_fd >= 0) {
    // An earlier start that failed half-way: begin afresh.
    ::close(s.inotify_fd);
    s.watches.clear();
    s.waiters.clear();
    for (auto& root : s.roots) {
      root.wd = -1;
      root.lost = false;
      root.waiting_wd = -1;
      root.waiting_path.clear();
    }
  }
  s.inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s.inotify_fd < 0) {
    const int error = errno;
    if (error == EMFILE) {
      throw std::runtime_error(
          "无法启动目录监控: 已达到系统的 inotify 实例数量上限 (fs.inotify.max_user_instances)");
    }
    throw std::runtime_error("无法启动目录监控: " + error_text(error));
  }

  for (std::size_t r = 0; r < s.roots.size(); ++r) {
    struct stat st {};
    // A scheduled path that is not a folder has nothing to report.
    if (::stat(s.roots[r].path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const auto [wd, fresh] = s.attach(-1, s.roots[r].path, r);
    s.roots[r].wd = wd;
    if (wd >= 0 && fresh && s.roots[r].recursive) s.sync_tree(wd, false, nullptr);
    if (wd >= 0 && fresh && !s.roots[r].recursive) {
      std::vector<Entry> entries;
      if (list_folder(s.roots[r].path, entries)) {
        for (const auto& e : entries) {
          if (!e.is_dir) s.watches.at(wd).files.emplace(e.name, false);
        }
      }
    }
  }

  thread_ = std::thread([state = state_] {
    try {
      state->run();
    } catch (const std::exception& e) {
      console_line(std::string("[FileWatcher] 目录监控出错: ") + e.what());
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    state->finished = true;
    state->finished_changed.notify_all();
  });
  started_ = true;
}

void InotifyNotifier::stop() {
  state_->stop_requested = true;
  const int fd = state_->wake_fd;
  if (fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  }
}

bool InotifyNotifier::join(double timeout_seconds) {
  // Checked before the lock, which another joiner may hold while it waits for this thread.
  if (state_->thread_id.load() == std::this_thread::get_id()) {
    throw JoinRefused("the notifier thread cannot join itself");
  }
  std::lock_guard<std::mutex> lock(thread_mutex_);
  return join_delivery_thread(*state_, thread_, joined_, timeout_seconds);
}

ChangeNotifierFactory inotify_notifier_factory() {
  return [] { return std::make_unique<InotifyNotifier>(); };
}

}  // namespace desktop_client::platform::linux_impl
