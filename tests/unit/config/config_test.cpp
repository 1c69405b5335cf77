/*
 * Pins the built-in configuration to exact values: version, main window, embedded pages, icon,
 * content security policy and the commands each page may call. The expected values are literals,
 * so a deliberate change to the configuration has to be made here too. The policy test joins two
 * parts: it hashes the script that find_asset returns and looks for that hash in the policy text.
 * The tests share no state and start no window or service.
 */
#include <sodium.h>

#include <gtest/gtest.h>

#include <string>

#include "lib/config/app_config.h"
#include "lib/config/embedded.h"
#include "lib/config/security.h"

namespace quillory::config {
namespace {

TEST(IdentityTest, RunningVersionAndMainWindow) {
  EXPECT_EQ(to_string(app_version()), "0.1.0");
  auto w = main_window_options();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quillory");
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 900);
  EXPECT_EQ(w.min_width, 1080);
  EXPECT_EQ(w.min_height, 700);
  // An assertion rather than an expectation, because the next line dereferences the optional and
  // must not run when it is empty.
  ASSERT_TRUE(w.background);
  EXPECT_EQ(*w.background, (platform::Rgba{239, 230, 214, 255}));
  EXPECT_TRUE(w.visible && w.resizable && w.focused && w.decorations);
}

TEST(EmbeddedPagesTest, ServedWithTheirMimeType) {
  // The last row repeats the index page without its leading slash: both spellings have to find a
  // page.
  struct Case {
    const char* path;
    const char* mime;
  } cases[] = {{"/index.html", "text/html"},        {"/splash.css", "text/css"},
               {"/settings.html", "text/html"},     {"/settings.css", "text/css"},
               {"/settings.js", "text/javascript"}, {"index.html", "text/html"}};
  for (const auto& c : cases) {
    auto asset = find_asset(c.path);
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(asset->mime, c.mime);
    EXPECT_FALSE(asset->data.empty());
  }
  // An unknown path gives an empty result, and so does one with a parent step: it is not followed
  // out to a file on disk.
  EXPECT_FALSE(find_asset("/missing.html"));
  EXPECT_FALSE(find_asset("/../CMakeLists.txt"));
}

TEST(EmbeddedPagesTest, SplashPageHasTheStatusLine) {
  auto asset = find_asset("/index.html");
  ASSERT_TRUE(asset);
  std::string html(asset->data.begin(), asset->data.end());
  EXPECT_NE(html.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(html.find("<p id=\"status\">正在启动本机服务…</p>"), std::string::npos);
  EXPECT_NE(html.find("href=\"./splash.css\""), std::string::npos);
  // The splash page must carry no script element at all; its style sheet is linked relatively, so
  // it comes from the page's own origin.
  EXPECT_EQ(html.find("<script"), std::string::npos);
}

TEST(WindowIconTest, Is32By32Rgba) {
  auto icon = window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 x 32 pixels at four bytes each (red, green, blue, alpha) make 4096 bytes.
  EXPECT_EQ(icon.rgba.size(), 4096u);
}

TEST(SecurityTest, PolicyTextAndSettingsScriptHash) {
  // The length stands in for the full text: adding or dropping a source changes it, so the number
  // has to move with the policy.
  EXPECT_EQ(base_content_security_policy().size(), 325u);
  auto script = find_asset("/settings.js");
  ASSERT_TRUE(script);
  unsigned char digest[crypto_hash_sha256_BYTES];
  // The digest covers the exact bytes served. A change of one space or line ending in the script
  // gives another hash, and the policy must follow it.
  crypto_hash_sha256(digest, script->data.data(), script->data.size());
  // The macro counts the closing NUL: 32 digest bytes become 44 base64 characters, so the buffer
  // holds 45. The padded standard alphabet is the form a policy hash source is written in here.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  std::string policy = content_security_policy();
  // The closing quote and semicolon are part of the search, so the hash must be the last source of
  // the script-src directive.
  std::string expected_script_src =
      std::string(
          "script-src 'self' 'unsafe-inline' http://127.0.0.1:* http://localhost:* 'sha256-") +
      b64 + "';";
  EXPECT_NE(policy.find(expected_script_src), std::string::npos) << policy;
  EXPECT_TRUE(policy.starts_with("default-src 'self' http://127.0.0.1:* http://localhost:*; "));
}

TEST(SecurityTest, PermissionTable) {
  const std::string embedded = "quillory://localhost";
  struct Case {
    const char* label;
    std::string origin;
    const char* command;
    bool allowed;
  } cases[] = {
      {"settings", embedded, "get_desktop_state", true},
      {"settings", embedded, "set_desktop_settings", true},
      {"settings", embedded, "test_provider", true},
      {"settings", embedded, "open_data_dir", true},
      {"main", embedded, "restart_app", true},
      {"main", embedded, "check_update", true},
      {"main", "http://127.0.0.1:5173", "check_update", true},
      {"main", "http://127.0.0.1:5173", "install_update", true},
      {"main", "http://localhost:80", "open_settings", true},
      {"main", "http://127.0.0.1:5173", "restart_app", true},
      {"main", "http://127.0.0.1:5173", "get_desktop_state", false},
      {"main", "http://127.0.0.1:5173", "set_desktop_settings", false},
      {"main", "http://127.0.0.1:5173", "test_provider", false},
      {"main", "http://127.0.0.1:5173", "open_data_dir", false},
      {"main", "http://192.168.1.10:5173", "check_update", false},
      {"main", "https://127.0.0.1:5173", "check_update", false},
      {"main", "http://127.0.0.1.evil.test:80", "check_update", false},
      {"settings", "http://127.0.0.1:5173", "open_settings", false},
      {"other", embedded, "get_desktop_state", false},
      {"settings", embedded, "GET_DESKTOP_STATE", false},
      {"settings", embedded, "plugin:process|exit", false},
      // A new access code is the settings page's alone.
      {"settings", embedded, "renew_lan_access_code", true},
      {"main", embedded, "renew_lan_access_code", false},
      {"main", "http://127.0.0.1:5173", "renew_lan_access_code", false},
      {"settings", "http://127.0.0.1:5173", "renew_lan_access_code", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(command_allowed(c.label, c.origin, c.command, embedded), c.allowed)
        << c.label << " " << c.origin << " " << c.command;
}

}  // namespace
}  // namespace quillory::config
