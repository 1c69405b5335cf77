// The settings page's form and model list in the engine we ship, with the shell's answers
// standing in for single commands where a case needs a given snapshot, a failure or a held call.
#include <string>
#include <vector>

#include "settings_page_fixture.h"

namespace quillory::platform::gtk::testing {
namespace {

// Plays user steps as scripted DOM events inside the open settings page, then compares what its
// fields show and which commands it sent with fixed expectations. The fixture constructors install
// a canned snapshot before SetUp opens the window, so the first paint already comes from known
// data. Steps and form reads go through value(), which runs a script and waits for its report, so
// they happen strictly one after another. Replies of the shell arrive on their own time, which is
// why the cases poll for them, or hold a command to look at the page while its answer is pending.
constexpr const char* kNoKey = "还没有密钥。保存后只进钥匙串，不会写进任务文件。";
constexpr const char* kLanOpen =
    "已开放：http://192.168.1.24:51763。手机只提交任务，读不到密钥。访问码：482913";

// A snapshot as the shell sends it: apimart and openai have keys, the others none.
Json sample_state(const std::string& provider) {
  // last4 is passed as Json so that a provider without a key can carry null there instead of an
  // empty string.
  auto entry = [](bool configured, Json last4, const char* model) {
    return Json{{"configured", configured}, {"last4", last4}, {"model", model}, {"baseUrl", ""}};
  };
  return Json{{"provider", provider},
              {"hasApiKey", true},
              {"providers",
               {{"apimart", entry(true, "9f2c", "gpt-image-2")},
                {"openai", entry(true, "Xa7Q", "gpt-image-1")},
                {"gemini", entry(false, nullptr, "gemini-2.5-flash-image")},
                {"ark", entry(false, nullptr, "doubao-seedream-4-0-250828")},
                {"custom", entry(false, nullptr, "gpt-image-1")}}},
              {"lan", true},
              {"lanUrl", "http://192.168.1.24:51763"},
              {"lanAccessCode", "482913"},
              {"dataDir", "/home/lin/.local/share/quillory/jobs"},
              {"workbenchUrl", "http://127.0.0.1:51763/"}};
}

// Page-side helpers: `act(kind, arg)` plays one user step with the events the page listens to.
constexpr const char* kAct = R"JS((kind, arg) => {
  const q = (s) => document.querySelector(s);
  const model = document.getElementById('model');
  const fire = (el, type, init = {}) => {
    const e = new (type.startsWith('key') ? KeyboardEvent : type.startsWith('pointer') ? PointerEvent : MouseEvent)(
        type, {bubbles: true, cancelable: true, ...init});
    el.dispatchEvent(e);
    return e;
  };
  switch (kind) {
    case 'click': {
      const el = q(arg);
      fire(el, 'pointerdown');
      if (!fire(el, 'mousedown').defaultPrevented && el.focus) el.focus();
      el.click();
      return null;
    }
    case 'key': return fire(document.activeElement, 'keydown', {key: arg}).defaultPrevented;
    case 'composing':
      return fire(model, 'keydown', {key: arg, isComposing: true}).defaultPrevented;
    case 'type': {
      const el = document.activeElement;
      el.value += arg;
      el.dispatchEvent(new InputEvent('input', {bubbles: true, data: arg}));
      return null;
    }
    case 'replace': model.select(); model.value = arg;
      model.dispatchEvent(new InputEvent('input', {bubbles: true, data: arg}));
      return null;
    case 'hover': fire(q(arg), 'mousemove'); return null;
    case 'pointerdown': fire(q(arg), 'pointerdown'); return null;
    case 'focus': q(arg).focus(); return null;
    case 'check': {
      const radio = q('input[name=provider][value=' + arg + ']');
      radio.checked = true;
      radio.dispatchEvent(new Event('change', {bubbles: true}));
      return null;
    }
  }
  throw new Error('unknown step ' + kind);
})JS";

// One script gathers all the fields, so the values belong to the same moment and cannot straddle a
// repaint. With no radio checked, provider comes back as null rather than making the script throw.
constexpr const char* kReadForm = R"JS((() => {
  const $ = (id) => document.getElementById(id);
  return {
    provider: document.querySelector('input[name="provider"]:checked')?.value ?? null,
    engineHint: $("engine-hint").textContent,
    model: $("model").value,
    baseUrl: $("base-url").value,
    placeholder: $("base-url").placeholder,
    apiKey: $("api-key").value,
    keyStatus: $("key-status").textContent,
    testStatus: $("test-status").textContent,
    lan: $("lan").checked,
    lanStatus: $("lan-status").textContent,
    dataDir: $("data-dir").textContent,
    formStatus: $("form-status").textContent,
  };
})())JS";

// kind must be one of the cases in kAct's switch: an unknown one throws in the page, and value()
// turns that into a test failure. It is pasted into the script between plain quotes, while arg is
// JSON-escaped and may hold quotes or any text.
struct Step {
  const char* kind;
  std::string arg;
};

class SettingsForm : public SettingsPage {
 protected:
  SettingsForm() { show(sample_state("openai")); }
  // The lambda keeps its own copy of the snapshot and gives the same answer on every request.
  // Calling show() again replaces the earlier answer but does not itself repaint a page that is
  // already open.
  void show(Json state) {
    stand_in("get_desktop_state", [state](const Invocation&) -> Result<Json> { return state; });
  }
  // Plays the steps; the answer of the last one (a key's defaultPrevented).
  nlohmann::json play(const std::vector<Step>& steps) {
    // Stays null when there are no steps. A failed step is recorded as an expectation failure and
    // the remaining steps still run.
    nlohmann::json last;
    for (const auto& s : steps)
      last = value("act", std::string("(") + kAct + ")('" + s.kind + "', " +
                              nlohmann::json(s.arg).dump() + ")");
    return last;
  }
  nlohmann::json form() { return value("form", kReadForm); }
  // Copies the matching calls in the order they were recorded, so callers can compare sizes and
  // look at back() for the latest.
  std::vector<Invocation> calls_of(const std::string& command) {
    std::vector<Invocation> out;
    for (auto& call : calls())
      if (call.command == command) out.push_back(call);
    return out;
  }
};

// Gemini has no key but a saved model and address of its own.
class SettingsFormGemini : public SettingsForm {
 protected:
  // The base constructor has already installed the plain snapshot; this second show() overwrites
  // it before the page is opened.
  SettingsFormGemini() {
    auto state = sample_state("openai");
    state["providers"]["gemini"]["model"] = "gemini-3-pro-image";
    state["providers"]["gemini"]["baseUrl"] = "https://gemini.proxy/v1beta";
    show(state);
  }
};

TEST_F(SettingsFormGemini, ChoosingAnotherProviderEmptiesKeyAndTestLineAndRepaints) {
  stand_in("test_provider", [](const Invocation&) -> Result<Json> {
    return Json{{"ok", true}, {"message", "可用"}};
  });
  // Typing goes to whichever element has the focus, so the focus step must come first. play()
  // returns once the click is dispatched, not when the test's answer is painted, hence the polling
  // below.
  play({{"focus", "#api-key"}, {"type", "sk-typed-but-not-saved"}, {"click", "#test-key"}});
  ASSERT_TRUE(eventually([&] { return form()["testStatus"] == "可用"; })) << form().dump();

  play({{"click", "input[name=provider][value=gemini]"}});
  // Read once without polling: the repaint after choosing a provider is expected to be done by the
  // time the click step has reported.
  auto f = form();
  EXPECT_EQ(f["provider"], "gemini");
  EXPECT_EQ(f["apiKey"], "");
  EXPECT_EQ(f["testStatus"], "");
  EXPECT_EQ(f["engineHint"], "Nano Banana / Gemini 图模。");
  EXPECT_EQ(f["model"], "gemini-3-pro-image");
  EXPECT_EQ(f["baseUrl"], "https://gemini.proxy/v1beta");
  // The placeholder keeps the provider's default address even while the field holds a saved one.
  EXPECT_EQ(f["placeholder"], "https://generativelanguage.googleapis.com/v1beta");
  EXPECT_EQ(f["keyStatus"], kNoKey);

  // Back to a provider with a key: its own fields, nothing sent.
  play({{"click", "input[name=provider][value=apimart]"}});
  f = form();
  EXPECT_EQ(f["model"], "gpt-image-2");
  EXPECT_EQ(f["keyStatus"], "钥匙串已有密钥（末四位 9f2c）。留空保存会保持原值。");
  // Snapshot requests are left out because opening the page makes them. What remains must be the
  // single connection test, which proves that switching provider twice sent nothing.
  std::vector<std::string> commands;
  for (auto& call : calls())
    if (call.command != "get_desktop_state") commands.push_back(call.command);
  EXPECT_EQ(commands, std::vector<std::string>{"test_provider"});
}

TEST_F(SettingsForm, TestConnectionShowsPendingSendsTypedValuesThenTheAnswer) {
  // A success without a message, or with an empty one, falls back to the page's own wording; a
  // failure shows its text unchanged.
  struct Case {
    Result<Json> reply;
    const char* shown;
  } cases[] = {
      {Json{{"ok", true}, {"message", "连接正常。"}}, "连接正常。"},
      {Json{{"ok", true}}, "密钥有效。"},
      {Json{{"ok", true}, {"message", ""}}, "密钥有效。"},
      {fail("Incorrect API key provided"), "Incorrect API key provided"},
      {fail("本机服务尚未启动。"), "本机服务尚未启动。"},
  };
  // Typing appends to the field, and ark's saved address is empty, so the result is exactly the
  // typed text. The blank after "ark-key" shows that the page passes the key on untrimmed.
  play({{"click", "input[name=provider][value=ark]"},
        {"focus", "#base-url"},
        {"type", "https://ark.proxy/api/v3"},
        {"focus", "#api-key"},
        {"type", "ark-key "}});
  for (const auto& c : cases) {
    // Without the hold the answer could replace the pending text before the form is read.
    hold("test_provider");
    const auto before = calls().size();
    play({{"click", "#test-key"}});
    EXPECT_EQ(form()["testStatus"], "正在探测密钥…");
    // The call has to arrive before release(), which settles the replies held by then and lifts
    // the hold; a later call would go on to the dispatcher.
    ASSERT_TRUE(eventually([&] { return calls().size() == before + 1; }));
    auto call = calls().back();
    EXPECT_EQ(call.command, "test_provider");
    // The model was never typed: it is the one from ark's entry in the snapshot.
    EXPECT_EQ(call.args, (nlohmann::json{{"provider", "ark"},
                                         {"apiKey", "ark-key "},
                                         {"model", "doubao-seedream-4-0-250828"},
                                         {"baseUrl", "https://ark.proxy/api/v3"}}));
    release("test_provider", c.reply);
    // Cases two and three expect the same words. The pending text checked earlier in each round
    // shows that the line was really written anew.
    ASSERT_TRUE(eventually([&] { return form()["testStatus"] == c.shown; })) << c.shown;
    auto f = form();
    EXPECT_EQ(f["formStatus"], "");
    EXPECT_EQ(f["apiKey"], "ark-key ") << "testing keeps what was typed";
    EXPECT_EQ(calls().size(), before + 1) << "testing stores nothing";
  }
}

TEST_F(SettingsForm, OpenDataFolderIsQuietOnSuccessAndShowsTheErrorOtherwise) {
  struct Case {
    Result<Json> reply;
    const char* shown;
  } cases[] = {
      {Json(), ""},
      {fail("无法打开数据文件夹：xdg-open 不存在"), "无法打开数据文件夹：xdg-open 不存在"},
  };
  for (const auto& c : cases) {
    // Wiped by hand so that a text left from an earlier step cannot pass for this round's result.
    run_script("settings", "document.getElementById('form-status').textContent = '';");
    // Holding also keeps the command away from the dispatcher, so no real folder is opened.
    hold("open_data_dir");
    const auto before = calls_of("open_data_dir").size();
    play({{"click", "#open-data"}});
    ASSERT_TRUE(eventually([&] { return calls_of("open_data_dir").size() == before + 1; }));
    // A command without arguments still sends an empty object, not null.
    EXPECT_EQ(calls_of("open_data_dir").back().args, nlohmann::json::object());
    release("open_data_dir", c.reply);
    // The reply settles before a later probe runs, so this sees its effect.
    EXPECT_EQ(form()["formStatus"], c.shown);
  }
}

}  // namespace
}  // namespace quillory::platform::gtk::testing
