/*
 * Finds a Chromium-based browser on Windows and starts it with the DevTools protocol carried over
 * two anonymous pipes. launch builds the pipes and writes the child's handle values onto the
 * command line. It starts the browser suspended so that only those two handles are inherited, puts
 * it in a kill-on-close job and only then resumes it, so the browser runs no code outside the job.
 * HandlePipe offers blocking reads and writes, and its close() can cancel a read that another
 * thread has in progress. Win32GuiHost runs a thread message loop that quit() can end from any
 * thread.
 */
#include "desktop_client/platform/windows/chromium_launcher.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "desktop_client/platform/windows/explorer_shell.hpp"
#include "desktop_client/platform/windows/folder_picker.hpp"
#include "desktop_client/platform/windows/win_handle.hpp"
#include "desktop_client/platform/windows/win_text.hpp"

namespace desktop_client::platform::windows_impl {

namespace {

using devtools::BrowserUnavailable;

// The first call returns the needed size including the terminator, and the second returns the
// length without it. For a four-character value, n is 5 and got is 4, so the resize drops the
// trailing null. An unset variable yields an empty string.
std::wstring environment(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(got);
  return value;
}

std::wstring app_path(HKEY root, const wchar_t* exe) {
  const std::wstring key =
      std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + exe;
  // size is in bytes, as RegGetValueW expects. A value longer than this buffer makes the call
  // fail, and the entry is then treated as absent.
  wchar_t value[MAX_PATH * 2];
  DWORD size = sizeof value;
  // REG_SZ also takes REG_EXPAND_SZ, expanded (asking for the latter by name would need
  // RRF_NOEXPAND and fail otherwise).
  if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
    return {};
  }
  std::wstring path = value;
  // The default value may be quoted.
  if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') {
    // For example, "C:\b\x.exe" with its surrounding quotes becomes C:\b\x.exe.
    path = path.substr(1, path.size() - 2);
  }
  return path;
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

class HandlePipe : public devtools::MessagePipe {
 public:
  HandlePipe(HANDLE to_browser, HANDLE from_browser) : to_browser_(to_browser), from_browser_(from_browser) {}

  // Writes in chunks of at most 1 MiB, because a DWORD count bounds each WriteFile. The loop
  // advances by the bytes actually written, so a partial write is finished on the next pass. It
  // stops with false once close() has run.
  bool send(const char* data, std::size_t size) override {
    while (size > 0) {
      if (closed_.load()) return false;
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
      if (!WriteFile(to_browser_.get(), data, chunk, &written, nullptr)) return false;
      data += written;
      size -= written;
    }
    return true;
  }

  // Publishes a real handle to the reading thread before blocking, so that close() can cancel the
  // read from another thread. GetCurrentThread is only a pseudo-handle, so it must be duplicated.
  // Returns 0 after close, on failure or at end of stream.
  std::size_t receive(char* data, std::size_t size) override {
    {
      std::lock_guard lock(mutex_);
      if (closed_.load()) return 0;
      HANDLE thread = nullptr;
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0,
                      FALSE, DUPLICATE_SAME_ACCESS);
      reader_.reset(thread);
    }
    DWORD got = 0;
    const BOOL ok = ReadFile(from_browser_.get(), data,
                             static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20)), &got, nullptr);
    {
      std::lock_guard lock(mutex_);
      // Cleared under the mutex, so close() never cancels I/O on a thread that has already left
      // ReadFile.
      reader_.reset();
    }
    // Data read after close() has begun is dropped, so callers see the pipe as ended.
    if (!ok || closed_.load()) return 0;
    return got;
  }

  // CancelSynchronousIo only hits a read already inside ReadFile. A reader that has registered but
  // not yet entered it would be missed, so the cancel is retried for up to 50 rounds, 10 ms apart.
  // A reader that arrives after closed_ is set returns at once.
  void close() override {
    closed_.store(true);
    // Wakes a reader blocked in ReadFile; once it has left, there is nothing to wake.
    for (int i = 0; i < 50; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (!reader_) return;
        CancelSynchronousIo(reader_.get());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  UniqueHandle to_browser_;
  UniqueHandle from_browser_;
  std::mutex mutex_;
  UniqueHandle reader_;
  std::atomic<bool> closed_{false};
};

// A visible top-level window of the process.
bool has_visible_window(DWORD pid) {
  struct Search {
    DWORD pid;
    bool found = false;
  } search{pid};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        // found is overwritten for each window, but returning FALSE on the first match stops
        // EnumWindows, so it stays true only when a match was seen.
        s->found = owner == s->pid && IsWindowVisible(window);
        return !s->found;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

class BrowserChild : public devtools::BrowserProcess {
 public:
  BrowserChild(UniqueHandle process, UniqueHandle job, HANDLE to_browser, HANDLE from_browser)
      : process_(std::move(process)), job_(std::move(job)), pipe_(to_browser, from_browser) {}

  devtools::MessagePipe& pipe() override { return pipe_; }

  bool wait_exit(double timeout_seconds) override {
    // Truncates to whole milliseconds: 2.5 seconds waits 2500 ms.
    const DWORD ms = static_cast<DWORD>(timeout_seconds * 1000);
    return WaitForSingleObject(process_.get(), ms) == WAIT_OBJECT_0;
  }

  void kill() override {
    // The job holds the browser; what the browser started has broken away and stays.
    if (job_) TerminateJobObject(job_.get(), 1);
    // Runs even when the job exists, and covers the case where job_for returned none.
    TerminateProcess(process_.get(), 1);
  }

  bool shows_window() override { return has_visible_window(GetProcessId(process_.get())); }

 private:
  UniqueHandle process_;
  UniqueHandle job_;  // closing it (also when our process dies) ends the browser
  HandlePipe pipe_;
};

// The two anonymous pipes of the protocol: the browser's ends inheritable, ours not.
struct ProtocolPipes {
  // child_read pairs with to_browser, and from_browser pairs with child_write. The child_ ends are
  // the ones the browser inherits.
  UniqueHandle child_read, to_browser, from_browser, child_write;
};

void make_pipe(UniqueHandle& read_end, UniqueHandle& write_end) {
  // Both ends start inheritable; make_protocol_pipes then clears the flag on our ends.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_raw = nullptr, write_raw = nullptr;
  if (!CreatePipe(&read_raw, &write_raw, &inheritable, 0)) {
    throw BrowserUnavailable("cannot make the browser's pipe: " + error_text(GetLastError()));
  }
  read_end.reset(read_raw);
  write_end.reset(write_raw);
}

ProtocolPipes make_protocol_pipes() {
  ProtocolPipes pipes;
  make_pipe(pipes.child_read, pipes.to_browser);
  make_pipe(pipes.from_browser, pipes.child_write);
  // Our ends stay ours.
  SetHandleInformation(pipes.to_browser.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(pipes.from_browser.get(), HANDLE_FLAG_INHERIT, 0);
  return pipes;
}

// Starts the browser suspended, inheriting exactly the two given handles and nothing else
// of ours. Hands back the process and its first thread.
PROCESS_INFORMATION start_suspended(const std::wstring& browser, std::wstring line,
                                    HANDLE inherit_read, HANDLE inherit_write) {
  SIZE_T size = 0;
  // This sizing call fails by design and only reports the size the attribute list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    throw BrowserUnavailable("cannot start the browser: " + error_text(GetLastError()));
  }
  HANDLE inherited[2] = {inherit_read, inherit_write};
  // The handle list limits inheritance to these two handles even though CreateProcessW is told to
  // inherit.
  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                            sizeof inherited, nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  // line is taken by value because CreateProcessW may write into its command-line buffer.
  const BOOL started = CreateProcessW(browser.c_str(), line.data(), nullptr, nullptr, TRUE,
                                      EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr,
                                      nullptr, &startup.StartupInfo, &info);
  // Captured before DeleteProcThreadAttributeList can overwrite the error code.
  const DWORD error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!started) throw BrowserUnavailable("cannot start " + to_utf8(browser) + ": " + error_text(error));
  return info;
}

// A job that ends the browser when its last handle closes, which is also when our process
// dies. Programs the browser starts (a downloaded file opened from its window) leave the job
// silently and outlive us. None when the system refuses; the pipe closing still ends the browser.
UniqueHandle job_for(HANDLE process) {
  // Any failure leaves job empty, and the browser then runs without a job.
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
      !AssignProcessToJobObject(job.get(), process)) {
    job.reset();
  }
  return job;
}

class WindowsBrowserLauncher : public devtools::BrowserLauncher {
 public:
  std::unique_ptr<devtools::BrowserProcess> launch(const std::vector<std::string>& switches) override {
    const std::wstring browser = to_utf16(find_browser());
    ProtocolPipes pipes = make_protocol_pipes();
    // Inherited handles keep their values in the child, so the numbers printed here are valid
    // handles for the browser.
    std::vector<std::wstring> args = {
        browser, L"--remote-debugging-pipe",
        L"--remote-debugging-io-pipes=" + std::to_wstring(reinterpret_cast<std::uintptr_t>(pipes.child_read.get())) +
            L"," + std::to_wstring(reinterpret_cast<std::uintptr_t>(pipes.child_write.get()))};
    for (const auto& s : switches) args.push_back(to_utf16(s));
    const PROCESS_INFORMATION info =
        start_suspended(browser, command_line(args), pipes.child_read.get(), pipes.child_write.get());
    // Owned from here, so an exception in job_for still closes them.
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);
    UniqueHandle job = job_for(process.get());
    // Started from the file manager we may take the foreground, the browser (started by us,
    // not by the foreground process) may not: pass it on, or its window opens behind others.
    AllowSetForegroundWindow(info.dwProcessId);
    ResumeThread(thread.get());
    // Our ends move into the pipe. The child's ends close when pipes is destroyed on return, so
    // once the browser exits a read sees the end of the stream.
    return std::make_unique<BrowserChild>(std::move(process), std::move(job), pipes.to_browser.release(),
                                          pipes.from_browser.release());
  }
};

// ---- the message loop ---------------------------------------------------------------------------

class Win32GuiHost : public devtools::GuiHost {
 public:
  void run() override {
    MSG message;
    // Makes sure the thread has a queue before anyone posts to it.
    PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    // Storing the thread after the queue exists, and checking quit_ only after that, closes the
    // race with quit(). Either quit() finds a thread to post to, or run() finds quit_ set and
    // skips the loop.
    thread_.store(GetCurrentThreadId());
    if (!quit_.load()) {
      // GetMessageW returns 0 for WM_QUIT and -1 on error; both end the loop.
      while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
    thread_.store(0);
    // Both are reset so run() can be entered again, and so a quit from an earlier round does not
    // end the next one.
    quit_.store(false);
  }

  void quit() override {
    quit_.store(true);
    // A quit() before run() only sets quit_, which run() then honours.
    if (const DWORD thread = thread_.load(); thread != 0) PostThreadMessageW(thread, WM_QUIT, 0, 0);
  }

  std::optional<std::vector<std::string>> pick_folder(const std::string& start_folder) override {
    // The browser's window belongs to another process: the dialog has no owner.
    return windows_impl::pick_folder(nullptr, start_folder);
  }

 private:
  // The id of the thread inside run(), 0 when none is; quit() posts to it.
  std::atomic<DWORD> thread_{0};
  std::atomic<bool> quit_{false};
};

}  // namespace

std::vector<std::string> browser_candidates() {
  std::vector<std::string> out;
  // Pushed first, so find_browser can rely on it being front().
  if (const std::wstring chosen = environment(L"TALLOWIN_CHROMIUM"); !chosen.empty()) {
    out.push_back(to_utf8(chosen));
  }
  // Edge before Chrome, and machine entries before user entries. The same path can appear more
  // than once.
  for (const wchar_t* exe : {L"msedge.exe", L"chrome.exe"}) {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      if (const std::wstring path = app_path(root, exe); !path.empty()) out.push_back(to_utf8(path));
    }
  }
  const std::pair<const wchar_t*, const wchar_t*> folders[] = {
      {L"ProgramFiles(x86)", L"\\Microsoft\\Edge\\Application\\msedge.exe"},
      {L"ProgramFiles", L"\\Microsoft\\Edge\\Application\\msedge.exe"},
      {L"ProgramFiles", L"\\Google\\Chrome\\Application\\chrome.exe"},
      {L"ProgramFiles(x86)", L"\\Google\\Chrome\\Application\\chrome.exe"},
      {L"LOCALAPPDATA", L"\\Google\\Chrome\\Application\\chrome.exe"},
  };
  for (const auto& [variable, rest] : folders) {
    if (const std::wstring base = environment(variable); !base.empty()) out.push_back(to_utf8(base + rest));
  }
  return out;
}

std::string find_browser() {
  const auto candidates = browser_candidates();
  // A browser named explicitly is the only one tried.
  if (!environment(L"TALLOWIN_CHROMIUM").empty()) {
    // front() is the path from TALLOWIN_CHROMIUM, because browser_candidates always puts it first
    // when it is set.
    if (is_file(to_utf16(candidates.front()))) return candidates.front();
    throw BrowserUnavailable("the browser named by TALLOWIN_CHROMIUM does not exist: " +
                             candidates.front());
  }
  // Missing candidates are skipped, and the first existing file wins.
  for (const auto& candidate : candidates) {
    if (is_file(to_utf16(candidate))) return candidate;
  }
  std::string looked = "no Chromium-based browser found (Microsoft Edge or Google Chrome); looked in";
  for (const auto& candidate : candidates) looked += "\n  " + candidate;
  // Only reached when no App Paths entry and none of the folder variables gave a path.
  if (candidates.empty()) looked += " no place: no App Paths entry and no Program Files folder";
  throw BrowserUnavailable(looked);
}

std::wstring command_line(const std::vector<std::wstring>& args) {
  std::wstring line;
  for (const auto& arg : args) {
    // Arguments are separated by single spaces, with no space before the first.
    if (!line.empty()) line += L' ';
    line += quote_argument(arg);
  }
  return line;
}

std::shared_ptr<devtools::BrowserLauncher> make_browser_launcher() {
  return std::make_shared<WindowsBrowserLauncher>();
}

std::shared_ptr<devtools::GuiHost> make_win32_gui_host() { return std::make_shared<Win32GuiHost>(); }

}  // namespace desktop_client::platform::windows_impl
