// The command dispatcher and the commands that need more than one subsystem.
#include "lib/shell/commands.h"

#include <array>
#include <atomic>
#include <exception>

#include "lib/config/app_config.h"
#include "lib/config/security.h"
#include "lib/service/http_client.h"
#include "lib/service/launch.h"
#include "lib/service/run_tool.h"
#include "lib/service/termination.h"
#include "lib/shell/app_state.h"
#include "lib/shell/main_window.h"
#include "lib/shell/menu.h"
#include "lib/shell/settings_window.h"
#include "lib/updates/commands.h"
#include "lib/updates/qualify.h"

namespace quillory::shell {

// With kSettingsArgs and {"provider": "x"}, the provider rule passes and apiKey gives "invalid
// args `apiKey` for command `set_desktop_settings`: missing required key". Rules run in table
// order and the first misfit ends the check; members that no rule names are ignored.
std::optional<std::string> args_error(std::string_view command, const nlohmann::json& args,
                                      std::span<const ArgRule> rules) {
  for (const auto& rule : rules) {
    const std::string prefix = "invalid args `" + std::string(rule.name) + "` for command `" +
                               std::string(command) + "`: ";
    // The lookup comes before the [] because a const json may not be indexed by a missing name.
    // Arguments that are not an object make the first rule report a missing key. A member that is
    // present but null gets past this and fails as mistyped.
    const auto* value = args.is_object() && args.contains(rule.name) ? &args[rule.name] : nullptr;
    if (!value) return prefix + "missing required key";
    const bool fits = rule.type == ArgType::string ? value->is_string() : value->is_boolean();
    if (!fits)
      return prefix + (rule.type == ArgType::string ? "expected string" : "expected boolean");
  }
  return std::nullopt;
}

namespace {

settings::SettingsPaths settings_paths(const AppState& state) {
  return {state.service.config_path, state.service.workbench_dir, state.service.jobs_dir};
}

}  // namespace

Result<std::uint16_t> restart_service(platform::App& app, std::stop_token stop) {
  auto state = app_state(app);
  if (!state) return fail(std::string(kNoAppState));
  service::LaunchOptions options;
  options.stop = std::move(stop);
  return service::spawn_workbench(state->service, options);
}

void apply_service_start(platform::App& app, const Result<std::uint16_t>& port) {
  // A failed start leaves the LAN marks as they were; show_service gets the result either way.
  if (auto state = app_state(app); state && port) set_lan_items(*state, state->service.lan.get());
  show_service(app, port);
}

bool launch_in_background(platform::App& app, ServiceStarter start, LaunchDone then) {
  // The closure is mutable so that start's token, then and port can be moved along instead of
  // copied. It holds app by reference, so app has to outlive the task.
  return app.start_task(
      [&app, start = std::move(start), then = std::move(then)](std::stop_token stop) mutable {
        // The start blocks this worker thread; only its outcome is posted to the loop, where then
        // may touch windows and menu items.
        auto port = start(app, stop);
        // A stopped launch ends here and then is not called, so callers must not count on it for
        // clean-up. Other errors do reach it.
        if (!port && port.error() == service::kLaunchStopped) return;
        (void)app.post([then = std::move(then), port = std::move(port)] { then(port); });
      });
}

namespace {

// The marks and main follow a new service on the loop, before the command's reply settles.
Status apply_on_loop(platform::App& app, AppState& state, std::uint16_t port) {
  // AppState's menu items and main_page are loop-only, so a worker has to go through on_main to
  // change them. A failed navigation comes back as the command's error although the new service
  // has already started.
  return app.on_main([&]() -> Status {
    set_lan_items(state, state.service.lan.get());
    return navigate_main(app, port);
  });
}

}  // namespace

Result<settings::DesktopStateOut> set_desktop_settings(platform::App& app,
                                                       const settings::DesktopSettingsIn& in,
                                                       std::stop_token stop) {
  // restart_service converts to a ServiceStarter, which selects the overload below; this one only
  // supplies the real launch.
  return set_desktop_settings(app, in, restart_service, std::move(stop));
}

Result<settings::DesktopStateOut> set_desktop_settings(platform::App& app,
                                                       const settings::DesktopSettingsIn& in,
                                                       const ServiceStarter& start,
                                                       std::stop_token stop) {
  auto state = app_state(app);
  if (!state) return fail(std::string(kNoAppState));
  // Saving comes before the start, so an error here returns with the running service untouched.
  if (auto saved = settings::save_desktop_settings(state->service.config_path, in); !saved)
    return fail(saved.error());
  auto port = start(app, std::move(stop));
  if (!port) return fail(port.error());
  if (auto applied = apply_on_loop(app, *state, *port); !applied) return fail(applied.error());
  // The port comes from the shared slot, not from *port: a starter used in place of the real one
  // must fill the slot too for the snapshot to show its port.
  return settings::desktop_state_from(settings_paths(*state), state->service.port.get());
}

Result<settings::DesktopStateOut> renew_lan_access_code(platform::App& app,
                                                        const ServiceStarter& start,
                                                        std::stop_token stop) {
  auto state = app_state(app);
  if (!state) return fail(std::string(kNoAppState));
  // The service:: qualifier is needed: without it the name would find this function instead. Once
  // this step succeeds the new code stays, even if the start after it fails.
  if (auto renewed = service::renew_lan_access_code(); !renewed) return fail(renewed.error());
  // The running service still admits the old code: only a new start ends it.
  auto port = start(app, std::move(stop));
  if (!port) return fail(port.error());
  if (auto applied = apply_on_loop(app, *state, *port); !applied) return fail(applied.error());
  return settings::desktop_state_from(settings_paths(*state), state->service.port.get());
}

// Has the shape of a ServiceStarter, so launch_in_background can run it and report both steps as
// one outcome. Unlike renew_lan_access_code it leaves the marks and the main window to its caller.
Result<std::uint16_t> renew_code_and_restart(platform::App& app, std::stop_token stop) {
  if (auto renewed = service::renew_lan_access_code(); !renewed) return fail(renewed.error());
  return restart_service(app, std::move(stop));
}

Result<settings::ProbeOut> test_provider(platform::App& app, const settings::ProbeIn& in,
                                         std::stop_token stop) {
  auto state = app_state(app);
  // The block releases the hold before the request goes out, so a launch need not wait for the
  // provider's answer. stop is not moved here because the request below still needs it.
  if (state) {
    // A restart in progress ends first (within a bound), so the port read is the new one and
    // not a service that is stopping.
    service::LaunchHold settled(state->service, stop, kProbeLaunchWait);
  }
  // A missing state also gives port 0, so past the next check state is known to be non-null and
  // may be dereferenced.
  const std::uint16_t port = state ? state->service.port.get() : 0;
  if (port == 0) return fail(std::string(kServiceNotStarted));
  auto reply = service::http_post_json(
      port, settings::kProbePath, settings::probe_request_for(state->service.workbench_dir, in),
      std::move(stop));
  // Two failures are told apart: without a reply the client's own error is returned, while a reply
  // whose ok is false fails with the text probe_message finds in it.
  if (!reply) return fail(reply.error());
  std::string message = settings::probe_message(reply->value);
  if (!reply->ok) return fail(std::move(message));
  return settings::ProbeOut{true, std::move(message)};
}

void restart_app(platform::App& app) {
  // A missing state only skips the stop; the restart is asked for either way.
  if (auto state = app_state(app)) service::stop_service(state->service);
  // After an install, the previous version's guard starts the new one and watches it.
  auto executable = app.executable_path();
  // An unknown executable path gives an empty command list, as restart_command has nothing to work
  // from.
  app.restart(executable ? updates::restart_command(*executable) : std::vector<std::string>{});
}

Status open_data_dir(platform::App& app) {
  auto state = app_state(app);
  if (!state) return fail(std::string(kNoDataFolder));
  return service::open_folder(state->service.jobs_dir);
}

namespace {

using Args = const nlohmann::json&;
using Run = Result<platform::Json> (*)(platform::App&, Args);
// A command that runs as a task; it should end soon once `stop` is requested.
using RunTask = Result<platform::Json> (*)(platform::App&, Args, std::stop_token stop);

// The order decides which argument is complained about first. The names must match those
// run_set_desktop_settings reads.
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
  // at and get throw when a name is absent from the command's rules or has another type there, and
  // the page then hears only kUnexpectedFailure.
  return args.at(name).get<std::string>();
}
bool flag(Args args, const char* name) {
  return args.at(name).get<bool>();
}

// Commands with nothing to return answer success with JSON null.
Result<platform::Json> null_or_error(const Status& status) {
  if (!status) return fail(status.error());
  return platform::Json(nullptr);
}

Result<platform::Json> run_get_desktop_state(platform::App& app, Args, std::stop_token) {
  auto state = app_state(app);
  if (!state) return fail(std::string(kNoAppState));
  // The port lock is held for the copy only, never across the file, keychain or network work.
  return to_json(settings::desktop_state_from(settings_paths(*state), state->service.port.get()));
}

Result<platform::Json> run_set_desktop_settings(platform::App& app, Args args,
                                                std::stop_token stop) {
  // Filled by position: four strings, then two booleans. Swapping two of the same type would still
  // compile, so the order must follow the fields of DesktopSettingsIn.
  settings::DesktopSettingsIn in{text(args, "provider"), text(args, "apiKey"),
                                 text(args, "model"),    text(args, "baseUrl"),
                                 flag(args, "lan"),      flag(args, "clearKey")};
  auto out = set_desktop_settings(app, in, std::move(stop));
  if (!out) return fail(out.error());
  return to_json(*out);
}

Result<platform::Json> run_renew_lan_access_code(platform::App& app, Args, std::stop_token stop) {
  auto out = renew_lan_access_code(app, restart_service, std::move(stop));
  if (!out) return fail(out.error());
  return to_json(*out);
}

Result<platform::Json> run_test_provider(platform::App& app, Args args, std::stop_token stop) {
  // Also filled by position, in the field order of ProbeIn; all four are strings, so the compiler
  // would not catch a swap.
  settings::ProbeIn in{text(args, "provider"), text(args, "apiKey"), text(args, "model"),
                       text(args, "baseUrl")};
  auto out = test_provider(app, in, std::move(stop));
  if (!out) return fail(out.error());
  return to_json(*out);
}

Result<platform::Json> run_open_settings(platform::App& app, Args) {
  return null_or_error(open_settings_window(app));
}

Result<platform::Json> run_open_data_dir(platform::App& app, Args) {
  return null_or_error(open_data_dir(app));
}

Result<platform::Json> run_restart_app(platform::App& app, Args, std::stop_token) {
  // restart_app reports no outcome, so the null reply means only that the restart was asked for.
  restart_app(app);
  return platform::Json(nullptr);
}

constexpr std::array<ArgRule, 1> kCheckArgs{{{"manual", ArgType::boolean}}};

// The update commands see no state before start-up made it: an automatic check stays silent.
Result<platform::Json> run_check_update(platform::App& app, Args args, std::stop_token stop) {
  const bool manual = flag(args, "manual");
  auto state = app_state(app);
  if (!state) return updates::refuse_check(manual, std::string(kNoAppState));
  return updates::check_update(app, state->updater, state->service.config_path, manual,
                               std::move(stop));
}

Result<platform::Json> run_install_update(platform::App& app, Args, std::stop_token stop) {
  // The local shared_ptr keeps AppState alive for the whole call, and with it the updater that is
  // passed by reference.
  auto state = app_state(app);
  if (!state) return fail(std::string(kNoAppState));
  return updates::install_update(app, state->updater, std::move(stop));
}

// Exactly one of run and task is set.
struct Command {
  // name and args only view their data, so a row must point at storage that lasts as long as the
  // table, such as literals and the constexpr arrays above.
  std::string_view name;
  std::span<const ArgRule> args;
  Run run = nullptr;
  RunTask task = nullptr;
};

// The two rows with three initialisers leave task at its null default and run inside
// dispatch_command; the others pass a null run and become tasks. A new command that waits on
// anything belongs in the second group.
const std::array<Command, 9> kCommands{{
    {"get_desktop_state", {}, nullptr, run_get_desktop_state},
    {"set_desktop_settings", kSettingsArgs, nullptr, run_set_desktop_settings},
    {"test_provider", kProbeArgs, nullptr, run_test_provider},
    {"open_settings", {}, run_open_settings},
    {"open_data_dir", {}, run_open_data_dir},
    {"restart_app", {}, nullptr, run_restart_app},
    {"check_update", kCheckArgs, nullptr, run_check_update},
    {"install_update", {}, nullptr, run_install_update},
    {"renew_lan_access_code", {}, nullptr, run_renew_lan_access_code},
}};

// Settles a reply once; one that was never settled (its task was dropped unrun) settles with
// the failure text when the last holder lets go.
class SettleOnce {
 public:
  explicit SettleOnce(platform::Reply reply) : reply_(std::move(reply)) {}
  SettleOnce(const SettleOnce&) = delete;
  SettleOnce& operator=(const SettleOnce&) = delete;
  ~SettleOnce() { settle(fail(std::string(kUnexpectedFailure))); }
  void settle(Result<platform::Json> result) {
    // exchange returns the earlier value: the first call sees false and replies, a later one sees
    // true and does nothing. The destructor can therefore call settle without asking whether a
    // reply went out.
    if (settled_.exchange(true)) return;
    reply_(std::move(result));
  }

 private:
  platform::Reply reply_;
  std::atomic<bool> settled_{false};
};

}  // namespace

void run_as_task(platform::App& app, platform::Reply reply, TaskWork work) {
  // Shared because a std::function closure must be copyable and SettleOnce is not. This function
  // keeps its own hold, so it can still settle if the task is refused.
  auto once = std::make_shared<SettleOnce>(std::move(reply));
  bool started = app.start_task([once, work = std::move(work)](std::stop_token stop) {
    // Preset to the failure, so a throw from work leaves a complete result to send.
    Result<platform::Json> result = fail(std::string(kUnexpectedFailure));
    try {
      result = work(stop);
    } catch (...) {  // e.g. out of memory; the text stays the fixed one
    }
    once->settle(std::move(result));
  });
  if (!started) once->settle(fail(std::string(kUnexpectedFailure)));
}

void dispatch_command(platform::App& app, platform::Invocation call, platform::Reply reply) {
  // The unknown-command failure stands unless a row matches, so the loop needs no separate
  // not-found case.
  Result<platform::Json> result = fail(config::unknown_command_text(call.command));
  try {
    for (const auto& command : kCommands) {
      if (command.name != call.command) continue;
      // Checked before either kind of command runs, so handlers can read their arguments without
      // testing them again.
      if (auto bad = args_error(call.command, call.args, command.args)) {
        result = fail(std::move(*bad));
      } else if (command.task) {
        // The arguments are moved into the closure because call is gone once this function
        // returns, possibly before the task runs.
        run_as_task(app, std::move(reply),
                    [&app, task = command.task, args = std::move(call.args)](std::stop_token stop) {
                      return task(app, args, stop);
                    });
        // Returns instead of breaking: reply now belongs to the task and must not be called at the
        // end of this function.
        return;
      } else {
        result = command.run(app, call.args);
      }
      break;
    }
  } catch (...) {  // e.g. out of memory inside a JSON or file step: no English text to the page
    result = fail(std::string(kUnexpectedFailure));
  }
  reply(std::move(result));
}

}  // namespace quillory::shell
