#include "lib/shell/lifecycle.h"

#include <cstdio>
#include <memory>

#include "base/files.h"
#include "base/url.h"
#include "host/credential_store.h"
#include "lib/config/app_config.h"
#include "lib/config/security.h"
#include "lib/service/launch.h"
#include "lib/service/node_runtime.h"
#include "lib/shell/app_state.h"
#include "lib/shell/commands.h"
#include "lib/shell/main_window.h"
#include "lib/shell/menu.h"
#include "lib/shell/settings_window.h"
#include "lib/updates/qualify.h"

namespace quillory::shell {

using config::kMainLabel;
using config::kSettingsLabel;

namespace {

// A first start after an install proves itself stage by stage (updates/qualify.h).
void note_stage(platform::App& app, updates::StartStage stage) {
  if (auto exe = app.executable_path()) updates::note_start_stage(*exe, stage);
}

// The start's last steps, on the main loop once the service answered or failed.
void after_start(platform::App& app, const Result<std::uint16_t>& port,
                 std::chrono::milliseconds renavigate_delay,
                 const std::function<void(platform::App&, std::stop_token)>& refresher) {
  apply_service_start(app, port);
  if (port) note_stage(app, updates::StartStage::service);
  if (port && main_on_workbench(app, *port)) {
    // Once more shortly after if main went elsewhere meanwhile (a splash page that was still
    // loading); only then: a second load would restart the page and its own start work.
    // A loop timer, so the look runs after any page event already queued there.
    (void)app.post_after(renavigate_delay, [&app, p = *port] {
      if (!main_on_workbench(app, p)) (void)navigate_main(app, p);
    });
  }
  // Tray status, whether or not the service started.
  if (refresher) app.start_task([&app, refresher](std::stop_token stop) { refresher(app, stop); });
}

}  // namespace

Status start_up(platform::App& app, const ShellServices& services) {
  // Resources.
  auto resources = app.resources_dir();
  if (!resources) return fail(resources.error());
  const auto workbench_dir = *resources / "workbench";

  // Data directory, with all missing parents.
  auto data_dir = services.app_data_dir();
  if (!data_dir) return fail(data_dir.error());
  if (auto made = create_private_dir(*data_dir); !made) return fail(made.error());

  // Paths.
  const auto jobs_dir = *data_dir / "jobs";
  const auto config_path = *data_dir / "desktop.json";

  // Only the LAN flag matters here.
  const bool lan = services.load_lan_flag(config_path);

  // Menu and tray.
  auto items = build_app_menu(app, lan);
  if (!items) return fail(items.error());
  if (auto tray = build_tray(app, config::window_icon()); !tray) return fail(tray.error());

  // The shared state.
  auto state = std::make_shared<AppState>();
  state->service.workbench_dir = workbench_dir;
  state->service.jobs_dir = jobs_dir;
  state->service.config_path = config_path;
  state->lan_item = items->lan_item;
  state->copy_lan_item = items->copy_lan_item;
  app.manage(state);

  // An update that did not start was rolled back before this start: said once.
  if (auto exe = app.executable_path()) {
    if (auto version = updates::take_restored_notice(exe->parent_path()))
      app.message_dialog(updates::kRestoredDialogTitle, updates::restored_text(*version),
                         platform::DialogMode::nonblocking);
  }
  note_stage(app, updates::StartStage::shell);

  // Off the main loop: secrets left in the fallback file move to the keychain, then the
  // service starts. The splash paints and the menus answer meanwhile; the outcome comes back to
  // the loop.
  auto migrate = services.migrate_secrets;
  auto spawn = services.restart_service;
  ServiceStarter start = [migrate, spawn](platform::App& a,
                                          std::stop_token stop) -> Result<std::uint16_t> {
    auto shared = app_state(a);
    if (!shared) return fail(std::string(kNoAppState));
    // The migration and the first start are one launch: a save made meanwhile waits for both,
    // then restarts once. The quit stops the migration too.
    service::LaunchHold hold(shared->service, stop);
    if (!hold) return fail(std::string(service::kLaunchStopped));
    if (migrate) {
      std::stop_source either;
      std::stop_callback on_stop(stop, [&either] { either.request_stop(); });
      std::stop_callback on_quit(shared->service.ending.get_token(),
                                 [&either] { either.request_stop(); });
      migrate(either.get_token());
    }
    return spawn(a, std::move(stop));
  };
  auto done = [&app, delay = services.renavigate_delay, refresher = services.tray_refresher](
                  const Result<std::uint16_t>& port) { after_start(app, port, delay, refresher); };
  if (!launch_in_background(app, std::move(start), std::move(done)))
    fail_splash(app, kUnexpectedFailure);
  return {};
}

void end_service_for_exit(platform::App& app, const ShellServices& services) {
  // A keyring call that hangs gives up now, and so does the login shell asked for PATH.
  host::stop_credential_calls();
  service::stop_login_path_lookup();
  auto state = app_state(app);
  if (!state) return;
  services.end_service(state->service);
}

namespace {

void on_page_load(platform::App& app, const platform::PageLoad& load) {
  if (load.label != kMainLabel) return;
  if (load.phase == platform::LoadPhase::started) {
    // A start without an address (WebKit reports one now and then for the load it drops when
    // main is sent on before the splash got going) says nothing about where main goes.
    if (load.url.empty()) return;
    if (auto state = app_state(app)) state->main_page = load.url;
    return;
  }
  auto parts = parse_url(load.url);
  if (parts && parts->host == "127.0.0.1") {
    new_page_cover_refresh(app);  // the new page lost any mark of the previous one
    if (!load.failed) note_stage(app, updates::StartStage::page);
    return;
  }
  auto state = app_state(app);
  if (!state) return;
  // A start that failed before the splash had loaded: its status line says so now.
  if (load.url.starts_with(app.embedded_origin())) {
    if (!state->splash_text.empty())
      (void)app.eval(kMainLabel, splash_status_script(state->splash_text));
  }
  // Another page (the splash) finished: back to the service once it answers, unless main is
  // already on its way there (a late finish of the page it left must not load the workbench a
  // second time).
  const std::uint16_t port = state->service.ready_port.get();
  if (port != 0 && !main_on_workbench(app, port)) (void)navigate_main(app, port);
}

bool on_window_event(platform::App& app, const platform::WindowEvent& event) {
  using K = platform::WindowEventKind;
  const bool is_main = event.label == kMainLabel;
  const bool is_settings = event.label == kSettingsLabel;
  if (!is_main && !is_settings) return false;
  switch (event.kind) {
    case K::close_requested:
      if (!is_main) return false;
      close_main(app);
      return true;
    case K::focused:
      // After the focus change has settled, on the loop: no thread per focus gain.
      if (is_main) (void)app.post([&app] { settings_keep_in_front(app); });
      return false;
    case K::resized:
    case K::moved:
    case K::scale_factor_changed:
      cover_refresh_on_change(app);
      return false;
    case K::shown:
      if (is_settings) settings_window_shown(app);
      return false;
    case K::frame_changed:
      if (is_settings) settings_frame_changed(app);
      return false;
    case K::destroyed:
      if (is_settings) cover_reset(app);
      return false;
    default:
      return false;
  }
}

}  // namespace

platform::Handlers make_handlers(ShellServices services) {
  auto shared = std::make_shared<const ShellServices>(std::move(services));
  platform::Handlers h;
  h.setup = [shared](platform::App& app) { return start_up(app, *shared); };
  h.page_load = on_page_load;
  h.window_event = on_window_event;
  h.menu = [shared](platform::App& app, const std::string& id) {
    if (shared->menu_command) shared->menu_command(app, id);
  };
  h.tray = on_tray_click;
  h.run_event = [shared](platform::App& app, const platform::RunEvent& event) {
    switch (event.kind) {
      case platform::RunEventKind::exit_requested:
        note_stage(app, updates::StartStage::quit);
        end_service_for_exit(app, *shared);
        break;
      case platform::RunEventKind::exit:
        end_service_for_exit(app, *shared);
        break;
      case platform::RunEventKind::reopen:
        show_main(app);
        break;
      case platform::RunEventKind::tray_gone:
        // A hidden `main` would have no way back but a relaunch.
        if (auto visible = app.is_visible(kMainLabel); visible && !*visible) show_main(app);
        break;
    }
  };
  h.invoke = [shared](platform::App& app, platform::Invocation call, platform::Reply reply) {
    if (!config::command_allowed(call.label, call.origin, call.command, app.embedded_origin())) {
      reply(fail(config::command_refused_text(call.command)));
      return;
    }
    if (!shared->invoke) {
      reply(fail(config::unknown_command_text(call.command)));
      return;
    }
    shared->invoke(app, std::move(call), std::move(reply));
  };
  h.permit = [](platform::App& app, std::string_view label, std::string_view origin,
                std::string_view command) -> Status {
    if (config::command_allowed(label, origin, command, app.embedded_origin())) return {};
    return fail(config::command_refused_text(command));
  };
  h.may_listen = [](platform::App& app, std::string_view label, std::string_view origin) {
    return config::events_allowed(label, origin, app.embedded_origin());
  };
  h.navigation = [](platform::App& app, std::string_view label, std::string_view url,
                    bool new_window) {
    return config::navigation_verdict(label, url, app.embedded_origin(), current_port(app),
                                      new_window);
  };
  return h;
}

int run() {
  // The login shell is slow; it is asked for PATH while GTK starts.
  service::start_login_path_lookup();
  auto result = platform::run_app(make_handlers(default_services()), config::app_identity());
  if (!result) {
    std::fprintf(stderr, "无法启动Quillory：%s\n", result.error().c_str());
    return 1;
  }
  return *result;
}

}  // namespace quillory::shell
