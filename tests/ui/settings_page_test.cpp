// The settings page in the engine we ship: settings.html over quillory:// under the shell's
// content security policy, in the window the shell opens, talking through the real bridge to
// the real command dispatcher and permission check.
#include <fstream>

#include "settings_page_fixture.h"

namespace quillory::platform::gtk::testing {
namespace {

TEST_F(SettingsPage, RunsUnderThePolicyAndPaintsTheShellsSnapshot) {
  auto state = shell::app_state(app);
  EXPECT_EQ(value("key", "document.getElementById('key-status').textContent"),
            "还没有密钥。保存后只进钥匙串，不会写进任务文件。");
  EXPECT_EQ(value("dir", "document.getElementById('data-dir').textContent"),
            "任务目录：" + state->service.jobs_dir.string());
  EXPECT_EQ(value("provider", "document.querySelector('input[name=provider]:checked').value"),
            "apimart");
  EXPECT_EQ(value("model", "document.getElementById('model').value"), "gpt-image-2");
  // An inline script is refused by the policy; the page's own module ran (it painted above).
  EXPECT_EQ(value("inline",
                  "new Promise(r => { const s = document.createElement('script');"
                  " s.textContent = 'window.__inlineRan = true'; document.head.append(s);"
                  " setTimeout(() => r(window.__inlineRan === true), 100); })"),
            false);
  // That refusal is the one problem of this case.
  auto problems = take_problems();
  ASSERT_EQ(problems.size(), 1u) << problems;
  EXPECT_EQ(problems[0].get<std::string>().rfind("policy: script-src", 0), 0u) << problems;
}

TEST_F(SettingsPage, LinuxWordingAndNoRoomForWindowButtons) {
  EXPECT_EQ(value("platform", "document.documentElement.dataset.platform"), "linux");
  auto lan = value("lan", "document.getElementById('lan-status').textContent").get<std::string>();
  EXPECT_NE(lan.find("只有这台电脑能打开"), std::string::npos) << lan;
  EXPECT_EQ(lan.find("Mac"), std::string::npos) << lan;
  EXPECT_EQ(value("indent", "getComputedStyle(document.querySelector('.titlebar')).paddingLeft"),
            "20px");
  capture_window("settings", artifacts_dir() + "/settings-linux.png");
}

TEST_F(SettingsPage, FormStatusReservesOnePointFourLinesWhileEmpty) {
  auto sizes = value("sizes",
                     "(() => { const s = document.getElementById('form-status');"
                     " const c = getComputedStyle(s); s.textContent = '';"
                     " return [s.getBoundingClientRect().height, parseFloat(c.lineHeight)]; })()");
  ASSERT_TRUE(sizes.is_array());
  const double height = sizes[0].get<double>(), line = sizes[1].get<double>();
  EXPECT_NEAR(height, 1.4 * line, 0.5) << "line height " << line;
}

// Keys that belong to an input method's composition never drive the model list.
TEST_F(SettingsPage, ModelListIgnoresKeysOfAnInputMethodComposition) {
  const std::string press =
      "(opts) => { const m = document.getElementById('model'); m.blur();"
      " document.getElementById('model-listbox').hidden = true;"
      " const e = new KeyboardEvent('keydown', {key: 'ArrowDown', bubbles: true, cancelable: true,"
      " isComposing: !!opts.composing});"
      " if (opts.keyCode) Object.defineProperty(e, 'keyCode', {get: () => opts.keyCode});"
      " m.dispatchEvent(e);"
      " return !document.getElementById('model-listbox').hidden; }";
  struct Case {
    const char* name;
    const char* options;
    bool opens;
  } cases[] = {
      {"plain arrow down", "{}", true},
      {"while composing", "{composing: true}", false},
      {"keyCode 229", "{keyCode: 229}", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(value("ime", "(" + press + ")(" + c.options + ")"), c.opens) << c.name;
}

TEST_F(SettingsPage, SavingGoesThroughTheDispatcherAndRepaintsFromTheNewSnapshot) {
  auto state = shell::app_state(app);
  run_script("settings",
             "document.getElementById('api-key').value = 'sk-test-9876';"
             "document.querySelector('#settings-form button[type=submit]').click();");
  ASSERT_TRUE(eventually(
      [&] {
        return value("status", "document.getElementById('form-status').textContent") ==
               "已保存，本机服务已重启。";
      },
      std::chrono::seconds(30)))
      << value("status", "document.getElementById('form-status').textContent");
  EXPECT_EQ(value("key", "document.getElementById('key-status').textContent"),
            "钥匙串已有密钥（末四位 9876）。留空保存会保持原值。");
  EXPECT_EQ(value("typed", "document.getElementById('api-key').value"), "");
  std::ifstream saved(state->service.config_path);
  std::string text((std::istreambuf_iterator<char>(saved)), {});
  EXPECT_EQ(text.find("sk-test-9876"), std::string::npos) << "keys never go to desktop.json";
  EXPECT_NE(text.find("apimart"), std::string::npos) << text;

  // Clearing takes the key out of the keyring again (which also leaves the shared test keyring
  // as the other cases expect it).
  run_script("settings", "document.getElementById('clear-key').click();");
  ASSERT_TRUE(eventually(
      [&] {
        return value("status", "document.getElementById('form-status').textContent") ==
               "已清除此引擎密钥并重启服务。";
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(value("key", "document.getElementById('key-status').textContent"),
            "还没有密钥。保存后只进钥匙串，不会写进任务文件。");
}

}  // namespace
}  // namespace quillory::platform::gtk::testing
