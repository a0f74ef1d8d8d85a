// The Windows launcher of the DevTools-protocol web view, run under wine against a stand-in
// browser (standin_browser.exe beside this test) that speaks the protocol on the pipe handles.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop_client/platform/devtools/bridge_script.hpp"
#include "desktop_client/platform/devtools/devtools_webview.hpp"
#include "desktop_client/platform/windows/chromium_launcher.hpp"
#include "windows_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_client::Json;
namespace dt = desktop_client::platform::devtools;
namespace win = desktop_client::platform::windows_impl;

fs::path here() {
  wchar_t buffer[MAX_PATH];
  GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return fs::path(buffer).parent_path();
}

struct TempFolder {
  fs::path path = fs::temp_directory_path() / ("tallowin-launcher-" + std::to_string(GetCurrentProcessId()) +
                                               "-" + std::to_string(GetTickCount64()));
  TempFolder() { fs::create_directories(path); }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Environment variables set for one test and put back afterwards.
struct Env {
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved;
  void set(const std::wstring& name, const std::optional<std::wstring>& value) {
    wchar_t buffer[32768];
    const DWORD n = GetEnvironmentVariableW(name.c_str(), buffer, 32768);
    saved.emplace_back(name, n > 0 ? std::optional<std::wstring>(std::wstring(buffer, n)) : std::nullopt);
    SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  }
  ~Env() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      SetEnvironmentVariableW(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    }
  }
};

// The window ends either way: closed by the program, or by the browser going away (as when
// the user closes its window); the message loop must notice both.
TEST(WindowsLauncher, StandInBrowserGetsThePipeHandshakeAndOneBridgeCall) {
  for (const bool browser_leaves : {false, true}) {
    SCOPED_TRACE(browser_leaves ? "the browser leaves" : "the program closes the window");
    TempFolder temp;
    Env env;
    env.set(L"TALLOWIN_CHROMIUM", (here() / "standin_browser.exe").wstring());
    const fs::path report = temp.path / "report.json";
    env.set(L"TALLOWIN_STANDIN_REPORT", report.wstring());
    env.set(L"TALLOWIN_STANDIN_EXIT", browser_leaves ? std::optional<std::wstring>(L"1") : std::nullopt);

    // The program's own pair: this launcher and the Win32 message loop.
    auto facility = dt::make_devtools_webview(win::make_browser_launcher(), win::make_win32_gui_host());
    desktop_client::platform::WindowOptions options;
    options.title = "Tallowin";
    options.html = "<p>offline</p>";
    auto window = facility->create_window(options);
    std::atomic<int> calls{0};
    window->expose("get_version", [&](const Json& args) -> Json {
      EXPECT_EQ(args, Json::array());
      ++calls;
      return "1.0.4";
    });
    std::atomic<bool> returned{false};
    std::atomic<bool> destroyed{false};
    std::thread closer([&] {
      // When the browser leaves by itself, destroy only so a missed end cannot hang the test.
      const int polls = browser_leaves ? 300 : 0;
      for (int i = 0; i < 300 && !fs::exists(report); ++i) Sleep(100);
      for (int i = 0; i < polls && !returned.load(); ++i) Sleep(100);
      if (!returned.load()) {
        destroyed.store(true);
        window->destroy();
      }
    });
    desktop_client::platform::GuiOptions gui;
    gui.storage_path = (temp.path / "webview_data").string();
    const auto begin = std::chrono::steady_clock::now();
    facility->start(gui);
    returned.store(true);
    closer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
    EXPECT_NE(destroyed.load(), browser_leaves) << "the loop did not end when the browser left";

    ASSERT_TRUE(fs::exists(report));
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    const Json seen = Json::parse(text.str());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(seen["settle"], dt::bridge_settle_script(1, true, "\"1.0.4\""));
    bool pipe_switch = false, io_pipes = false, profile = false;
    for (const auto& arg : seen["args"]) {
      const std::string a = arg;
      pipe_switch |= a == "--remote-debugging-pipe";
      io_pipes |= a.rfind("--remote-debugging-io-pipes=", 0) == 0;
      profile |= a == "--user-data-dir=" + gui.storage_path;
      EXPECT_EQ(a.find("remote-debugging-port"), std::string::npos) << a;
    }
    EXPECT_TRUE(pipe_switch && io_pipes && profile) << seen["args"].dump();
  }
}

// A process found by the id a stand-in wrote to a file; ended (if still running) and closed
// with the test.
struct ProcessByPidFile {
  HANDLE handle = nullptr;
  explicit ProcessByPidFile(const fs::path& pid_file) {
    DWORD pid = 0;
    for (int i = 0; i < 200 && pid == 0; ++i) {
      std::ifstream(pid_file) >> pid;
      if (pid == 0) Sleep(50);
    }
    if (pid != 0) handle = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
  }
  ~ProcessByPidFile() {
    if (handle == nullptr) return;
    TerminateProcess(handle, 1);
    CloseHandle(handle);
  }
  bool running(DWORD wait_ms = 0) const { return WaitForSingleObject(handle, wait_ms) == WAIT_TIMEOUT; }
};

// The browser may ignore its pipe closing; when our process dies (its handles closed by the
// system, as here by dropping ours) the job it runs in ends it. A program the browser started
// for the user (a downloaded file it opened) is not the browser's and stays.
TEST(WindowsLauncher, TheBrowserEndsWhenItsProgramLetsGoWhatItStartedStays) {
  TempFolder temp;
  Env env;
  env.set(L"TALLOWIN_CHROMIUM", (here() / "standin_browser.exe").wstring());
  const fs::path pid_file = temp.path / "pid";
  const fs::path child_file = temp.path / "child";
  env.set(L"TALLOWIN_STANDIN_PID_FILE", pid_file.wstring());
  env.set(L"TALLOWIN_STANDIN_CHILD_PID_FILE", child_file.wstring());
  env.set(L"TALLOWIN_STANDIN_KEEP", L"1");
  auto browser = win::make_browser_launcher()->launch({});
  const ProcessByPidFile process(pid_file);
  ASSERT_NE(process.handle, nullptr) << "the stand-in did not start";
  const ProcessByPidFile child(child_file);
  ASSERT_NE(child.handle, nullptr) << "the stand-in started no program";
  EXPECT_TRUE(process.running(300)) << "it should still run";
  browser.reset();
  EXPECT_FALSE(process.running(10000)) << "the browser outlived its program";
  EXPECT_TRUE(child.running(500)) << "the program the browser started was ended with it";
}

// Quitting closes the browser's window and then ends the process at once: the browser must have
// closed (its cookies and site storage written) or been ended before destroy() returns. One
// that takes a second is let close by itself; one that never closes is ended after the grace.
TEST(WindowsLauncher, DestroyReturnsOnceTheBrowserHasClosedOrWasEnded) {
  struct Case {
    const char* what;
    const wchar_t* close_ms;
    bool closes_itself;
    double at_least_seconds;
  };
  const Case cases[] = {
      {"closes after a second", L"1000", true, 0.9},
      {"never closes", L"never", false, 4.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder temp;
    Env env;
    env.set(L"TALLOWIN_CHROMIUM", (here() / "standin_browser.exe").wstring());
    const fs::path report = temp.path / "report.json";
    const fs::path closed = temp.path / "closed";
    env.set(L"TALLOWIN_STANDIN_REPORT", report.wstring());
    env.set(L"TALLOWIN_STANDIN_PID_FILE", (temp.path / "pid").wstring());
    env.set(L"TALLOWIN_STANDIN_CLOSE_MS", c.close_ms);
    env.set(L"TALLOWIN_STANDIN_CLOSED_FILE", closed.wstring());
    auto facility = dt::make_devtools_webview(win::make_browser_launcher(), win::make_win32_gui_host());
    desktop_client::platform::WindowOptions options;
    options.html = "<p>offline</p>";
    auto window = facility->create_window(options);
    window->expose("get_version", [](const Json&) -> Json { return "1.0.4"; });
    double destroy_seconds = -1;
    bool browser_running_after = true;
    std::thread quitter([&] {
      for (int i = 0; i < 300 && !fs::exists(report); ++i) Sleep(100);
      const ProcessByPidFile browser(temp.path / "pid");
      const auto begin = std::chrono::steady_clock::now();
      window->destroy();
      destroy_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      browser_running_after = browser.handle == nullptr || browser.running();
    });
    desktop_client::platform::GuiOptions gui;
    gui.storage_path = (temp.path / "webview_data").string();
    facility->start(gui);
    quitter.join();
    ASSERT_TRUE(fs::exists(report)) << "the stand-in never showed its page";
    EXPECT_FALSE(browser_running_after) << "destroy() returned while the browser still ran";
    EXPECT_EQ(fs::exists(closed), c.closes_itself);
    EXPECT_GE(destroy_seconds, c.at_least_seconds);
    EXPECT_LT(destroy_seconds, 15);
  }
}

// A browser whose policy turns remote debugging off opens its window and leaves the pipe
// unread: the start ends within seconds with a report that names the policies.
TEST(WindowsLauncher, ABrowserThatShowsAWindowButNeverAnswersIsReportedAsPolicy) {
  if (wintest::under_wine() && !std::getenv("DISPLAY")) {
    GTEST_SKIP() << "the stand-in's window needs a display (wine without DISPLAY has none)";
  }
  TempFolder temp;
  Env env;
  env.set(L"TALLOWIN_CHROMIUM", (here() / "standin_browser.exe").wstring());
  env.set(L"TALLOWIN_STANDIN_SILENT", L"1");
  env.set(L"TALLOWIN_STANDIN_PID_FILE", (temp.path / "pid").wstring());
  auto facility = dt::make_devtools_webview(win::make_browser_launcher(), win::make_win32_gui_host());
  desktop_client::platform::WindowOptions options;
  options.html = "<p>offline</p>";
  auto window = facility->create_window(options);
  std::atomic<bool> returned{false};
  std::thread guard([&] {
    // Only so a start that waits on cannot hang the test; the time check below fails then.
    for (int i = 0; i < 600 && !returned.load(); ++i) Sleep(100);
    if (!returned.load()) window->destroy();
  });
  desktop_client::platform::GuiOptions gui;
  gui.storage_path = (temp.path / "webview_data").string();
  std::string error;
  const auto begin = std::chrono::steady_clock::now();
  try {
    facility->start(gui);
  } catch (const std::exception& e) {
    error = e.what();
  }
  const auto took = std::chrono::steady_clock::now() - begin;
  returned.store(true);
  guard.join();
  for (const char* text : {"remote debugging is turned off by a browser policy", "RemoteDebuggingAllowed",
                           "DeveloperToolsAvailability"}) {
    EXPECT_NE(error.find(text), std::string::npos) << error;
  }
  EXPECT_LT(took, std::chrono::seconds(15));
  const ProcessByPidFile browser(temp.path / "pid");
  ASSERT_NE(browser.handle, nullptr);
  EXPECT_FALSE(browser.running(5000)) << "the silent browser was left running";
}

TEST(WindowsLauncher, AMissingBrowserIsAClearError) {
  TempFolder temp;
  Env env;
  env.set(L"TALLOWIN_CHROMIUM", (temp.path / "nothing.exe").wstring());
  try {
    win::make_browser_launcher()->launch({});
    ADD_FAILURE() << "launched a browser that does not exist";
  } catch (const dt::BrowserUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("nothing.exe"), std::string::npos) << e.what();
  }
  // Nothing named and nothing installed: the message lists where it looked.
  env.set(L"TALLOWIN_CHROMIUM", std::nullopt);
  env.set(L"ProgramFiles", temp.path.wstring());
  env.set(L"ProgramFiles(x86)", std::nullopt);
  env.set(L"LOCALAPPDATA", std::nullopt);
  bool installed = false;
  for (const auto& c : win::browser_candidates()) installed |= fs::exists(fs::u8path(c));
  if (installed) GTEST_SKIP() << "a browser is installed in this prefix";
  try {
    win::find_browser();
    ADD_FAILURE() << "found a browser in an empty folder";
  } catch (const dt::BrowserUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("Edge"), std::string::npos) << e.what();
  }
}

TEST(WindowsLauncher, FindsTheSystemBrowserInProgramFiles) {
  TempFolder temp;
  Env env;
  env.set(L"TALLOWIN_CHROMIUM", std::nullopt);
  env.set(L"ProgramFiles(x86)", temp.path.wstring());
  const fs::path edge = temp.path / "Microsoft" / "Edge" / "Application" / "msedge.exe";
  fs::create_directories(edge.parent_path());
  std::ofstream(edge) << "MZ";
  const auto candidates = win::browser_candidates();
  bool registry_first = false;
  for (const auto& c : candidates) {
    if (c == edge.string()) break;
    registry_first |= fs::exists(fs::u8path(c));
  }
  if (registry_first) GTEST_SKIP() << "this prefix has a browser registered";
  EXPECT_EQ(fs::path(fs::u8path(win::find_browser())), edge);
}

// A quit that comes before the loop runs, or from another thread while it runs, ends it; a
// lost one would leave the program hanging after its window closed.
TEST(WindowsGuiHost, QuitEndsTheLoopBeforeOrWhileItRuns) {
  auto host = win::make_win32_gui_host();
  host->quit();
  auto begin = std::chrono::steady_clock::now();
  host->run();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));

  std::atomic<bool> ended{false};
  std::thread quitter([&] {
    Sleep(200);
    host->quit();
    // Only so a lost quit cannot hang the test; the check below fails then.
    for (int i = 0; i < 100 && !ended.load(); ++i) Sleep(100);
    if (!ended.load()) host->quit();
  });
  begin = std::chrono::steady_clock::now();
  host->run();
  ended.store(true);
  quitter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

// The installer registers the browser under App Paths, as a plain, quoted or expandable path.
TEST(WindowsLauncher, FindsTheBrowserRegisteredUnderAppPaths) {
  TempFolder temp;
  Env env;
  env.set(L"TALLOWIN_CHROMIUM", std::nullopt);
  env.set(L"TALLOWIN_TEST_BROWSER_HOME", temp.path.wstring());
  const std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  HKEY existing = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &existing) == ERROR_SUCCESS) {
    RegCloseKey(existing);
    GTEST_SKIP() << "this account has msedge.exe registered already";
  }
  const fs::path edge = temp.path / "Edge Browser" / "msedge.exe";
  fs::create_directories(edge.parent_path());
  std::ofstream(edge) << "MZ";
  struct Case {
    const char* what;
    DWORD type;
    std::wstring value;
  };
  const std::vector<Case> cases = {
      {"plain", REG_SZ, edge.wstring()},
      {"quoted", REG_SZ, L"\"" + edge.wstring() + L"\""},
      {"expandable", REG_EXPAND_SZ, L"%TALLOWIN_TEST_BROWSER_HOME%\\Edge Browser\\msedge.exe"},
  };
  for (const auto& c : cases) {
    HKEY created = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &created, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(created, nullptr, 0, c.type, reinterpret_cast<const BYTE*>(c.value.c_str()),
                   static_cast<DWORD>((c.value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(created);
    std::string found;
    try {
      found = win::find_browser();
    } catch (const std::exception& e) {
      found = e.what();
    }
    RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
    const auto candidates = win::browser_candidates();
    bool machine_first = false;  // a browser registered for the whole machine comes first
    for (const auto& candidate : candidates) {
      if (fs::path(fs::u8path(candidate)) == edge) break;
      machine_first |= fs::exists(fs::u8path(candidate));
    }
    if (machine_first) GTEST_SKIP() << "this machine has a browser registered";
    EXPECT_EQ(fs::path(fs::u8path(found)), edge) << c.what << ": " << found;
  }
}

TEST(WindowsLauncher, CommandLineGivesTheSameArgumentsBack) {
  const std::vector<std::wstring> args = {
      L"C:\\Program Files\\Browser\\browser.exe", L"--plain", L"", L"with space",
      L"quote\"inside", L"trailing\\", L"C:\\dir with space\\", L"back\\\\\"quote",
      L"--app=data:text/html;base64,PCFkb2N0eXBlPg==", L"中文 \t tab"};
  const std::wstring line = win::command_line(args);
  int count = 0;
  LPWSTR* parsed = CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(parsed, nullptr);
  ASSERT_EQ(count, static_cast<int>(args.size())) << std::string(line.begin(), line.end());
  for (int i = 1; i < count; ++i) EXPECT_TRUE(args[static_cast<std::size_t>(i)] == parsed[i]) << i;
  LocalFree(parsed);
}

}  // namespace
