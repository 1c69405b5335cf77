// The command bridge in a real web view: invoke and its reply, origins, sub-frames, events, and
// what the embedded pages may reach.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <thread>

#include "harness.h"
#include "lib/config/security.h"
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
