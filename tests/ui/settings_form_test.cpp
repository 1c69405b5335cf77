// The settings page's form and model list in the engine we ship, with the shell's answers
// standing in for single commands where a case needs a given snapshot, a failure or a held call.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "settings_page_fixture.h"

namespace quillory::platform::gtk::testing {
namespace {

// Compared in full, so a change to the page's wording has to be made here too. The text depends on
// the key alone: gemini gets it in a case where its model and address are both saved.
constexpr const char* kNoKey = "还没有密钥。保存后只进钥匙串，不会写进任务文件。";
// The address and the code in this text repeat lanUrl and lanAccessCode of sample_state and have
// to change together with them. One test compares it as a prefix of the LAN line, the painting
// cases compare it whole.
constexpr const char* kLanOpen =
    "已开放：http://192.168.1.24:51763。手机只提交任务，读不到密钥。访问码：482913";

// A snapshot as the shell sends it: apimart and openai have keys, the others none.
Json sample_state(const std::string& provider) {
  // last4 is Json rather than a string so that a provider without a key can carry null. baseUrl
  // starts out empty for all five; a case that needs an address sets it afterwards.
  auto entry = [](bool configured, Json last4, const char* model) {
    return Json{{"configured", configured}, {"last4", last4}, {"model", model}, {"baseUrl", ""}};
  };
  // The provider id goes in unchecked, which lets a case name one that has no entry under
  // providers. lanAccessCodeMadeAt is left out, so the LAN line painted from this snapshot carries
  // no time.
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
    case 'set': {
      const [sel, text] = arg.split('=');
      const el = q(sel);
      if (el.type === 'checkbox') el.checked = text === 'on'; else el.value = text;
      el.dispatchEvent(new Event(el.type === 'checkbox' ? 'change' : 'input', {bubbles: true}));
      return null;
    }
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

// An expression that calls itself, so it reads the live page anew at every evaluation. provider
// becomes null when no tile is checked. baseUrl and placeholder are kept apart because an empty
// address field still shows the provider's default address as its placeholder.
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

// One call of kAct. The kind picks the branch of its switch and so decides what arg means: a
// selector, a key name, text to enter, a provider id or, for "set", a selector and a value joined
// by "=". An unknown kind throws in the page.
struct Step {
  // Pasted between single quotes into the script, so it has to stay a plain word without quotes or
  // backslashes.
  const char* kind;
  // Turned into a JSON string before it enters the script, so quotes and Chinese text arrive
  // intact. For "set" the page splits it at "=" and uses the first two pieces, so neither the
  // selector nor the value may contain that sign.
  std::string arg;
};

class SettingsForm : public SettingsPage {
 protected:
  // An answer has to be in place before the test body runs, because the page asks for its state
  // without any step from the test.
  SettingsForm() { show(sample_state("openai")); }
  void show(Json state) {
    // Changes what the next read returns and leaves what is already painted alone. The state is
    // captured by value because the answer is used after show has returned.
    stand_in("get_desktop_state", [state](const Invocation&) -> Result<Json> { return state; });
  }
  // Plays the steps; the answer of the last one (a key's defaultPrevented).
  nlohmann::json play(const std::vector<Step>& steps) {
    // Stays null for an empty list. Steps that press no key also answer null, so a caller
    // interested in a key's answer has to put that key last.
    nlohmann::json last;
    // Each step is a separate evaluation, run in order. {"key", "Enter"} becomes a call of kAct
    // with 'key' and "Enter", sent to whichever element has the focus, so an earlier step must
    // have set the focus.
    for (const auto& s : steps)
      last = value("act", std::string("(") + kAct + ")('" + s.kind + "', " +
                              nlohmann::json(s.arg).dump() + ")");
    return last;
  }
  // Takes a new reading per call, which is what lets it serve as the condition inside eventually.
  // Tests that compare several fields keep one result, so that the fields come from the same
  // moment.
  nlohmann::json form() { return value("form", kReadForm); }
  // Returns copies in the order the calls were made. The result may be empty, so check its size
  // before using back().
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
  // openai stays the active provider, so gemini's own model and address come into view when its
  // tile is chosen, not at the first paint.
  SettingsFormGemini() {
    auto state = sample_state("openai");
    state["providers"]["gemini"]["model"] = "gemini-3-pro-image";
    state["providers"]["gemini"]["baseUrl"] = "https://gemini.proxy/v1beta";
    show(state);
  }
};

TEST_F(SettingsFormGemini, ChoosingAnotherProviderEmptiesKeyAndTestLineAndRepaints) {
  // Answers without being held, since the pending text is not the subject here. The test line just
  // needs some text that the change of provider can remove.
  stand_in("test_provider", [](const Invocation&) -> Result<Json> {
    return Json{{"ok", true}, {"message", "可用"}};
  });
  // Fills both the key field and the test line first; otherwise finding them empty after the
  // switch would prove nothing.
  play({{"focus", "#api-key"}, {"type", "sk-typed-but-not-saved"}, {"click", "#test-key"}});
  // The answer arrives asynchronously. Switching before it is shown could let it land on the next
  // provider's empty test line.
  ASSERT_TRUE(eventually([&] { return form()["testStatus"] == "可用"; })) << form().dump();

  play({{"click", "input[name=provider][value=gemini]"}});
  // Read without waiting: the repaint comes from the snapshot the page already holds and is
  // finished when the click returns.
  auto f = form();
  EXPECT_EQ(f["provider"], "gemini");
  EXPECT_EQ(f["apiKey"], "");
  EXPECT_EQ(f["testStatus"], "");
  EXPECT_EQ(f["engineHint"], "Nano Banana / Gemini 图模。");
  EXPECT_EQ(f["model"], "gemini-3-pro-image");
  EXPECT_EQ(f["baseUrl"], "https://gemini.proxy/v1beta");
  // The default address remains the placeholder even though gemini has an address of its own in
  // the field.
  EXPECT_EQ(f["placeholder"], "https://generativelanguage.googleapis.com/v1beta");
  EXPECT_EQ(f["keyStatus"], kNoKey);

  // Back to a provider with a key: its own fields, nothing sent.
  play({{"click", "input[name=provider][value=apimart]"}});
  f = form();
  EXPECT_EQ(f["model"], "gpt-image-2");
  EXPECT_EQ(f["keyStatus"], "钥匙串已有密钥（末四位 9f2c）。留空保存会保持原值。");
  // Reads of the state are left out because the page makes one on its own at the start. What
  // remains must be the single connection test, which shows that neither change of provider sent a
  // command.
  std::vector<std::string> commands;
  for (auto& call : calls())
    if (call.command != "get_desktop_state") commands.push_back(call.command);
  EXPECT_EQ(commands, std::vector<std::string>{"test_provider"});
}

TEST_F(SettingsForm, TestConnectionShowsPendingSendsTypedValuesThenTheAnswer) {
  // A success without a message, or with an empty one, falls back to the page's own text. A
  // failure's text is shown as it came, whether English or Chinese.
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
  // "type" appends to the field's value. ark has no saved address in the sample, so the field ends
  // up holding exactly the typed one. The key ends in a space on purpose, to show that the page
  // passes it on untrimmed.
  play({{"click", "input[name=provider][value=ark]"},
        {"focus", "#base-url"},
        {"type", "https://ark.proxy/api/v3"},
        {"focus", "#api-key"},
        {"type", "ark-key "}});
  for (const auto& c : cases) {
    // Keeps the call unanswered so that the pending text can be read without racing the reply. It
    // is set again in every round because release ends it.
    hold("test_provider");
    // Calls pile up over the rounds, so the checks compare with this count instead of a fixed
    // number.
    const auto before = calls().size();
    play({{"click", "#test-key"}});
    EXPECT_EQ(form()["testStatus"], "正在探测密钥…");
    // The page shows the pending text at once, but the call reaches the shell's side later and has
    // to be waited for. After this, back() is the call just made.
    ASSERT_TRUE(eventually([&] { return calls().size() == before + 1; }));
    auto call = calls().back();
    EXPECT_EQ(call.command, "test_provider");
    // The model was never typed: it is ark's entry from the snapshot, put in the field by choosing
    // the tile, although openai is the saved provider.
    EXPECT_EQ(call.args, (nlohmann::json{{"provider", "ark"},
                                         {"apiKey", "ark-key "},
                                         {"model", "doubao-seedream-4-0-250828"},
                                         {"baseUrl", "https://ark.proxy/api/v3"}}));
    release("test_provider", c.reply);
    ASSERT_TRUE(eventually([&] { return form()["testStatus"] == c.shown; })) << c.shown;
    auto f = form();
    EXPECT_EQ(f["formStatus"], "");
    EXPECT_EQ(f["apiKey"], "ark-key ") << "testing keeps what was typed";
    // The count still stands at one more than before, so neither a save nor a new read of the
    // state followed the answer.
    EXPECT_EQ(calls().size(), before + 1) << "testing stores nothing";
  }
}

TEST_F(SettingsForm, OpenDataFolderIsQuietOnSuccessAndShowsTheErrorOtherwise) {
  struct Case {
    // An empty Json stands for success, as this command has nothing to report back. The page shows
    // a failure's text unchanged.
    Result<Json> reply;
    const char* shown;
  } cases[] = {
      {Json(), ""},
      {fail("无法打开数据文件夹：xdg-open 不存在"), "无法打开数据文件夹：xdg-open 不存在"},
  };
  for (const auto& c : cases) {
    // Starts the round with an empty line, so that a text found at the end was written in this
    // round.
    run_script("settings", "document.getElementById('form-status').textContent = '';");
    hold("open_data_dir");
    // Counted by command, because the full record also holds the page's first read of the state.
    const auto before = calls_of("open_data_dir").size();
    play({{"click", "#open-data"}});
    ASSERT_TRUE(eventually([&] { return calls_of("open_data_dir").size() == before + 1; }));
    // A command without arguments still sends an empty object, not null.
    EXPECT_EQ(calls_of("open_data_dir").back().args, nlohmann::json::object());
    release("open_data_dir", c.reply);
    EXPECT_TRUE(eventually([&] { return form()["formStatus"] == c.shown; })) << c.shown;
  }
}

TEST_F(SettingsForm, ANewAccessCodeIsShownWithItsTimeOrTheFailure) {
  // The sample has LAN sharing on, and the button has to be visible for the click below to stand
  // for something a user can do.
  EXPECT_EQ(evaluate("settings", "document.getElementById('renew-code').hidden"), false);
  // This snapshot is given as the reply to the renewal and never through show. A new read would
  // still return 482913, so the new code in the LAN line can come from nowhere but the reply.
  Json renewed = sample_state("openai");
  renewed["lanAccessCode"] = "Kp7mQ2xW9aZe";
  renewed["lanAccessCodeMadeAt"] = "2026-12-15T09:30:05Z";
  // The failing case goes first because it expects the old code in the LAN line. After a
  // successful renewal the page would already show the new one.
  struct Case {
    Result<Json> reply;
    // A prefix: for the new code it ends right after the date, so the clock time and whatever
    // follows it are not compared.
    std::string code_line;  // how the LAN line begins afterwards
    const char* shown;
  } cases[] = {
      {fail("无法生成局域网访问码。"), kLanOpen, "无法生成局域网访问码。"},
      {renewed,
       "已开放：http://"
       "192.168.1.24:51763。手机只提交任务，读不到密钥。访问码：Kp7mQ2xW9aZe（生成于 "
       "2026-12-15 ",
       "已换新访问码，旧访问码和已登录的手机都需重新输入。"},
  };
  for (const auto& c : cases) {
    hold("renew_lan_access_code");
    const auto before = calls_of("renew_lan_access_code").size();
    play({{"click", "#renew-code"}});
    ASSERT_TRUE(eventually([&] { return calls_of("renew_lan_access_code").size() == before + 1; }));
    EXPECT_EQ(calls_of("renew_lan_access_code").back().args, nlohmann::json::object());
    // Can be read after the wait for the call because the hold keeps the reply back; without it
    // the final text could already be there.
    EXPECT_EQ(form()["formStatus"], "正在更换访问码…");
    release("renew_lan_access_code", c.reply);
    EXPECT_TRUE(eventually([&] { return form()["formStatus"] == c.shown; })) << c.shown;
    // Checked after the status text has arrived, when the reply has been handled. In the failing
    // case this shows that the code on display was left alone.
    EXPECT_TRUE(form()["lanStatus"].get<std::string>().starts_with(c.code_line))
        << form()["lanStatus"];
  }
}

// The list as the user and assistive technology see it, and whether its options are built
// the way the page promises.
constexpr const char* kReadList = R"JS((() => {
  const model = document.getElementById("model");
  const list = document.getElementById("model-listbox");
  const options = [...list.children];
  const wellFormed = options.every((option, index) =>
    option.id === "model-option-" + index &&
    option.className === "combobox-option" &&
    option.getAttribute("role") === "option" &&
    option.dataset.index === String(index) &&
    option.dataset.value === option.textContent &&
    ["true", "false"].includes(option.getAttribute("aria-selected")));
  return {
    open: !list.hidden,
    shown: getComputedStyle(list).display !== "none",
    expanded: model.getAttribute("aria-expanded"),
    items: options.map((option) => option.textContent),
    active: options.findIndex((option) => option.getAttribute("aria-selected") === "true"),
    activeCount: options.filter((option) => option.getAttribute("aria-selected") === "true").length,
    descendant: model.getAttribute("aria-activedescendant"),
    value: model.value,
    focused: document.activeElement ? document.activeElement.id : null,
    wellFormed,
  };
})())JS";

// One walk through the model field: the snapshot to start from, the steps, and what the list must
// look like afterwards.
struct ListCase {
  const char* name;
  const char* provider;
  // Saved as the provider's model before the page reads its state. An empty string means that
  // nothing is saved, and the page then fills in a default name of its own.
  const char* model;
  std::vector<Step> steps;
  // A member not named here is not compared, but the general checks in FollowsTheUser still apply
  // to the list.
  nlohmann::json expected;        // the members of kReadList to compare
  // Null means "do not check". False is a real expectation: the page left the key to the browser
  // or the input method.
  nlohmann::json last = nullptr;  // what the last step answers (a key: defaultPrevented)
};
// Names the case in test listings (the default prints its bytes).
inline void PrintTo(const ListCase& c, std::ostream* os) {
  *os << c.name;
}

// The order counts, because cases name positions in it: gpt-image-2 is at 4 and gpt-image-1 at 5,
// the last. The two names with "flare", at 1 and 3, are what the filter cases expect to remain.
const nlohmann::json kOpenAiStyle = {
    "gpt-image-2.6-sunburst", "gpt-image-2.6-flare", "gpt-image-2.5-sunburst",
    "gpt-image-2.5-flare",    "gpt-image-2",         "gpt-image-1"};

// Makes the case's provider the active one, so its suggestions are offered without first choosing
// a tile.
class SettingsModelList : public SettingsForm, public ::testing::WithParamInterface<ListCase> {
 protected:
  SettingsModelList() {
    auto state = sample_state(GetParam().provider);
    // The provider has to be one of the sample's five. For any other id this would add an entry
    // that holds nothing but a model.
    state["providers"][GetParam().provider]["model"] = GetParam().model;
    show(state);
  }
};

TEST_P(SettingsModelList, FollowsTheUser) {
  const auto& c = GetParam();
  SCOPED_TRACE(c.name);
  // A save started by mistake would be recorded and then wait, without a refresh that repaints the
  // field under test.
  hold("set_desktop_settings");
  auto last = play(c.steps);
  // Read once after the last step, so all the checks below describe the same moment.
  auto list = value("list", kReadList);
  for (const auto& [key, wanted] : c.expected.items()) EXPECT_EQ(list[key], wanted) << key;
  // The guard keeps a case that says nothing about its last step from demanding a null answer.
  if (!c.last.is_null()) {
    EXPECT_EQ(last, c.last);
  }
  EXPECT_TRUE(calls_of("set_desktop_settings").empty()) << "the list never saves";
  // Whatever the case, the list and its ARIA state agree.
  EXPECT_TRUE(list["wellFormed"].get<bool>()) << "options carry id, class, role, index, value";
  // The hidden attribute alone is not enough: a style rule that sets display would still show the
  // list, so the computed style is compared as well.
  EXPECT_EQ(list["shown"], list["open"]) << "a hidden list is not displayed";
  // The attribute holds the words "true" and "false", not a boolean, hence the conversion.
  EXPECT_EQ(list["expanded"], list["open"].get<bool>() ? "true" : "false");
  // The active index is that of the first selected option, so a second one would go unnoticed
  // without this count.
  EXPECT_LE(list["activeCount"].get<int>(), 1);
  const int active = list["active"].get<int>();
  // With option 5 active the field must point to "model-option-5". With none active the attribute
  // has to be absent, which reads as null; an empty string would fail.
  EXPECT_EQ(list["descendant"],
            active >= 0 ? nlohmann::json("model-option-" + std::to_string(active)) : nullptr);
  // Closing also removes the options, so no stale ids are left for aria-activedescendant to point
  // to.
  if (!list["open"].get<bool>()) {
    EXPECT_EQ(list["items"], nlohmann::json::array());
  }
  release("set_desktop_settings", Json());
}

// Usually the first step, because key steps go to the focused element. It plays the press, the
// focus and the click, so it opens the list on first use and reopens it when the field already has
// the focus.
const Step kFocusModel{"click", "#model"};

// Focusing opens the list, so cases about a closed one press Escape first. Example for Enter:
// "flare" leaves two items with none active (-1), two presses of Arrow Down move to 0 and then 1,
// and Enter puts gpt-image-2.5-flare in the field. Arrow Down from the last position, 5, wraps to
// 0. While the input method composes, no key may be prevented or move the active item, so 4 stays
// 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsModelList,
    ::testing::Values(
        ListCase{
            "focus lists every suggestion with the exact match active",
            "openai",
            "gpt-image-1",
            {kFocusModel},
            {{"open", true}, {"items", kOpenAiStyle}, {"active", 5}, {"value", "gpt-image-1"}}},
        ListCase{"typing a fragment filters, nothing active",
                 "openai",
                 "gpt-image-1",
                 {kFocusModel, {"replace", "flare"}},
                 {{"open", true},
                  {"items", {"gpt-image-2.6-flare", "gpt-image-2.5-flare"}},
                  {"active", -1}}},
        ListCase{
            "a full name in capitals is the active match",
            "openai",
            "",
            {kFocusModel, {"replace", "GPT-IMAGE-1"}},
            {{"open", true}, {"items", {"gpt-image-1"}}, {"active", 0}, {"value", "GPT-IMAGE-1"}}},
        ListCase{"apimart: one suggestion on focus",
                 "apimart",
                 "my-model",
                 {kFocusModel},
                 {{"open", true}, {"items", {"gpt-image-2"}}, {"active", -1}}},
        ListCase{"apimart: text that matches nothing closes the list",
                 "apimart",
                 "",
                 {kFocusModel, {"replace", "zzz"}},
                 {{"open", false},
                  {"items", nlohmann::json::array()},
                  {"active", -1},
                  {"value", "zzz"}}},
        ListCase{"Arrow Up on a closed list with an unknown model opens at the last suggestion",
                 "openai",
                 "house-model",
                 {kFocusModel, {"key", "Escape"}, {"key", "ArrowUp"}},
                 {{"open", true}, {"items", kOpenAiStyle}, {"active", 5}},
                 true},
        ListCase{"Arrow Up on a closed list keeps a matching model active",
                 "openai",
                 "gpt-image-2",
                 {kFocusModel, {"key", "Escape"}, {"key", "ArrowUp"}},
                 {{"open", true}, {"items", kOpenAiStyle}, {"active", 4}}},
        ListCase{"Arrow Down on a closed list with an unknown model opens at the first suggestion",
                 "gemini",
                 "house-model",
                 {kFocusModel, {"key", "Escape"}, {"key", "ArrowDown"}},
                 {{"open", true}, {"active", 0}}},
        ListCase{"Arrow Down on the last suggestion wraps to the first",
                 "openai",
                 "gpt-image-1",
                 {kFocusModel, {"key", "ArrowDown"}},
                 {{"open", true}, {"active", 0}, {"value", "gpt-image-1"}}},
        ListCase{"Arrow Up on the first suggestion wraps to the last",
                 "ark",
                 "",
                 {kFocusModel, {"key", "ArrowDown"}, {"key", "ArrowUp"}},
                 {{"open", true}, {"active", 2}}},
        ListCase{"Enter on an open list takes the active item",
                 "openai",
                 "",
                 {kFocusModel,
                  {"replace", "flare"},
                  {"key", "ArrowDown"},
                  {"key", "ArrowDown"},
                  {"key", "Enter"}},
                 {{"open", false},
                  {"items", nlohmann::json::array()},
                  {"active", -1},
                  {"value", "gpt-image-2.5-flare"}},
                 true},
        ListCase{"Enter on an open list without an active item only closes it",
                 "openai",
                 "",
                 {kFocusModel, {"replace", "flare"}, {"key", "Enter"}},
                 {{"open", false}, {"value", "flare"}},
                 true},
        // Left alone, Enter submits the form (see EnterInATextFieldSaves).
        ListCase{"Enter on a closed list is left to the form",
                 "openai",
                 "",
                 {kFocusModel,
                  {"replace", "flare"},
                  {"key", "ArrowDown"},
                  {"key", "Enter"},
                  {"key", "Enter"}},
                 {{"open", false}, {"value", "gpt-image-2.6-flare"}},
                 false},
        ListCase{"Escape closes the list and keeps the text",
                 "openai",
                 "gpt-image-2",
                 {kFocusModel, {"key", "Escape"}},
                 {{"open", false},
                  {"items", nlohmann::json::array()},
                  {"value", "gpt-image-2"},
                  {"focused", "model"}},
                 true},
        ListCase{"clicking the focused field reopens a closed list",
                 "openai",
                 "gpt-image-2",
                 {kFocusModel, {"key", "Escape"}, kFocusModel},
                 {{"open", true}, {"items", kOpenAiStyle}, {"active", 4}}},
        ListCase{"pointer over an option makes it active, the focus stays in the field",
                 "openai",
                 "gpt-image-1",
                 {kFocusModel, {"hover", "#model-option-2"}},
                 {{"open", true}, {"active", 2}, {"focused", "model"}}},
        ListCase{"clicking an option takes it and closes the list",
                 "gemini",
                 "",
                 {kFocusModel, {"click", "#model-option-1"}},
                 {{"open", false}, {"value", "gemini-3-pro-image"}, {"focused", "model"}}},
        ListCase{"leaving the field closes the list",
                 "openai",
                 "gpt-image-1",
                 {kFocusModel, {"focus", "#base-url"}},
                 {{"open", false}, {"focused", "base-url"}}},
        ListCase{"a pointer press outside the combobox closes the list",
                 "openai",
                 "gpt-image-1",
                 {kFocusModel, {"pointerdown", ".titlebar"}},
                 {{"open", false}, {"focused", "model"}}},
        ListCase{"a pointer press inside the combobox leaves it open",
                 "openai",
                 "gpt-image-1",
                 {kFocusModel, {"pointerdown", "#model-option-0"}},
                 {{"open", true}, {"active", 5}}},
        ListCase{"keys are left to the input method while it composes",
                 "openai",
                 "gpt-image-2",
                 {kFocusModel,
                  {"composing", "ArrowDown"},
                  {"composing", "Escape"},
                  {"composing", "Enter"}},
                 {{"open", true}, {"active", 4}},
                 false},
        ListCase{"choosing another provider closes the list",
                 "openai",
                 "gpt-image-1",
                 {kFocusModel, {"check", "gemini"}},
                 {{"open", false}, {"value", "gemini-2.5-flash-image"}}}));

// Save and clear share their flow: pending text, the call, then a refresh and the done text.
struct Action {
  const char* name;
  // A selector for the button to click. Save uses the form's submit button and clear has a button
  // of its own.
  const char* trigger;
  const char* pending;
  const char* done;
  // Decides two members of the call: the clearKey flag and whether the typed key is sent or
  // replaced by an empty string.
  bool clear_key;
};
// Names the case in test listings (the default prints its bytes).
inline void PrintTo(const Action& c, std::ostream* os) {
  *os << c.name;
}

// Runs each test below once for save and once for clear, with the same filled form.
class SettingsApply : public SettingsForm, public ::testing::WithParamInterface<Action> {
 protected:
  void fill() {
    // The provider has to come first, because choosing one repaints model and address and empties
    // the key. "set" replaces a field's value, so this can be played again on a form that is
    // already filled. "#model= gemini-3-pro-image" splits at "=", which keeps the leading space.
    play({{"click", "input[name=provider][value=gemini]"},
          {"set", "#model= gemini-3-pro-image"},
          {"set", "#base-url=https://g.proxy/v1beta"},
          {"set", "#api-key=  sk-new-key "},
          {"set", "#lan=off"}});
  }
  // Clearing sends the other fields too, so changes to model, address or LAN go along with it. The
  // key field is filled in both cases, but its text must not be sent when the key is to be
  // cleared.
  nlohmann::json sent() const {
    // The texts go as typed: trimming is the shell's business.
    return {{"provider", "gemini"},
            {"apiKey", GetParam().clear_key ? "" : "  sk-new-key "},
            {"model", " gemini-3-pro-image"},
            {"baseUrl", "https://g.proxy/v1beta"},
            {"lan", false},
            {"clearKey", GetParam().clear_key}};
  }
};

TEST_P(SettingsApply, SendsTheFormWaitsThenRefreshesAndReports) {
  const auto& a = GetParam();
  // What the refresh will find. "-key" are the last four characters of the typed key once its
  // outer spaces are gone. Clear gets the same snapshot: the page paints what it is told and does
  // not work out the key's status itself.
  auto after = sample_state("gemini");
  after["providers"]["gemini"]["configured"] = true;
  after["providers"]["gemini"]["last4"] = "-key";
  // Set before the click, so that the pending text stays in place and the calls can be counted
  // while the shell seems to work.
  hold("set_desktop_settings");
  fill();
  play({{"click", a.trigger}});
  // Read directly after the click: the page writes this text before it waits for the shell.
  EXPECT_EQ(form()["formStatus"], a.pending);
  ASSERT_TRUE(eventually([&] { return calls_of("set_desktop_settings").size() == 1; }));
  EXPECT_EQ(calls_of("set_desktop_settings").back().args, sent());
  // Nothing is locked while the shell works: a second press is a second call.
  play({{"click", a.trigger}});
  ASSERT_TRUE(eventually([&] { return calls_of("set_desktop_settings").size() == 2; }));

  // Has to come before the release, since the page reads the state again as soon as its change is
  // answered and would otherwise get the openai snapshot.
  show(after);
  release("set_desktop_settings", Json());
  ASSERT_TRUE(eventually([&] { return form()["formStatus"] == a.done; }));
  auto f = form();
  EXPECT_EQ(f["apiKey"], "");
  EXPECT_EQ(f["provider"], "gemini");
  // Comes from the new snapshot. The one painted first had no key for gemini, so this text proves
  // that the refresh was painted.
  EXPECT_EQ(f["keyStatus"], "钥匙串已有密钥（末四位 -key）。留空保存会保持原值。");
  // The read comes after the change, not before it; in the other order the page would show the old
  // state.
  EXPECT_EQ(calls().back().command, "get_desktop_state");
}

TEST_P(SettingsApply, AFailureIsShownAndTheTypedFieldsStay) {
  // The two places where the flow can break: the change itself, or the read that follows a change
  // that went through.
  struct Case {
    const char* failing;
    const char* message;
    bool refreshed;  // the change went through, so the key field is emptied
  } cases[] = {
      {"set_desktop_settings", "无法写入 desktop.json：磁盘已满", false},
      {"get_desktop_state", "读取设置失败", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    stand_in("set_desktop_settings", [](const Invocation&) -> Result<Json> { return Json(); });
    stand_in(c.failing, [&c](const Invocation&) -> Result<Json> { return fail(c.message); });
    const auto reads = calls_of("get_desktop_state").size();
    fill();
    play({{"click", GetParam().trigger}});
    // The two messages differ, so the text left by the first round cannot satisfy the wait in the
    // second.
    ASSERT_TRUE(eventually([&] { return form()["formStatus"] == c.message; }));
    auto f = form();
    // After a refused change the typed key stays for another try. Once the change went through it
    // is emptied, even though the refresh failed.
    EXPECT_EQ(f["apiKey"], c.refreshed ? "" : "  sk-new-key ");
    EXPECT_EQ(f["model"], " gemini-3-pro-image");
    EXPECT_EQ(f["baseUrl"], "https://g.proxy/v1beta");
    EXPECT_EQ(f["provider"], "gemini");
    // A refused change is not followed by a read. In the other case there is exactly one, the read
    // that fails, and it is not tried again.
    EXPECT_EQ(calls_of("get_desktop_state").size(), reads + (c.refreshed ? 1 : 0));
    // Puts a working read back before the next round. It also replaces the failing answer that
    // refers to an element of the local cases array.
    show(sample_state("openai"));
  }
}

// The texts are compared whole. Save takes the form's submit path and clear a plain button, so
// running both shows that the two entries lead to the same flow.
INSTANTIATE_TEST_SUITE_P(Actions, SettingsApply,
                         ::testing::Values(Action{"save", "#settings-form button[type=submit]",
                                                  "正在保存…", "已保存，本机服务已重启。", false},
                                           Action{"clear", "#clear-key", "正在清除…",
                                                  "已清除此引擎密钥并重启服务。", true}));

// The url field does not block a save: the shell judges the address.
TEST_F(SettingsForm, SubmittingWithAnAddressThatIsNoUrlStillSaves) {
  // Never answered with success here, so the pending text can be checked without a race.
  hold("set_desktop_settings");
  play({{"set", "#base-url=not a url"}});
  // requestSubmit goes through the browser's own validation and fires the submit event, as a press
  // on the button does. submit() would skip both, so the test would say nothing about whether the
  // url field blocks.
  run_script("settings", "document.getElementById('settings-form').requestSubmit();");
  ASSERT_TRUE(eventually([&] { return calls_of("set_desktop_settings").size() == 1; }));
  EXPECT_EQ(calls_of("set_desktop_settings").back().args["baseUrl"], "not a url");
  EXPECT_EQ(form()["formStatus"], "正在保存…");
  // Ends the held call with a failure, because a failed save is not followed by another read of
  // the state.
  release("set_desktop_settings", fail("stop"));
}

TEST_F(SettingsForm, ThePolicyReportsTheRefusedScriptAndTheMarkupHasNoInlineScript) {
  // The policy refuses inline scripts, so one in the markup would not run; the page's own code has
  // to come from files.
  EXPECT_EQ(value("inline", "document.querySelectorAll('script:not([src])').length"), 0);
  // The listener is added before the script, or the report could be missed. The promise waits 200
  // ms for the event and then gives a pair: whether the script ran, and the directives reported.
  auto seen = value("violations",
                    "new Promise(r => { const seen = [];"
                    " document.addEventListener('securitypolicyviolation',"
                    "   e => seen.push(e.effectiveDirective));"
                    " const s = document.createElement('script');"
                    " s.textContent = 'window.__inlineRan = true'; document.body.append(s);"
                    " setTimeout(() => r([window.__inlineRan === true, seen]), 200); })");
  // Stops here if the evaluation gave something else, since the next lines index into the pair.
  ASSERT_TRUE(seen.is_array());
  EXPECT_EQ(seen[0], false);
  ASSERT_EQ(seen[1].size(), 1u) << seen;
  // rfind from position 0 is a test for a prefix, so both script-src and script-src-elem are
  // accepted.
  EXPECT_EQ(seen[1][0].get<std::string>().rfind("script-src", 0), 0u) << seen;
  auto problems = take_problems();
  // The fixture notes the same refusal as a page problem. Exactly one is expected, so any further
  // problem on the page fails the test as well.
  ASSERT_EQ(problems.size(), 1u) << problems;
  EXPECT_EQ(problems[0].get<std::string>().rfind("policy: script-src", 0), 0u) << problems;
}

// Without the injected bridge the first read fails at once with the page's own text.
class SettingsWithoutBridge : public SettingsPage {
 protected:
  SettingsWithoutBridge() {
    wait_for_snapshot_ = false;
    with_bridge_ = false;
  }
};

TEST_F(SettingsWithoutBridge, TheFirstReadShowsTheBridgeIsMissingAndKeepsTheMarkupTexts) {
  // typeof gives "undefined" for a missing bridge instead of throwing. The checked tile is read
  // without a fallback because the markup itself checks one.
  const std::string read = R"JS((() => {
    const $ = (id) => document.getElementById(id);
    return {
      bridge: typeof window.quillory,
      formStatus: $("form-status").textContent,
      keyStatus: $("key-status").textContent,
      lanStatus: $("lan-status").textContent,
      provider: document.querySelector('input[name="provider"]:checked').value,
    };
  })())JS";
  // The fixture does not wait in this setup, so the test has to wait for the page's first read to
  // fail.
  ASSERT_TRUE(
      eventually([&] { return evaluate("settings", read)["formStatus"] == "桌面桥接不可用"; }));
  auto f = evaluate("settings", read);
  EXPECT_EQ(f["bridge"], "undefined");
  // The markup's own "reading" text stays, which shows that the failure did not run the code that
  // paints a snapshot.
  EXPECT_EQ(f["keyStatus"], "正在读取钥匙串…");
  EXPECT_EQ(f["provider"], "apimart");
  EXPECT_EQ(
      f["lanStatus"],
      "默认只有这台电脑能打开工作台。开启局域网访问后，同一局域网里的手机凭局域网访问码即可使用。"
      "手机读不到密钥。");
  // The page noticed the missing bridge by itself; no command got as far as the recorder.
  EXPECT_TRUE(calls().empty());
}

// A failed first read shows its text and leaves the texts of the markup.
class SettingsFirstReadFails : public SettingsForm {
 protected:
  // Replaces the working answer of the base constructor. Nothing will be painted from a failed
  // read, so the wait for a snapshot is off here too.
  SettingsFirstReadFails() {
    wait_for_snapshot_ = false;
    stand_in("get_desktop_state",
             [](const Invocation&) -> Result<Json> { return fail("读取设置失败：权限不足"); });
  }
};

TEST_F(SettingsFirstReadFails, ShowsItsTextAndKeepsTheMarkupTexts) {
  // With no wait in the fixture, this line is what makes sure the first read has ended before the
  // other fields are compared.
  ASSERT_TRUE(eventually([&] { return form()["formStatus"] == "读取设置失败：权限不足"; }));
  auto f = form();
  EXPECT_EQ(f["keyStatus"], "正在读取钥匙串…");
  // The hint and the folder line have no text in the markup and are filled from a snapshot, so
  // they stay empty here.
  EXPECT_EQ(f["engineHint"], "");
  EXPECT_EQ(f["dataDir"], "");
  // The tile checked in the markup. The openai snapshot set by the base fixture would have moved
  // the choice, so it was not used.
  EXPECT_EQ(f["provider"], "apimart");
  EXPECT_EQ(
      f["lanStatus"],
      "默认只有这台电脑能打开工作台。开启局域网访问后，同一局域网里的手机凭局域网访问码即可使用。"
      "手机读不到密钥。");
}

// Ids in order, roles, labels and attributes, as painted from an openai snapshot.
TEST_F(SettingsForm, MarkupCarriesIdsRolesAndLabels) {
  // Mostly fixed markup, but two values come from the snapshot: the checked openai tile and the
  // placeholder of the address field. The objects are compared whole, so a member added to the
  // script has to be added here too.
  const auto expected = nlohmann::json::parse(
      R"JSON({"lang": "zh-CN", "title": "设置", "header": {"drag": true, "text": ["QUILLORY", "设置"]}, "firstInForm": true, "legend": "生图引擎", "tiles": [["apimart", "APIMart", false], ["openai", "OpenAI", true], ["gemini", "Gemini", false], ["ark", "方舟 Seedream", false], ["custom", "兼容端点", false]], "inOrder": true, "modelField": true, "modelLabel": "模型", "combobox": "combobox", "model": {"type": "text", "spellcheck": "false", "autocomplete": "off", "role": "combobox", "aria-expanded": "false", "aria-autocomplete": "list", "aria-controls": "model-listbox"}, "listbox": {"class": "combobox-list", "role": "listbox", "aria-label": "模型候选项", "hidden": true}, "baseUrlLabel": "接口地址 可空则用默认；兼容端点必填", "baseUrl": {"type": "url", "spellcheck": "false", "autocomplete": "off", "placeholder": "https://api.openai.com/v1"}, "apiKeyLabel": "API Key", "apiKey": {"type": "password", "autocomplete": "off"}, "keyPlaceholderEndsWithEllipsis": true, "buttons": [["button", "ghost", "测试连接"], ["button", "ghost", "清除此引擎密钥"], ["button", "ghost", "更换访问码"], ["button", "ghost", "打开数据文件夹"]], "submit": "保存并重启服务", "hints": [true, true, true, true, true], "roles": ["status", "status"], "lanRow": ["checkbox", "check", "允许同一 Wi-Fi 访问"], "path": "path"})JSON");
  // inOrder checks each id against the one before it. A nested element counts as following the
  // element that contains it, so the form can head the list and model can come after its combobox.
  // Attributes are read as written, while hidden, the buttons' type and the checked tiles are read
  // as live properties.
  EXPECT_EQ(value("markup", R"JS((() => {
        const $ = (id) => document.getElementById(id);
        const ids = ["settings-form", "engine-hint", "model-combobox", "model", "model-listbox",
          "base-url", "api-key", "key-status", "test-key", "clear-key", "test-status", "lan",
          "lan-status", "renew-code", "data-dir", "open-data", "form-status"];
        const inOrder = ids.every((id, i) => i === 0 ||
          ($(ids[i - 1]).compareDocumentPosition($(id)) & Node.DOCUMENT_POSITION_FOLLOWING));
        const attrs = (id, ...names) => Object.fromEntries(names.map((n) => [n, $(id).getAttribute(n)]));
        const header = document.querySelector("header");
        const submit = document.querySelector('#settings-form button[type="submit"]');
        return {
          lang: document.documentElement.lang,
          title: document.title,
          header: { drag: header.hasAttribute("data-drag-region"), text: header.innerText.split("\n").filter(Boolean) },
          firstInForm: $("settings-form").firstElementChild.matches("fieldset.engines"),
          legend: document.querySelector("fieldset.engines legend").textContent,
          tiles: [...document.querySelectorAll('fieldset.engines label input[name="provider"]')]
            .map((r) => [r.value, r.closest("label").textContent.trim(), r.checked]),
          inOrder,
          modelField: $("model").closest(".field").classList.contains("model-field"),
          modelLabel: document.querySelector('label[for="model"]').textContent,
          combobox: $("model-combobox").className,
          model: attrs("model", "type", "spellcheck", "autocomplete", "role", "aria-expanded",
            "aria-autocomplete", "aria-controls"),
          listbox: { ...attrs("model-listbox", "class", "role", "aria-label"), hidden: $("model-listbox").hidden },
          baseUrlLabel: document.querySelector('label[for="base-url"]').textContent,
          baseUrl: attrs("base-url", "type", "spellcheck", "autocomplete", "placeholder"),
          apiKeyLabel: document.querySelector('label[for="api-key"]').textContent,
          apiKey: attrs("api-key", "type", "autocomplete"),
          keyPlaceholderEndsWithEllipsis: $("api-key").placeholder.endsWith("…"),
          buttons: ["test-key", "clear-key", "renew-code", "open-data"].map((id) =>
            [$(id).type, $(id).className, $(id).textContent]),
          submit: submit.textContent,
          hints: ["engine-hint", "key-status", "test-status", "lan-status", "form-status"]
            .map((id) => $(id).classList.contains("hint")),
          roles: [$("test-status").getAttribute("role"), $("form-status").getAttribute("role")],
          lanRow: [$("lan").type, $("lan").closest("label").className, $("lan").closest("label").textContent.trim()],
          path: $("data-dir").className,
        };
      })())JS"),
            expected);
}

struct Painting {
  const char* name;
  // Called in the fixture's constructor, so each case builds its own snapshot by starting from
  // sample_state and changing a few members.
  std::function<Json()> state;
  nlohmann::json expected;  // members of kReadForm
};
// Names the case in test listings (the default prints its bytes).
inline void PrintTo(const Painting& c, std::ostream* os) {
  *os << c.name;
}

class SettingsPaints : public SettingsForm, public ::testing::WithParamInterface<Painting> {
 protected:
  // The base constructor has already set the openai snapshot; this one replaces it before the page
  // is read.
  SettingsPaints() { show(GetParam().state()); }
};

TEST_P(SettingsPaints, TheSnapshot) {
  SCOPED_TRACE(GetParam().name);
  // Needs no wait of its own: this fixture leaves the wait for the first snapshot switched on.
  auto f = form();
  // The four members that are the same for every painting: nothing typed, no messages, and the
  // folder from sample_state.
  nlohmann::json expected = {{"testStatus", ""},
                             {"apiKey", ""},
                             {"formStatus", ""},
                             {"dataDir", "任务目录：/home/lin/.local/share/quillory/jobs"}};
  // Adds the case's members to the common ones and would override any of the same name. The
  // comparison is for the whole form, so a case has to name the other eight members itself.
  expected.update(GetParam().expected);
  EXPECT_EQ(f, expected);
  std::vector<std::string> commands;
  for (auto& call : calls()) commands.push_back(call.command);
  // Painting sends nothing: the first read is the only call, even when the snapshot names an
  // unknown provider or lacks a model.
  EXPECT_EQ(commands, std::vector<std::string>{"get_desktop_state"});
}

// Shown when sharing is off, and also when it is on but no address is known. It is one sentence
// shorter than the markup's text, so a painted page can be told from one that never got a
// snapshot.
constexpr const char* kLanShort =
    "默认只有这台电脑能打开工作台。开启局域网访问后，同一局域网里的手机凭局域网访问码即可使用。";

// The last three cases cover fallbacks. An unknown id selects apimart and shows that provider's
// key ending, 9f2c. An empty model gives the provider's default name. A key without known last
// digits is shown as ****.
INSTANTIATE_TEST_SUITE_P(
    States, SettingsPaints,
    ::testing::Values(
        Painting{"active provider with its own model, address, key and LAN sharing",
                 [] {
                   // The model and the address both differ from the page's defaults, so seeing
                   // them proves that the saved values win. The placeholder keeps the default
                   // address.
                   auto s = sample_state("openai");
                   s["providers"]["openai"]["model"] = "gpt-image-2.5-flare";
                   s["providers"]["openai"]["baseUrl"] = "https://proxy.lan/v1";
                   return s;
                 },
                 {{"provider", "openai"},
                  {"engineHint", "官方 Images edits，参考图走 multipart。"},
                  {"model", "gpt-image-2.5-flare"},
                  {"baseUrl", "https://proxy.lan/v1"},
                  {"placeholder", "https://api.openai.com/v1"},
                  {"keyStatus", "钥匙串已有密钥（末四位 Xa7Q）。留空保存会保持原值。"},
                  {"lan", true},
                  {"lanStatus", kLanOpen}}},
        Painting{"unknown provider id selects apimart",
                 [] {
                   // sample_state has no entry for this id, so the model, key and hint expected
                   // below can come from apimart alone.
                   auto s = sample_state("midjourney");
                   // With sharing off, the address and the code are null as well, and the page
                   // must paint that without failing.
                   s["lan"] = false;
                   s["lanUrl"] = nullptr;
                   s["lanAccessCode"] = nullptr;
                   return s;
                 },
                 {{"provider", "apimart"},
                  {"engineHint", "异步 gpt-image-2，现有工作流。"},
                  {"model", "gpt-image-2"},
                  {"baseUrl", ""},
                  {"placeholder", "https://api.apimart.ai/v1"},
                  {"keyStatus", "钥匙串已有密钥（末四位 9f2c）。留空保存会保持原值。"},
                  {"lan", false},
                  {"lanStatus", kLanShort}}},
        Painting{"no saved model or address; configured without last4",
                 [] {
                   auto s = sample_state("ark");
                   s["providers"]["ark"]["model"] = "";
                   // last4 stays null from the sample, which gives a configured key whose ending
                   // is unknown.
                   s["providers"]["ark"]["configured"] = true;
                   return s;
                 },
                 {{"provider", "ark"},
                  {"engineHint", "火山方舟 Seedream，同步返回。"},
                  {"model", "doubao-seedream-4-0-250828"},
                  {"baseUrl", ""},
                  {"placeholder", "https://ark.cn-beijing.volces.com/api/v3"},
                  {"keyStatus", "钥匙串已有密钥（末四位 ****）。留空保存会保持原值。"},
                  {"lan", true},
                  {"lanStatus", kLanOpen}}},
        Painting{"LAN on without an address; custom endpoint without a key",
                 [] {
                   auto s = sample_state("custom");
                   // lan stays true, so the box is ticked while the text falls back to the short
                   // one: the address decides the text, the flag decides the box.
                   s["lanUrl"] = nullptr;
                   return s;
                 },
                 {{"provider", "custom"},
                  {"engineHint", "OpenAI Images /images/edits 形态，不是 APIMart 异步协议。"},
                  {"model", "gpt-image-1"},
                  {"baseUrl", ""},
                  {"placeholder", "https://api.example.com/v1"},
                  {"keyStatus", kNoKey},
                  {"lan", true},
                  {"lanStatus", kLanShort}}}));

}  // namespace
}  // namespace quillory::platform::gtk::testing
