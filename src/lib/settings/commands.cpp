// The command dispatcher and the commands behind the settings page.
#include "lib/settings/commands.h"

#include <array>
#include <atomic>
#include <exception>
#include <system_error>

#include "lib/config/security.h"
#include "lib/service/data_dir.h"
#include "lib/service/http_client.h"
#include "lib/service/launch.h"
#include "lib/service/termination.h"
#include "lib/settings/desktop_config.h"
#include "lib/settings/providers.h"
#include "lib/settings/secret_store.h"
#include "lib/settings/text.h"
#include "lib/shell/app_state.h"
#include "lib/shell/main_window.h"
#include "lib/shell/settings_window.h"
#include "lib/updates/commands.h"

namespace quillory::settings {

// --- pure rules ---

nlohmann::json probe_request(std::string_view id, std::string_view key, const ProbeIn& in) {
  // nlohmann::json keeps members sorted by name, which is the order the service expects.
  nlohmann::json body = nlohmann::json::object();
  body["apiKey"] = std::string(key);
  body["baseUrl"] = in.base_url;
  body["model"] = in.model;
  body["provider"] = std::string(id);
  return body;
}

// A `message` member settles the outcome even when it is not a string: {"message": 5, "error":
// "x"} gives the fixed text, not "x". `error` is consulted only when `message` is absent.
std::string probe_message(const nlohmann::json& value) {
  if (!value.is_object()) return std::string(kProbeFailed);
  if (auto message = value.find("message"); message != value.end())
    return message->is_string() ? message->get<std::string>() : std::string(kProbeFailed);
  if (auto error = value.find("error"); error != value.end() && error->is_string())
    return error->get<std::string>();
  return std::string(kProbeFailed);
}

std::optional<std::string> args_error(std::string_view command, const nlohmann::json& args,
                                      std::span<const ArgRule> rules) {
  // Rules are tried in table order, so the first failing rule names the argument. With
  // {"provider": "apimart"}, test_provider gets past `provider` and complains that `apiKey` is a
  // missing required key.
  for (const auto& rule : rules) {
    const std::string prefix = "invalid args `" + std::string(rule.name) + "` for command `" +
                               std::string(command) + "`: ";
    // Arguments that are not an object count as having no members, so a command without rules
    // accepts them. The contains test has to come first, because indexing a const JSON object with
    // an absent key is undefined.
    const auto* value = args.is_object() && args.contains(rule.name) ? &args[rule.name] : nullptr;
    if (!value) return prefix + "missing required key";
    // There is no conversion: the string "true" does not pass for a boolean, and a member that is
    // present but null is mistyped, not missing.
    const bool fits = rule.type == ArgType::string ? value->is_string() : value->is_boolean();
    if (!fits)
      return prefix + (rule.type == ArgType::string ? "expected string" : "expected boolean");
  }
  return std::nullopt;
}

// --- operations ---

namespace {

// Clearing comes through here too, with an empty key, so both names of the first catalogue entry's
// key change together. If the first write fails, the older name is left untouched.
Status store_key(std::string_view id, std::string_view key) {
  if (auto stored = set_secret(provider_secret_name(id), key); !stored) return stored;
  // The older name of the apimart key is kept in step, for installs that still read it.
  if (id == kProviders.front().id) return set_secret(kLegacyApimartSecret, key);
  return {};
}

}  // namespace

// Binds the real launcher; the overload below takes the launcher as a parameter, so the same steps
// can run with another one.
Result<DesktopStateOut> set_desktop_settings(platform::App& app, const DesktopSettingsIn& in) {
  return set_desktop_settings(app, in,
                              [](platform::App& a) { return service::spawn_workbench(a); });
}

Result<DesktopStateOut> set_desktop_settings(platform::App& app, const DesktopSettingsIn& in,
                                             const ServiceStarter& start) {
  auto state = app_state(app);
  if (!state) return fail(std::string(kNoAppState));
  // An unknown provider becomes the default one here, and the key, the active provider and the
  // model entry below all go under that id.
  const std::string id = normalize_provider(in.provider);

  // clear_key wins over a typed key. A blank key without clear_key changes nothing in the secret
  // store, so saving other settings keeps the stored key.
  if (in.clear_key) {
    if (auto cleared = store_key(id, ""); !cleared) return fail(cleared.error());
  } else if (auto key = trim_space(in.api_key); !key.empty()) {
    if (auto stored = store_key(id, key); !stored) return fail(stored.error());
  }

  DesktopConfig config = load_desktop_config(state->config_path);
  config.lan = in.lan;
  config.active_provider = id;
  // Replaces only this provider's entry; the others keep what was loaded. Blank fields are saved
  // as empty text, which stands for the default model or endpoint.
  config.providers[id] = {std::string(trim_space(in.model)), std::string(trim_space(in.base_url))};
  if (auto saved = save_desktop_config(state->config_path, config); !saved)
    return fail(saved.error());

  // The launch comes after the key and the record are saved, and its port is what the main window
  // is sent to. A failure here or in the navigation is reported, but the saved settings remain.
  auto port = start(app);
  if (!port) return fail(port.error());
  if (auto nav = shell::navigate_main(app, *port); !nav) return fail(nav.error());
  return desktop_state_from(*state);
}

Result<ProbeOut> test_provider(platform::App& app, const ProbeIn& in) {
  auto state = app_state(app);
  // A missing state counts as port 0, so the check below covers both cases and `state` can be
  // dereferenced after it.
  const std::uint16_t port = state ? state->port.get() : 0;
  if (port == 0) return fail(std::string(kServiceNotStarted));
  const std::string id = normalize_provider(in.provider);

  std::string key(trim_space(in.api_key));
  // A blank key field means the provider's stored key is tried; if none is found, the probe is
  // still sent with an empty key.
  if (key.empty()) key = resolve_provider_key(state->workbench_dir, id).value_or("");

  auto reply = service::http_post_json(port, kProbePath, probe_request(id, key, in));
  if (!reply) return fail(reply.error());
  std::string message = probe_message(reply->value);
  // A reply that arrived but is not ok turns its message into the command's error, so a returned
  // ProbeOut always has ok true.
  if (!reply->ok) return fail(std::move(message));
  return ProbeOut{true, std::move(message)};
}

// The child is stopped before its pid file goes. Without a state there is nothing to stop and only
// the restart is requested; a failed removal does not hold it back.
void restart_app(platform::App& app) {
  if (auto state = app_state(app)) {
    service::kill_child(*state);
    std::error_code ignored;
    std::filesystem::remove(service::sidecar_pid_path(*state), ignored);
  }
  app.restart();
}

// --- dispatcher ---

namespace {

using Args = const nlohmann::json&;
using Run = Result<platform::Json> (*)(platform::App&, Args);
// A command that runs as a task; it should end soon once `stop` is requested.
using RunTask = Result<platform::Json> (*)(platform::App&, Args, std::stop_token stop);

// The table order decides which bad argument is reported first. Commands keep only a span of these
// arrays, so they need static storage.
constexpr std::array<ArgRule, 6> kSettingsArgs{{{"provider", ArgType::string},
                                                {"apiKey", ArgType::string},
                                                {"model", ArgType::string},
                                                {"baseUrl", ArgType::string},
                                                {"lan", ArgType::boolean},
                                                {"clearKey", ArgType::boolean}}};
constexpr std::array<ArgRule, 4> kProbeArgs{{{"provider", ArgType::string},
                                             {"apiKey", ArgType::string},
                                             {"model", ArgType::string},
                                             {"baseUrl", ArgType::string}}};

// Members already checked by args_error.
std::string text(Args args, const char* name) {
  return args.at(name).get<std::string>();
}
bool flag(Args args, const char* name) {
  return args.at(name).get<bool>();
}

// Success without a value reaches the page as JSON null.
Result<platform::Json> null_or_error(const Status& status) {
  if (!status) return fail(status.error());
  return platform::Json(nullptr);
}

Result<platform::Json> run_get_desktop_state(platform::App& app, Args) {
  auto state = app_state(app);
  if (!state) return fail(std::string(kNoAppState));
  return to_json(desktop_state_from(*state));
}

Result<platform::Json> run_set_desktop_settings(platform::App& app, Args args) {
  // The fields are filled by position and four of them are strings, so a changed order in
  // DesktopSettingsIn would still compile but mix up the values.
  DesktopSettingsIn in{text(args, "provider"), text(args, "apiKey"), text(args, "model"),
                       text(args, "baseUrl"),  flag(args, "lan"),    flag(args, "clearKey")};
  auto out = set_desktop_settings(app, in);
  if (!out) return fail(out.error());
  return to_json(*out);
}

Result<platform::Json> run_test_provider(platform::App& app, Args args) {
  ProbeIn in{text(args, "provider"), text(args, "apiKey"), text(args, "model"),
             text(args, "baseUrl")};
  auto out = test_provider(app, in);
  if (!out) return fail(out.error());
  return to_json(*out);
}

Result<platform::Json> run_open_settings(platform::App& app, Args) {
  return null_or_error(shell::open_settings_window(app));
}

Result<platform::Json> run_open_data_dir(platform::App& app, Args) {
  return null_or_error(service::open_data_dir(app));
}

Result<platform::Json> run_restart_app(platform::App& app, Args) {
  restart_app(app);
  return platform::Json(nullptr);
}

constexpr std::array<ArgRule, 1> kCheckArgs{{{"manual", ArgType::boolean}}};

Result<platform::Json> run_check_update(platform::App& app, Args args, std::stop_token) {
  return updates::check_update(app, flag(args, "manual"));
}

// Hands the task's stop token on, so the install can notice that the app wants to end.
Result<platform::Json> run_install_update(platform::App& app, Args, std::stop_token stop) {
  return updates::install_update(app, std::move(stop));
}

// Exactly one of run and task is set.
struct Command {
  std::string_view name;
  // An empty span means that no argument is checked.
  std::span<const ArgRule> args;
  Run run = nullptr;
  RunTask task = nullptr;
};

// Task commands leave `run` null and are recognised by `task`. Names must match exactly, and the
// first match ends the search.
const std::array<Command, 8> kCommands{{
    {"get_desktop_state", {}, run_get_desktop_state},
    {"set_desktop_settings", kSettingsArgs, run_set_desktop_settings},
    {"test_provider", kProbeArgs, run_test_provider},
    {"open_settings", {}, run_open_settings},
    {"open_data_dir", {}, run_open_data_dir},
    {"restart_app", {}, run_restart_app},
    {"check_update", kCheckArgs, nullptr, run_check_update},
    {"install_update", {}, nullptr, run_install_update},
}};

// Settles a reply once; one that was never settled (its task was dropped unrun) settles with
// the failure text when the last holder lets go.
class SettleOnce {
 public:
  explicit SettleOnce(platform::Reply reply) : reply_(std::move(reply)) {}
  SettleOnce(const SettleOnce&) = delete;
  SettleOnce& operator=(const SettleOnce&) = delete;
  // Does nothing after an earlier settle, because the flag is already set.
  ~SettleOnce() { settle(fail(std::string(kUnexpectedFailure))); }
  void settle(Result<platform::Json> result) {
    // exchange returns the old value, so of several callers, even on different threads, only the
    // first sees false and goes on to the reply.
    if (settled_.exchange(true)) return;
    reply_(std::move(result));
  }

 private:
  platform::Reply reply_;
  std::atomic<bool> settled_{false};
};

}  // namespace

void run_as_task(platform::App& app, platform::Reply reply, TaskWork work) {
  // Shared between the task and this function, so the reply survives whichever of them lets go
  // first.
  auto once = std::make_shared<SettleOnce>(std::move(reply));
  bool started = app.start_task([once, work = std::move(work)](std::stop_token stop) {
    // Preset to the failure: if the work throws, the assignment never happens and this text is
    // what gets settled.
    Result<platform::Json> result = fail(std::string(kUnexpectedFailure));
    try {
      result = work(stop);
    } catch (...) {  // e.g. out of memory; the text stays the fixed one
    }
    once->settle(std::move(result));
  });
  // `once` is still held here, so a refused start is answered at once even if the task's copy is
  // already gone.
  if (!started) once->settle(fail(std::string(kUnexpectedFailure)));
}

void dispatch_command(platform::App& app, platform::Invocation call, platform::Reply reply) {
  // Stands as the answer unless a table entry matches and overwrites it.
  Result<platform::Json> result = fail(config::unknown_command_text(call.command));
  try {
    for (const auto& command : kCommands) {
      if (command.name != call.command) continue;
      // Checked before either kind of command runs, so the readers above find each listed member
      // with the right type.
      if (auto bad = args_error(call.command, call.args, command.args)) {
        result = fail(std::move(*bad));
      } else if (command.task) {
        run_as_task(app, std::move(reply),
                    [&app, task = command.task, args = std::move(call.args)](std::stop_token stop) {
                      return task(app, args, stop);
                    });
        // Returns instead of breaking out: the reply now belongs to the task and must not be used
        // at the end of this function.
        return;
      } else {
        result = command.run(app, call.args);
      }
      break;
    }
  } catch (...) {  // e.g. out of memory inside a JSON or file step: no English text to the page
    result = fail(std::string(kUnexpectedFailure));
  }
  // Answers everything that did not become a task: results, bad arguments, unknown names and
  // caught exceptions.
  reply(std::move(result));
}

}  // namespace quillory::settings
