// Tallowin.exe on the embedded web view, under wine. Wine has no WebView2 runtime, so the real
// loader beside the program shows the engine choice falling back to the browser window (the
// stand-in browser); a stand-in loader of the tests' own (standin_webview2.cpp) in a copy of the
// installation folder lets the test drive the window as a page would and read what the program
// asked of the web view.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "desktop_client/util/json.hpp"
#include "program_run.hpp"
#include "windows_test_support.hpp"

namespace {

using desktop_client::Json;
using desktop_client::platform::windows_impl::to_utf16;
using desktop_client::platform::windows_impl::to_utf8;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using wintest::eventually;
using wintest::find_line;
using wintest::joined;
using wintest::lines_of;

constexpr const char* kFallbackLine = "[Window] 未找到可用的 WebView2 运行时";

std::wstring exe_from(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr ? to_utf16(value) : std::wstring();
}

// A home folder with a settings folder, and the environment every run shares.
struct Home {
  wintest::TempFolder folder;
  fs::path output = folder.path() / L"stdout.txt";
  fs::path report = folder.path() / L"browser.json";
  int port = wintest::free_port();

  Home() { wintest::make_folder(folder.path().wstring() + L"\\.kestrune"); }
  std::map<std::wstring, std::wstring> environment(std::map<std::wstring, std::wstring> more) const {
    more.emplace(L"USERPROFILE", folder.path().wstring());
    more.emplace(L"DEPLOY_MODE", L"local");
    more.emplace(L"DESKTOP_PORT", std::to_wstring(port));
    more.emplace(L"TALLOWIN_CHROMIUM", (wintest::program_folder() / L"standin_browser.exe").wstring());
    more.emplace(L"TALLOWIN_STANDIN_REPORT", report.wstring());
    more.emplace(L"TALLOWIN_STANDIN_EXIT", L"1");
    return more;
  }
};

// The loader that comes with the SDK finds no runtime under wine: by default the browser window
// takes over and the console says why; forced, the program ends with a report; and the browser
// can be chosen over a runtime that is there.
TEST(WebView2EngineChoice, FallsBackToTheBrowserOrEndsWithAReportWhenForced) {
  if (!wintest::under_wine()) GTEST_SKIP() << "needs a machine without the WebView2 runtime (wine)";
  struct Case {
    const char* what;
    const char* exe_variable;
    const wchar_t* engine;
    bool browser_shown;
    DWORD exit_code;
    const char* expected;  // a line of the output starts so (a failure: the output holds it)
  };
  const Case cases[] = {
      {"no runtime: the browser window", "TALLOWIN_EXE", L"", true, 0, kFallbackLine},
      {"no runtime, WebView2 forced", "TALLOWIN_EXE", L"webview2", false, 1, "no WebView2 runtime installed"},
      {"an engine of no name", "TALLOWIN_EXE", L"gecko", false, 1, "TALLOWIN_WEB_ENGINE names no web engine"},
      {"a runtime, the browser chosen", "TALLOWIN_STANDIN_EXE", L"chromium", true, 0, "[App] 启动 WebView..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home home;
    const fs::path standin_log = home.folder.path() / L"log.txt";
    std::map<std::wstring, std::wstring> changes = {{L"TALLOWIN_WV2_STANDIN", home.folder.path().wstring()}};
    if (*c.engine != L'\0') changes[L"TALLOWIN_WEB_ENGINE"] = c.engine;
    wintest::RunningProgram program(exe_from(c.exe_variable), home.environment(changes), home.folder.path(),
                                    home.output);
    ASSERT_TRUE(program.started());
    const auto code = program.wait(60000);
    ASSERT_TRUE(code.has_value()) << "still running; output:\n" << joined(lines_of(home.output));
    EXPECT_EQ(*code, c.exit_code) << joined(lines_of(home.output));
    EXPECT_EQ(fs::exists(home.report), c.browser_shown) << joined(lines_of(home.output));
    const auto lines = lines_of(home.output);
    if (c.exit_code == 0) {
      EXPECT_NE(find_line(lines, c.expected), std::string::npos) << joined(lines);
    } else {
      // Nothing of the program started: the report is all there is.
      EXPECT_NE(joined(lines).find(c.expected), std::string::npos) << joined(lines);
      EXPECT_EQ(find_line(lines, "  Tallowin Desktop v"), std::string::npos) << joined(lines);
    }
    if (c.engine == std::wstring(L"chromium")) {
      EXPECT_FALSE(fs::exists(standin_log)) << "the embedded web view was started: " << wintest::read_all(standin_log);
    }
  }
}

// What the stand-in loader saw and how it is told what the page does.
class StandIn {
 public:
  explicit StandIn(fs::path folder) : folder_(std::move(folder)) {}

  std::vector<Json> log() const {
    std::vector<Json> entries;
    for (const auto& line : lines_of(folder_ / L"log.txt")) entries.push_back(Json::parse(line, nullptr, false));
    return entries;
  }
  // Index of the first entry at or after from that matches; -1 when none does (yet).
  int find(const std::function<bool(const Json&)>& match, int from = 0) const {
    const auto entries = log();
    for (int i = from; i < static_cast<int>(entries.size()); ++i) {
      if (match(entries[i])) return i;
    }
    return -1;
  }
  int wait_for(const std::function<bool(const Json&)>& match, int from = 0) const {
    int at = -1;
    eventually([&] { return (at = find(match, from)) >= 0; }, 30s);
    return at;
  }
  int wait_for_event(const std::string& ev, int from = 0) const {
    return wait_for([&](const Json& e) { return e.value("ev", "") == ev; }, from);
  }
  int wait_for_script(const std::string& script, int from = 0) const {
    return wait_for([&](const Json& e) { return e.value("ev", "") == "execute" && e.value("script", "") == script; }, from);
  }
  void send(const Json& command) const {
    std::ofstream(folder_ / L"commands.txt", std::ios::binary | std::ios::app) << command.dump() << "\n";
  }
  std::string dump() const {
    std::string all;
    for (const auto& e : log()) all += e.dump() + "\n";
    return all;
  }

 private:
  fs::path folder_;
};

// Tallowin.exe started on the stand-in loader, in a home of its own.
struct OnStandIn {
  Home home;
  StandIn standin{home.folder.path()};
  wintest::RunningProgram program{exe_from("TALLOWIN_STANDIN_EXE"),
                                  home.environment({{L"TALLOWIN_WV2_STANDIN", home.folder.path().wstring()}}),
                                  home.folder.path(), home.output};
  std::string service = "http://127.0.0.1:" + std::to_string(home.port) + "/chat";
};

std::string call(const std::string& page, int id, const std::string& name) {
  return Json{{"id", id}, {"page", page}, {"name", name}, {"args", Json::array()}}.dump();
}

std::string settle(const std::string& page, int id, int how, const std::string& value_json) {
  return "window.__kestrune_settle([\"" + page + "\"," + std::to_string(id) + "," + std::to_string(how) + "," +
         value_json + "]);";
}

// The window the program makes on the web view: its own top-level window with the title, the
// minimum size and the icon, the web view set up before the first page (bridge script first,
// developer tools, keys and menus off, storage in webview_data), then the page's side.
TEST(WebView2Window, MadeAsTheProgramAsksAndServesOnlyThePageShown) {
  if (wintest::under_wine() && !std::getenv("DISPLAY")) GTEST_SKIP() << "the window needs a display";
  OnStandIn run;
  auto& [home, standin, program, service] = run;
  ASSERT_TRUE(program.started());

  // ---- set-up, in order ----
  const int navigated = standin.wait_for_event("navigate");
  ASSERT_GE(navigated, 0) << standin.dump() << joined(lines_of(home.output));
  const auto entries = standin.log();
  EXPECT_EQ(entries[navigated].value("uri", ""), service);
  const int script_done = standin.find([](const Json& e) { return e.value("ev", "") == "add_script_done"; });
  ASSERT_GE(script_done, 0) << standin.dump();
  EXPECT_LT(script_done, navigated) << "the page was asked for before the bridge was in place\n" << standin.dump();
  const int environment = standin.find([](const Json& e) { return e.value("ev", "") == "environment"; });
  ASSERT_GE(environment, 0);
  EXPECT_EQ(entries[environment].value("user_data", ""), to_utf8((home.folder.path() / L".kestrune" / L"webview_data").wstring()));
  EXPECT_TRUE(entries[environment].value("sta", false));
  for (const auto& [name, on] : std::map<std::string, bool>{{"dev_tools", false}, {"context_menus", false},
                                                            {"accelerator_keys", false}, {"host_objects", false},
                                                            {"web_messages", true}}) {
    EXPECT_GE(standin.find([&](const Json& e) { return e.value("name", "") == name && e.value("value", !on) == on; }), 0)
        << name << "\n" << standin.dump();
  }
  EXPECT_GE(standin.find([](const Json& e) {
    return e.value("ev", "") == "background" && e.value("r", 0) == 0x0F && e.value("g", 0) == 0x17 && e.value("b", 0) == 0x2A;
  }), 0) << standin.dump();

  // ---- the window on the desktop ----
  HWND window = nullptr;
  ASSERT_TRUE(eventually([&] { return (window = wintest::window_of(program.pid(), L"TallowinMainWindow", true)) != nullptr; }, 20s));
  wchar_t title[128] = {};
  ::GetWindowTextW(window, title, 128);
  EXPECT_EQ(to_utf8(title), "Tallowin | Kestrune 研发费用合规助手");
  MINMAXINFO limits{};
  ::SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  EXPECT_EQ(limits.ptMinTrackSize.x, 800);
  EXPECT_EQ(limits.ptMinTrackSize.y, 600);
  // Asked inside the program: wine answers no icon to another process.
  standin.send({{"do", "window_info"}});
  const int info = standin.wait_for_event("window");
  ASSERT_GE(info, 0) << standin.dump();
  EXPECT_TRUE(standin.log()[info].value("icon_big", false)) << "no window icon";
  EXPECT_TRUE(standin.log()[info].value("icon_small", false)) << "no small window icon";
  EXPECT_GE(standin.find([](const Json& e) { return e.value("ev", "") == "controller" && e.value("parent_class", "") == "TallowinMainWindow"; }), 0);

  // ---- the page's side ----
  ASSERT_GE(standin.wait_for_event("committed", navigated), 0);
  // The page shown, of the service's origin.
  standin.send({{"do", "message"}, {"source", service}, {"text", call("p1", 1, "get_version")}});
  EXPECT_GE(standin.wait_for_script(settle("p1", 1, 1, "\"1.0.4\"")), 0) << standin.dump();
  standin.send({{"do", "message"}, {"source", service}, {"text", call("p1", 2, "no_such_operation")}});
  EXPECT_GE(standin.wait_for_script(settle("p1", 2, 0, "\"unknown operation: no_such_operation\"")), 0) << standin.dump();
  // A page of another origin shown in the window.
  const std::string elsewhere = "http://elsewhere.example/page";
  standin.send({{"do", "commit"}, {"uri", elsewhere}});
  standin.send({{"do", "message"}, {"source", elsewhere}, {"text", call("p2", 1, "get_version")}});
  EXPECT_GE(standin.wait_for_script(settle("p2", 1, 0, "\"not allowed\"")), 0) << standin.dump();
  // A call whose page is replaced before its answer, and one from a page no longer shown: no
  // answer for either; the page shown next is answered.
  standin.send({{"do", "commit"}, {"uri", service}});
  standin.send({{"do", "message_then_commit"}, {"source", service}, {"text", call("p3", 1, "get_version")}, {"uri", service}});
  standin.send({{"do", "message"}, {"source", elsewhere}, {"text", call("p4", 1, "get_version")}});
  standin.send({{"do", "message"}, {"source", service}, {"text", call("p5", 1, "get_version")}});
  EXPECT_GE(standin.wait_for_script(settle("p5", 1, 1, "\"1.0.4\"")), 0) << standin.dump();
  std::this_thread::sleep_for(500ms);
  for (const char* gone : {"\"p3\"", "\"p4\""}) {
    EXPECT_LT(standin.find([&](const Json& e) { return e.value("script", "").find(gone) != std::string::npos; }), 0)
        << gone << " was answered\n" << standin.dump();
  }

  // A big answer reaches the page in pieces, each small enough for the page to take at once.
  const std::wstring big = home.folder.path().wstring() + L"\\big";
  wintest::make_folder(big);
  for (int i = 0; i < 1200; ++i) {
    wintest::write_file(big + L"\\" + std::wstring(200, L'f') + std::to_wstring(i) + L".txt", "x");
  }
  const int before_big = static_cast<int>(standin.log().size());
  standin.send({{"do", "message"},
                {"source", service},
                {"text", Json{{"id", 1}, {"page", "p7"}, {"name", "list_files"}, {"args", {to_utf8(big)}}}.dump()}});
  const std::string piece_start = "window.__kestrune_piece([\"p7\",1,";
  ASSERT_GE(standin.wait_for([&](const Json& e) { return e.value("script", "").rfind(piece_start, 0) == 0; }, before_big), 0)
      << "no pieces";
  std::size_t pieces = 0, biggest = 0;
  eventually([&] {
    pieces = biggest = 0;
    for (const auto& e : standin.log()) {
      const std::string script = e.value("script", "");
      if (script.rfind(piece_start, 0) != 0) continue;
      ++pieces;
      biggest = std::max(biggest, script.size());
    }
    return pieces >= 2;
  }, 20s);
  EXPECT_GE(pieces, 2u);
  EXPECT_LT(biggest, 1u << 20);
  EXPECT_LT(standin.find([](const Json& e) { return e.value("script", "").rfind("window.__kestrune_settle([\"p7\"", 0) == 0; }), 0);

  // ---- folder dialogs: one at a time, owned by the window; the others answered at once ----
  for (int id = 1; id <= 3; ++id) {
    standin.send({{"do", "message"}, {"source", service}, {"text", call("f1", id, "open_folder")}});
  }
  const auto answered = [&](int id) {
    return standin.find([&](const Json& e) {
      return e.value("script", "").rfind("window.__kestrune_settle([\"f1\"," + std::to_string(id) + ",", 0) == 0;
    });
  };
  HWND dialog = nullptr;
  ASSERT_TRUE(eventually([&] { return (dialog = wintest::window_of(program.pid(), L"#32770", true)) != nullptr; }, 20s))
      << standin.dump();
  EXPECT_EQ(::GetWindow(dialog, GW_OWNER), window);
  // Two of the three are cancelled while the dialog is up, without a dialog of their own.
  ASSERT_TRUE(eventually([&] { return (answered(1) >= 0) + (answered(2) >= 0) + (answered(3) >= 0) == 2; }, 10s))
      << standin.dump();
  std::this_thread::sleep_for(300ms);
  int dialogs = 0;
  ::EnumWindows(
      [](HWND w, LPARAM count) -> BOOL {
        wchar_t name[16] = {};
        ::GetClassNameW(w, name, 16);
        if (std::wstring(name) == L"#32770" && ::IsWindowVisible(w)) ++*reinterpret_cast<int*>(count);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&dialogs));
  EXPECT_EQ(dialogs, 1);
  for (int id = 1; id <= 3; ++id) {
    if (answered(id) >= 0) {
      EXPECT_NE(standin.log()[answered(id)].value("script", "").find("\"success\":false"), std::string::npos);
    }
  }
  // Cancelled by the user: the third settles too.
  ::PostMessageW(::GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0);
  ::PostMessageW(dialog, WM_CLOSE, 0, 0);
  EXPECT_TRUE(eventually([&] { return answered(1) >= 0 && answered(2) >= 0 && answered(3) >= 0; }, 20s)) << standin.dump();

  // ---- what the page may not do ----
  const std::string file = "http://127.0.0.1:" + std::to_string(home.port) + "/evil.sh";
  standin.send({{"do", "download"}, {"uri", file}});
  standin.send({{"do", "new_window"}, {"uri", "http://elsewhere.example/popup"}});
  const int download = standin.wait_for_event("download");
  ASSERT_GE(download, 0) << standin.dump();
  EXPECT_TRUE(standin.log()[download].value("cancel", false));
  const int popup = standin.wait_for_event("new_window");
  ASSERT_GE(popup, 0) << standin.dump();
  EXPECT_TRUE(standin.log()[popup].value("handled", false));
  EXPECT_TRUE(eventually([&] { return find_line(lines_of(home.output), "[Window] 已拒绝网页自行下载: " + file) != std::string::npos; }, 10s))
      << joined(lines_of(home.output));
  EXPECT_NE(find_line(lines_of(home.output), "[Window] 已拒绝网页打开新窗口: http://elsewhere.example/popup"), std::string::npos);

  // ---- the page's process ends: loaded again, then the offline page, never a blank window ----
  constexpr int kRenderProcessExited = 1;  // COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED
  const int before_crash = static_cast<int>(standin.log().size());
  standin.send({{"do", "process_failed"}, {"kind", kRenderProcessExited}});
  const int reloaded = standin.wait_for_event("reload", before_crash);
  ASSERT_GE(reloaded, 0) << standin.dump();
  ASSERT_GE(standin.wait_for_event("committed", reloaded), 0);
  standin.send({{"do", "process_failed"}, {"kind", kRenderProcessExited}});
  const int offline = standin.wait_for_event("navigate_to_string", reloaded);
  ASSERT_GE(offline, 0) << standin.dump();
  EXPECT_NE(standin.log()[offline].value("html", "").find("check_backend_health"), std::string::npos);
  ASSERT_GE(standin.wait_for_event("committed", offline), 0);
  // The offline page has the bridge; a sender with an origin is not that page.
  standin.send({{"do", "message"}, {"source", "about:blank"}, {"text", call("p6", 1, "get_version")}});
  EXPECT_GE(standin.wait_for_script(settle("p6", 1, 1, "\"1.0.4\"")), 0) << standin.dump();
  standin.send({{"do", "message"}, {"source", elsewhere}, {"text", call("p6", 2, "get_version")}});
  EXPECT_GE(standin.wait_for_script(settle("p6", 2, 0, "\"not allowed\"")), 0) << standin.dump();
  EXPECT_TRUE(wintest::in_order(lines_of(home.output), {"[Window] 网页进程已结束，正在重新加载页面",
                                                        "[Window] 网页进程再次结束，显示离线页面"}));

  // The tray's default entry (打开Tallowin) brings a minimised window back.
  ::ShowWindow(window, SW_MINIMIZE);
  ASSERT_TRUE(eventually([&] { return ::IsIconic(window) != FALSE; }, 10s));
  HWND tray = nullptr;
  ASSERT_TRUE(eventually([&] { return (tray = wintest::window_of(program.pid(), L"TallowinTrayWindow", false)) != nullptr; }, 20s));
  constexpr UINT kTrayCallback = WM_APP + 1;  // the tray window's notification message
  ::PostMessageW(tray, kTrayCallback, MAKEWPARAM(10, 10), MAKELPARAM(NIN_SELECT, 1));
  EXPECT_TRUE(eventually([&] { return ::IsIconic(window) == FALSE && ::IsWindowVisible(window) != FALSE; }, 10s))
      << "the window stays minimised";

  ::PostMessageW(window, WM_CLOSE, 0, 0);
  const auto code = program.wait(30000);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0u);
  EXPECT_TRUE(wintest::in_order(lines_of(home.output), {"[App] 正在退出...", "[FileWatcher] 已停止", "[App] 再见！"}));
}

// The web view's browser process ends: the program starts the web view again on the same window
// and page; when it ends again at once, the program ends with a report, never a blank window.
TEST(WebView2Window, ABrowserProcessThatEndsIsStartedAgainOnceThenTheProgramEnds) {
  if (wintest::under_wine() && !std::getenv("DISPLAY")) GTEST_SKIP() << "the window needs a display";
  OnStandIn run;
  auto& [home, standin, program, service] = run;
  ASSERT_TRUE(program.started());
  const int first = standin.wait_for_event("committed");
  ASSERT_GE(first, 0) << standin.dump() << joined(lines_of(home.output));

  constexpr int kBrowserProcessExited = 0;  // COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED
  standin.send({{"do", "process_failed"}, {"kind", kBrowserProcessExited}});
  const int again = standin.wait_for_event("environment", first);
  ASSERT_GE(again, 0) << standin.dump();
  const int script = standin.wait_for_event("add_script_done", again);
  const int page = standin.wait_for_event("navigate", again);
  ASSERT_GE(page, 0) << standin.dump();
  EXPECT_LT(script, page);
  EXPECT_EQ(standin.log()[page].value("uri", ""), service);
  ASSERT_GE(standin.wait_for_event("committed", page), 0);
  // The new web view serves the page.
  standin.send({{"do", "message"}, {"source", service}, {"text", call("b1", 1, "get_version")}});
  EXPECT_GE(standin.wait_for_script(settle("b1", 1, 1, "\"1.0.4\"")), 0) << standin.dump();
  EXPECT_NE(find_line(lines_of(home.output), "[Window] 网页浏览器进程已结束，正在重新启动网页"), std::string::npos);

  standin.send({{"do", "process_failed"}, {"kind", kBrowserProcessExited}});
  const auto code = program.wait(30000);
  ASSERT_TRUE(code.has_value()) << "the program runs on without its web view";
  EXPECT_EQ(*code, 1u);
  EXPECT_NE(joined(lines_of(home.output)).find("the web view's browser process ended again at once"), std::string::npos)
      << joined(lines_of(home.output));
  EXPECT_EQ(wintest::window_of(program.pid(), L"TallowinMainWindow", false), nullptr);
}

}  // namespace
