#include "desktop_client/platform/windows/directory_notifier.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "desktop_client/platform/change_deliveries.hpp"
#include "desktop_client/platform/windows/win_text.hpp"
#include "desktop_client/util/console.hpp"

namespace desktop_client::platform::windows_impl {

namespace {

constexpr ULONG_PTR STOP_KEY = 0;
constexpr DWORD NOTIFY_FILTER = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
// Cancelled reads complete at once; this only bounds a system that never answers.
constexpr DWORD CANCEL_WAIT_MS = 3000;
// How often the scheduled folders are checked for having gone away (or come back): a folder
// moved away keeps its handle and reports nothing.
constexpr auto ROOT_CHECK_INTERVAL = std::chrono::seconds(1);

struct FolderId {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  bool operator==(const FolderId&) const = default;
};

std::optional<FolderId> folder_id(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return FolderId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// The identity of the folder now at path; nullopt when there is none.
std::optional<FolderId> folder_id_at(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<FolderId> id = folder_id(handle);
  ::CloseHandle(handle);
  return id;
}

std::wstring join_path(const std::wstring& folder, const std::wstring& name) {
  if (folder.empty()) return name;
  if (name.empty()) return folder;
  if (folder.back() == L'\\' || folder.back() == L'/') return folder + name;
  return folder + L"\\" + name;
}

std::string join_text(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '\\' || folder.back() == '/') return folder + name;
  return folder + "\\" + name;
}

}  // namespace

struct DirectoryNotifier::State {
  struct Root {
    std::string text;    // the scheduled folder as given, for the events' paths
    std::wstring path;   // its long form, for the system calls
    std::shared_ptr<ChangeHandler> handler;
    bool recursive = true;
    HANDLE dir = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped{};
    std::vector<DWORD> buffer;  // DWORD-aligned, as the records require
    bool reading = false;       // a read is outstanding
    bool watched = false;       // opened at start (a path that was no folder then never is)
    bool lost = false;          // deleted or moved away; waiting for it to come back
    std::optional<FolderId> id;
    // Known entries, keyed by the path relative to the folder. A file's flag: reported by a
    // listing, so a creation event for it that may still be queued is a duplicate.
    std::map<std::wstring, bool> files;
    std::set<std::wstring> folders;
    std::wstring renamed_from;
    bool has_renamed_from = false;
  };

  explicit State(unsigned long buffer_bytes) : buffer_bytes(buffer_bytes) {}
  ~State() {
    if (port) ::CloseHandle(port);
  }

  DWORD buffer_bytes;
  HANDLE port = nullptr;
  std::vector<std::unique_ptr<Root>> roots;
  ChangeDeliveries deliveries;

  std::chrono::steady_clock::time_point next_root_check{};
  std::atomic<bool> stop_requested{false};
  std::atomic<std::thread::id> thread_id{};
  std::mutex mutex;
  std::condition_variable finished_changed;
  bool finished = false;

  void deliver_later(Root& root, const std::wstring& relative, bool is_dir) {
    deliveries.created(root.handler, FileCreatedEvent{join_text(root.text, to_utf8(relative)), is_dir});
  }

  // Starts the next read of a folder's changes; false when the folder can no longer be read.
  bool arm(Root& root) {
    std::memset(&root.overlapped, 0, sizeof root.overlapped);
    if (!::ReadDirectoryChangesW(root.dir, root.buffer.data(),
                                 static_cast<DWORD>(root.buffer.size() * sizeof(DWORD)),
                                 root.recursive ? TRUE : FALSE, NOTIFY_FILTER, nullptr,
                                 &root.overlapped, nullptr)) {
      root.reading = false;
      return false;
    }
    root.reading = true;
    return true;
  }

  // Lists a known folder (relative path; empty: the scheduled folder) and, when recursive,
  // the folders below it. report: entries not known before become creations. seen: collects
  // what exists, for a rescan.
  void list_tree(Root& root, const std::wstring& top, bool report,
                 std::set<std::wstring>* seen_files, std::set<std::wstring>* seen_folders) {
    std::vector<std::wstring> stack{top};
    while (!stack.empty() && !stop_requested) {
      const std::wstring relative = stack.back();
      stack.pop_back();
      WIN32_FIND_DATAW data;
      const std::wstring pattern = join_path(join_path(root.path, relative), L"*");
      HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
      if (find == INVALID_HANDLE_VALUE) continue;
      do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring child = join_path(relative, name);
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          if (seen_folders) seen_folders->insert(child);
          if (root.folders.insert(child).second && report) deliver_later(root, child, true);
          // Links and junctions are not followed, like the system's own recursive watch.
          if (root.recursive && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            stack.push_back(child);
          }
        } else {
          if (seen_files) seen_files->insert(child);
          if (root.files.emplace(child, report).second && report) deliver_later(root, child, false);
        }
      } while (::FindNextFileW(find, &data));
      ::FindClose(find);
    }
  }

  void rescan(Root& root) {
    console_line("[FileWatcher] 文件事件过多，正在重新扫描监控目录");
    root.has_renamed_from = false;
    std::set<std::wstring> seen_files;
    std::set<std::wstring> seen_folders;
    list_tree(root, L"", true, &seen_files, &seen_folders);
    if (stop_requested) return;
    for (auto it = root.files.begin(); it != root.files.end();) {
      it = seen_files.count(it->first) ? std::next(it) : root.files.erase(it);
    }
    for (auto it = root.folders.begin(); it != root.folders.end();) {
      it = seen_folders.count(*it) ? std::next(it) : root.folders.erase(it);
    }
  }

  void appeared(Root& root, const std::wstring& relative) {
    const DWORD attributes = ::GetFileAttributesW(join_path(root.path, relative).c_str());
    const bool is_dir = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (is_dir) {
      if (!root.folders.insert(relative).second) return;  // already met while listing
      deliver_later(root, relative, true);
      // Files made inside before this event was read are found by the listing; later ones
      // come as events, and the known names keep each one single.
      if (root.recursive && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        list_tree(root, relative, true, nullptr, nullptr);
      }
      return;
    }
    auto known = root.files.find(relative);
    if (known != root.files.end() && known->second) {
      known->second = false;  // the listing reported it already
      return;
    }
    root.files[relative] = false;
    deliver_later(root, relative, false);
  }

  void removed(Root& root, const std::wstring& relative) {
    root.files.erase(relative);
    if (root.folders.count(relative)) {
      erase_prefixed(root.folders, relative);
      erase_prefixed(root.files, relative);
    }
  }

  void renamed(Root& root, const std::wstring& from, const std::wstring& to) {
    auto file = root.files.find(from);
    if (file != root.files.end()) {
      root.files.erase(file);
      root.files[to] = false;
      return;
    }
    if (root.folders.count(from)) {
      move_prefixed(root.folders, from, to);
      move_prefixed(root.files, from, to);
      return;
    }
    // Not known (it appeared and went between two listings): its contents are old news.
    const DWORD attributes = ::GetFileAttributesW(join_path(root.path, to).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      root.folders.insert(to);
      if (root.recursive && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        list_tree(root, to, false, nullptr, nullptr);
      }
    } else {
      root.files[to] = false;
    }
  }

  static bool below(const std::wstring& key, const std::wstring& folder) {
    return key.size() > folder.size() && key.compare(0, folder.size(), folder) == 0 &&
           key[folder.size()] == L'\\';
  }

  static void erase_prefixed(std::set<std::wstring>& keys, const std::wstring& folder) {
    keys.erase(folder);
    for (auto it = keys.lower_bound(folder + L"\\"); it != keys.end() && below(*it, folder);) {
      it = keys.erase(it);
    }
  }
  static void erase_prefixed(std::map<std::wstring, bool>& keys, const std::wstring& folder) {
    for (auto it = keys.lower_bound(folder + L"\\"); it != keys.end() && below(it->first, folder);) {
      it = keys.erase(it);
    }
  }
  static void move_prefixed(std::set<std::wstring>& keys, const std::wstring& from,
                            const std::wstring& to) {
    std::vector<std::wstring> moved;
    if (keys.erase(from)) moved.push_back(to);
    for (auto it = keys.lower_bound(from + L"\\"); it != keys.end() && below(*it, from);) {
      moved.push_back(to + it->substr(from.size()));
      it = keys.erase(it);
    }
    keys.insert(moved.begin(), moved.end());
  }
  static void move_prefixed(std::map<std::wstring, bool>& keys, const std::wstring& from,
                            const std::wstring& to) {
    std::vector<std::pair<std::wstring, bool>> moved;
    for (auto it = keys.lower_bound(from + L"\\"); it != keys.end() && below(it->first, from);) {
      moved.emplace_back(to + it->first.substr(from.size()), it->second);
      it = keys.erase(it);
    }
    keys.insert(moved.begin(), moved.end());
  }

  void handle_records(Root& root, const std::vector<char>& records) {
    std::size_t at = 0;
    while (at + sizeof(FILE_NOTIFY_INFORMATION) <= records.size() + sizeof(WCHAR)) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(records.data() + at);
      const std::wstring name(info->FileName, info->FileNameLength / sizeof(WCHAR));
      switch (info->Action) {
        case FILE_ACTION_ADDED:
          appeared(root, name);
          break;
        case FILE_ACTION_REMOVED:
          removed(root, name);
          break;
        case FILE_ACTION_RENAMED_OLD_NAME:
          root.renamed_from = name;
          root.has_renamed_from = true;
          break;
        case FILE_ACTION_RENAMED_NEW_NAME:
          if (root.has_renamed_from) {
            root.has_renamed_from = false;
            renamed(root, root.renamed_from, name);
          } else {
            appeared(root, name);
          }
          break;
        default:
          break;
      }
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
  }

  // One finished read of a folder: keep reading at once, then handle what was read.
  void completed(Root& root, BOOL ok, DWORD bytes) {
    root.reading = false;
    if (stop_requested) return;
    if (root.lost) {
      close_lost(root);  // its cancelled read is back: the handle can go
      return;
    }
    const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    if (!ok && error != ERROR_NOTIFY_ENUM_DIR) {
      // The folder was deleted (or became unreadable): wait for it to come back.
      lose(root);
      return;
    }
    std::vector<char> records;
    if (ok && bytes > 0) {
      const auto* start = reinterpret_cast<const char*>(root.buffer.data());
      records.assign(start, start + bytes);
    }
    if (!arm(root)) {
      lose(root);
      return;
    }
    if (records.empty()) {
      rescan(root);  // the change buffer overflowed: changes were lost
    } else {
      handle_records(root, records);
    }
  }

  // Opens a scheduled folder, starts reading its changes and lists it (reporting nothing).
  // Returns the error when it cannot be watched.
  DWORD open_root(std::size_t index) {
    Root& root = *roots[index];
    root.files.clear();
    root.folders.clear();
    root.has_renamed_from = false;
    root.dir = ::CreateFileW(root.path.c_str(), FILE_LIST_DIRECTORY,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (root.dir == INVALID_HANDLE_VALUE) return ::GetLastError();
    DWORD error = ERROR_SUCCESS;
    if (!::CreateIoCompletionPort(root.dir, port, index + 1, 0)) error = ::GetLastError();
    if (error == ERROR_SUCCESS) {
      root.id = folder_id(root.dir);
      root.buffer.assign((buffer_bytes + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
      // Watched first, listed second: nothing made in between is missed.
      if (!arm(root)) error = ::GetLastError();
    }
    if (error != ERROR_SUCCESS) {
      ::CloseHandle(root.dir);
      root.dir = INVALID_HANDLE_VALUE;
      return error;
    }
    list_tree(root, L"", false, nullptr, nullptr);
    return ERROR_SUCCESS;
  }

  void close_lost(Root& root) {
    if (root.reading || root.dir == INVALID_HANDLE_VALUE) return;
    ::CloseHandle(root.dir);
    root.dir = INVALID_HANDLE_VALUE;
  }

  void lose(Root& root) {
    if (root.lost) return;
    root.lost = true;
    root.files.clear();
    root.folders.clear();
    if (root.reading) {
      ::CancelIoEx(root.dir, &root.overlapped);  // the handle goes when the read is back
    } else {
      close_lost(root);
    }
    deliveries.root_removed(root.handler, root.text);
  }

  // Scheduled folders that went away are noticed; lost ones that are back are watched again.
  void check_roots() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_root_check) return;
    next_root_check = now + ROOT_CHECK_INTERVAL;
    for (std::size_t i = 0; i < roots.size() && !stop_requested; ++i) {
      Root& root = *roots[i];
      if (!root.watched) continue;
      if (!root.lost) {
        // A folder deleted while we hold it stays until our handle goes.
        FILE_STANDARD_INFO standard{};
        if (root.dir != INVALID_HANDLE_VALUE &&
            ::GetFileInformationByHandleEx(root.dir, FileStandardInfo, &standard, sizeof standard) &&
            standard.DeletePending) {
          lose(root);
          continue;
        }
        const std::optional<FolderId> now_there = folder_id_at(root.path);
        if (!now_there || (root.id && !(*now_there == *root.id))) lose(root);
        continue;
      }
      if (root.dir != INVALID_HANDLE_VALUE || !folder_id_at(root.path)) continue;
      if (open_root(i) != ERROR_SUCCESS) continue;  // tried again at the next check
      root.lost = false;
      // Its contents are there already: only what appears from now on is reported.
      deliveries.root_restored(root.handler, root.text);
    }
  }

  // Handles finished reads; waits at most timeout_ms for the first one. False once asked to stop.
  bool drain(DWORD timeout_ms) {
    while (!stop_requested) {
      DWORD bytes = 0;
      ULONG_PTR key = STOP_KEY;
      OVERLAPPED* overlapped = nullptr;
      const BOOL ok = ::GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, timeout_ms);
      if (!overlapped) {
        if (!ok && ::GetLastError() != WAIT_TIMEOUT && ::GetLastError() != ERROR_TIMEOUT) {
          console_line("[FileWatcher] 目录监控出错: " + system_message(::GetLastError()));
          return false;
        }
        if (key == STOP_KEY && ok) return false;
        return true;  // nothing more is waiting
      }
      completed(*roots.at(key - 1), ok, bytes);
      timeout_ms = 0;
    }
    return false;
  }


  void run() {
    thread_id = std::this_thread::get_id();
    while (!stop_requested) {
      if (!deliveries.empty()) {
        deliveries.deliver_one();
        // Keep up with the folders while events are being handled.
        if (!stop_requested) drain(0);
        check_roots();
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          next_root_check - std::chrono::steady_clock::now());
      if (!drain(static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 1000)))) break;
      check_roots();
    }
  }

  // Cancels the outstanding reads, waits for the system to let go of their buffers and
  // closes the folders. False when a read did not finish: its buffer must then stay alive.
  bool close_roots() {
    int outstanding = 0;
    for (auto& root : roots) {
      if (root->reading && ::CancelIoEx(root->dir, &root->overlapped)) ++outstanding;
      else root->reading = false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CANCEL_WAIT_MS);
    while (outstanding > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      DWORD bytes = 0;
      ULONG_PTR key = STOP_KEY;
      OVERLAPPED* overlapped = nullptr;
      ::GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, static_cast<DWORD>(left.count()));
      if (!overlapped) {
        if (key == STOP_KEY && ::GetLastError() != WAIT_TIMEOUT) continue;  // a stop request
        break;
      }
      Root& root = *roots.at(key - 1);
      if (root.reading) {
        root.reading = false;
        --outstanding;
      }
    }
    bool all = true;
    for (auto& root : roots) {
      if (root->reading) {
        all = false;
        continue;  // still owned by the system
      }
      if (root->dir != INVALID_HANDLE_VALUE) ::CloseHandle(root->dir);
      root->dir = INVALID_HANDLE_VALUE;
    }
    return all;
  }
};

DirectoryNotifier::DirectoryNotifier(unsigned long buffer_bytes)
    : state_(std::make_shared<State>(std::max<unsigned long>(buffer_bytes, 1024))) {
  // Made here, so stop() can wake the thread from any thread without racing start().
  state_->port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (!state_->port) {
    throw std::runtime_error("无法创建目录监控: " + system_message(::GetLastError()));
  }
}

DirectoryNotifier::~DirectoryNotifier() {
  stop();
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (!thread_.joinable()) {
    // Never started, or a start that failed half-way.
    if (!state_->close_roots()) new std::shared_ptr<State>(state_);  // kept for the system
    return;
  }
  release_delivery_thread(*state_, thread_);
}

void DirectoryNotifier::schedule(std::shared_ptr<ChangeHandler> handler, const std::string& folder,
                                 bool recursive) {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (started_) throw std::logic_error("schedule after start");
  auto root = std::make_unique<State::Root>();
  root->text = folder;
  root->path = long_path(to_utf16(folder.empty() ? std::string(".") : folder));
  root->handler = std::move(handler);
  root->recursive = recursive;
  state_->roots.push_back(std::move(root));
}

void DirectoryNotifier::start() {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (started_) throw std::logic_error("the notifier was already started");
  State& s = *state_;
  if (!s.close_roots()) throw std::runtime_error("无法启动目录监控: 上次启动的监控未能结束");

  for (std::size_t i = 0; i < s.roots.size(); ++i) {
    State::Root& root = *s.roots[i];
    root.watched = false;
    root.lost = false;
    const DWORD attributes = ::GetFileAttributesW(root.path.c_str());
    // A scheduled path that is not a folder has nothing to report.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    const DWORD error = s.open_root(i);
    if (error != ERROR_SUCCESS) {
      if (!s.close_roots()) new std::shared_ptr<State>(state_);  // kept for the system
      throw std::runtime_error("无法监控目录 " + root.text + ": " + system_message(error));
    }
    root.watched = true;
  }
  s.next_root_check = std::chrono::steady_clock::now() + ROOT_CHECK_INTERVAL;

  thread_ = std::thread([state = state_] {
    try {
      state->run();
    } catch (const std::exception& e) {
      console_line(std::string("[FileWatcher] 目录监控出错: ") + e.what());
    }
    // Buffers a read still holds stay alive with this extra owner.
    if (!state->close_roots()) new std::shared_ptr<State>(state);
    std::lock_guard<std::mutex> lock(state->mutex);
    state->finished = true;
    state->finished_changed.notify_all();
  });
  started_ = true;
}

void DirectoryNotifier::stop() {
  if (state_->stop_requested.exchange(true)) return;
  ::PostQueuedCompletionStatus(state_->port, 0, STOP_KEY, nullptr);
}

bool DirectoryNotifier::join(double timeout_seconds) {
  // Checked before the lock, which another joiner may hold while it waits for this thread.
  if (state_->thread_id.load() == std::this_thread::get_id()) {
    throw JoinRefused("the notifier thread cannot join itself");
  }
  std::lock_guard<std::mutex> lock(thread_mutex_);
  return join_delivery_thread(*state_, thread_, joined_, timeout_seconds);
}

ChangeNotifierFactory directory_notifier_factory() {
  return [] { return std::make_unique<DirectoryNotifier>(); };
}

}  // namespace desktop_client::platform::windows_impl
