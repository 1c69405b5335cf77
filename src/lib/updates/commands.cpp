#include "lib/updates/commands.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>

#include "base/text.h"
#include "lib/config/app_config.h"
#include "lib/settings/data_dir.h"
#include "lib/settings/desktop_config.h"
#include "lib/updates/delta_plan.h"
#include "lib/updates/manifest.h"
#include "lib/updates/manifest_url.h"
#include "lib/updates/minisign.h"
#include "lib/updates/qualify.h"
#include "lib/updates/remove_on_exit.h"
#include "lib/updates/rollout.h"
#include "lib/updates/trusted_keys.h"

namespace quillory::updates {
namespace {

namespace fs = std::filesystem;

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

// `held`: a newer release this background check does not offer (staged rollout).
enum class CheckOutcome { none, found, held };

// The release's terms, read before anything is downloaded: the signature's trusted comment is
// not verified yet, but the install verifies this same text, so a changed comment never installs.
ReleaseTerms terms_of(const Manifest& manifest, const PlatformEntry& entry) {
  auto sig = parse_signature(entry.signature);
  return release_terms(manifest.rollout, entry.rollout, sig ? sig->trusted_comment : "");
}

// The install's bucket for `version`; nothing when no id can be kept in the data folder.
std::optional<std::uint32_t> install_bucket(const fs::path& data_dir, const SemVer& version) {
  auto id = install_id(data_dir);
  if (!id) return std::nullopt;
  return rollout_bucket(*id, version);
}

Expected<CheckOutcome, UpdateFailure> run_check(const std::string& address, const SemVer& running,
                                                const UpdaterEnv& env, const fs::path& bundle,
                                                bool manual, const fs::path& data_dir,
                                                PendingUpdate& found, std::stop_token stop) {
  const std::string url = fill_placeholders(address, build_placeholders(running));
  if (!validate_https_manifest_url(url, kBuiltinUrlLabel))
    return fail_update(FailureKind::other, "address after placeholders");
  auto answer = fetch_manifest(url, env.http, std::move(stop));
  if (!answer) return Unexpected<UpdateFailure>(answer.error());
  if (answer->status == 204) return CheckOutcome::none;
  if (answer->status < 200 || answer->status > 299)
    return fail_update(FailureKind::no_usable_answer);
  auto manifest = parse_manifest(answer->body);
  if (!manifest) return Unexpected<UpdateFailure>(manifest.error());
  if (!(manifest->version > running)) return CheckOutcome::none;
  // A release that did not start here and was rolled back is not offered again.
  if (refused_version(bundle) == to_string(manifest->version)) return CheckOutcome::none;
  auto entry = select_entry(*manifest, platform_keys());
  if (!entry) return Unexpected<UpdateFailure>(entry.error());
  ReleaseTerms terms = terms_of(*manifest, *entry);
  // The id is made only when a share below everyone asks for it.
  const bool staged = !manual && !terms.critical && terms.rollout < kRolloutBuckets;
  if (!release_offered(terms, manual,
                       staged ? install_bucket(data_dir, manifest->version) : std::nullopt))
    return CheckOutcome::held;
  found = PendingUpdate{manifest->version,
                        to_string(manifest->version),
                        manifest->notes,
                        manifest->pub_date,
                        entry->url,
                        entry->signature,
                        env.pubkey,
                        env.http,
                        bundle,
                        env.spare_pubkey,
                        entry->deltas,
                        std::move(terms)};
  return CheckOutcome::found;
}

void emit_progress(platform::App& app, const UpdaterEnv& env, const UpdateProgressPayload& p) {
  const platform::Json payload = to_json(p);
  if (env.progress)
    env.progress(payload);
  else
    (void)app.emit(config::kMainLabel, kProgressEvent, payload);  // delivery failures ignored
}

bool parent_writable(const fs::path& folder) {
  return ::access(folder.c_str(), W_OK) == 0;
}

Expected<void, UpdateFailure> elevated_install(const PendingUpdate& release,
                                               const fs::path& package, const fs::path& work,
                                               platform::App& app, const UpdaterEnv& env,
                                               std::stop_token stop) {
  fs::path exe;
  if (env.executable) {
    exe = *env.executable;
  } else if (auto running = app.executable_path()) {
    exe = *running;
  } else {
    return fail_update(FailureKind::other, "no executable path");
  }
  // Approving the prompt for a bundle a user could change would run that user's files as root:
  // such a bundle is not installed with the administrator's rights at all.
  if (auto trusted = open_trusted_bundle(release.bundle, exe.filename().string(), env.trust);
      !trusted)
    return Unexpected<UpdateFailure>(trusted.error());
  const fs::path signature_file = work / "package.sig";
  {
    std::ofstream out(signature_file);
    out << release.signature;
    if (!out.flush()) return fs_error(EIO, "write signature file");
  }
  const Launcher launcher = env.launcher ? env.launcher : default_launcher(std::move(stop));
  return elevated_outcome(launcher(
      elevated_command(exe, release.bundle, package, signature_file, release.version_text)));
}

// The delta road. Nothing when no delta fits or it failed before the new bundle was in place:
// the full package follows then. Taken only when the user may replace the bundle and its tree
// is the delta's base; each delta is tried once (recorded before its download starts, so a kill
// half-way counts too).
std::optional<Expected<void, UpdateFailure>> install_from_delta(const UpdaterEnv& env,
                                                                const PendingUpdate& release,
                                                                const fs::path& work,
                                                                const ChunkFn& on_chunk,
                                                                std::stop_token stop) {
  // A release that asks for a newer starting point than this one comes whole.
  if (!delta_allowed(config::app_version(), release.terms)) return std::nullopt;
  const std::string running = to_string(config::app_version());
  auto delta = choose_delta(release.deltas, running);
  if (!delta) return std::nullopt;
  const fs::path parent = release.bundle.parent_path();
  if (!(env.can_write ? env.can_write(parent) : parent_writable(parent))) return std::nullopt;
  fs::path data;
  if (env.data_dir) {
    data = *env.data_dir;
  } else if (auto found = settings::app_data_dir()) {
    data = *found;
  } else {
    return std::nullopt;
  }
  if (delta_tried(data, delta->url)) return std::nullopt;
  auto sig = parse_signature(delta->signature);
  if (!sig) return std::nullopt;
  // Either trusted key, as for the full package.
  auto key = key_for_signature(UpdateKeys{release.pubkey, release.spare_pubkey}, *sig);
  if (!key) return std::nullopt;
  // Read before verifying only to skip a download that cannot fit; the header, covered by the
  // signature, is checked again while building.
  auto claims = parse_delta_comment(sig->trusted_comment);
  if (!claims || !same_release(claims->from, running)) return std::nullopt;
  auto installed = tree_hash(release.bundle);
  if (!installed || *installed != claims->before) return std::nullopt;

  remember_delta(data, delta->url);
  const fs::path file = work / "delta";
  HttpSettings http = release.http;
  if (delta->size > 0) http.package_cap = std::min(http.package_cap, delta->size);
  auto fallback =
      [&](Expected<void, UpdateFailure> outcome) -> std::optional<Expected<void, UpdateFailure>> {
    std::error_code ignored;
    fs::remove(file, ignored);
    if (stop.stop_requested() || outcome.error().kind == FailureKind::restore_failed)
      return outcome;
    return std::nullopt;
  };
  if (auto got = download_package(delta->url, file, http, on_chunk, stop); !got)
    return fallback(std::move(got));
  if (auto verified = verify_package_file(*key, *sig, file, release.version); !verified)
    return fallback(std::move(verified));
  auto swapped = install_tree(
      [&](const fs::path& fresh) {
        return build_from_delta(file, release.bundle, fresh, claims->after);
      },
      release.bundle, env.swap.exchange ? env.swap : default_swap_ops(), release.version_text);
  if (!swapped) return fallback(std::move(swapped));
  return swapped;
}

Expected<void, UpdateFailure> download_and_install(platform::App& app, const UpdaterEnv& env,
                                                   const PendingUpdate& release,
                                                   std::stop_token stop) {
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / "quillory-download.XXXXXX").string();
  if (ec || !::mkdtemp(pattern.data())) return fs_error(errno, "make download folder");
  const fs::path work = pattern;
  RemoveOnExit cleanup(work);
  const fs::path package = work / "package.tar.gz";

  ProgressThrottle throttle(ProgressThrottle::Clock::now());
  // One download as the user sees it: after a delta that failed, the full package's bytes and
  // size count on from what the delta fetched.
  std::uint64_t fetched = 0, earlier = 0;
  auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
    fetched += length;
    if (total) *total = *total > UINT64_MAX - earlier ? UINT64_MAX : *total + earlier;
    if (auto step = throttle.on_chunk(length, total, ProgressThrottle::Clock::now()))
      emit_progress(app, env,
                    {"downloading", release.version_text, step->downloaded, step->total,
                     step->percent, std::nullopt});
  };
  if (auto outcome = install_from_delta(env, release, work, on_chunk, stop)) {
    if (*outcome)
      emit_progress(
          app, env,
          {"installing", release.version_text, std::nullopt, std::nullopt, 100, std::nullopt});
    return std::move(*outcome);
  }
  earlier = fetched;

  // The pre-hashed form is hashed as the bytes arrive: verifying then needs no second read.
  auto sig = parse_signature(release.signature);
  std::optional<PackageHasher> hasher;
  if (sig && sig->prehashed) hasher.emplace();
  BlockFn blocks;
  if (hasher) blocks = [&](std::span<const std::uint8_t> bytes) { hasher->update(bytes); };
  if (auto got =
          download_package(release.package_url, package, release.http, on_chunk, stop, blocks);
      !got)
    return got;
  emit_progress(
      app, env,
      {"installing", release.version_text, std::nullopt, std::nullopt, 100, std::nullopt});

  if (!sig) return Unexpected<UpdateFailure>(sig.error());
  // Either trusted key, the one the signature names.
  auto key = key_for_signature(UpdateKeys{release.pubkey, release.spare_pubkey}, *sig);
  if (!key) return Unexpected<UpdateFailure>(key.error());
  const auto verified = hasher
                            ? verify_prehashed_digest(*key, *sig, hasher->finish(), release.version)
                            : verify_package_file(*key, *sig, package, release.version);
  if (!verified) return verified;
  if (stop.stop_requested()) return fail_update(FailureKind::other, "stopped");

  const fs::path parent = release.bundle.parent_path();
  if (!(env.can_write ? env.can_write(parent) : parent_writable(parent)))
    return elevated_install(release, package, work, app, env, stop);
  // The previous bundle stays until the new version has qualified.
  auto installed =
      install_bundle(package, release.bundle, env.swap.exchange ? env.swap : default_swap_ops(),
                     release.version_text);
  // A writable folder can still hold a bundle we may not move (another owner's): ask for the
  // rights then too.
  if (!installed && installed.error().kind == FailureKind::file_system &&
      (installed.error().os_error == EACCES || installed.error().os_error == EPERM))
    return elevated_install(release, package, work, app, env, stop);
  return installed;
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

UpdaterEnv default_updater_env() {
  UpdaterEnv env;
  env.builtin_url = std::string(config::builtin_update_url());
  env.pubkey = config::updater_settings().pubkey;
  env.spare_pubkey = config::updater_settings().spare_pubkey;
  // No launcher: each install makes one that gives up when the install is asked to stop.
  env.swap = default_swap_ops();
  return env;
}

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
  const std::string configured = config.update_manifest_url.value_or("");
  std::string_view user = trim_space(configured);
  std::string_view address = user.empty() ? trim_space(env.builtin_url) : user;
  if (address.empty()) return refuse(ManifestUrlError{}.to_chinese());
  auto url = validate_https_manifest_url(address, user.empty() ? kBuiltinUrlLabel : kUserUrlLabel);
  if (!url) return refuse(url.error().to_chinese());

  auto bundle = locate_bundle(app, env);
  if (!bundle) return refuse(format_updater_error(bundle.error()));

  PendingUpdate found;
  // The data folder is desktop.json's: the install id lives there.
  auto checked = run_check(*url, running, env, *bundle, manual, config_path.parent_path(), found,
                           std::move(stop));
  if (!checked) return refuse(format_updater_error(checked.error()));
  // Not offered to this install yet: nothing to show, and an offer a manual check made stays.
  if (*checked == CheckOutcome::held) {
    out.status = "up-to-date";
    return to_json(out);
  }
  if (*checked == CheckOutcome::none) {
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
  state.pending_update.set(std::move(found));
  return to_json(out);
}

Result<platform::Json> install_update(platform::App& app, UpdaterState& state,
                                      std::stop_token stop) {
  return install_update(app, state, std::move(stop), default_updater_env());
}

Result<platform::Json> install_update(platform::App& app, UpdaterState& state, std::stop_token stop,
                                      const UpdaterEnv& env) {
  bool idle = false;
  if (!state.installing.compare_exchange_strong(idle, true))
    return fail(std::string(kInstallRunning));
  ClearOnExit clear(state.installing);

  auto release = state.pending_update.get();
  if (!release) return fail(std::string(kNothingToInstall));

  emit_progress(
      app, env,
      {"downloading", release->version_text, 0, std::nullopt, std::nullopt, std::nullopt});
  auto installed = download_and_install(app, env, *release, std::move(stop));
  if (!installed) {
    std::string sentence = format_updater_error(installed.error());
    emit_progress(
        app, env,
        {"error", release->version_text, std::nullopt, std::nullopt, std::nullopt, sentence});
    return fail(std::move(sentence));
  }
  state.pending_update.set(std::nullopt);
  emit_progress(app, env,
                {"ready", release->version_text, std::nullopt, std::nullopt, 100, std::nullopt});
  return to_json(InstallUpdateOut{release->version_text});
}

}  // namespace quillory::updates
