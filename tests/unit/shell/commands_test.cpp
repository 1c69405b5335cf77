// The dispatcher and the settings commands on the headless backend; the service restart is a
// stand-in here (the real one runs in the process tests).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/lan_address.h"
#include "commands_fixture.h"
#include "lib/config/app_config.h"
#include "lib/config/security.h"
#include "lib/service/termination.h"
#include "lib/settings/desktop_config.h"
#include "lib/settings/providers.h"

namespace quillory::shell {

using namespace quillory::settings;
namespace {

using nlohmann::json;

// Holds all six arguments of set_desktop_settings, so a test can remove or replace one and know
// that this one alone causes the error.
json settings_args(std::string provider, std::string api_key = "", bool clear_key = false) {
  return {{"provider", std::move(provider)},
          {"apiKey", std::move(api_key)},
          {"model", ""},
          {"baseUrl", ""},
          {"lan", false},
          {"clearKey", clear_key}};
}

// The same entry as a struct, for tests that call the command function without the JSON layer.
// Model and address are blank and LAN is off.
DesktopSettingsIn settings_in(std::string provider, std::string api_key = "",
                              bool clear_key = false) {
  return {std::move(provider), std::move(api_key), "", "", false, clear_key};
}

// The pointer leads into the given state, so the state must be a named variable that outlives it;
// passing a temporary snapshot would leave it dangling. An unknown id gives null.
const ProviderStateOut* provider_state(const DesktopStateOut& state, std::string_view id) {
  for (const auto& [name, provider] : state.providers)
    if (name == id) return &provider;
  return nullptr;
}

// --- get_desktop_state ---

TEST_F(CommandsTest, FreshInstallSnapshot) {
  auto reply = invoke("get_desktop_state");
  ASSERT_TRUE(reply) << reply.error();
  // The path is dumped as a JSON string so that its quoting and escaping match the reply whatever
  // the temporary directory is called.
  const std::string jobs = json(state_->service.jobs_dir.string()).dump();
  // The whole text is compared, which pins the order of the providers as well as the default model
  // of each. The port in the address is 0 because no service has been started.
  EXPECT_EQ(
      reply->dump(),
      R"({"provider":"apimart","hasApiKey":false,"providers":{)"
      R"("apimart":{"configured":false,"last4":null,"model":"gpt-image-2","baseUrl":""},)"
      R"("openai":{"configured":false,"last4":null,"model":"gpt-image-1","baseUrl":""},)"
      R"("gemini":{"configured":false,"last4":null,"model":"gemini-2.5-flash-image",)"
      R"("baseUrl":""},"ark":{"configured":false,"last4":null,)"
      R"("model":"doubao-seedream-4-0-250828","baseUrl":""},)"
      R"("custom":{"configured":false,"last4":null,"model":"gpt-image-1","baseUrl":""}},)"
      R"("lan":false,"lanUrl":null,"lanAccessCode":null,"lanAccessCodeMadeAt":null,"dataDir":)" +
          jobs + R"(,"workbenchUrl":"http://127.0.0.1:0/"})");
  EXPECT_FALSE(std::filesystem::exists(state_->service.config_path));  // reading writes nothing
}

TEST_F(CommandsTest, SnapshotFromSettingsKeysAndPort) {
  // The values carry spaces and capitals on purpose: " OpenAI " must select "openai", the model
  // and address must come out trimmed, and the blank model of "ark" must give way to its default.
  write_text(state_->service.config_path,
             R"({"lan": true, "activeProvider": " OpenAI ",
                 "providers": {"openai": {"model": " gpt-x ", "baseUrl": " https://a.test/v1 "},
                               "ark": {"model": "   ", "baseUrl": ""}}})");
  store_->put("quillory.app", "provider.openai", "  sk-openai-9876  ");
  store_->put("quillory.app", "provider.gemini", "abc");
  store_->put("quillory.app", "provider.custom", "   ");  // stored, but blank
  store_->put("quillory.app", "lan.accessCode", "CODE-2345");
  state_->service.port.set(5173);

  auto state = snapshot();
  EXPECT_EQ(state.provider, "openai");
  EXPECT_TRUE(state.has_api_key);
  ASSERT_EQ(state.providers.size(), 5u);
  EXPECT_EQ(*provider_state(state, "openai"),
            (ProviderStateOut{true, "9876", "gpt-x", "https://a.test/v1"}));
  // A key of three characters is shown whole, and a provider without an entry in the file gets its
  // default model.
  EXPECT_EQ(*provider_state(state, "gemini"),
            (ProviderStateOut{true, "abc", "gemini-2.5-flash-image", ""}));
  EXPECT_EQ(*provider_state(state, "ark"),
            (ProviderStateOut{false, std::nullopt, "doubao-seedream-4-0-250828", ""}));
  // Configured means that something is stored, even when it is blank. The last four characters are
  // taken after trimming, so here there are none to show.
  EXPECT_EQ(*provider_state(state, "custom"),
            (ProviderStateOut{true, std::nullopt, "gpt-image-1", ""}));
  EXPECT_FALSE(provider_state(state, "apimart")->configured);
  EXPECT_TRUE(state.lan);
  // The expected address is computed with the same function because it depends on the network of
  // the machine running the test.
  EXPECT_EQ(state.lan_url, lan_origin(5173));
  EXPECT_EQ(state.lan_access_code, "CODE-2345");
  EXPECT_EQ(state.workbench_url, "http://127.0.0.1:5173/");
  EXPECT_EQ(state.data_dir, state_->service.jobs_dir.string());
}

TEST_F(CommandsTest, LanDetailsOnlyWhileLanIsOnAndKnown) {
  // Code and port are both present from the start, so the LAN flag alone explains why the first
  // snapshot hides them.
  store_->put("quillory.app", "lan.accessCode", "CODE-2345");
  state_->service.port.set(5173);
  write_text(state_->service.config_path, R"({"lan": false})");
  auto off = snapshot();
  EXPECT_EQ(off.lan_url, std::nullopt);
  EXPECT_EQ(off.lan_access_code, std::nullopt);

  write_text(state_->service.config_path, R"({"lan": true})");
  state_->service.port.set(0);  // no service yet: no address to hand out
  EXPECT_EQ(snapshot().lan_url, std::nullopt);

  // LAN is still on here; an empty stored code counts as no code.
  store_->put("quillory.app", "lan.accessCode", "");
  EXPECT_EQ(snapshot().lan_access_code, std::nullopt);
}

// With no apimart key in the store, the snapshot falls back to the .env file in the workbench
// directory. The line end is not part of the key, so "env-key-1234" shows "1234".
TEST_F(CommandsTest, ApimartKeyFromTheWorkbenchEnvFile) {
  write_text(state_->service.workbench_dir / ".env", "APIMART_API_KEY=env-key-1234\n");
  auto state = snapshot();
  EXPECT_TRUE(state.has_api_key);
  EXPECT_EQ(provider_state(state, "apimart")->last4, "1234");
}

// --- dispatcher ---

TEST_F(CommandsTest, UnknownNamesGetTheBridgeText) {
  // Names must match exactly: a capital, a trailing space or a hyphen in place of an underscore
  // makes a name unknown, and the error repeats the name as it was sent.
  for (std::string name : {"GET_DESKTOP_STATE", "Get_desktop_state", "get_desktop_state ",
                           "Check_update", "install-update", "", "open-settings"}) {
    SCOPED_TRACE(name);
    auto reply = invoke(name);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), config::unknown_command_text(name));
  }
  // "open-settings" was among the names and must not have opened the window.
  EXPECT_FALSE(app_.window("settings"));
}

TEST_F(CommandsTest, BadArgumentsAreRefusedBeforeTheCommandRuns) {
  store_->put("quillory.app", "provider.apimart", "old-key");
  // Each case changes one member of an otherwise complete set of arguments.
  struct Case {
    std::string command;
    std::string member;
    json value;  // null: leave the member out
    std::string error;
  } cases[] = {
      {"set_desktop_settings", "provider", nullptr,
       "invalid args `provider` for command `set_desktop_settings`: missing required key"},
      {"set_desktop_settings", "apiKey", 42,
       "invalid args `apiKey` for command `set_desktop_settings`: expected string"},
      {"set_desktop_settings", "lan", "true",
       "invalid args `lan` for command `set_desktop_settings`: expected boolean"},
      {"set_desktop_settings", "clearKey", nullptr,
       "invalid args `clearKey` for command `set_desktop_settings`: missing required key"},
      {"test_provider", "baseUrl", nullptr,
       "invalid args `baseUrl` for command `test_provider`: missing required key"},
      {"test_provider", "model", false,
       "invalid args `model` for command `test_provider`: expected string"},
      {"check_update", "manual", nullptr,
       "invalid args `manual` for command `check_update`: missing required key"},
      {"check_update", "manual", "true",
       "invalid args `manual` for command `check_update`: expected boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.member);
    // The set serves all three commands, since members a command has no rule for are ignored. It
    // has no "manual" member, so erasing that one changes nothing and check_update finds it
    // missing.
    json args = settings_args("openai", "new-key", true);
    if (c.value.is_null())
      args.erase(c.member);
    else
      args[c.member] = c.value;
    auto reply = invoke(c.command, args);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
  }
  // Nothing ran: no key change, no settings file. (test_provider would have said the service
  // is not running.)
  EXPECT_EQ(keychain("provider.apimart"), "old-key");
  // Neither the new key nor a settings file may appear, as both are written only once a command
  // runs.
  EXPECT_FALSE(keychain("provider.openai"));
  EXPECT_FALSE(config_text());
}

TEST_F(CommandsTest, CommandsWithoutArgumentsIgnoreWhatIsSent) {
  // Passes JSON null in place of an object; a command without argument rules must still answer.
  auto reply = invoke("get_desktop_state", nullptr);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["provider"], "apimart");
}

TEST_F(CommandsTest, OpenSettingsOpensThenFocusesAndPassesErrorsOn) {
  auto first = invoke("open_settings");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->is_null());
  EXPECT_TRUE(app_.window("settings"));
  auto again = invoke("open_settings");
  ASSERT_TRUE(again) << again.error();
  // Two requests after two calls show that the second call reused the window that was already
  // open.
  EXPECT_EQ(app_.requests("create_window").size(), 2u);  // `main` at start, `settings` once

  // The window has to be closed first, or the next call would only focus it and never reach the
  // refused creation.
  app_.fire_window_event("settings", platform::WindowEventKind::close_requested);
  app_.refuse("create_window", "settings", "no room for a window");
  auto refused = invoke("open_settings");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no room for a window");
}

// --- set_desktop_settings ---

class SetSettingsTest : public CommandsTest {
 protected:
  // Stands in for the service restart: records the call and takes the next port.
  Result<DesktopStateOut> apply(const DesktopSettingsIn& in) {
    return set_desktop_settings(app_, in,
                                [this](platform::App&, std::stop_token) -> Result<std::uint16_t> {
                                  ++starts_;
                                  // A failed start returns before the port is touched.
                                  if (!start_result_) return fail(start_result_.error());
                                  state_->service.port.set(*start_result_);
                                  return *start_result_;
                                });
  }
  // Reads the file again on each call, so the tests see what was really saved.
  DesktopConfig config() const { return load_desktop_config(state_->service.config_path); }

  int starts_ = 0;
  // The port that the next restart reports, or the error it fails with.
  Result<std::uint16_t> start_result_ = std::uint16_t{6001};
};

TEST_F(SetSettingsTest, KeepsTheKeySwitchesProviderAndStoresTrimmedEntry) {
  write_text(state_->service.config_path,
             R"({"lan": false, "activeProvider": "apimart",
                 "providers": {"apimart": {"model": "keep-me", "baseUrl": " https://k.test "}},
                 "updateManifestUrl": "https://updates.example.test/latest.json"})");
  store_->put("quillory.app", "provider.openai", "sk-keep-0001");
  // The fields are provider, key, model, address, LAN and clear flag. The blank key means "keep
  // the stored one".
  DesktopSettingsIn in{"OPENAI", "", "  gpt-image-1.5 ", " https://a.test/v1 ", true, false};

  auto state = apply(in);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(keychain("provider.openai"), "sk-keep-0001");
  auto saved = config();
  EXPECT_TRUE(saved.lan);
  EXPECT_EQ(saved.active_provider, "openai");
  EXPECT_EQ(saved.providers["openai"], (ProviderSettings{"gpt-image-1.5", "https://a.test/v1"}));
  // Only the entry of the chosen provider is rewritten. The other one keeps even the spaces around
  // its address, and unrelated settings survive the save.
  EXPECT_EQ(saved.providers["apimart"], (ProviderSettings{"keep-me", " https://k.test "}));
  EXPECT_EQ(saved.update_manifest_url, "https://updates.example.test/latest.json");

  EXPECT_EQ(starts_, 1);
  // The page loaded in the window carries "?desktop=1", while the address given in the reply does
  // not.
  EXPECT_EQ(app_.window("main")->url, "http://127.0.0.1:6001/?desktop=1");
  EXPECT_EQ(state->provider, "openai");
  EXPECT_TRUE(state->has_api_key);
  EXPECT_EQ(provider_state(*state, "openai")->last4, "0001");
  EXPECT_EQ(provider_state(*state, "openai")->model, "gpt-image-1.5");
  EXPECT_EQ(state->workbench_url, "http://127.0.0.1:6001/");
  EXPECT_TRUE(state->lan);
}

// A blank entry overwrites the old value with an empty string, not with the default model. The
// default is filled in when a snapshot is made, so the file does not pin it.
TEST_F(SetSettingsTest, EmptyModelAndAddressAreStoredEmpty) {
  write_text(state_->service.config_path,
             R"({"providers": {"gemini": {"model": "old", "baseUrl": "https://old.test"}}})");
  ASSERT_TRUE(apply({"gemini", "", "  ", "", false, false}));
  EXPECT_EQ(config().providers["gemini"], (ProviderSettings{"", ""}));
}

// The apimart key lives under two names that must change together, both when a key is stored and
// when it is cleared. The clear flag wins over a key sent with it, which is why "ignored" is not
// stored.
TEST_F(SetSettingsTest, KeyRules) {
  struct Case {
    std::string name;
    DesktopSettingsIn in;
    std::optional<std::string> apimart, legacy, openai;  // afterwards
  } cases[] = {
      {"new apimart key also under the older name", settings_in("apimart", " new-key\t"), "new-key",
       "new-key", "o-key"},
      {"other providers leave the older name alone", settings_in("openai", "o-new"), "a-key",
       "a-key", "o-new"},
      {"clearing apimart clears both names", settings_in("apimart", "ignored", true), std::nullopt,
       std::nullopt, "o-key"},
      {"clearing openai", settings_in("Openai", "", true), "a-key", "a-key", std::nullopt},
      {"a blank key keeps the stored one", settings_in("openai", " \u3000 "), "a-key", "a-key",
       "o-key"},
      {"unknown provider ids mean apimart", settings_in("midjourney", "m-key"), "m-key", "m-key",
       "o-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is shared by the cases, so all three names are set again before each one;
    // otherwise a cleared key would carry over into the next.
    store_->put("quillory.app", "provider.apimart", "a-key");
    store_->put("quillory.app", "APIMART_API_KEY", "a-key");
    store_->put("quillory.app", "provider.openai", "o-key");
    ASSERT_TRUE(apply(c.in));
    EXPECT_EQ(keychain("provider.apimart"), c.apimart);
    EXPECT_EQ(keychain("APIMART_API_KEY"), c.legacy);
    EXPECT_EQ(keychain("provider.openai"), c.openai);
  }
}

// A key the user cleared stays cleared: the workbench's .env does not bring it back, now or at a
// later look, until a key is stored again.
TEST_F(SetSettingsTest, ClearedApimartKeyIsNotImportedAgainFromTheEnvFile) {
  store_->put("quillory.app", "provider.apimart", "a-key");
  // The file offers a different key, so an import after the clear would show up as a configured
  // provider.
  write_text(state_->service.workbench_dir / ".env", "APIMART_API_KEY=env-key-7777\n");
  auto state = apply(settings_in("apimart", "", true));
  ASSERT_TRUE(state) << state.error();
  EXPECT_FALSE(provider_state(*state, "apimart")->configured);
  // A second, separate look: the clear has to be remembered, not just honoured in the reply to the
  // save.
  EXPECT_EQ(resolve_provider_key(state_->service.workbench_dir, "apimart"), std::nullopt);
  EXPECT_EQ(keychain("provider.apimart"), std::nullopt);
  EXPECT_EQ(keychain("APIMART_API_KEY"), std::nullopt);

  auto stored = apply(settings_in("apimart", "new-key-1234"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(provider_state(*stored, "apimart")->last4, "1234");
  // Storing a key also removes the remembered clear; if it stayed, the new key would be hidden.
  EXPECT_FALSE(secret_cleared("provider.apimart"));
}

// With the keyring out of reach a clear cannot delete its copy: the file remembers the clear,
// so the old key is not read again once the keyring answers, and the next start deletes it.
TEST_F(SetSettingsTest, KeyClearedWhileTheKeyringIsAwayStaysCleared) {
  store_->put("quillory.app", "provider.openai", "o-key");
  // The keyring cannot even be opened during the clear, yet the command succeeds.
  store_->refuse({.open = true});
  auto state = apply(settings_in("openai", "", true));
  ASSERT_TRUE(state) << state.error();
  EXPECT_FALSE(provider_state(*state, "openai")->configured);
  store_->refuse({});
  EXPECT_EQ(keychain("provider.openai"), "o-key") << "the keyring was out of reach";
  // This read comes before the migration, while the old key is still in the keyring, so only the
  // remembered clear can be hiding it.
  EXPECT_EQ(get_secret("provider.openai"), std::nullopt);
  // Migration is the start-up step that makes up for the missed delete.
  migrate_secrets();
  EXPECT_EQ(keychain("provider.openai"), std::nullopt);
  EXPECT_EQ(get_secret("provider.openai"), std::nullopt);
}

TEST_F(SetSettingsTest, FailedStartKeepsTheSavedSettingsAndDoesNotNavigate) {
  // The restart is the last step that can fail before navigation. Key and settings are already
  // saved by then and are not rolled back, so the user does not have to enter them again.
  start_result_ = fail("工作台启动超时。请确认本机已安装 Node 20+。");
  auto state = apply(settings_in("ark", "ark-key"));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "工作台启动超时。请确认本机已安装 Node 20+。");
  EXPECT_EQ(config().active_provider, "ark");
  EXPECT_EQ(keychain("provider.ark"), "ark-key");
  EXPECT_TRUE(app_.requests("navigate").empty());
}

// Shows the order of the steps: the key is stored first, then the file is written, then the
// service is started. A failure in the middle keeps the first and skips the last.
TEST_F(SetSettingsTest, FailedSaveKeepsTheKeyAndStartsNothing) {
  std::filesystem::create_directories(state_->service.config_path);  // a folder where the file goes
  auto state = apply(settings_in("gemini", "g-key"));
  ASSERT_FALSE(state);
  EXPECT_FALSE(state.error().empty());
  EXPECT_EQ(keychain("provider.gemini"), "g-key");
  EXPECT_EQ(starts_, 0);
}

TEST_F(SetSettingsTest, FailedKeyStoreChangesNothingElse) {
  // With the keyring refused, a key would go to secrets.json in the data directory. Both have to
  // fail for the key step to fail.
  store_->refuse({.open = true, .read = true, .write = true});
  const auto quillory = temp_ / "xdg" / "Quillory";
  std::filesystem::create_directories(temp_ / "xdg");
  write_text(quillory, "not a folder");  // secrets.json cannot be written either
  // The settings file is moved to a place that can be written. If it is missing afterwards, the
  // command stopped at the key, and not because the folder was blocked.
  state_->service.config_path = temp_ / "config" / "desktop.json";
  auto state = apply(settings_in("gemini", "g-key"));
  ASSERT_FALSE(state);
  EXPECT_FALSE(state.error().empty());
  EXPECT_FALSE(config_text());
  EXPECT_EQ(starts_, 0);
}

// A restart may reuse the port: main loads the page of the new service even when it already
// shows that address.
TEST_F(SetSettingsTest, ASaveReloadsTheWorkbenchPageAlreadyShown) {
  // Makes the state say that main already shows the address the restart will return, which is the
  // situation where a navigation could be skipped.
  app_.on_main([&] { state_->main_page = "http://127.0.0.1:6001/?desktop=1"; });
  auto state = apply(settings_in("openai"));
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(app_.requests("navigate").size(), 1u);
  EXPECT_EQ(app_.window("main")->url, "http://127.0.0.1:6001/?desktop=1");
}

TEST_F(SetSettingsTest, NavigationErrorIsPassedOn) {
  // The error that comes back is the one from "eval": after a refused navigation the page is sent
  // on by a script, and only when that fails too does the save report an error.
  app_.refuse("navigate", "main");
  app_.refuse("eval", "main", "the page went away");
  auto state = apply(settings_in("openai"));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "the page went away");
  // The service was already restarted when the navigation failed.
  EXPECT_EQ(starts_, 1);
}

// --- restart_app ---

TEST_F(CommandsTest, RestartStopsTheServiceRemovesThePidFileAndRestarts) {
  pid_t pid = 0;
  const char* argv[] = {"sleep", "60", nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 puts the child in a new process group whose id is its own pid. A signal sent to that
  // group reaches this child and not the test runner.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // posix_spawnp returns the error number itself, so success is 0 and errno is not consulted.
  ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, &attr, const_cast<char**>(argv), environ), 0);
  posix_spawnattr_destroy(&attr);
  state_->service.child.set(service::ChildProcess{pid, 0});
  const auto pid_file = service::sidecar_pid_path(state_->service);
  write_text(pid_file, std::to_string(pid));

  auto reply = invoke("restart_app");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->is_null());
  // Signal 0 delivers nothing and only asks whether the process exists. A child that was killed
  // but not waited for would still exist and give 0, so this checks both steps.
  EXPECT_NE(::kill(pid, 0), 0);  // stopped and collected
  EXPECT_FALSE(state_->service.child.get());
  EXPECT_FALSE(std::filesystem::exists(pid_file));
  EXPECT_TRUE(app_.restart_requested());
  app_.wait_exit();
}

// --- before start-up made the shared state ---

TEST(CommandsWithoutState, AnswerWithTheirTexts) {
  platform::HeadlessApp app;
  platform::Handlers handlers;
  handlers.invoke = dispatch_command;
  app.start(std::move(handlers), {config::main_window_options()});
  ASSERT_TRUE(app.wait_setup());
  // The arguments are complete, because an argument error would otherwise hide the text about the
  // missing state.
  const json probe = {{"provider", "openai"}, {"apiKey", "k"}, {"model", ""}, {"baseUrl", ""}};
  struct Case {
    std::string command;
    json args;
    std::string error;
  } cases[] = {
      {"get_desktop_state", json::object(), "应用状态尚未就绪。"},
      {"set_desktop_settings", settings_args("openai", "k"), "应用状态尚未就绪。"},
      {"test_provider", probe, "本机服务尚未启动。"},
      {"open_data_dir", json::object(), "工作台数据目录尚未确定。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto reply = app.fire_invoke("settings", c.command, c.args, app.embedded_origin());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
  }
  // A restart needs no state: there is no service to stop, and the request goes through.
  auto restart = app.fire_invoke("main", "restart_app", json::object());
  ASSERT_TRUE(restart) << restart.error();
  EXPECT_TRUE(app.restart_requested());
  app.wait_exit();
}

}  // namespace
}  // namespace quillory::shell
