// The settings commands with a real service: a small fixture server records its environment,
// answers health and the provider probe.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/lan_address.h"
#include "lib/config/app_config.h"
#include "lib/service/launch.h"
#include "lib/service/termination.h"
#include "lib/settings/providers.h"
#include "lib/settings/secret_store.h"
#include "lib/shell/app_state.h"
#include "lib/shell/commands.h"
#include "lib/shell/menu.h"
#include "lib/shell/menu_commands.h"
#include "platform/headless/headless_app.h"
#include "service_support.h"
#include "support/memory_credential_store.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace quillory::shell {

using namespace quillory::settings;
namespace {

using nlohmann::json;

// Writes record.json beside itself; the probe echoes what it got, or 401 without a key.
constexpr const char* kServer = R"js(
const fs = require('fs'), http = require('http'), path = require('path'), cp = require('child_process');
const grandchild = cp.spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
fs.writeFileSync(path.join(__dirname, 'record.json'),
  JSON.stringify({ pid: process.pid, grandchild: grandchild.pid, env: process.env }));
http.createServer((req, res) => {
  let body = '';
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', () => {
    let status = 200, reply;
    if (req.url === '/api/health') {
      reply = { ok: true, desktop: true };
    } else if (req.method === 'POST' && req.url === '/api/provider/probe') {
      const p = JSON.parse(body);
      if (p.apiKey) reply = { ok: true, message: [p.provider, p.model, p.baseUrl, p.apiKey].join('|') };
      else { status = 401; reply = { ok: false, error: 'no key for ' + p.provider }; }
    } else {
      status = 404; reply = { error: 'not found' };
    }
    const text = JSON.stringify(reply);
    res.writeHead(status, { 'Content-Type': 'application/json',
      'Content-Length': Buffer.byteLength(text), Connection: 'close' });
    res.end(text);
  });
}).listen(Number(process.env.PORT), '127.0.0.1');
)js";

// Runs the real command and menu handlers on a HeadlessApp, with the service directory pointing at
// the small fixture server. SetUp starts no service; each test does so through restart_service or
// a settings save. The test and the commands share one AppState, so the port and child that a
// command sets can be read from state_. temp_ is declared first and therefore destroyed last,
// after the app and the state that use its paths.
class CommandsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (temp_ / "xdg").c_str(), 1);
    // Keeps the keys and access codes of the tests in memory; TearDown takes the store out again,
    // as it is set globally.
    set_credential_store(store_);
    std::filesystem::create_directories(temp_ / "workbench");
    std::ofstream(temp_ / "workbench" / "server.js") << kServer;

    platform::Handlers handlers;
    handlers.invoke = dispatch_command;
    handlers.menu = [](platform::App& app, const std::string& id) { on_menu_command(app, id); };
    app_.start(std::move(handlers), {config::main_window_options()});
    ASSERT_TRUE(app_.wait_setup());
    // The menu has to exist before the two menu_item lookups below.
    ASSERT_TRUE(app_.set_app_menu(shell::app_menu_model(false)));
    state_->service.workbench_dir = temp_ / "workbench";
    state_->service.jobs_dir = temp_ / "xdg" / "Quillory" / "jobs";
    state_->service.config_path = temp_ / "xdg" / "Quillory" / "desktop.json";
    state_->lan_item = app_.menu_item("toggle-lan");
    state_->copy_lan_item = app_.menu_item("copy-lan");
    // Handed over once filled in, so that commands find the paths and menu items in place.
    app_.manage(state_);
  }

  void TearDown() override {
    // The fixture server never ends by itself, so it has to be stopped before the temporary folder
    // is removed.
    service::kill_child(state_->service);
    set_credential_store(nullptr);
    ::unsetenv("XDG_DATA_HOME");
  }

  // Sends the command through the app's invoke handler, as a call from the window `label` showing
  // the app's own embedded page, so dispatch_command is tested along with the command.
  Result<platform::Json> invoke(std::string_view label, std::string_view command,
                                json args = json::object()) {
    return app_.fire_invoke(label, command, std::move(args), app_.embedded_origin());
  }
  // The settings save that turns LAN on and changes nothing else.
  Result<platform::Json> turn_lan_on() {
    return invoke("settings", "set_desktop_settings",
                  {{"provider", "apimart"},
                   {"apiKey", ""},
                   {"model", ""},
                   {"baseUrl", ""},
                   {"lan", true},
                   {"clearKey", false}});
  }

  // Every start of the server overwrites the file, so this describes the latest one. A missing or
  // half-written file gives a discarded value instead of an exception; code that polls must check
  // is_object() before indexing.
  json record() {
    std::ifstream in(temp_ / "workbench" / "record.json");
    return json::parse(in, nullptr, false);
  }

  quillory::testing::TempDir temp_;
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
  platform::HeadlessApp app_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
};

TEST_F(CommandsProcessTest, SavingRestartsTheServiceWithTheNewSettings) {
  auto first_port = restart_service(app_);
  ASSERT_TRUE(first_port) << first_port.error();
  // Both pids are read before the save, because the new service replaces the record.
  const pid_t old_pid = record()["pid"];
  const pid_t old_grandchild = record()["grandchild"];

  // The odd spelling and the spaces are deliberate: "OpenAI" has to arrive as "openai", and the
  // key and model without their outer spaces.
  auto reply = invoke("settings", "set_desktop_settings",
                      {{"provider", "OpenAI"},
                       {"apiKey", " sk-live-4321 "},
                       {"model", " gpt-image-1.5 "},
                       {"baseUrl", ""},
                       {"lan", false},
                       {"clearKey", false}});
  ASSERT_TRUE(reply) << reply.error();

  // The old service and its group are gone; the new one runs with the new settings.
  EXPECT_TRUE(quillory::testing::process_gone(old_pid));
  // The grandchild runs an endless timer and would survive if only the server itself were stopped,
  // so its end shows that the whole group was reached.
  EXPECT_TRUE(quillory::testing::wait_gone(old_grandchild));
  auto r = record();
  ASSERT_TRUE(r.is_object());
  EXPECT_NE(r["pid"].get<pid_t>(), old_pid);
  EXPECT_EQ(r["env"]["ZOLVEK_PROVIDER"], "openai");
  EXPECT_EQ(r["env"]["ZOLVEK_PROVIDER_MODEL"], "gpt-image-1.5");
  EXPECT_EQ(r["env"]["OPENAI_API_KEY"], "sk-live-4321");
  const std::uint16_t port = state_->service.port.get();
  EXPECT_EQ(r["env"]["PORT"], std::to_string(port));
  // The main window must follow the service to its new port.
  EXPECT_EQ(app_.window("main")->url, "http://127.0.0.1:" + std::to_string(port) + "/?desktop=1");

  EXPECT_EQ((*reply)["provider"], "openai");
  EXPECT_EQ((*reply)["hasApiKey"], true);
  // Comparing the dumped text also pins the order of the members and shows that only the last four
  // characters of the key are returned, here "4321" of "sk-live-4321".
  EXPECT_EQ((*reply)["providers"]["openai"].dump(),
            R"({"configured":true,"last4":"4321","model":"gpt-image-1.5","baseUrl":""})");
  EXPECT_EQ((*reply)["workbenchUrl"], "http://127.0.0.1:" + std::to_string(port) + "/");

  // The running service now answers the provider test, with the stored key.
  auto probe = invoke("settings", "test_provider",
                      {{"provider", "openai"}, {"apiKey", ""}, {"model", " m "}, {"baseUrl", "u"}});
  ASSERT_TRUE(probe) << probe.error();
  // The empty apiKey was replaced by the stored one, while the model went out as typed: " m "
  // keeps its spaces here, unlike in a save.
  EXPECT_EQ(probe->dump(), R"({"ok":true,"message":"openai| m |u|sk-live-4321"})");
  auto refused = invoke("settings", "test_provider",
                        {{"provider", "ark"}, {"apiKey", " "}, {"model", ""}, {"baseUrl", ""}});
  // No key is stored for this provider, and a blank one counts as none: had " " been sent on, the
  // fixture would have taken it as a key and answered ok. The error is the text from its 401
  // reply.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no key for ark");
}

TEST_F(CommandsProcessTest, TurningLanOnShowsTheCodeTheServiceGot) {
  // No service runs yet, so the save itself brings up the first one.
  auto reply = turn_lan_on();
  ASSERT_TRUE(reply) << reply.error();
  auto env = record()["env"];
  EXPECT_EQ(env["LAN_HOST"], "0.0.0.0");
  EXPECT_EQ((*reply)["lan"], true);
  ASSERT_TRUE((*reply)["lanAccessCode"].is_string());
  EXPECT_EQ((*reply)["lanAccessCode"], env["ZOLVEK_ACCESS_CODE"]);
  // A machine without a LAN address yields no origin, and the reply must then hold null.
  auto lan_url = lan_origin(state_->service.port.get());
  EXPECT_EQ((*reply)["lanUrl"], lan_url ? json(*lan_url) : json(nullptr));
  EXPECT_EQ(*app_.menu_item("toggle-lan").is_checked(), true);
}

TEST_F(CommandsProcessTest, ANewAccessCodeTakesOverAtTheRestart) {
  auto on = turn_lan_on();
  ASSERT_TRUE(on) << on.error();
  // Code and pid are noted now, since the renewal's restart overwrites the record.
  const std::string first = record()["env"]["ZOLVEK_ACCESS_CODE"];
  const pid_t first_pid = record()["pid"];
  ASSERT_TRUE((*on)["lanAccessCodeMadeAt"].is_string());

  auto reply = invoke("settings", "renew_lan_access_code");
  ASSERT_TRUE(reply) << reply.error();
  auto r = record();
  EXPECT_NE(r["pid"].get<pid_t>(), first_pid) << "the service that knew the old code is gone";
  const std::string second = r["env"]["ZOLVEK_ACCESS_CODE"];
  EXPECT_NE(second, first);
  EXPECT_EQ(second.size(), 12u);
  EXPECT_EQ((*reply)["lanAccessCode"], second);
  // The code shown, the code stored and the code the service was given must be one and the same.
  EXPECT_EQ(get_secret(kLanAccessCodeSecret), second);
  ASSERT_TRUE((*reply)["lanAccessCodeMadeAt"].is_string());
  EXPECT_EQ((*reply)["lanAccessCodeMadeAt"], get_secret(kLanAccessCodeMadeAtSecret));
  // The time itself varies, so only the length of the format is compared: 20 characters.
  EXPECT_EQ((*reply)["lanAccessCodeMadeAt"].get<std::string>().size(),
            std::string("2026-12-15T09:30:00Z").size());
  const std::uint16_t port = state_->service.port.get();
  EXPECT_EQ(app_.window("main")->url, "http://127.0.0.1:" + std::to_string(port) + "/?desktop=1");

  // The menu item does the same in the background.
  const pid_t second_pid = r["pid"];
  app_.fire_menu("renew-lan-code");
  // Waits for a new pid together with a new code. The object check covers the moment when the
  // server is still rewriting the record.
  ASSERT_TRUE(quillory::testing::eventually([&] {
    auto now = record();
    return now.is_object() && now["pid"].get<pid_t>() != second_pid &&
           now["env"]["ZOLVEK_ACCESS_CODE"] != second;
  }));
  EXPECT_EQ(get_secret(kLanAccessCodeSecret), record()["env"]["ZOLVEK_ACCESS_CODE"]);
}

TEST_F(CommandsProcessTest, RestartStopsTheServiceGroupAndRemovesThePidFile) {
  ASSERT_TRUE(restart_service(app_));
  // Taken first, as nothing rewrites the record once the service is stopped.
  const pid_t pid = record()["pid"];
  const pid_t grandchild = record()["grandchild"];
  const auto pid_file = service::sidecar_pid_path(state_->service);
  ASSERT_TRUE(std::filesystem::exists(pid_file));

  auto reply = invoke("main", "restart_app");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->is_null());
  // The service must be gone when the command returns, not only once the app has exited.
  EXPECT_TRUE(quillory::testing::process_gone(pid));
  EXPECT_TRUE(quillory::testing::wait_gone(grandchild));
  EXPECT_FALSE(std::filesystem::exists(pid_file));
  EXPECT_TRUE(app_.restart_requested());
  app_.wait_exit();
}

}  // namespace
}  // namespace quillory::shell
