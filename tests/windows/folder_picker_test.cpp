#include "desktop_client/platform/windows/folder_picker.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "windows_test_support.hpp"

namespace {

using desktop_client::platform::windows_impl::to_utf8;
using desktop_client::platform::windows_impl::pick_folder;
using namespace std::chrono_literals;

// The dialog window of this process, once it is on screen (at most 20 s).
HWND wait_for_dialog() {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    HWND found = nullptr;
    ::EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
          DWORD pid = 0;
          ::GetWindowThreadProcessId(window, &pid);
          wchar_t name[32] = {};
          ::GetClassNameW(window, name, 32);
          if (pid == ::GetCurrentProcessId() && std::wstring(name) == L"#32770" && ::IsWindowVisible(window)) {
            *reinterpret_cast<HWND*>(param) = window;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    if (found) return found;
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

using Answer = std::optional<std::vector<std::string>>;

constexpr int NAME_FIELD = 1152;  // the dialog's file-name edit field

TEST(FolderPicker, CancelAnswersNothingAndAChosenFolderIsAnswered) {
  wintest::TempFolder temp;
  const std::wstring start = temp.path().wstring() + L"\\文档 folder";
  const std::wstring other = temp.path().wstring() + L"\\选中, the one";
  wintest::make_folder(start);
  wintest::make_folder(other);

  struct Case {
    int button;
    std::wstring typed;  // put into the dialog's name field first
    Answer expected;
  };
  const Case cases[] = {{IDCANCEL, L"", std::nullopt},
                        {IDOK, other, std::vector<std::string>{to_utf8(other)}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    auto answer = std::async(std::launch::async, [&] { return pick_folder(nullptr, to_utf8(start)); });
    HWND dialog = wait_for_dialog();
    ASSERT_NE(dialog, nullptr);
    // Pressed like a user would, again until the dialog has settled enough to take it; a
    // dialog that never closes is cancelled so the test cannot hang.
    bool closed = false;
    for (int i = 0; i < 20 && !closed; ++i) {
      if (!c.typed.empty()) {
        ::SendMessageW(::GetDlgItem(dialog, NAME_FIELD), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(c.typed.c_str()));
      }
      ::PostMessageW(::GetDlgItem(dialog, c.button), BM_CLICK, 0, 0);
      closed = answer.wait_for(1s) == std::future_status::ready;
    }
    if (!closed) {
      ::PostMessageW(::GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0);
      ::PostMessageW(dialog, WM_CLOSE, 0, 0);
      answer.wait_for(10s);
      FAIL() << "the dialog did not close";
    }
    EXPECT_EQ(answer.get(), c.expected);
  }
}

}  // namespace
