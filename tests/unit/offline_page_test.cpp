/*
 * Checks how the offline page finds its logo and builds its HTML, with throwaway folders as the
 * installation root. _get_logo_base64 tries three candidate paths in a fixed order and turns the
 * first one present into a PNG data URL. It searches again on every call. A candidate that exists
 * but cannot be read gives no logo rather than a fall-back. get_offline_html embeds that logo as
 * one img line inside the container, and is otherwise the same text with or without a logo.
 */
#include "desktop_client/offline_page.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop_client/util/text.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_client::_get_logo_base64;
using desktop_client::get_offline_html;
using testsupport::TempDir;

// Writes a file, creating the folders above it.
void put(const TempDir& root, const std::string& rel, const std::string& bytes) {
  const fs::path path = root / rel;
  // Parent folders are made first because each candidate sits two levels deep and TempDir starts
  // empty.
  fs::create_directories(path.parent_path());
  testsupport::write_file(path, bytes);
}

// Candidate paths relative to the root; the cases below show them tried in this order: package
// favicon, package icon, then the www favicon.
const std::string kPackageFavicon = "desktop_client/assets/favicon-256.png";
const std::string kPackageIcon = "desktop_client/assets/icon.png";
const std::string kWwwFavicon = "www/assets/favicon-256.png";

// Builds the expected logo with the library's own encoder, so the cases test the choice of file
// and the data URL prefix rather than base64 itself.
std::string data_url(const std::string& bytes) {
  return "data:image/png;base64," + desktop_client::util::base64_encode(bytes);
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Restarting the search at at + 1 counts overlapping matches: count_of("aaa", "aa") is 2.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct LogoCase {
  const char* name;
  std::vector<std::string> present;  // files written, each holding its own path as bytes
  std::string expected;              // whose bytes the logo carries; "" for no logo
};

class LogoCandidates : public ::testing::TestWithParam<LogoCase> {};

TEST_P(LogoCandidates, FirstExistingCandidateWins) {
  const LogoCase& c = GetParam();
  TempDir root;
  // Each file holds text naming its own path, so the logo's bytes show which candidate was picked.
  for (const auto& rel : c.present) put(root, rel, "bytes of " + rel);
  // An empty expected name means no candidate applies, and the result must be the empty string,
  // not a data URL of nothing.
  const std::string expected = c.expected.empty() ? "" : data_url("bytes of " + c.expected);
  EXPECT_EQ(_get_logo_base64(root.str()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    OfflinePage, LogoCandidates,
    ::testing::Values(
        LogoCase{"none", {}, ""},
        LogoCase{"all_three", {kPackageFavicon, kPackageIcon, kWwwFavicon}, kPackageFavicon},
        LogoCase{"package_icon_before_www", {kPackageIcon, kWwwFavicon}, kPackageIcon},
        LogoCase{"favicon_before_icon", {kPackageIcon, kPackageFavicon}, kPackageFavicon},
        LogoCase{"www_only", {kWwwFavicon}, kWwwFavicon},
        LogoCase{"other_names_ignored",
                 {"desktop_client/assets/icon.ico", "assets/favicon-256.png",
                  "www/favicon-256.png"},
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OfflinePage, LogoIsTheWholeFileInStandardBase64) {
  TempDir root;
  std::string bytes = "\x89PNG\r\n\x1a\n";
  // Values of i * 7 cast to char wrap around, so high bytes as well as low ones pass through the
  // encoder.
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 7);
  put(root, kPackageFavicon, bytes);
  const std::string logo = _get_logo_base64(root.str());
  EXPECT_EQ(logo, data_url(bytes));
  // No line breaks, even though the encoded result runs to hundreds of characters.
  EXPECT_EQ(logo.find('\n'), std::string::npos);
  // 8 signature bytes plus 300 give 308 = 3 × 102 + 2, so the last group encodes two bytes and
  // ends in a single '='.
  EXPECT_EQ(logo.back(), '=');  // 308 bytes: padding kept
}

TEST(OfflinePage, EachCallLooksAgain) {
  TempDir root;
  // Nothing is cached: the first call finds nothing, and each later call sees the file just
  // written, including a higher-ranked candidate added after a lower one.
  EXPECT_EQ(_get_logo_base64(root.str()), "");
  put(root, kWwwFavicon, "late");
  EXPECT_EQ(_get_logo_base64(root.str()), data_url("late"));
  put(root, kPackageIcon, "later");
  EXPECT_EQ(_get_logo_base64(root.str()), data_url("later"));
}

TEST(OfflinePage, UnreadableFirstCandidateGivesNoLogoAndNoFallback) {
  TempDir root;
  // The folder occupies the first candidate's path, so that candidate counts as present but cannot
  // be read; the icon written next must not be used instead.
  fs::create_directories(root / kPackageFavicon);  // a folder where the file should be
  put(root, kPackageIcon, "icon");
  EXPECT_EQ(_get_logo_base64(root.str()), "");
  const std::string html = get_offline_html(root.str());
  EXPECT_EQ(html.find("<img"), std::string::npos);
}

TEST(OfflinePage, DocumentWithoutLogoIsHeadPlusBody) {
  TempDir empty;
  TempDir with_logo;
  put(with_logo, kPackageIcon, "logo bytes");
  const std::string bare = get_offline_html(empty.str());
  const std::string logoed = get_offline_html(with_logo.str());

  EXPECT_EQ(bare.find("<img"), std::string::npos);
  EXPECT_EQ(count_of(logoed, "<img"), 1u);
  const std::string img = "<img class=\"logo\" src=\"" + data_url("logo bytes") +
                          "\" alt=\"Tallowin\">";
  const auto at = logoed.find(img);
  ASSERT_NE(at, std::string::npos);
  // The logo is the only difference, placed right after the container opens and before h1.
  const auto line_start = logoed.rfind('\n', at) + 1;
  const auto line_end = logoed.find('\n', at) + 1;
  // line_start is one past the newline before the img, or 0 when none precedes it, since npos + 1
  // wraps to 0. Cutting up to line_end removes the whole img line with its newline, and that must
  // leave exactly the page built without a logo.
  EXPECT_EQ(logoed.substr(0, line_start) + logoed.substr(line_end), bare);
  EXPECT_LT(logoed.find("<div class=\"container\">"), at);
  EXPECT_LT(at, logoed.find("<h1>"));
}

TEST(OfflinePage, DocumentHoldsTheFixedTextsAndElements) {
  TempDir root;
  const std::string html = get_offline_html(root.str());
  // rfind from position 0 is a starts-with check, so the doctype must be the very first text.
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(html.find("<meta charset=\"UTF-8\">"), std::string::npos);
  const std::vector<std::string> parts = {
      "<title>Tallowin | Kestrune 研发费用合规助手</title>",
      "<h1>Tallowin</h1>",
      "<p class=\"subtitle\">研发费用合规助手</p>",
      "<div class=\"status\" id=\"statusBox\">",
      "<div class=\"dot\"></div>",
      "<span id=\"statusText\">正在连接服务器...</span>",
      "<p class=\"retry-info\" id=\"retryInfo\">自动重试中...</p>",
      "<button class=\"retry-btn\" onclick=\"manualRetry()\">手动重试</button>",
      "<div class=\"features\">",
      "<div class=\"feature-icon\">📊</div>",
      "<div class=\"feature-text\">研发费归集</div>",
      "<div class=\"feature-icon\">✅</div>",
      "<div class=\"feature-text\">合规检查</div>",
      "<div class=\"feature-icon\">📋</div>",
      "<div class=\"feature-text\">底稿生成</div>",
      // script texts and timings
      "window.kestrune.check_backend_health()",
      "'服务器已连接！正在跳转...'",
      "'status connected'",
      "'status connecting'",
      "'已重试 ' + retryCount + ' 次'",
      "'无法连接服务器'",
      "'请检查网络连接或联系管理员'",
      "const maxRetry = 60;",
      "timer = setInterval(checkHealth, 3000);",
      "setTimeout(checkHealth, 1000);",
      "}, 500);",
      "async function checkHealth()",
      "function manualRetry()",
      // styles
      "linear-gradient(135deg, #0F172A 0%, #1E293B 100%)",
      "animation: pulse 2s infinite;",
  };
  // Streaming the part into the failure message names the piece that is missing.
  for (const auto& part : parts) EXPECT_NE(html.find(part), std::string::npos) << part;
  EXPECT_EQ(count_of(html, "<div class=\"feature\">"), 3u);
  // The feature icons come in this order, each before its text.
  EXPECT_LT(html.find("📊"), html.find("研发费归集"));
  EXPECT_LT(html.find("研发费归集"), html.find("✅"));
  EXPECT_LT(html.find("合规检查"), html.find("📋"));
  // The script follows the container at the end of the body.
  EXPECT_LT(html.find("底稿生成"), html.find("<script>"));
  EXPECT_LT(html.find("</script>"), html.find("</body>"));
  // Counting "<script" also catches script tags with attributes, so the page has exactly one
  // script element.
  EXPECT_EQ(count_of(html, "<script"), 1u);
}

}  // namespace
