// The backend's pure rules: what the scheme serves, the bridge's texts, menu labels, geometry.
#include <gtest/gtest.h>

#include <string>

#include "lib/config/app_config.h"
#include "lib/config/security.h"
#include "platform/gtk/bridge_text.h"
#include "platform/gtk/geometry.h"
#include "platform/gtk/menu_rules.h"
#include "platform/gtk/scheme_rules.h"

namespace quillory::platform::gtk {
namespace {

// The lookup matches exactly: the host must be "localhost" and the path must be an asset's name
// with its leading slash. So "/" does not fall back to index.html, and "/../index.html" is a miss
// because the path is not normalised first. A miss of either kind gets the same 404 in text/plain.
TEST(SchemeRules, ServesEmbeddedPagesWithTheirTypeAndPolicyOnHtmlOnly) {
  struct Case {
    const char* host;
    const char* path;
    int status;
    const char* mime;
    bool policy;
  } cases[] = {
      {"localhost", "/index.html", 200, "text/html", true},
      {"localhost", "/settings.html", 200, "text/html", true},
      {"localhost", "/splash.css", 200, "text/css", false},
      {"localhost", "/settings.js", 200, "text/javascript", false},
      {"localhost", "/missing.html", 404, "text/plain", false},
      {"localhost", "/", 404, "text/plain", false},
      {"localhost", "index.html", 404, "text/plain", false},
      {"localhost", "/../index.html", 404, "text/plain", false},
      {"example.com", "/index.html", 404, "text/plain", false},
      {"", "/index.html", 404, "text/plain", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + c.path);
    SchemeResponse r = embedded_response(c.host, c.path, config::app_identity().pages);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.mime, c.mime);
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // Compared as an ordered list, so Content-Type has to come first and an additional header on a
    // stylesheet, script or 404 fails the case too.
    Headers expected{{"Content-Type", c.mime}};
    if (c.policy)
      expected.emplace_back("Content-Security-Policy", config::content_security_policy());
    EXPECT_EQ(r.headers, expected);
    if (c.status == 200) {
      // Comparing the data pointers, not the text, checks that the response refers to the embedded
      // bytes themselves. A copy with equal content would fail here.
      auto asset = config::find_asset(c.path);
      ASSERT_TRUE(asset);
      EXPECT_EQ(r.body.data(), asset->data.data());
      EXPECT_EQ(r.body.size(), asset->data.size());
    } else {
      EXPECT_FALSE(r.body.empty());
    }
  }
}

// A name without a scheme goes under the app's origin, and a leading slash is not doubled.
// Anything that has a scheme passes through unchanged, including "about:" and "data:", which have
// no "//" after the colon; looking for "://" alone would misplace them.
TEST(SchemeRules, ContentUrlPutsPageNamesOnTheAppScheme) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"index.html", "quillory://localhost/index.html"},
      {"/settings.html", "quillory://localhost/settings.html"},
      {"http://127.0.0.1:5173/?desktop=1", "http://127.0.0.1:5173/?desktop=1"},
      {"about:blank", "about:blank"},
      {"data:text/html,hi", "data:text/html,hi"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_url(c.in), c.out) << c.in;
}

TEST(BridgeText, ReplyKeepsMemberOrderAndCarriesErrorsAsPlainText) {
  struct Case {
    Result<platform::Json> reply;
    const char* text;
  } cases[] = {
      {Json(nullptr), "[true,null]"},
      {Json("文"), R"([true,"\u6587"])"},
      {Json::array({1, 2}), "[true,[1,2]]"},
      // Members leave in the order they were built, also inside arrays and nested objects.
      {Json::parse(R"({"status":"ok","currentVersion":"0.1.0","pubDate":null})"),
       R"([true,{"status":"ok","currentVersion":"0.1.0","pubDate":null}])"},
      {Json::parse(R"({"z":1,"a":[{"y":true,"b":{"d":0,"c":1}}]})"),
       R"([true,{"z":1,"a":[{"y":true,"b":{"d":0,"c":1}}]}])"},
      {fail("无法连接本机服务：x"),
       R"([false,"\u65e0\u6cd5\u8fde\u63a5\u672c\u673a\u670d\u52a1\uff1ax"])"},
      {fail("quote \" and \\ and \n"), R"([false,"quote \" and \\ and \n"])"},
      {fail("bad \xff utf8"), "[false,\"bad \\ufffd utf8\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_reply(c.reply), c.text);
}

TEST(BridgeText, ScriptsEmbedTextAsJsonLiterals) {
  // The token enters the script as a literal of its JSON text, joined to the message by '+'.
  EXPECT_NE(bridge_world_script("abc").find(R"(const head = '{"token":' + "\"abc\"" + ',"cmd":';)"),
            std::string::npos);
  // The page's half never holds it.
  EXPECT_EQ(bridge_page_script().find("token"), std::string::npos);
  // The leading `window.__quilloryEmit &&` turns the script into a no-op in a page that has not
  // defined the function. Event name and payload both enter as JSON literals; the payload keeps
  // its member order.
  EXPECT_EQ(
      emit_script("updater:progress", Json::parse(R"({"status":"downloading","percent":5})")),
      R"(window.__quilloryEmit && window.__quilloryEmit("updater:progress", {"status":"downloading","percent":5});)");
  // A payload cannot end the call early or smuggle a line terminator.
  EXPECT_EQ(emit_script("e", "\u2028');alert(1)//"),
            R"(window.__quilloryEmit && window.__quilloryEmit("e", "\u2028');alert(1)//");)");
}

// 64 lower-case hex digits stand for 32 bytes. Two calls in a row must differ, so the token cannot
// be a constant or cached per process.
TEST(BridgeText, TokensAreLongAndFresh) {
  std::string a = new_bridge_token(), b = new_bridge_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// A label given by the model wins over the built-in one, and an ordinary item keeps its own text.
// Quit and hide are covered here only with a label from the model.
TEST(MenuRules, StandardItemsGetChineseLabelsUnlessTheModelNamesThem) {
  struct Case {
    MenuItem item;
    const char* label;
  } cases[] = {
      {MenuItem::standard_item(StandardItem::undo), "撤销"},
      {MenuItem::standard_item(StandardItem::redo), "重做"},
      {MenuItem::standard_item(StandardItem::cut), "剪切"},
      {MenuItem::standard_item(StandardItem::copy), "复制"},
      {MenuItem::standard_item(StandardItem::paste), "粘贴"},
      {MenuItem::standard_item(StandardItem::select_all), "全选"},
      {MenuItem::standard_item(StandardItem::minimize), "最小化"},
      {MenuItem::standard_item(StandardItem::close_window), "关闭窗口"},
      {MenuItem::standard_item(StandardItem::quit, "退出Quillory"), "退出Quillory"},
      {MenuItem::standard_item(StandardItem::hide, "隐藏Quillory"), "隐藏Quillory"},
      {MenuItem::item("settings", "设置…"), "设置…"},
  };
  for (const auto& c : cases) EXPECT_EQ(menu_label(c.item), c.label);
}

// An empty command means that the item is not an editing command. No item here has both a command
// and a bound accelerator: binding Copy's key, for example, would take the key press before the
// page sees it. Minimize and hide have neither.
TEST(MenuRules, EditingItemsMapToWebViewCommandsAndKeepTheirKeysForThePage) {
  struct Case {
    StandardItem which;
    const char* command;
    bool bound;
  } cases[] = {
      {StandardItem::undo, "Undo", false},   {StandardItem::redo, "Redo", false},
      {StandardItem::cut, "Cut", false},     {StandardItem::copy, "Copy", false},
      {StandardItem::paste, "Paste", false}, {StandardItem::select_all, "SelectAll", false},
      {StandardItem::quit, "", true},        {StandardItem::close_window, "", true},
      {StandardItem::minimize, "", false},   {StandardItem::hide, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(editing_command(c.which), c.command);
    EXPECT_EQ(accelerator_bound(c.which), c.bound);
  }
}

// Positions are multiplied by the scale one way and divided the other, and each row must survive
// the round trip. The division has to be a floor: plain C++ division truncates toward zero and
// would turn -3 / 2 into -1, not the -2 expected below.
TEST(Geometry, ConvertsBetweenLogicalAndPhysicalPixels) {
  struct Case {
    int x, y, scale;
    Position physical;
  } cases[] = {
      {100, 100, 1, {100, 100}},
      {100, -20, 2, {200, -40}},
      {0, 0, 3, {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(physical_position(c.x, c.y, c.scale), c.physical);
    EXPECT_EQ(logical_position(c.physical, c.scale), std::make_pair(c.x, c.y));
  }
  // Odd physical values round toward the top-left, also left of the origin.
  EXPECT_EQ(logical_position({-3, 3}, 2), std::make_pair(-2, 1));
  // Sizes scale like positions, 922 * 2 = 1844, but a negative length becomes 0 while the other
  // dimension is kept.
  EXPECT_EQ(physical_size(1440, 922, 2), (Size{2880, 1844}));
  EXPECT_EQ(physical_size(-1, 10, 1), (Size{0, 10}));
}

// Each dimension is worked out separately: first cut to the area less its margin, then raised to
// the minimum, which therefore wins. For 1280 x 720 the width is 1280 - 20 = 1260, while the
// height 720 - 40 = 680 goes back up to 700. A zero area has to skip the cut, or the negative room
// would shrink the window to its minimum.
TEST(Geometry, AWindowOpensNoLargerThanTheWorkAreaAndNoSmallerThanItsMinimum) {
  struct Case {
    int area_width, area_height;
    std::pair<int, int> size;
  };
  // `main`: 1440 × 900 asked, 1080 × 700 at least; 40 px are left for a title bar and 20 for
  // side borders.
  const Case cases[] = {
      {1920, 1200, {1440, 900}},  // room enough: as asked
      {1460, 940, {1440, 900}},   // exactly enough
      {1280, 800, {1260, 760}},   // a small screen: both fitted
      {1280, 720, {1260, 700}},   // lower than the minimum allows: the minimum holds
      {1024, 600, {1080, 700}},   // smaller than the minimum both ways
      {0, 0, {1440, 900}},        // no known work area: as asked
  };
  for (const auto& c : cases)
    EXPECT_EQ(opening_size(1440, 900, 1080, 700, c.area_width, c.area_height), c.size)
        << c.area_width << "x" << c.area_height;
  // A window without a minimum (the settings window's 560 × 820) only shrinks.
  EXPECT_EQ(opening_size(560, 820, 0, 0, 1280, 800), std::make_pair(560, 760));
}

}  // namespace
}  // namespace quillory::platform::gtk
