// The command bridge in a real web view: invoke and its reply, origins, sub-frames, events, and
// what the embedded pages may reach.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "harness.h"
#include "lib/config/security.h"
#include "platform/bridge_message.h"
#include "support/temp_dir.h"
#include "test_server.h"

namespace quillory::platform::gtk::testing {
namespace {

// A page script that calls `command` and reports how its promise settled under `key`.
std::string call_and_report(const std::string& key, const std::string& command,
                            const std::string& args) {
  return "quillory.invoke('" + command + "', " + args + ").then(" +
         "v => quillory.invoke('__report', {key: '" + key +
         "', ok: true, type: typeof v, text: JSON.stringify(v)}), " +
         "e => quillory.invoke('__report', {key: '" + key +
         "', ok: false, type: typeof e, text: String(e)}));";
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    h.reset();
    ASSERT_TRUE(h.show_splash());
  }
  void TearDown() override {
    h.reset();
    for (const char* label : {"other", "framed"})
      if (app.has_window(label))
        main_call([&] { gtk_widget_destroy(GTK_WIDGET(app.gtk_window(label))); });
  }
  // Opens a window on `url` and waits for the page.
  void open(const std::string& label, const std::string& url) {
    WindowOptions o;
    o.label = label;
    o.url = url;
    o.width = 400;
    o.height = 300;
    o.focused = false;
    ASSERT_TRUE(app.create_window(o));
    ASSERT_TRUE(h.wait_loaded(
        label, url.find("://") == std::string::npos ? "quillory://localhost/" + url : url));
  }

  Harness& h = Harness::get();
  GtkApp& app = h.app();
};

TEST_F(Bridge, InvokeResolvesWithTheReplyAsSentAndRejectsWithTheErrorText) {
  struct Case {
    Result<platform::Json> reply;
    bool ok;
    const char* type;
    const char* text;  // JSON.stringify of the value, or the rejection's text
  } cases[] = {
      // Members reach the page in the order the reply was built, at every depth.
      {Json::parse(R"({"status":"ok","currentVersion":"0.1.0","pubDate":null})"), true, "object",
       R"({"status":"ok","currentVersion":"0.1.0","pubDate":null})"},
      {Json::parse(R"([1,"二",{"b":true,"a":[]}])"), true, "object",
       R"([1,"二",{"b":true,"a":[]}])"},
      {nlohmann::json("已保存"), true, "string", R"("已保存")"},
      {nlohmann::json(nullptr), true, "object", "null"},
      {nlohmann::json(42.5), true, "number", "42.5"},
      {fail("check_update not allowed on this page"), false, "string",
       "check_update not allowed on this page"},
      {fail("无法连接本机服务：'quoted' \"double\" \\ end"), false, "string",
       "无法连接本机服务：'quoted' \"double\" \\ end"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string key = "case" + std::to_string(i++);
    SCOPED_TRACE(key);
    h.on_invoke([&](Invocation, Reply reply) { reply(c.reply); });
    run_script("main", call_and_report(key, "probe", "{n: 1}"));
    auto report = h.wait_report(key);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["ok"], c.ok);
    EXPECT_EQ(report["type"], c.type);
    EXPECT_EQ(report["text"], c.text);
  }
}

TEST_F(Bridge, TheCallCarriesWindowOriginCommandAndArgumentsAndMayBeAnsweredLaterFromAnyThread) {
  std::vector<std::thread> repliers;
  std::mutex m;
  h.on_invoke([&](Invocation, Reply reply) {
    std::lock_guard lock(m);
    repliers.emplace_back([reply = std::move(reply)] {
      std::this_thread::sleep_for(50ms);
      reply(nlohmann::json{{"late", true}});
      reply(fail("a second answer is ignored"));
    });
  });
  run_script("main",
             call_and_report("late", "get_desktop_state", "{provider: 'openai', keys: [1, 2]}"));
  auto report = h.wait_report("late");
  {
    std::lock_guard lock(m);
    for (auto& t : repliers) t.join();
  }
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["text"], R"({"late":true})");
  auto calls = h.recorded().invocations;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].label, "main");
  EXPECT_EQ(calls[0].origin, "quillory://localhost");
  EXPECT_EQ(calls[0].command, "get_desktop_state");
  EXPECT_EQ(calls[0].args, nlohmann::json::parse(R"({"provider":"openai","keys":[1,2]})"));

  // Without arguments the command gets an empty object.
  h.on_invoke([](Invocation, Reply reply) { reply(nlohmann::json()); });
  run_script("main", call_and_report("noargs", "open_settings", "undefined"));
  ASSERT_TRUE(h.wait_report("noargs").is_object());
  EXPECT_EQ(h.recorded().invocations.back().args, nlohmann::json::object());
}

TEST_F(Bridge, TheOriginIsThatOfThePageInTheWindowAndSubFramesGetNoBridge) {
  TestServer top, inner;
  top.route("/top", R"(<!doctype html><body><script>
    window.addEventListener('message', (e) => quillory.invoke('__report', Object.assign({key: 'frame'}, e.data)));
  </script><iframe src=")" +
                        inner.url("/inner") + R"("></iframe></body>)");
  inner.route("/inner", R"(<!doctype html><script>
    const handlers = window.webkit && window.webkit.messageHandlers;
    const direct = handlers && handlers.quillory
      ? handlers.quillory.postMessage(JSON.stringify({token: 'guess', cmd: 'open_data_dir', args: {}}))
      : Promise.resolve('no handler');
    direct.then(r => String(r), e => 'rejected: ' + e).then(r =>
      parent.postMessage({hasBridge: typeof window.quillory !== 'undefined', direct: r}, '*'));
  </script>)");
  h.on_invoke([](Invocation, Reply reply) { reply(nlohmann::json("answered")); });
  open("framed", top.url("/top"));
  auto report = h.wait_report("frame");
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["hasBridge"], false);
  EXPECT_NE(report["direct"].get<std::string>().find("not available"), std::string::npos)
      << report["direct"];

  run_script("framed", call_and_report("fromTop", "check_update", "{}"));
  ASSERT_TRUE(h.wait_report("fromTop").is_object());
  auto calls = h.recorded().invocations;
  ASSERT_EQ(calls.size(), 1u) << "only the top page's call reaches the handler";
  EXPECT_EQ(calls[0].label, "framed");
  EXPECT_EQ(calls[0].origin, top.origin());
  EXPECT_EQ(calls[0].command, "check_update");
}

TEST_F(Bridge, EmittedEventsReachOnlyTheListenersOfTheAddressedWindow) {
  open("other", "index.html");
  for (const char* label : {"main", "other"}) {
    run_script(
        label,
        std::string(
            "window.__unlisten = quillory.listen('ping', (e) => quillory.invoke('__report', ") +
            "{key: '" + label + "-' + e.payload.n, event: e.event, payload: e.payload, " +
            "order: JSON.stringify(e.payload)}));" +
            "quillory.listen('pong', (e) => quillory.invoke('__report', {key: '" + label +
            "-pong-' + e.payload.n}));");
  }
  const char* payload = R"({"n":1,"text":"进度","percent":5,"detail":{"z":0,"a":1}})";
  ASSERT_TRUE(app.emit("other", "ping", Json::parse(payload)));
  auto other = h.wait_report("other-1");
  ASSERT_TRUE(other.is_object());
  EXPECT_EQ(other["event"], "ping");
  EXPECT_EQ(other["order"], payload) << "members keep the order they were built in";
  ASSERT_TRUE(app.emit("main", "ping", {{"n", 2}}));
  ASSERT_TRUE(h.wait_report("main-2").is_object());

  // After unlisten the handler gets nothing; the later pong shows the ping was delivered first.
  run_script("main", "window.__unlisten();");
  ASSERT_TRUE(app.emit("main", "ping", {{"n", 3}}));
  ASSERT_TRUE(app.emit("main", "pong", {{"n", 3}}));
  ASSERT_TRUE(h.wait_report("main-pong-3").is_object());

  for (const auto& report : h.recorded().reports) {
    std::string key = report.value("key", "");
    EXPECT_NE(key, "main-1");
    EXPECT_NE(key, "other-2");
    EXPECT_NE(key, "main-3");
  }
  EXPECT_FALSE(app.emit("nope", "ping", {}));
}

TEST_F(Bridge, HostileMessagesAreRefusedWithoutReachingTheHandlerAndTheAppKeepsAnswering) {
  TestServer frames;
  // A sub-frame of another origin that posts straight to the message handler with whatever
  // token the page hands it.
  frames.route("/frame", R"(<!doctype html><script>
    const token = decodeURIComponent(location.hash.slice(1));
    window.webkit.messageHandlers.quillory
      .postMessage('{"token":' + JSON.stringify(token) + ',"cmd":"probe","args":{}}')
      .then((r) => parent.postMessage({stolen: String(r)}, '*'),
            (e) => parent.postMessage({stolen: 'threw ' + e}, '*'));
  </script>)");
  h.on_invoke([](Invocation, Reply reply) { reply(Json("answered")); });
  // Each case settles to a text: the rejection (or a direct post's reply) or "resolved".
  run_script("main", R"((async () => {
    const post = (m) => window.webkit.messageHandlers.quillory.postMessage(m);
    const direct = async (m) => { const [ok, v] = JSON.parse(await post(m)); return ok ? 'resolved' : v; };
    const call = (cmd, args) => quillory.invoke(cmd, args).then(() => 'resolved', (e) => String(e));
    const deep = (n) => { let v = []; for (let i = 0; i < n; i++) v = [v]; return v; };
    const out = {key: 'hostile'};
    out.deepArgs = await call('probe', deep(200));
    out.deepDirect = await direct('{"token":"x","cmd":"probe","args":' + '['.repeat(1000000) + ']'.repeat(1000000) + '}');
    out.deepArgsFirst = await direct('{"args":' + '['.repeat(400000) + ']'.repeat(400000) + ',"token":"x","cmd":"probe"}');
    out.huge = await call('probe', {text: 'x'.repeat(2 * 1024 * 1024)});
    out.malformed = await direct('{"token":');
    out.notText = await post({token: 'x', cmd: 'probe'}).then((r) => JSON.parse(r)[1], (e) => 'threw ' + e);
    out.wrongToken = await direct('{"token":"' + '0'.repeat(64) + '","cmd":"probe","args":{}}');
    // A page that hooks toJSON sees every object the bridge script stringifies.
    const seen = [];
    const hook = function () {
      seen.push(Object.keys(this).join(',') + '=' + Object.values(this).map(String).join(','));
      return this;
    };
    Object.prototype.toJSON = hook;
    String.prototype.toJSON = hook;
    out.hooked = await call('probe', {a: 1});
    delete Object.prototype.toJSON;
    delete String.prototype.toJSON;
    out.seen = seen.join(' ');
    // Whatever it caught goes to a cross-origin frame that posts it as a token.
    const stolen = (seen.join('').match(/[0-9a-f]{64}/) || ['none'])[0];
    const frame = document.createElement('iframe');
    const reply = new Promise((r) => window.addEventListener('message', (e) => r(e.data.stolen)));
    frame.src = ')" + frames.url("/frame") +
                         R"(#' + encodeURIComponent(stolen);
    document.body.appendChild(frame);
    out.stolenInFrame = JSON.parse((await reply).startsWith('[') ? await reply : '[0,"?"]')[1];
    out.afterwards = await call('probe', {fine: true});
    quillory.invoke('__report', out);
  })();)");
  auto report = h.wait_report("hostile", 60s);
  ASSERT_TRUE(report.is_object());
  struct Case {
    const char* name;
    std::string_view expected;
  } cases[] = {
      {"deepArgs", kBridgeTooDeep},          {"deepDirect", kBridgeTooLarge},
      {"deepArgsFirst", kBridgeMalformed},   {"huge", kBridgeTooLarge},
      {"malformed", kBridgeMalformed},       {"notText", kBridgeMalformed},
      {"wrongToken", kBridgeUnavailable},    {"hooked", "resolved"},
      {"stolenInFrame", kBridgeUnavailable}, {"afterwards", "resolved"},
  };
  for (const auto& c : cases) EXPECT_EQ(report[c.name], std::string(c.expected)) << c.name;
  EXPECT_EQ(report["seen"].get<std::string>().find("token"), std::string::npos) << report["seen"];
  // Only the two sound calls reached the handler.
  auto calls = h.recorded().invocations;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args, nlohmann::json({{"fine", true}}));
}

TEST_F(Bridge, EachDocumentGetsAFreshTokenAndTheCallsOfTheNewOneStillWork) {
  h.on_invoke([](Invocation, Reply reply) { reply(Json(nullptr)); });
  // Reading the token is impossible; a fresh one per load shows as the script being replaced:
  // the bridge keeps working across loads of one window.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(app.navigate("main", "index.html?n=" + std::to_string(i)));
    ASSERT_TRUE(h.wait_loaded("main", "quillory://localhost/index.html?n=" + std::to_string(i)));
    const std::string key = "load" + std::to_string(i);
    run_script("main", call_and_report(key, "probe", "{}"));
    auto report = h.wait_report(key);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["ok"], true) << report;
  }
}

TEST_F(Bridge, NavigationsGoWhereTheWindowsRuleSaysAndTheWindowStays) {
  quillory::testing::TempDir temp;
  const auto opened = temp / "opened.txt";
  {
    std::ofstream fake(temp / "xdg-open");
    fake << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
  }
  std::filesystem::permissions(temp / "xdg-open", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (temp.path().string() + ":" + old_path).c_str(), 1);
  struct RestorePath {
    std::string path;
    ~RestorePath() { ::setenv("PATH", path.c_str(), 1); }
  } restore{old_path};

  TestServer service("127.0.0.1"), elsewhere("127.0.0.2");
  service.route("/page", "<!doctype html><title>service</title>");
  elsewhere.route("/x", "<!doctype html><title>elsewhere</title>");
  const std::uint16_t port = service.port();
  h.on_navigation([port](std::string_view label, std::string_view url, bool new_window) {
    return config::navigation_verdict(label, url, "quillory://localhost", port, new_window);
  });
  // Scripts stand in for the user's clicks here, so the pop-up blocker is off for the test.
  main_call([&] {
    webkit_settings_set_javascript_can_open_windows_automatically(
        webkit_web_view_get_settings(app.web_view("main")), TRUE);
  });
  struct PopupsOff {
    GtkApp& app;
    ~PopupsOff() {
      main_call([&] {
        webkit_settings_set_javascript_can_open_windows_automatically(
            webkit_web_view_get_settings(app.web_view("main")), FALSE);
      });
    }
  } popups_off{app};
  auto opened_urls = [&] {
    std::ifstream in(opened);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };

  struct Case {
    const char* name;
    std::string script;   // run in the splash page of main
    std::string browser;  // the address handed to the browser; empty: none
  } cases[] = {
      {"foreign link", "location.href = '" + elsewhere.url("/x") + "';", elsewhere.url("/x")},
      {"new window", "window.open('https://example.com/help?a=1');",
       "https://example.com/help?a=1"},
      {"blank target",
       "const a = document.createElement('a'); a.href = '" + elsewhere.url("/x?blank") +
           "'; a.target = '_blank'; document.body.appendChild(a); a.click();",
       elsewhere.url("/x?blank")},
      {"file", "location.href = 'file:///etc/hostname';", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("stay-") + c.name;
    const auto before = opened_urls().size();
    run_script("main", "window.__marker = '" + key + "';" + c.script);
    if (!c.browser.empty()) {
      ASSERT_TRUE(eventually([&] { return opened_urls().size() > before; }));
      EXPECT_EQ(opened_urls().back(), c.browser);
    }
    // Still the same document: the marker set before the attempt is there.
    run_script("main", "setTimeout(() => quillory.invoke('__report', {key: '" + key +
                           "', marker: window.__marker, href: location.href}), 300);");
    auto report = h.wait_report(key);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["marker"], key);
    EXPECT_EQ(report["href"], "quillory://localhost/index.html");
  }
  // The page-load events never name a refused address as the page shown.
  for (const auto& load : h.recorded().loads) {
    if (load.phase == LoadPhase::finished) {
      EXPECT_EQ(load.url.find("127.0.0.2"), std::string::npos);
    }
  }

  // main shows the running service; settings may not, and hands it to the browser.
  run_script("main", "location.href = '" + service.url("/page") + "';");
  ASSERT_TRUE(h.wait_loaded("main", service.url("/page")));
  // A second window under the settings window's rule.
  h.on_navigation([port](std::string_view label, std::string_view url, bool new_window) {
    return config::navigation_verdict(label == "other" ? "settings" : label, url,
                                      "quillory://localhost", port, new_window);
  });
  open("other", "index.html");
  const auto before = opened_urls().size();
  run_script("other", "location.href = '" + service.url("/page") + "';");
  ASSERT_TRUE(eventually([&] { return opened_urls().size() > before; }));
  EXPECT_EQ(opened_urls().back(), service.url("/page"));
}

TEST_F(Bridge, EventsReachOnlyAPageThatMayListen) {
  TestServer lan("127.0.0.2");
  lan.route("/page", R"(<!doctype html><script>
    quillory.listen('updater:progress', () => quillory.invoke('__report', {key: 'heard'}));
    quillory.invoke('__report', {key: 'listening'});
  </script>)");
  h.on_invoke([](Invocation, Reply reply) { reply(Json(nullptr)); });
  h.on_listen([](std::string_view label, std::string_view origin) {
    return config::events_allowed(label, origin, "quillory://localhost");
  });
  open("framed", lan.url("/page"));
  ASSERT_TRUE(h.wait_report("listening").is_object());
  ASSERT_TRUE(app.emit("framed", "updater:progress", Json{{"percent", 1}}));
  // The main window's embedded page may listen: its event shows the first one was dropped.
  run_script("main",
             "quillory.listen('updater:progress', () => quillory.invoke('__report', "
             "{key: 'main-heard'}));");
  ASSERT_TRUE(app.emit("main", "updater:progress", Json{{"percent", 2}}));
  ASSERT_TRUE(h.wait_report("main-heard").is_object());
  ASSERT_TRUE(app.emit("framed", "updater:progress", Json{{"percent", 3}}));
  run_script("framed", "quillory.invoke('__report', {key: 'framed-done'});");
  ASSERT_TRUE(h.wait_report("framed-done").is_object());
  for (const auto& report : h.recorded().reports) EXPECT_NE(report.value("key", ""), "heard");
}

TEST_F(Bridge, EmbeddedPagesReachOnlyLoopbackAndAreServedWithThePolicy) {
  // 127.0.0.2 is another host to the policy but never leaves the machine: a connection there
  // would show on this server.
  TestServer elsewhere("127.0.0.2");
  TestServer loopback("127.0.0.1");
  loopback.route("/ok", "ok", "text/plain");
  elsewhere.route("/x", "x", "text/plain");
  run_script("main",
             R"((async () => {
    const out = {key: 'csp', violations: []};
    document.addEventListener('securitypolicyviolation', (e) => out.violations.push(e.violatedDirective));
    try { await fetch(')" +
                 elsewhere.url("/x") +
                 R"('); out.elsewhere = 'fetched'; } catch (e) { out.elsewhere = 'blocked'; }
    try { out.loopback = await (await fetch(')" +
                 loopback.url("/ok") +
                 R"(')).text(); } catch (e) { out.loopback = 'blocked: ' + e; }
    const page = await fetch('/index.html');
    out.pageType = page.headers.get('content-type');
    out.pagePolicy = page.headers.get('content-security-policy');
    const css = await fetch('/splash.css');
    out.cssType = css.headers.get('content-type');
    out.cssPolicy = css.headers.get('content-security-policy');
    out.missing = (await fetch('/missing.html')).status;
    await new Promise((r) => setTimeout(r, 100));
    quillory.invoke('__report', out);
  })();)");
  auto report = h.wait_report("csp");
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["elsewhere"], "blocked");
  EXPECT_EQ(elsewhere.connections(), 0);
  EXPECT_NE(report["violations"].dump().find("connect-src"), std::string::npos)
      << report["violations"];
  EXPECT_EQ(report["loopback"], "ok");
  EXPECT_EQ(loopback.connections(), 1);
  EXPECT_EQ(report["pageType"], "text/html");
  EXPECT_EQ(report["pagePolicy"], config::content_security_policy());
  EXPECT_EQ(report["cssType"], "text/css");
  EXPECT_TRUE(report["cssPolicy"].is_null());
  EXPECT_EQ(report["missing"], 404);
}

}  // namespace
}  // namespace quillory::platform::gtk::testing
