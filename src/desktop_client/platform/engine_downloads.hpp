#pragma once

// Every web engine refuses the downloads a page starts by itself (an attachment, <a download>,
// a type the engine cannot show): they would write files the user never asked for, also from
// child frames without bridge access. Files are saved only through the bridge's
// save_download_file. Each engine reports a refusal with this one console line.

#include <string>

#include "desktop_client/util/console.hpp"

namespace desktop_client::platform {

inline constexpr const char* kDownloadRefused = "[Window] 已拒绝网页自行下载: ";

inline void report_refused_download(const std::string& url) {
  console_line(std::string(kDownloadRefused) + url);
}

}  // namespace desktop_client::platform
