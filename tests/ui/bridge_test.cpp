// The command bridge in a real web view: invoke and its reply, origins, sub-frames, events, and
// what the embedded pages may reach.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <thread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "harness.h"
#include "host/tools.h"
#include "lib/config/security.h"
#include "platform/bridge_message.h"
#include "support/temp_dir.h"
#include "test_server.h"

namespace quillory::platform::gtk::testing {
namespace {

// A page script that calls `command` and reports how its promise settled under `key`.
std::string call_and_report(const std::string& key, const std::string& command,
                            const std::string& args) {
  // `args` is pasted in as JavaScript source, so both `{n: 1}` and `undefined` work. `key` and
  // `command` land inside single quotes and must not contain one. The value is stringified before
  // it is reported, so the test sees the member order the page saw.
  return "quillory.invoke('" + command + "', " + args + ").then(" +
         "v => quillory.invoke('__report', {key: '" + key +
         "', ok: true, type: typeof v, text: JSON.stringify(v)}), " +
         "e => quillory.invoke('__report', {key: '" + key +
         "', ok: false, type: typeof e, text: String(e)}));";
}

// Each test starts from a reset harness with the splash page in main. The tests drive pages by
// script and learn the outcome from the page itself, which calls `__report` with a key that the
// test then waits for.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    h.reset();
    ASSERT_TRUE(h.show_splash());
  }
  void TearDown() override {
    h.reset();
    // This list must name each label that a test passes to open(); a window missing here would
    // still be there when the next test starts.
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

  // Must stay above `app`, which is initialised from it.
  Harness& h = Harness::get();
  GtkApp& app = h.app();
};

// Each row is answered by a handler of its own, and the page reports how the promise settled.
// Values are compared after JSON.stringify, so the string 已保存 is expected with its quotes; a
// rejection is compared as plain text, without quotes. A null reply has the type "object", as
// typeof says in JavaScript.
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
    // The handler refers to `c`, so a round has to see its report before the loop moves on to the
    // next row.
    h.on_invoke([&](Invocation, Reply reply) { reply(c.reply); });
    run_script("main", call_and_report(key, "probe", "{n: 1}"));
    auto report = h.wait_report(key);
    // A wait that runs out does not yield an object, so the test stops here before it looks up
    // members.
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["ok"], c.ok);
    EXPECT_EQ(report["type"], c.type);
    EXPECT_EQ(report["text"], c.text);
  }
}

// The handler returns without an answer and leaves the reply to a thread 50 ms later, so the
// promise has to stay pending in between. The same Reply is then used a second time, with an
// error, and the page must still have seen only the first answer.
TEST_F(Bridge, TheCallCarriesWindowOriginCommandAndArgumentsAndMayBeAnsweredLaterFromAnyThread) {
  std::vector<std::thread> repliers;
  std::mutex m;
  h.on_invoke([&](Invocation, Reply reply) {
    // The handler adds to `repliers` and the test body joins them, on different threads, so both
    // hold `m`.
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
    // The report can only arrive after the handler has stored its thread, so the list is complete
    // here. Joining also waits for the second reply, and a std::thread destroyed while still
    // joinable would end the program.
    for (auto& t : repliers) t.join();
  }
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["text"], R"({"late":true})");
  // The page's own `__report` calls are not among the invocations, so exactly one is expected.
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

// The page and its sub-frame come from two servers and so have different origins. The frame cannot
// report by itself: it posts its findings to the parent page, which passes them on through its own
// bridge under the key "frame".
TEST_F(Bridge, TheOriginIsThatOfThePageInTheWindowAndSubFramesGetNoBridge) {
  TestServer top, inner;
  top.route("/top", R"(<!doctype html><body><script>
    window.addEventListener('message', (e) => quillory.invoke('__report', Object.assign({key: 'frame'}, e.data)));
  </script><iframe src=")" +
                        inner.url("/inner") + R"("></iframe></body>)");
  // The frame tries both ways in: the `quillory` object, and the message handler underneath it
  // with a made-up token. Without a handler the attempt settles as "no handler", so the parent
  // hears a result either way.
  inner.route("/inner", R"(<!doctype html><script>
    const handlers = window.webkit && window.webkit.messageHandlers;
    const direct = handlers && handlers.quillory
      ? handlers.quillory.postMessage(JSON.stringify({token: 'guess', cmd: 'open_data_dir', args: {}}))
      : Promise.resolve('no handler');
    direct.then(r => String(r), e => 'rejected: ' + e).then(r =>
      parent.postMessage({hasBridge: typeof window.quillory !== 'undefined', direct: r}, '*'));
  </script>)");
  // Whatever gets through is answered and recorded, so a call by the frame would show up in the
  // count below as open_data_dir.
  h.on_invoke([](Invocation, Reply reply) { reply(nlohmann::json("answered")); });
  open("framed", top.url("/top"));
  auto report = h.wait_report("frame");
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["hasBridge"], false);
  EXPECT_EQ(report["direct"], "no handler");

  run_script("framed", call_and_report("fromTop", "check_update", "{}"));
  ASSERT_TRUE(h.wait_report("fromTop").is_object());
  auto calls = h.recorded().invocations;
  ASSERT_EQ(calls.size(), 1u) << "only the top page's call reaches the handler";
  EXPECT_EQ(calls[0].label, "framed");
  EXPECT_EQ(calls[0].origin, top.origin());
  EXPECT_EQ(calls[0].command, "check_update");
}

// Both windows install the same listeners, and each report key carries the window's label and the
// event's number, such as "other-1". That makes a wrongly delivered event visible as a key that
// should not exist.
TEST_F(Bridge, EmittedEventsReachOnlyTheListenersOfTheAddressedWindow) {
  open("other", "index.html");
  for (const char* label : {"main", "other"}) {
    // quillory.listen returns the function that ends the listening. It is kept on `window` because
    // a later, separate script has to call it.
    run_script(
        label,
        std::string(
            "window.__unlisten = quillory.listen('ping', (e) => quillory.invoke('__report', ") +
            "{key: '" + label + "-' + e.payload.n, event: e.event, payload: e.payload, " +
            "order: JSON.stringify(e.payload)}));" +
            "quillory.listen('pong', (e) => quillory.invoke('__report', {key: '" + label +
            "-pong-' + e.payload.n}));");
  }
  // `z` stands before `a`, and `text` before `percent`, on purpose for the order check: a plain
  // nlohmann::json object sorts its members by name and would send them in another order.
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

  // "main-1" and "other-2" would mean that an event crossed into the other window, "main-3" that a
  // handler ran after it was taken off.
  for (const auto& report : h.recorded().reports) {
    std::string key = report.value("key", "");
    EXPECT_NE(key, "main-1");
    EXPECT_NE(key, "other-2");
    EXPECT_NE(key, "main-3");
  }
  // A label without a window is told to the caller by the return value.
  EXPECT_FALSE(app.emit("nope", "ping", {}));
}

// Peak resident memory of this process (the app's UI process) since the last reset, in KiB.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  // The line reads like "VmHWM:   51200 kB". Cutting the six characters of the name leaves the
  // number, and stol skips the blanks before it and stops at the unit. Without such a line the
  // result is -1.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
void reset_peak_rss() {
  // Writing 5 here makes the kernel set the peak back to the present resident size. Without it, a
  // higher peak from an earlier test would hide growth in this one.
  std::ofstream("/proc/self/clear_refs") << "5";
}

// One script makes all attempts in turn, awaiting each, and sends their outcomes as a single
// report. The last attempt is an ordinary call, which shows that the bridge still works after the
// refused ones.
TEST_F(Bridge, HostileMessagesAreRefusedWithoutReachingTheHandlerAndTheAppKeepsAnswering) {
  TestServer frames;
  // A token-less sub-frame of another origin that tries the message handler with a huge text.
  frames.route("/frame", R"(<!doctype html><script>
    const handlers = window.webkit && window.webkit.messageHandlers;
    const handler = handlers && handlers.quillory;
    if (!handler) parent.postMessage({stolen: 'no handler'}, '*');
    else handler.postMessage('x'.repeat(128 * 1024 * 1024))
      .then((r) => parent.postMessage({stolen: String(r)}, '*'),
            (e) => parent.postMessage({stolen: 'threw ' + e}, '*'));
  </script>)");
  // This handler answers anything, so a hostile message that slipped past the bridge would settle
  // as "resolved" and also be recorded.
  h.on_invoke([](Invocation, Reply reply) { reply(Json("answered")); });
  reset_peak_rss();
  // Read after the reset, so that the later difference counts only what the messages below add.
  const long rss_before = peak_rss_kib();
  // Each case settles to a text: the rejection, "resolved", or what the page could not do.
  run_script("main", R"((async () => {
    const call = (cmd, args) => quillory.invoke(cmd, args).then(() => 'resolved', (e) => String(e));
    // A page that bypasses quillory.invoke and sends the bridge's event itself, any text.
    let forged = 1000;
    const forge = (detail) => new Promise((resolve) => {
      const id = forged++;
      const done = (e) => {
        const [got, [ok, v]] = JSON.parse(e.detail);
        if (got !== id) return;
        document.removeEventListener('quillory:reply', done);
        resolve(ok ? 'resolved' : v);
      };
      document.addEventListener('quillory:reply', done);
      document.dispatchEvent(new CustomEvent('quillory:call', {detail: typeof detail === 'function' ? detail(id) : detail}));
      setTimeout(() => { document.removeEventListener('quillory:reply', done); resolve('no reply'); }, 2000);
    });
    const deep = (n) => { let v = []; for (let i = 0; i < n; i++) v = [v]; return v; };
    const out = {key: 'hostile'};
    const handlers = window.webkit && window.webkit.messageHandlers;
    out.handlerInPage = handlers && handlers.quillory ? 'reachable' : 'no handler';
    out.deepArgs = await call('probe', deep(200));
    out.huge = await call('probe', {text: 'x'.repeat(2 * 1024 * 1024)});
    out.hugeForged = await forge((id) => id + ':' + 'x'.repeat(128 * 1024 * 1024));
    out.deepForged = await forge((id) => id + ':"probe","args":' + '['.repeat(400000) + ']'.repeat(400000));
    out.tokenAfter = await forge((id) => id + ':"probe","args":{},"token":"' + '0'.repeat(64) + '"');
    out.cutShort = await forge((id) => id + ':"probe","args":');
    out.notText = await forge({id: 1, cmd: 'probe'});
    out.noNumber = await forge('probe:"probe","args":{}');
    // A page that hooks toJSON sees every object its own invoke stringifies.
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
    const frame = document.createElement('iframe');
    const reply = new Promise((r) => window.addEventListener('message', (e) => r(e.data.stolen)));
    frame.src = ')" + frames.url("/frame") +
                         R"(';
    document.body.appendChild(frame);
    out.tokenlessFrame = await reply;
    out.afterwards = await call('probe', {fine: true});
    quillory.invoke('__report', out);
  })();)");
  // The main thread keeps answering while the page sends: the slowest round trip is a figure
  // for the notes, not a pass mark.
  auto slowest = std::chrono::steady_clock::duration::zero();
  nlohmann::json report;
  // Each round times an empty job on the main thread and then waits up to 100 ms for the report.
  // 600 rounds give the page about a minute before the test fails.
  for (int round = 0; round < 600 && !report.is_object(); ++round) {
    const auto start = std::chrono::steady_clock::now();
    main_call([] { return true; });
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    report = h.wait_report("hostile", 100ms);
  }
  ASSERT_TRUE(report.is_object());
  // The peak is compared, not the present size, so a copy that was made and freed again during the
  // run still counts.
  const long rss_growth_kib = peak_rss_kib() - rss_before;
  std::printf(
      "[figures] hostile table: slowest main-thread round trip %lld ms, peak RSS +%ld KiB\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()),
      rss_growth_kib);
  // A forged text opens with its call number, which lets the bridge address the refusal: forged
  // numbers start at 1000, so cutShort goes out as `1003:"probe","args":` and is answered as
  // malformed. notText and noNumber carry no leading number to answer to, so they settle as "no
  // reply" when the page's own 2 second timer runs out.
  struct Case {
    const char* name;
    std::string_view expected;
  } cases[] = {
      {"handlerInPage", "no handler"},  {"deepArgs", kBridgeTooDeep},
      {"huge", kBridgeTooLarge},        {"hugeForged", kBridgeTooLarge},
      {"deepForged", kBridgeTooDeep},   {"tokenAfter", kBridgeMalformed},
      {"cutShort", kBridgeMalformed},   {"notText", "no reply"},
      {"noNumber", "no reply"},         {"hooked", "resolved"},
      {"tokenlessFrame", "no handler"}, {"afterwards", "resolved"},
  };
  for (const auto& c : cases) EXPECT_EQ(report[c.name], std::string(c.expected)) << c.name;
  // `seen` holds the member names and values of each object on which the page's toJSON hook ran.
  // The bridge must not stringify its token in such an object, or the page could read it there.
  EXPECT_EQ(report["seen"].get<std::string>().find("token"), std::string::npos) << report["seen"];
  // 128 MiB texts were sent twice; none of it was copied into this process. (A copy would add
  // at least its own size.)
  EXPECT_LT(rss_growth_kib, 64 * 1024);
  // Only the two sound calls reached the handler.
  auto calls = h.recorded().invocations;
  // These are "hooked" and "afterwards", in that order, so the second entry must be the call with
  // `fine`.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args, nlohmann::json({{"fine", true}}));
}

TEST_F(Bridge, EachDocumentGetsAFreshTokenAndTheCallsOfTheNewOneStillWork) {
  h.on_invoke([](Invocation, Reply reply) { reply(Json(nullptr)); });
  // Reading the token is impossible; a fresh one per load shows as the script being replaced:
  // the bridge keeps working across loads of one window.
  for (int i = 0; i < 3; ++i) {
    // The changing query gives each load its own address, so the wait below cannot be met by the
    // page of the round before.
    ASSERT_TRUE(app.navigate("main", "index.html?n=" + std::to_string(i)));
    ASSERT_TRUE(h.wait_loaded("main", "quillory://localhost/index.html?n=" + std::to_string(i)));
    const std::string key = "load" + std::to_string(i);
    run_script("main", call_and_report(key, "probe", "{}"));
    auto report = h.wait_report(key);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["ok"], true) << report;
  }
}

// A real left click of the pointer at (x, y) of a window's web view: WebKit takes it for the
// user's own gesture.
void click(const std::string& label, int x, int y) {
  // GTK and GDK may only be used from the main thread, so the events are built and sent there.
  main_call([&] {
    GtkWidget* view = GTK_WIDGET(Harness::get().app().web_view(label));
    GdkWindow* window = gtk_widget_get_window(view);
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      // gdk_event_free releases the event's window, so the event needs a reference of its own.
      event->button.window = GDK_WINDOW(g_object_ref(window));
      // GDK event times are milliseconds in 32 bits, while the monotonic clock gives microseconds.
      event->button.time = static_cast<guint32>(g_get_monotonic_time() / 1000);
      event->button.x = x;
      event->button.y = y;
      event->button.button = 1;
      gdk_event_set_device(event, pointer);
      gtk_widget_event(view, event);
      gdk_event_free(event);
    }
  });
}

// A page script that puts a link over the top left of the page.
std::string big_link(const std::string& url, const std::string& target = "") {
  // The script declares `a` as a constant: code appended after it can use the link, as `a.click()`
  // does, but one scope can hold it only once. The link covers 200 by 150 pixels from the corner,
  // so a click at (60, 60) hits it.
  return "const a = document.createElement('a'); a.href = '" + url + "'; a.target = '" + target +
         "'; a.textContent = 'go'; a.style.cssText = 'position:fixed;left:0;top:0;width:200px;"
         "height:150px;display:block;background:#08f;z-index:9'; document.body.appendChild(a);";
}

TEST_F(Bridge, NavigationsAreJudgedBeforeAnyRequestAndOnlyAClickedLinkReachesTheBrowser) {
  quillory::testing::TempDir temp;
  const auto opened = temp / "opened.txt";
  {
    std::ofstream fake(temp / "xdg-open");
    fake << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
  }
  // A file made by a stream is not executable, and the opener has to be run as a program.
  std::filesystem::permissions(temp / "xdg-open", std::filesystem::perms::owner_all);
  // The opener is looked up in the system's folders; this test's folder stands in for them.
  host::set_tool_folders_for_tests({temp.path().string()});
  // A destructor restores the folders on each way out, including an ASSERT that leaves the test
  // early.
  struct RestoreFolders {
    ~RestoreFolders() { host::set_tool_folders_for_tests({}); }
  } restore;

  // The foreign site: a refused navigation must not reach it at all, not even its request.
  TestServer service("127.0.0.1"), foreign("127.0.0.2");
  service.route("/page", "<!doctype html><title>service</title>");
  // The first leg stays on the service and is let through; only its answer points to the foreign
  // site. This checks that a redirect is judged again, not just the address the page asked for.
  service.redirect("/hop", foreign.url("/x?redirected"));
  foreign.route("/x", "<!doctype html><title>foreign</title>");
  const std::uint16_t port = service.port();
  // The verdict comes from the app's own rule, with the port of the test's service. The port is
  // captured by value, so the handler does not depend on a local variable.
  h.on_navigation([port](std::string_view label, std::string_view url, bool new_window) {
    return config::navigation_verdict(label, url, "quillory://localhost", port, new_window);
  });
  // The pop-up blocker stays as shipped.
  ASSERT_FALSE(main_call([&] {
    return webkit_settings_get_javascript_can_open_windows_automatically(
        webkit_web_view_get_settings(app.web_view("main")));
  }));
  // The file is read afresh on each call. Before the opener's first run it does not exist, which
  // gives an empty list.
  auto opened_urls = [&] {
    std::ifstream in(opened);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };

  struct Case {
    const char* name;
    std::string script;   // run in the splash page of main, outside any user gesture
    bool click;           // then the user clicks the top left of the page
    std::string browser;  // the address handed to the browser; empty: none
  } cases[] = {
      {"script navigation", "location.href = '" + foreign.url("/x?script") + "';", false, ""},
      {"many script navigations",
       "for (let i = 0; i < 50; i++) location.href = '" + foreign.url("/x?many") + "' + i;", false,
       ""},
      {"form post",
       "const f = document.createElement('form'); f.method = 'post'; f.action = '" +
           foreign.url("/x?post") +
           "'; const i = document.createElement('input'); i.name = 'secret'; i.value = 's3'; "
           "f.appendChild(i); document.body.appendChild(f); f.submit();",
       false, ""},
      {"meta refresh",
       "const m = document.createElement('meta'); m.httpEquiv = 'refresh'; m.content = '0;url=" +
           foreign.url("/x?refresh") + "'; document.head.appendChild(m);",
       false, ""},
      {"redirect", "location.href = '" + service.url("/hop") + "';", false, ""},
      {"window.open", "window.open('" + foreign.url("/x?open") + "');", false, ""},
      {"script click on a link", big_link(foreign.url("/x?link-script")) + "a.click();", false, ""},
      {"script click on a new-window link",
       big_link(foreign.url("/x?blank-script"), "_blank") + "a.click();", false, ""},
      {"file", "location.href = 'file:///etc/hostname';", false, ""},
      // A script that navigates from the user's click is still a script.
      {"script in a click handler",
       big_link("#") +
           "a.addEventListener('click', (e) => { e.preventDefault(); location.href = '" +
           foreign.url("/x?handler") + "'; });",
       true, ""},
      {"clicked link", big_link(foreign.url("/x?clicked")), true, foreign.url("/x?clicked")},
      {"clicked new-window link", big_link(foreign.url("/x?blank"), "_blank"), true,
       foreign.url("/x?blank")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("stay-") + c.name;
    // The log grows across the cases, so each is judged by the difference: "clicked link" goes
    // from 0 to 1 entries, "clicked new-window link" from 1 to 2, and the others must add none.
    const auto before = opened_urls().size();
    // Scripts run from the test count as the user's gesture, and WebKit hands a gesture on to
    // timers of up to a second: the case runs later, as a page's own script would.
    run_script("main", "window.__marker = '" + key + "'; setTimeout(() => { " + c.script +
                           " ; quillory.invoke('__report', {key: 'ran-" + key + "'}); }, 1100);");
    // The report is sent right after the attempt in the same timer, so its arrival means that the
    // attempt was made.
    ASSERT_TRUE(h.wait_report("ran-" + key).is_object());
    if (c.click) {
      // The link must exist before the pointer event is sent. The count is exactly one because
      // each round removes its links at the end.
      ASSERT_TRUE(eventually(
          [&] { return evaluate("main", "document.querySelectorAll('a').length") == 1; }));
      click("main", 60, 60);
    }
    if (!c.browser.empty()) {
      // The opener runs as a process of its own, so its line may appear some time after the click.
      ASSERT_TRUE(eventually([&] { return opened_urls().size() > before; }));
      EXPECT_EQ(opened_urls().back(), c.browser);
    }
    // Still the same document: the marker set before the attempt is there.
    run_script("main",
               "setTimeout(() => { document.querySelectorAll('a, form, meta').forEach("
               "(e) => e.remove()); quillory.invoke('__report', {key: '" +
                   key + "', marker: window.__marker, href: location.href}); }, 500);");
    // The page reports after 500 ms, which leaves a wrongly allowed navigation or opener time to
    // show before the checks below.
    auto report = h.wait_report(key);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["marker"], key);
    EXPECT_EQ(report["href"], "quillory://localhost/index.html");
    EXPECT_EQ(opened_urls().size(), before + (c.browser.empty() ? 0 : 1))
        << ::testing::PrintToString(opened_urls());
    EXPECT_EQ(foreign.requests(), std::vector<std::string>{})
        << "a request left for the foreign site";
    // Not even a connection opened ahead of the decision.
    EXPECT_EQ(foreign.connections(), 0);
  }
  // The page-load events never name a refused address as the page shown.
  for (const auto& load : h.recorded().loads) {
    if (load.phase == LoadPhase::finished) {
      EXPECT_EQ(load.url.find("127.0.0.2"), std::string::npos);
    }
  }

  // main shows the running service; settings may not, and a click there hands it to the browser.
  run_script("main", "location.href = '" + service.url("/page") + "';");
  ASSERT_TRUE(h.wait_loaded("main", service.url("/page")));
  // The second window keeps the label "other", which TearDown closes, and is presented to the rule
  // as "settings".
  h.on_navigation([port](std::string_view label, std::string_view url, bool new_window) {
    return config::navigation_verdict(label == "other" ? "settings" : label, url,
                                      "quillory://localhost", port, new_window);
  });
  open("other", "index.html");
  const auto before = opened_urls().size();
  // The link and the scripted navigation both aim at the service but differ in their query, so the
  // log tells which one was handed over: only `?clicked` may appear there.
  run_script("other", "setTimeout(() => { " + big_link(service.url("/page?clicked")) +
                          " location.href = '" + service.url("/page?script") +
                          "'; quillory.invoke('__report', {key: 'other-ready'}); }, 1100);");
  ASSERT_TRUE(h.wait_report("other-ready").is_object());
  click("other", 60, 60);
  ASSERT_TRUE(eventually([&] { return opened_urls().size() > before; }));
  EXPECT_EQ(opened_urls().back(), service.url("/page?clicked"));
  EXPECT_EQ(opened_urls().size(), before + 1) << "the scripted navigation went nowhere";
  EXPECT_EQ(foreign.requests(), std::vector<std::string>{});
  EXPECT_EQ(service.requests().size(), 2u) << "/hop and /page; nothing from the other window";
}

// A dropped event leaves nothing to wait for. The test therefore sends events that must be dropped
// and waits for later signs of life, then checks that no "heard" report came in.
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
  // emit still returns true, because the window exists; the event is withheld on its way to the
  // page.
  ASSERT_TRUE(app.emit("framed", "updater:progress", Json{{"percent", 1}}));
  // The main window's embedded page may listen: its event shows the first one was dropped.
  run_script("main",
             "quillory.listen('updater:progress', () => quillory.invoke('__report', "
             "{key: 'main-heard'}));");
  ASSERT_TRUE(app.emit("main", "updater:progress", Json{{"percent", 2}}));
  ASSERT_TRUE(h.wait_report("main-heard").is_object());
  ASSERT_TRUE(app.emit("framed", "updater:progress", Json{{"percent", 3}}));
  // This script is sent after the last event, so a "heard" report would have been under way before
  // "framed-done".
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
  // Each cross-origin fetch has its own try, so one refusal does not stop the rest of the script.
  // The 100 ms pause before the report leaves time for the violation event, which is raised apart
  // from the failed fetch.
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
  // "blocked" alone proves little, since a failed connection or a cross-origin refusal looks the
  // same to the script. The missing connection and the connect-src violation show that the policy
  // stopped the fetch before it left.
  EXPECT_EQ(report["elsewhere"], "blocked");
  EXPECT_EQ(elsewhere.connections(), 0);
  EXPECT_NE(report["violations"].dump().find("connect-src"), std::string::npos)
      << report["violations"];
  EXPECT_EQ(report["loopback"], "ok");
  // Shows that the loopback text really came from this server, in a single connection.
  EXPECT_EQ(loopback.connections(), 1);
  EXPECT_EQ(report["pageType"], "text/html");
  EXPECT_EQ(report["pagePolicy"], config::content_security_policy());
  EXPECT_EQ(report["cssType"], "text/css");
  // Headers.get gives null for an absent header: the policy is sent with the page, not with its
  // stylesheet.
  EXPECT_TRUE(report["cssPolicy"].is_null());
  EXPECT_EQ(report["missing"], 404);
}

}  // namespace
}  // namespace quillory::platform::gtk::testing
