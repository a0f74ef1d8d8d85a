// Tallowin.exe on the embedded web view, under wine. Wine has no WebView2 runtime, so the real
// loader beside the program shows the engine choice falling back to the browser window (the
// stand-in browser); a stand-in loader of the tests' own (standin_webview2.cpp) in a copy of the
// installation folder lets the test drive the window as a page would and read what the program
// asked of the web view.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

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

}  // namespace
