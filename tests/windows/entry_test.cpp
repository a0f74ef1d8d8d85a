// Tallowin.exe as Windows sees it: its resources read back through the system's own calls,
// and the entry started the ways the shell and a console start it.

#include <gtest/gtest.h>

#include "windows_test_support.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_client/platform/windows/base/wide.hpp"
#include "desktop_client/util/system.hpp"
#include "support/support.hpp"

namespace {

using desktop_client::platform::windows::narrow;
using desktop_client::platform::windows::widen;

std::wstring program(const char* variable) {
  const auto path = desktop_client::util::env_get(variable);
  if (!path) throw std::runtime_error(std::string(variable) + " is not set");
  return widen(*path);
}

// A message box of the program as the test found it on the display, before closing it.
struct Box {
  std::string title;
  std::string text;
};

struct Outcome {
  DWORD exit_code = STILL_ACTIVE;
  std::string out;
  std::string err;
  std::vector<Box> boxes;
};

// How the program's output and error streams are set up: none at all (as the shell starts a
// GUI program), both on pipes, or only the error stream to a file.
enum class Streams { none, pipes, error_to_file };

// Finds the program's visible dialog windows (a message box is one), records them and closes
// them, until stopped: a box must never hold a test up.
class BoxCloser {
 public:
  explicit BoxCloser(DWORD pid) : pid_(pid), thread_([this] { watch(); }) {}
  ~BoxCloser() { stop(); }
  std::vector<Box> stop() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
    return boxes_;
  }

 private:
  void watch() {
    while (!done_.load()) {
      EnumWindows(
          [](HWND window, LPARAM param) -> BOOL {
            auto* self = reinterpret_cast<BoxCloser*>(param);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            wchar_t name[64] = {};
            GetClassNameW(window, name, 64);
            if (owner != self->pid_ || std::wstring(name) != L"#32770" || !IsWindowVisible(window)) return TRUE;
            if (self->closing_ != window) self->boxes_.push_back(read_box(window));
            self->closing_ = window;
            PostMessageW(window, WM_COMMAND, IDOK, 0);
            return TRUE;
          },
          reinterpret_cast<LPARAM>(this));
      Sleep(100);
    }
  }

  static Box read_box(HWND window) {
    wchar_t title[256] = {};
    GetWindowTextW(window, title, 256);
    std::wstring text(8192, L'\0');
    // The message text of a message box is its static control 0xFFFF.
    text.resize(GetDlgItemTextW(window, 0xFFFF, text.data(), static_cast<int>(text.size())));
    return {narrow(title), narrow(text)};
  }

  const DWORD pid_;
  std::atomic<bool> done_{false};
  std::vector<Box> boxes_;
  HWND closing_ = nullptr;
  std::thread thread_;
};

struct HandleGuard {
  HANDLE h = nullptr;
  ~HandleGuard() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Environment block of this process with `changes` applied.
std::wstring environment_with(const std::map<std::string, std::string>& changes) {
  std::map<std::wstring, std::wstring> vars;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    const std::wstring entry = p;
    const auto eq = entry.find(L'=', 1);
    if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : changes) vars[widen(name)] = widen(value);
  std::wstring out;
  for (const auto& [name, value] : vars) out += name + L"=" + value + L'\0';
  out += L'\0';
  return out;
}

void drain(HANDLE pipe, std::string* into) {
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) into->append(buffer, got);
}

// Starts a program with the given environment changes and streams; message boxes it shows
// are recorded and closed. An error stream to a file is read back into `err`.
Outcome run(const std::wstring& exe, const std::map<std::string, std::string>& env, Streams streams) {
  const bool pipes = streams == Streams::pipes;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HandleGuard out_read, out_write, err_read, err_write;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  wintest::TempFolder error_folder;
  const std::wstring error_file = error_folder.path().wstring() + L"\\stderr.txt";
  if (streams == Streams::error_to_file) {
    err_write.h = CreateFileW(error_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    si.hStdError = err_write.h;
  }
  if (pipes) {
    if (!CreatePipe(&out_read.h, &out_write.h, &inherit, 0) ||
        !CreatePipe(&err_read.h, &err_write.h, &inherit, 0)) {
      throw std::runtime_error("cannot create pipes");
    }
    SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
    si.hStdOutput = out_write.h;
    si.hStdError = err_write.h;
  }
  std::wstring command = L"\"" + exe + L"\"";
  std::wstring block = environment_with(env);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), nullptr, &si,
                      &pi)) {
    throw std::runtime_error("cannot start " + narrow(exe));
  }
  HandleGuard process{pi.hProcess}, thread{pi.hThread};
  BoxCloser boxes(pi.dwProcessId);
  CloseHandle(out_write.h);
  out_write.h = nullptr;
  CloseHandle(err_write.h);
  err_write.h = nullptr;
  Outcome r;
  std::thread err_reader;
  if (pipes) err_reader = std::thread([&] { drain(err_read.h, &r.err); });
  if (pipes) drain(out_read.h, &r.out);
  if (err_reader.joinable()) err_reader.join();
  if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 99);
    WaitForSingleObject(pi.hProcess, 5000);
    ADD_FAILURE() << "the program did not end within 60 s";
  }
  GetExitCodeProcess(pi.hProcess, &r.exit_code);
  r.boxes = boxes.stop();
  if (streams == Streams::error_to_file) {
    std::ifstream in(std::filesystem::path(error_file), std::ios::binary);
    r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return r;
}

// A LAN address where nothing listens: the start-up probe fails at once and the window opens
// on the offline page.
std::map<std::string, std::string> quiet_env(const testsupport::TempDir& home) {
  return {{"USERPROFILE", home.str()},
          {"DEPLOY_MODE", "lan"},
          {"LAN_HOST", "127.0.0.1"},
          {"LAN_PORT", std::to_string(testsupport::free_port())}};
}

TEST(WindowsEntry, WithoutStandardHandlesTheQuitSequenceEndsWithZero) {
  testsupport::TempDir home;
  const Outcome r = run(program("TALLOWIN_FAKE_GUI_EXE"), quiet_env(home), Streams::none);
  EXPECT_EQ(r.exit_code, 0u);
  // It did run: the settings file was written on this first run.
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".kestrune" / "config.json"));
}

TEST(WindowsEntry, OutputToAPipeArrivesAsUtf8) {
  testsupport::TempDir home;
  const Outcome r = run(program("TALLOWIN_FAKE_GUI_EXE"), quiet_env(home), Streams::pipes);
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_NE(r.out.find("[App] \xE5\x90\xAF\xE5\x8A\xA8 WebView..."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[Window] 窗口已创建，URL: (offline)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[App] 再见！"), std::string::npos) << r.out;
}

// No browser for the main window: the start ends before the banner with exit code 1 and a
// report that names where the browser was looked for.
TEST(WindowsEntry, MissingBrowserEndsWithOneAndSaysWhereItLooked) {
  testsupport::TempDir home;
  const std::string named = (home.path() / "no-browser" / "browser.exe").string();
  const std::string programs = (home.path() / "Programs").string();
  std::filesystem::create_directories(programs);
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::vector<std::string> reported;
  };
  const std::vector<Case> cases = {
      {"a browser named that does not exist", {{"TALLOWIN_CHROMIUM", named}}, {named}},
      {"none installed",
       {{"TALLOWIN_CHROMIUM", ""}, {"ProgramFiles", programs}, {"ProgramFiles(x86)", programs},
        {"LOCALAPPDATA", programs}},
       {"looked in", programs + "\\Microsoft\\Edge\\Application\\msedge.exe",
        programs + "\\Google\\Chrome\\Application\\chrome.exe"}},
  };
  for (const auto& c : cases) {
    auto env = quiet_env(home);
    env.insert(c.env.begin(), c.env.end());
    const Outcome r = run(program("TALLOWIN_EXE"), env, Streams::pipes);
    EXPECT_EQ(r.exit_code, 1u) << c.what;
    for (const auto& text : c.reported) EXPECT_NE(r.err.find(text), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.out.find("Tallowin Desktop v"), std::string::npos) << c.what << ": " << r.out;
  }
}

// A start that fails shows its report in a message box when the program has no error stream
// (started from the file manager, nobody would see it), and only then; it still ends with 1.
// The browser may be missing, or be there and refuse the protocol (a stand-in that opens its
// window and never answers, as under a policy that turns remote debugging off).
TEST(WindowsEntry, AFailedStartWithoutAnErrorStreamShowsItsReportInABox) {
  if (wintest::under_wine() && !std::getenv("DISPLAY")) {
    GTEST_SKIP() << "a message box needs a display (wine without DISPLAY has none)";
  }
  testsupport::TempDir home;
  const std::string missing = (home.path() / "no-browser" / "browser.exe").string();
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::string silent = narrow((std::filesystem::path(self).parent_path() / L"standin_browser.exe").wstring());
  const std::string policy = "remote debugging is turned off by a browser policy";
  struct Case {
    const char* what;
    Streams streams;
    std::string browser;
    std::string report;  // a part of the report
    bool box;
  };
  const Case cases[] = {
      {"no browser, no standard handles", Streams::none, missing, missing, true},
      {"no browser, the error stream a pipe", Streams::pipes, missing, missing, false},
      {"no browser, the error stream a file", Streams::error_to_file, missing, missing, false},
      {"a browser refusing the protocol, no standard handles", Streams::none, silent, policy, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = quiet_env(home);
    env["TALLOWIN_CHROMIUM"] = c.browser;
    env["TALLOWIN_WEB_ENGINE"] = "chromium";
    env["TALLOWIN_STANDIN_SILENT"] = "1";
    const auto begin = std::chrono::steady_clock::now();
    const Outcome r = run(program("TALLOWIN_EXE"), env, c.streams);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
    EXPECT_EQ(r.exit_code, 1u);
    if (c.box) {
      ASSERT_EQ(r.boxes.size(), 1u);
      EXPECT_EQ(r.boxes[0].title, "Tallowin 无法启动");
      EXPECT_NE(r.boxes[0].text.find("启动失败"), std::string::npos) << r.boxes[0].text;
      EXPECT_NE(r.boxes[0].text.find(c.report), std::string::npos) << r.boxes[0].text;
    } else {
      EXPECT_TRUE(r.boxes.empty()) << r.boxes[0].title << ": " << r.boxes[0].text;
      EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
    }
  }
}

std::wstring version_string(const std::vector<char>& info, const wchar_t* name) {
  void* value = nullptr;
  UINT size = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueW(info.data(), key.c_str(), &value, &size) || size == 0) return L"";
  return std::wstring(static_cast<const wchar_t*>(value));
}

TEST(WindowsResources, VersionBlockReadsBack) {
  const std::wstring exe = program("TALLOWIN_EXE");
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size));
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 1));
  EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 4));
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(0, 1));
  EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(0, 4));

  const std::vector<std::pair<const wchar_t*, std::string>> strings = {
      {L"CompanyName", "Halvorine"},
      {L"ProductName", "Tallowin"},
      {L"FileDescription", "Tallowin 智能辅助审计助手"},
      {L"ProductVersion", "1.0.4.0"},
      {L"FileVersion", "1.0.4.0"},
      {L"OriginalFilename", "Tallowin.exe"},
      {L"InternalName", "Tallowin"},
  };
  for (const auto& [name, expected] : strings) {
    EXPECT_EQ(narrow(version_string(info, name)), expected) << narrow(name);
  }
}

BOOL CALLBACK count_name(HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) {
  ++*reinterpret_cast<int*>(count);
  return TRUE;
}

TEST(WindowsResources, IconGroupOfSixPngImagesAndManifestAsResourceOne) {
  const std::wstring exe = program("TALLOWIN_EXE");
  HMODULE module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  int groups = 0;
  int icons = 0;
  EnumResourceNamesW(module, MAKEINTRESOURCEW(14), count_name, reinterpret_cast<LONG_PTR>(&groups));
  EnumResourceNamesW(module, MAKEINTRESOURCEW(3), count_name, reinterpret_cast<LONG_PTR>(&icons));
  EXPECT_EQ(groups, 1);
  ASSERT_EQ(icons, 6);
  for (int id = 1; id <= 6; ++id) {
    HRSRC icon = FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(3));
    ASSERT_NE(icon, nullptr) << id;
    const auto* bytes = static_cast<const unsigned char*>(LockResource(LoadResource(module, icon)));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes) + 1, 3), "PNG") << id;
  }
  HRSRC manifest = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(manifest, nullptr);
  const std::string text(static_cast<const char*>(LockResource(LoadResource(module, manifest))),
                         SizeofResource(module, manifest));
  for (const char* needle : {"level=\"asInvoker\"", "<longPathAware", ">true</longPathAware>",
                             ">true/pm</dpiAware>", ">PerMonitorV2, PerMonitor</dpiAwareness>",
                             "Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                             "{e2011457-1546-43c5-a5fe-008deee3d3f0}",
                             "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
                             "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                             "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
                             "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
    EXPECT_NE(text.find(needle), std::string::npos) << needle;
  }
  FreeLibrary(module);
}

}  // namespace
