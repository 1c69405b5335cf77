/*
 * Answers a page's check and install calls with JSON built from the updater's results. A check
 * picks a manifest address, locates the installed bundle and looks for a release in process or
 * through the helper, then leaves the offer in `state.pending_update`. An install takes that
 * stored offer, so some earlier check must have found one, and works in a fresh download folder
 * while progress goes out as JSON. Failures travel as `UpdateFailure` and become a sentence for
 * the user only in the two commands.
 */
#include "lib/updates/commands.h"

#include <atomic>

#include "base/text.h"
#include "lib/config/app_config.h"
#include "lib/settings/desktop_config.h"
#include "lib/updates/helper.h"
#include "lib/updates/manifest.h"
#include "lib/updates/manifest_url.h"
#include "lib/updates/remove_on_exit.h"

namespace quillory::updates {
namespace {

namespace fs = std::filesystem;

// An empty optional becomes JSON null rather than a missing key, so the object a page receives has
// the same keys whatever the outcome.
template <class T>
platform::Json or_null(const std::optional<T>& value) {
  return value ? platform::Json(*value) : platform::Json(nullptr);
}

// Clears the install flag on every way out of the call that set it.
class ClearOnExit {
 public:
  explicit ClearOnExit(std::atomic<bool>& flag) : flag_(flag) {}
  ~ClearOnExit() { flag_.store(false); }
  ClearOnExit(const ClearOnExit&) = delete;
  ClearOnExit& operator=(const ClearOnExit&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// The installed bundle the updater may replace: the executable's folder, when marked.
Expected<fs::path, UpdateFailure> locate_bundle(platform::App& app, const UpdaterEnv& env) {
  // The override changes only where to look; the marker check applies to both branches. An
  // executable at /opt/q/app gives /opt/q, and without a marker there the updater refuses to touch
  // the folder.
  fs::path bundle;
  if (env.bundle) {
    bundle = *env.bundle;
  } else {
    auto exe = app.executable_path();
    if (!exe) return fail_update(FailureKind::not_installed);
    bundle = exe->parent_path();
  }
  if (!is_installed_bundle(bundle))
    return fail_update(FailureKind::not_installed, "no bundle marker");
  return bundle;
}

// Delivery failures are ignored.
void forward_progress(platform::App& app, const UpdaterEnv& env, const platform::Json& payload) {
  // The callback replaces the event to the page, so a payload goes to one of the two and never to
  // both.
  if (env.progress)
    env.progress(payload);
  else
    (void)app.emit(config::kMainLabel, kProgressEvent, payload);
}

void emit_progress(platform::App& app, const UpdaterEnv& env, const UpdateProgressPayload& p) {
  forward_progress(app, env, to_json(p));
}

// The install's own copy of the environment: the executable the elevated helper runs is the
// running one unless a test names another.
UpdaterEnv install_env(platform::App& app, const UpdaterEnv& env) {
  // Works on a copy because the caller's environment is const. If the running path cannot be read,
  // the field stays empty and the install goes on.
  UpdaterEnv copy = env;
  if (!copy.executable)
    if (auto running = app.executable_path()) copy.executable = *running;
  return copy;
}

Expected<void, UpdateFailure> install_release(platform::App& app, const UpdaterEnv& given,
                                              const PendingUpdate& release, std::stop_token stop) {
  const UpdaterEnv env = install_env(app, given);
  auto work = make_download_folder();
  if (!work) return Unexpected<UpdateFailure>(work.error());
  // Declared once the folder exists and before either install path, so it covers success and
  // failure alike.
  RemoveOnExit cleanup(*work);
  // The helper reports progress as finished JSON, which is passed on as it is; the in-process
  // install reports structs, which `emit_progress` converts first.
  if (!env.helper.empty())
    return install_in_helper(
        env, release, *work,
        [&](const platform::Json& payload) { forward_progress(app, env, payload); }, stop);
  return updates::download_and_install(
      env, release, *work, [&](const UpdateProgressPayload& p) { emit_progress(app, env, p); },
      stop);
}

}  // namespace

platform::Json to_json(const UpdateCheckOut& out) {
  platform::Json json = platform::Json::object();
  json["status"] = out.status;
  json["currentVersion"] = out.current_version;
  json["version"] = or_null(out.version);
  json["notes"] = or_null(out.notes);
  json["pubDate"] = or_null(out.pub_date);
  return json;
}

platform::Json to_json(const InstallUpdateOut& out) {
  platform::Json json = platform::Json::object();
  json["version"] = out.version;
  return json;
}

std::string up_to_date_text(std::string_view current_version) {
  return "当前已是最新版本（v" + std::string(current_version) + "）。";
}

// The bundle, the executable and the progress callback are not set here. Left empty, they make the
// code above use the running executable and the main window.
UpdaterEnv default_updater_env() {
  UpdaterEnv env;
  env.builtin_url = std::string(config::builtin_update_url());
  env.pubkey = config::updater_settings().pubkey;
  env.spare_pubkey = config::updater_settings().spare_pubkey;
  // No launcher: each install makes one that gives up when the install is asked to stop.
  env.swap = default_swap_ops();
  env.helper = update_helper();
  return env;
}

// For an automatic check the refusal is a successful result and the sentence is dropped, so a
// caller that needs to notice it must look at `status`.
Result<platform::Json> refuse_check(bool manual, std::string sentence) {
  if (manual) return fail(std::move(sentence));
  return to_json(UpdateCheckOut{"silent", to_string(config::app_version()), std::nullopt,
                                std::nullopt, std::nullopt});
}

Result<platform::Json> check_update(platform::App& app, UpdaterState& state,
                                    const fs::path& config_path, bool manual,
                                    std::stop_token stop) {
  return check_update(app, state, config_path, manual, default_updater_env(), std::move(stop));
}

Result<platform::Json> check_update(platform::App& app, UpdaterState& state,
                                    const fs::path& config_path, bool manual, const UpdaterEnv& env,
                                    std::stop_token stop) {
  const SemVer& running = config::app_version();
  UpdateCheckOut out{"silent", to_string(running), std::nullopt, std::nullopt, std::nullopt};
  auto refuse = [manual](std::string sentence) {
    return refuse_check(manual, std::move(sentence));
  };
  const settings::DesktopConfig config = settings::load_desktop_config(config_path);
  // The trimmed views below refer to this text, so it has to stay alive until the address has been
  // validated.
  const std::string configured = config.update_manifest_url.value_or("");
  std::string_view user = trim_space(configured);
  // A configured address of nothing but spaces trims to empty and counts as not configured, so the
  // built-in one is used.
  std::string_view address = user.empty() ? trim_space(env.builtin_url) : user;
  if (address.empty()) return refuse(ManifestUrlError{}.to_chinese());
  auto url = validate_https_manifest_url(address, user.empty() ? kBuiltinUrlLabel : kUserUrlLabel);
  if (!url) return refuse(url.error().to_chinese());

  // Comes before the manifest is asked for, so a copy that is not an installed bundle is refused
  // without that request.
  auto bundle = locate_bundle(app, env);
  if (!bundle) return refuse(format_updater_error(bundle.error()));

  // Filled through a reference by whichever check runs, and read only once the held and none
  // outcomes have returned.
  PendingUpdate found;
  // The data folder is desktop.json's: the install id lives there.
  const fs::path data_dir = config_path.parent_path();
  auto checked = env.helper.empty()
                     ? run_check(*url, running, env, *bundle, manual, data_dir, found, stop)
                     : check_in_helper(env, *url, *bundle, manual, data_dir, found, stop);
  if (!checked) return refuse(format_updater_error(checked.error()));
  // Not offered to this install yet: nothing to show, and an offer a manual check made stays.
  if (*checked == CheckOutcome::held) {
    out.status = "up-to-date";
    return to_json(out);
  }
  if (*checked == CheckOutcome::none) {
    // Withdraws an offer left by an earlier check, so `install_update` can no longer act on it. A
    // check that failed has returned above and leaves such an offer in place.
    state.pending_update.set(std::nullopt);
    if (manual)
      app.message_dialog(kCheckDialogTitle, up_to_date_text(out.current_version),
                         platform::DialogMode::nonblocking);
    out.status = "up-to-date";
    return to_json(out);
  }
  out.status = "available";
  out.version = found.version_text;
  out.notes = found.notes;
  if (found.pub_date) out.pub_date = format_pub_date(*found.pub_date);
  // Has to come last: the answer's fields are copied out of `found` above, and the move empties
  // it.
  state.pending_update.set(std::move(found));
  return to_json(out);
}

Result<platform::Json> install_update(platform::App& app, UpdaterState& state,
                                      std::stop_token stop) {
  return install_update(app, state, std::move(stop), default_updater_env());
}

Result<platform::Json> install_update(platform::App& app, UpdaterState& state, std::stop_token stop,
                                      const UpdaterEnv& env) {
  // The exchange needs a false to compare with and succeeds only if no install holds the flag. A
  // second caller fails at once instead of waiting.
  bool idle = false;
  if (!state.installing.compare_exchange_strong(idle, true))
    return fail(std::string(kInstallRunning));
  // Must follow the successful exchange. Created earlier, it would let a refused second call clear
  // the flag of the install still running.
  ClearOnExit clear(state.installing);

  auto release = state.pending_update.get();
  if (!release) return fail(std::string(kNothingToInstall));

  // Sent before any work starts, so the page can show the download state while the folder and the
  // connection are being set up.
  emit_progress(
      app, env,
      {"downloading", release->version_text, 0, std::nullopt, std::nullopt, std::nullopt});
  auto installed = install_release(app, env, *release, std::move(stop));
  // The pending offer is kept on failure, so the user can try again without another check. The
  // event takes its own copy of the sentence before the result moves it away.
  if (!installed) {
    std::string sentence = format_updater_error(installed.error());
    emit_progress(
        app, env,
        {"error", release->version_text, std::nullopt, std::nullopt, std::nullopt, sentence});
    return fail(std::move(sentence));
  }
  // The offer is used up only by a successful install; a further call then answers
  // `kNothingToInstall` until a check finds a release again.
  state.pending_update.set(std::nullopt);
  emit_progress(app, env,
                {"ready", release->version_text, std::nullopt, std::nullopt, 100, std::nullopt});
  return to_json(InstallUpdateOut{release->version_text});
}

}  // namespace quillory::updates
