/*
 * Builds the standalone HTML page shown while the back end cannot be reached, with an optional
 * embedded logo. get_offline_html joins a fixed head piece, an image element when _get_logo_base64
 * finds a logo under the install folder, and a fixed body piece. The split point sits inside the
 * container element, so the logo lands above the heading. The body's script polls the bridge call
 * check_backend_health, moves to the URL it returns once it reports ok, and gives up after a fixed
 * number of attempts. The logo is located, read and encoded again on every call.
 */
#include "desktop_client/offline_page.hpp"

#include <filesystem>
#include <system_error>

#include "desktop_client/util/files.hpp"
#include "desktop_client/util/text.hpp"

namespace desktop_client {

namespace fs = std::filesystem;

namespace {

// Styles the page. The body's script switches #statusBox between the classes "status", "status
// connecting" and "status connected"; these recolour the box and dot, and the connected class
// stops the dot's CSS pulse. The piece ends just after the container div opens, so whatever
// get_offline_html appends next sits inside the container.
constexpr const char* kHeadPiece = R"HTML(<!DOCTYPE html>
<html lang="zh-CN">
<head>
    <meta charset="UTF-8">
    <title>Tallowin | Kestrune 研发费用合规助手</title>
    <style>
        * {
            margin: 0;
            padding: 0;
            box-sizing: border-box;
        }
        body {
            font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif;
            background: linear-gradient(135deg, #0F172A 0%, #1E293B 100%);
            color: white;
            height: 100vh;
            display: flex;
            align-items: center;
            justify-content: center;
        }
        .container {
            text-align: center;
            padding: 40px;
        }
        .logo {
            width: 80px;
            height: 80px;
            border-radius: 16px;
            margin: 0 auto 24px;
            display: block;
        }
        h1 {
            font-size: 28px;
            margin-bottom: 8px;
            background: linear-gradient(90deg, #10B981, #059669);
            -webkit-background-clip: text;
            background-clip: text;
            -webkit-text-fill-color: transparent;
        }
        .subtitle {
            color: #94A3B8;
            font-size: 16px;
            margin-bottom: 28px;
        }
        .status {
            display: inline-flex;
            align-items: center;
            gap: 10px;
            background: rgba(239, 68, 68, 0.15);
            border: 1px solid rgba(239, 68, 68, 0.3);
            padding: 12px 24px;
            border-radius: 10px;
            color: #FCA5A5;
            font-size: 15px;
            transition: all 0.3s;
        }
        .status.connecting {
            background: rgba(234, 179, 8, 0.15);
            border-color: rgba(234, 179, 8, 0.3);
            color: #FDE68A;
        }
        .status.connecting .dot {
            background: #EAB308;
        }
        .status.connected {
            background: rgba(16, 185, 129, 0.15);
            border-color: rgba(16, 185, 129, 0.3);
            color: #6EE7B7;
        }
        .status.connected .dot {
            background: #10B981;
            animation: none;
        }
        .dot {
            width: 10px;
            height: 10px;
            border-radius: 50%;
            background: #EF4444;
            animation: pulse 2s infinite;
            transition: background 0.3s;
        }
        @keyframes pulse {
            0%, 100% { opacity: 1; }
            50% { opacity: 0.4; }
        }
        .retry-info {
            margin-top: 16px;
            color: #64748B;
            font-size: 13px;
        }
        .retry-btn {
            margin-top: 20px;
            padding: 10px 28px;
            border-radius: 8px;
            border: 1px solid #475569;
            background: transparent;
            color: #94A3B8;
            cursor: pointer;
            font-size: 14px;
            transition: all 0.2s;
        }
        .retry-btn:hover {
            border-color: #10B981;
            color: #10B981;
        }
        .features {
            margin-top: 32px;
            display: flex;
            gap: 20px;
            justify-content: center;
        }
        .feature {
            background: rgba(255,255,255,0.05);
            padding: 20px;
            border-radius: 12px;
            width: 140px;
            border: 1px solid rgba(255,255,255,0.08);
        }
        .feature-icon {
            font-size: 24px;
            margin-bottom: 8px;
        }
        .feature-text {
            font-size: 12px;
            color: #94A3B8;
        }
    </style>
</head>
<body>
    <div class="container">
)HTML";

// The script checks health 1 s after load and then every 3 s. Only a result whose ok is strictly
// true counts, and a call that throws counts as a failure. After 60 failed checks, roughly three
// minutes, the timer stops and the box shows the failure state. The manual retry button then
// resets the count, restarts the 3 s timer and checks at once. paceDot sets opacity every 100 ms
// from t = (now mod 2000)/1000: t=0 gives 1, t=1 gives 0.4, and t near 2 returns to 1.
constexpr const char* kBodyPiece = R"HTML(        <h1>Tallowin</h1>
        <p class="subtitle">研发费用合规助手</p>
        <div class="status" id="statusBox">
            <div class="dot"></div>
            <span id="statusText">正在连接服务器...</span>
        </div>
        <p class="retry-info" id="retryInfo">自动重试中...</p>
        <button class="retry-btn" onclick="manualRetry()">手动重试</button>
        <div class="features">
            <div class="feature">
                <div class="feature-icon">📊</div>
                <div class="feature-text">研发费归集</div>
            </div>
            <div class="feature">
                <div class="feature-icon">✅</div>
                <div class="feature-text">合规检查</div>
            </div>
            <div class="feature">
                <div class="feature-icon">📋</div>
                <div class="feature-text">底稿生成</div>
            </div>
        </div>
    </div>
    <script>
        let retryCount = 0;
        const maxRetry = 60;
        let timer = null;

        async function checkHealth() {
            let result = null;
            try {
                result = await window.kestrune.check_backend_health();
            } catch (e) {
                result = null;
            }
            const box = document.getElementById('statusBox');
            const text = document.getElementById('statusText');
            const info = document.getElementById('retryInfo');
            if (result && result.ok === true) {
                box.className = 'status connected';
                text.textContent = '服务器已连接！正在跳转...';
                info.textContent = '';
                if (timer) {
                    clearInterval(timer);
                    timer = null;
                }
                setTimeout(() => {
                    window.location.href = result.url;
                }, 500);
                return;
            }
            retryCount++;
            box.className = 'status connecting';
            text.textContent = '正在连接服务器...';
            info.textContent = '已重试 ' + retryCount + ' 次';
            if (retryCount >= maxRetry) {
                box.className = 'status';
                text.textContent = '无法连接服务器';
                info.textContent = '请检查网络连接或联系管理员';
                if (timer) {
                    clearInterval(timer);
                    timer = null;
                }
            }
        }

        function manualRetry() {
            retryCount = 0;
            if (timer) {
                clearInterval(timer);
            }
            timer = setInterval(checkHealth, 3000);
            checkHealth();
        }

        // The dot's pulse keeps its curve (1 to 0.4 and back in 2 s, eased each way) but is
        // drawn 10 times a second by this timer instead of the engine's animation clock: that
        // clock keeps a display link ticking 60 times a second between the steps, which costs
        // more than the steps themselves. Connected, the dot is steady.
        function paceDot() {
            const dot = document.querySelector('.dot');
            const box = document.getElementById('statusBox');
            if (!dot || !box) return;
            const ease = (t) => {
                // cubic-bezier(0.25, 0.1, 0.25, 1): find the curve parameter for time t.
                const at = (u, a, b) => 3 * (1 - u) * (1 - u) * u * a + 3 * (1 - u) * u * u * b + u * u * u;
                let lo = 0, hi = 1;
                for (let i = 0; i < 24; i++) {
                    const mid = (lo + hi) / 2;
                    if (at(mid, 0.25, 0.25) < t) lo = mid; else hi = mid;
                }
                return at((lo + hi) / 2, 0.1, 1);
            };
            dot.style.animationName = 'none';
            setInterval(() => {
                if (box.classList.contains('connected')) {
                    dot.style.opacity = '';
                    return;
                }
                const t = (performance.now() % 2000) / 1000;
                dot.style.opacity = String(t < 1 ? 1 - 0.6 * ease(t) : 0.4 + 0.6 * ease(t - 1));
            }, 100);
        }

        timer = setInterval(checkHealth, 3000);
        setTimeout(checkHealth, 1000);
        paceDot();
    </script>
</body>
</html>
)HTML";

}  // namespace

std::string _get_logo_base64(const std::string& install_dir) {
  const fs::path root = util::path_from(install_dir);
  const fs::path candidates[] = {
      root / "desktop_client" / "assets" / "favicon-256.png",
      root / "desktop_client" / "assets" / "icon.png",
      root / "www" / "assets" / "favicon-256.png",
  };
  // Order matters: the two desktop_client assets are tried before the www folder's icon.
  for (const auto& candidate : candidates) {
    // A fresh error code for each candidate makes filesystem errors land there instead of being
    // thrown; exists() then returns false, so a location that cannot be inspected is skipped like
    // a missing one.
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    // Only the first existing candidate counts. One that cannot be read as a file (a folder
    // of that name, no permission) leaves the page without a logo rather than without a page.
    if (!fs::is_regular_file(candidate, ec)) return "";
    try {
      // The whole file is read without a size bound and base64-encoded, so the data URL grows by
      // about a third over the file's size, plus the prefix.
      return "data:image/png;base64," + util::base64_encode(util::read_file_bytes(candidate));
    } catch (const std::exception&) {
      return "";
    }
  }
  // No candidate exists: the empty string tells get_offline_html to leave the image out.
  return "";
}

std::string get_offline_html(const std::string& install_dir) {
  // An empty result is the only signal for leaving the image element out.
  const std::string logo = _get_logo_base64(install_dir);
  std::string html = kHeadPiece;
  if (!logo.empty()) {
    // Indented to match the surrounding markup and ended with a newline, so the body piece starts
    // on its own line.
    html += "        <img class=\"logo\" src=\"" + logo + "\" alt=\"Tallowin\">\n";
  }
  // The body piece closes the container, body and html elements, so it has to come last.
  html += kBodyPiece;
  return html;
}

}  // namespace desktop_client
