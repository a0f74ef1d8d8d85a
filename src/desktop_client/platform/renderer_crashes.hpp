#pragma once

// What a window shows after its page's renderer process died (killed, out of memory): the
// window's own page again. A renderer that dies again soon after gets the offline page instead,
// and one that dies on that too is left alone, so a page that brings its renderer down never
// makes the window load it over and over. Shared by every engine.

#include <chrono>
#include <mutex>
#include <string>

#include "desktop_client/util/console.hpp"

namespace desktop_client::platform {

enum class CrashAction {
  reload,    // the window's own page (the service's page or the inline page it opened with)
  fallback,  // the offline page
  leave,     // nothing more: the window stays as the engine left it
};

class CrashRecovery {
 public:
  // A second death within this time of the one before counts as dying again at once.
  static constexpr std::chrono::seconds kSoon{10};

  // Any thread. has_fallback: the window has an offline page to show.
  CrashAction next(std::chrono::steady_clock::time_point now, bool has_fallback) {
    std::lock_guard lock(mutex_);
    streak_ = seen_ && now - last_ < kSoon ? streak_ + 1 : 0;
    seen_ = true;
    last_ = now;
    if (streak_ == 0) return CrashAction::reload;
    if (streak_ == 1 && has_fallback) return CrashAction::fallback;
    return CrashAction::leave;
  }

 private:
  std::mutex mutex_;
  bool seen_ = false;
  int streak_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

// The console line for a death and what the window does about it; why: the engine's reason.
inline void report_renderer_gone(CrashAction action, const std::string& why) {
  const char* what = action == CrashAction::reload     ? "重新加载页面"
                     : action == CrashAction::fallback ? "页面进程接连退出，显示离线页面"
                                                       : "页面进程接连退出，不再重新加载";
  console_line("[Window] 页面进程已退出 (" + why + ")，" + what);
}

}  // namespace desktop_client::platform
