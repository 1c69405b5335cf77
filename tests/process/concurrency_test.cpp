// Commands that overlap, with a real service, a slow disk (a pause before each rewrite of
// desktop.json and secrets.json) and a slow keyring: each pair runs at once and must end as if
// its two commands had run one after the other, in either order.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/config/app_config.h"
#include "lib/service/http_client.h"
#include "lib/service/launch.h"
#include "lib/service/termination.h"
#include "lib/settings/desktop_config.h"
#include "lib/settings/providers.h"
#include "lib/settings/secret_store.h"
#include "lib/settings/secrets_file.h"
#include "lib/shell/app_state.h"
#include "lib/shell/commands.h"
#include "lib/shell/lifecycle.h"
#include "lib/shell/menu.h"
#include "lib/shell/menu_commands.h"
#include "platform/headless/headless_app.h"
#include "support/files.h"
#include "support/memory_credential_store.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace quillory::shell {
namespace {

using namespace quillory::settings;
using nlohmann::json;
using quillory::testing::eventually;
using std::chrono::milliseconds;

// Records its environment beside itself (one line a start); answers health and the probe.
constexpr const char* kServer = R"js(
const fs = require('fs'), http = require('http'), path = require('path');
fs.appendFileSync(path.join(__dirname, 'starts.jsonl'), JSON.stringify(process.env) + '\n');
http.createServer((req, res) => {
  let body = '';
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', () => {
    let status = 200, reply = { ok: true, desktop: true };
    if (req.method === 'POST' && req.url === '/api/provider/probe') {
      const p = JSON.parse(body);
      if (p.apiKey) reply = { ok: true, message: p.provider + '|' + p.apiKey };
      else { status = 401; reply = { ok: false, error: 'no key for ' + p.provider }; }
    }
    const text = JSON.stringify(reply);
    res.writeHead(status, { 'Content-Type': 'application/json',
      'Content-Length': Buffer.byteLength(text), Connection: 'close' });
    res.end(text);
  });
}).listen(Number(process.env.PORT), '127.0.0.1');
)js";

constexpr milliseconds kSlowWrite{150};
constexpr milliseconds kSlowKeyring{60};

class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (temp_ / "xdg").c_str(), 1);
    set_credential_store(store_);
    std::filesystem::create_directories(temp_ / "resources" / "workbench");
    std::ofstream(workbench() / "server.js") << kServer;
    app_.set_resources_dir(temp_ / "resources");
  }

  void TearDown() override {
    set_write_pause(milliseconds(0));
    if (started_) {
      if (auto state = app_state(app_)) service::stop_service(state->service);
      app_.request_exit(0);
      app_.wait_exit();
    }
    set_credential_store(nullptr);
    ::unsetenv("XDG_DATA_HOME");
  }

  // The app as the executable builds it, with the real services; the start-up launch is
  // awaited unless told not to.
  void start_app(bool wait_for_service = true) {
    ShellServices services = default_services();
    services.tray_refresher = nullptr;
    app_.start(make_handlers(std::move(services)), {config::main_window_options()});
    started_ = true;
    ASSERT_TRUE(app_.wait_setup());
    if (wait_for_service) {
      ASSERT_TRUE(eventually([&] { return state()->service.ready_port.get() != 0; }));
    }
  }

  std::shared_ptr<AppState> state() { return app_state(app_); }
  std::filesystem::path workbench() const { return temp_ / "resources" / "workbench"; }
  std::filesystem::path data() const { return temp_ / "xdg" / "Quillory"; }
  std::optional<std::string> keychain(std::string_view name) const {
    return store_->peek("quillory.app", name);
  }
  DesktopConfig config() const { return load_desktop_config(data() / "desktop.json"); }
  SecretsMap secrets_file() const { return load_secrets_file(data() / kSecretsFileName); }
  // The environment of the service started last.
  json last_start() const {
    std::ifstream in(workbench() / "starts.jsonl");
    std::string line, last;
    while (std::getline(in, line))
      if (!line.empty()) last = line;
    return json::parse(last, nullptr, false);
  }
  // The running service answers on the port slot.
  bool service_answers() {
    const auto port = state()->service.port.get();
    return port != 0 && service::http_json(port, "/api/health").has_value();
  }

  Result<platform::Json> settings_call(std::string_view command, json args) {
    return app_.fire_invoke("settings", command, std::move(args), app_.embedded_origin());
  }
  static json form(std::string provider, std::string key, bool lan, bool clear = false) {
    return {{"provider", provider}, {"apiKey", key}, {"model", ""},
            {"baseUrl", ""},        {"lan", lan},    {"clearKey", clear}};
  }
  // Chooses toggle-lan as the user would (the mark flips first); its work goes on in a task.
  void toggle_lan_to(bool on) {
    app_.on_main([&] {
      (void)app_.set_menu_item_checked("toggle-lan", on);
      on_menu_command(app_, "toggle-lan");
    });
  }
  // Both at once; each result comes back when its command has ended.
  template <class A, class B>
  static std::pair<std::invoke_result_t<A>, std::invoke_result_t<B>> together(A a, B b) {
    auto first = std::async(std::launch::async, std::move(a));
    auto second = std::async(std::launch::async, std::move(b));
    return {first.get(), second.get()};
  }

  quillory::testing::TempDir temp_;
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
  platform::HeadlessApp app_;
  bool started_ = false;
};

// Save + LAN toggle: neither change is lost, and the file, the running service and the menu
// agree on the LAN flag whichever came last.
TEST_F(ConcurrencyTest, SaveAndLanToggle) {
  start_app();
  const auto navigations = app_.requests("navigate").size();
  set_write_pause(kSlowWrite);
  store_->set_delay(kSlowKeyring);
  auto [saved, toggled] = together(
      [&] { return settings_call("set_desktop_settings", form("openai", "sk-o-1111", false)); },
      [&] {
        toggle_lan_to(true);
        return true;
      });
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(toggled);
  // The toggle's outcome reached the loop too: main followed both starts.
  ASSERT_TRUE(eventually([&] { return app_.requests("navigate").size() >= navigations + 2; }));
  ASSERT_TRUE(eventually([&] { return state()->service.ready_port.get() != 0; }));

  const auto file = config();
  EXPECT_EQ(file.active_provider, "openai") << "the save's change was lost";
  EXPECT_TRUE(file.providers.contains("openai"));
  EXPECT_EQ(file.lan, state()->service.lan.get());
  EXPECT_EQ(app_.menu_item("toggle-lan").is_checked(), file.lan);
  EXPECT_EQ(app_.menu_item("copy-lan").is_enabled(), file.lan);
  EXPECT_EQ(last_start()["LAN_HOST"], file.lan ? "0.0.0.0" : "127.0.0.1");
  EXPECT_EQ((*saved)["provider"], "openai");
  EXPECT_EQ(keychain("provider.openai"), "sk-o-1111");
  // The access code the service got, if LAN is on, is the one kept; nothing stays in the file.
  const auto members = secrets_file();
  EXPECT_FALSE(members.contains("provider.openai"));
  if (file.lan) {
    EXPECT_EQ(last_start()["ZOLVEK_ACCESS_CODE"], keychain("lan.accessCode"));
  }
  EXPECT_TRUE(service_answers());
}

// Clear the apimart key + a launch: the launch never copies the old key back between the two
// names, and the .env does not bring it back either.
TEST_F(ConcurrencyTest, ClearKeyAndLaunch) {
  store_->put("quillory.app", "provider.apimart", "sk-a-old1");
  store_->put("quillory.app", "APIMART_API_KEY", "sk-a-old1");
  std::ofstream(workbench() / ".env") << "APIMART_API_KEY=sk-env-2222\n";
  start_app();
  set_write_pause(kSlowWrite);
  store_->set_delay(kSlowKeyring);
  auto [cleared, launched] = together(
      [&] { return settings_call("set_desktop_settings", form("apimart", "", false, true)); },
      [&] { return restart_service(app_); });
  ASSERT_TRUE(cleared) << cleared.error();
  ASSERT_TRUE(launched) << launched.error();

  EXPECT_EQ(keychain("provider.apimart"), std::nullopt);
  EXPECT_EQ(keychain("APIMART_API_KEY"), std::nullopt);
  const auto members = secrets_file();
  EXPECT_EQ(members.size(), 2u);
  EXPECT_TRUE(members.contains("cleared:provider.apimart"));
  EXPECT_TRUE(members.contains("cleared:APIMART_API_KEY"));
  EXPECT_EQ(config().active_provider, "apimart");
  EXPECT_EQ((*cleared)["hasApiKey"], false);
  EXPECT_EQ(resolve_provider_key(workbench(), "apimart"), std::nullopt);
  // Whichever start came last, it came after the clear.
  EXPECT_FALSE(last_start().contains("APIMART_API_KEY"));
  EXPECT_TRUE(service_answers());
}

// Two saves that store keys of two providers at once, the keyring refusing them (so both go to
// secrets.json), LAN on: both keys and both entries stay, and the access code is made once.
TEST_F(ConcurrencyTest, StoreTwoNamesAtOnce) {
  start_app();
  set_write_pause(kSlowWrite);
  store_->set_delay(kSlowKeyring);
  store_->refuse({.write = true});
  auto [openai, gemini] = together(
      [&] { return settings_call("set_desktop_settings", form("openai", "sk-o-3333", true)); },
      [&] { return settings_call("set_desktop_settings", form("gemini", "sk-g-4444", true)); });
  ASSERT_TRUE(openai) << openai.error();
  ASSERT_TRUE(gemini) << gemini.error();

  const auto members = secrets_file();
  EXPECT_EQ(secret_member(members, "provider.openai"), "sk-o-3333");
  EXPECT_EQ(secret_member(members, "provider.gemini"), "sk-g-4444");
  const auto code = secret_member(members, "lan.accessCode");
  ASSERT_TRUE(code);
  EXPECT_EQ(last_start()["ZOLVEK_ACCESS_CODE"], *code);
  EXPECT_EQ((*openai)["lanAccessCode"], *code);
  EXPECT_EQ((*gemini)["lanAccessCode"], *code);
  const auto file = config();
  EXPECT_TRUE(file.providers.contains("openai"));
  EXPECT_TRUE(file.providers.contains("gemini"));
  EXPECT_TRUE(file.lan);
  EXPECT_TRUE(service_answers());
}

// A save (clearing a key the fallback file still holds) while the start-up migration moves that
// file into a slow keyring: the key stays cleared, and the save's reply names the service that
// runs (it restarted after the start-up launch, not before it).
TEST_F(ConcurrencyTest, SaveDuringTheMigration) {
  std::filesystem::create_directories(data());
  quillory::testing::write_text(
      data() / kSecretsFileName,
      R"({"provider.ark":"sk-k-5555","provider.custom":"sk-c-6666","provider.openai":"sk-o-7777"})");
  store_->set_delay(milliseconds(150));
  set_write_pause(kSlowWrite);
  start_app(/*wait_for_service=*/false);
  auto saved = settings_call("set_desktop_settings", form("openai", "", false, true));
  ASSERT_TRUE(saved) << saved.error();

  EXPECT_EQ(keychain("provider.openai"), std::nullopt) << "the migration wrote it back";
  EXPECT_EQ(keychain("provider.ark"), "sk-k-5555");
  EXPECT_EQ(keychain("provider.custom"), "sk-c-6666");
  const auto members = secrets_file();
  EXPECT_FALSE(members.contains("provider.openai"));
  EXPECT_FALSE(members.contains("provider.ark"));
  EXPECT_EQ(config().active_provider, "openai");
  const std::uint16_t port = state()->service.port.get();
  EXPECT_EQ((*saved)["workbenchUrl"], "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(state()->service.ready_port.get(), port) << "no launch came after the save's";
  EXPECT_TRUE(service_answers());
}

// The provider test while the service restarts: it waits for the new service and asks it,
// instead of the one that is stopping.
TEST_F(ConcurrencyTest, TestDuringARestart) {
  store_->put("quillory.app", "provider.openai", "sk-o-8888");
  start_app();
  store_->set_delay(kSlowKeyring);
  auto restarted = std::async(std::launch::async, [&] { return restart_service(app_); });
  ASSERT_TRUE(
      eventually([&] { return state()->service.ready_port.get() == 0; }, milliseconds(5000)));
  auto probe = settings_call(
      "test_provider", {{"provider", "openai"}, {"apiKey", ""}, {"model", ""}, {"baseUrl", ""}});
  auto port = restarted.get();
  ASSERT_TRUE(port) << port.error();
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ((*probe)["message"], "openai|sk-o-8888");
  EXPECT_FALSE(std::filesystem::exists(data() / kSecretsFileName));
  EXPECT_EQ(config(), DesktopConfig{});
  EXPECT_TRUE(service_answers());
}

}  // namespace
}  // namespace quillory::shell
