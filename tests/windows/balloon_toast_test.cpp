#include "desktop_client/platform/windows/balloon_toast.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "desktop_client/core/notification.hpp"
#include "support/support.hpp"
#include "windows_test_support.hpp"

namespace {

using desktop_client::platform::Toast;
using desktop_client::platform::windows_impl::make_balloon_toast;
using desktop_client::platform::windows_impl::to_utf8;

struct Call {
  DWORD message;
  NOTIFYICONDATAW data;
};

struct Recorder {
  std::mutex mutex;
  std::vector<Call> calls;
  BOOL answer = TRUE;
  DWORD error = ERROR_SUCCESS;
  desktop_client::platform::windows_impl::NotifyIconCall function() {
    return [this](DWORD message, NOTIFYICONDATAW* data) {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back({message, *data});
      if (!answer) ::SetLastError(error);
      return answer;
    };
  }
  std::vector<Call> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

// A 16 x 16 icon file of one 32-bit image.
void write_icon(const std::filesystem::path& path) {
  std::vector<std::uint8_t> bytes = {0, 0, 1, 0, 1, 0,                // header: icon, one image
                                     16, 16, 0, 0, 1, 0, 32, 0};        // entry: size, planes, bits
  const std::uint32_t image_size = 40 + 16 * 16 * 4 + 16 * 4;
  const std::uint32_t offset = 6 + 16;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(image_size >> (8 * i)));
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  BITMAPINFOHEADER header{};
  header.biSize = 40;
  header.biWidth = 16;
  header.biHeight = 32;  // colour and mask
  header.biPlanes = 1;
  header.biBitCount = 32;
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&header);
  bytes.insert(bytes.end(), raw, raw + 40);
  for (int i = 0; i < 16 * 16; ++i) bytes.insert(bytes.end(), {129, 185, 16, 255});
  bytes.insert(bytes.end(), 16 * 4, 0);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

TEST(BalloonToast, BalloonCarriesTitleTextIconDurationAndSound) {
  wintest::TempFolder temp;
  const auto icon_file = temp.path() / L"图标.ico";
  write_icon(icon_file);
  Recorder recorder;
  auto facility = make_balloon_toast(recorder.function());

  struct Case {
    Toast toast;
    bool with_icon;
    unsigned timeout;
  };
  const std::string icon_path = to_utf8(icon_file.wstring());
  const std::vector<Case> cases = {
      {{"Kestrune Desktop", "📁 收到新文件", "报告.pdf\n正在自动处理...", false, icon_path, true}, true, 7000},
      {{"Kestrune Desktop", "❌ 错误", "后端启动失败，请检查配置", true, "", false}, false, 25000},
      {{"Kestrune Desktop", "文件监控", "x", false, to_utf8(temp.path().wstring()) + "\\missing.ico", true}, false, 7000},
  };
  for (const Case& c : cases) facility->show(c.toast);

  std::vector<Call> shows;
  for (const Call& call : recorder.taken()) {
    if (call.data.szInfoTitle[0] != L'\0') shows.push_back(call);
  }
  ASSERT_EQ(shows.size(), cases.size());
  EXPECT_EQ(shows[0].message, static_cast<DWORD>(NIM_ADD));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const NOTIFYICONDATAW& d = shows[i].data;
    const Toast& t = cases[i].toast;
    EXPECT_EQ(d.cbSize, sizeof(NOTIFYICONDATAW));
    EXPECT_TRUE(d.uFlags & NIF_INFO);
    EXPECT_EQ(to_utf8(d.szInfoTitle), t.title);
    EXPECT_EQ(to_utf8(d.szInfo), t.message);
    EXPECT_EQ(to_utf8(d.szTip), t.app_id);
    EXPECT_EQ(d.uTimeout, cases[i].timeout);
    EXPECT_TRUE((d.dwState & NIS_HIDDEN) && (d.dwStateMask & NIS_HIDDEN));
    EXPECT_EQ((d.dwInfoFlags & NIIF_NOSOUND) != 0, !t.default_sound_once);
    if (cases[i].with_icon) {
      EXPECT_EQ(d.dwInfoFlags & (NIIF_USER | NIIF_LARGE_ICON), static_cast<DWORD>(NIIF_USER | NIIF_LARGE_ICON));
      EXPECT_NE(d.hBalloonIcon, nullptr);
    } else {
      EXPECT_EQ(d.dwInfoFlags & NIIF_ICON_MASK, static_cast<DWORD>(NIIF_INFO));
    }
    EXPECT_NE(d.hWnd, nullptr);
  }
}

TEST(BalloonToast, LongTextsAreCutToTheFieldsAndRefusalThrows) {
  Recorder recorder;
  auto facility = make_balloon_toast(recorder.function());
  std::string long_title;
  for (int i = 0; i < 40; ++i) long_title += "😀";  // surrogate pairs across the field's end
  facility->show({"Kestrune Desktop", long_title, std::string(600, 'm'), false, "", true});
  const Call call = recorder.taken().front();
  const std::wstring title = call.data.szInfoTitle;
  EXPECT_LT(title.size(), std::size(call.data.szInfoTitle));
  EXPECT_FALSE(IS_HIGH_SURROGATE(title.back()));
  EXPECT_EQ(std::wstring(call.data.szInfo).size(), std::size(call.data.szInfo) - 1);

  recorder.answer = FALSE;
  recorder.error = ERROR_TIMEOUT;
  auto refused = make_balloon_toast(recorder.function());
  try {
    refused->show({"Kestrune Desktop", "t", "m", false, "", true});
    FAIL() << "a refused balloon must fail the toast";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
  }
}

// A balloon the notification area refuses becomes the toast service's failure line; the next
// toast tries again and shows.
TEST(BalloonToast, RefusedBalloonGivesTheFailureLineAndTheNextOneShows) {
  Recorder recorder;
  recorder.answer = FALSE;
  recorder.error = ERROR_TIMEOUT;
  wintest::TempFolder install;
  desktop_client::core::NotificationManager manager(make_balloon_toast(recorder.function()), install.utf8());
  std::vector<std::string> lines;
  {
    testsupport::CapturedStdout out;
    manager.show_error("后端启动失败，请检查配置");
    lines = out.lines();
  }
  ASSERT_EQ(lines.size(), 1u);
  const std::string head = "[Notification] 显示通知失败: the notification area refused the balloon: ";
  EXPECT_EQ(lines[0].substr(0, head.size()), head) << lines[0];
  EXPECT_GT(lines[0].size(), head.size()) << "the system's message follows";

  recorder.answer = TRUE;
  {
    testsupport::CapturedStdout out;
    manager.show("文件监控", "文件监控已开启");
    EXPECT_TRUE(out.lines().empty());
  }
  const auto calls = recorder.taken();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(to_utf8(calls.back().data.szInfo), "文件监控已开启");
}

TEST(BalloonToast, TheRealNotificationAreaTakesTheBalloon) {
  auto facility = make_balloon_toast();
  EXPECT_NO_THROW(facility->show({"Kestrune Desktop", "文件监控", "文件监控已开启", false, "", true}));
  EXPECT_NO_THROW(facility->show({"Kestrune Desktop", "文件监控", "again", true, "", false}));
}

}  // namespace
