#include "lib/updates/update_run.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "lib/config/app_config.h"
#include "lib/settings/data_dir.h"
#include "lib/updates/delta_plan.h"
#include "lib/updates/manifest.h"
#include "lib/updates/manifest_url.h"
#include "lib/updates/minisign.h"
#include "lib/updates/qualify.h"
#include "lib/updates/rollout.h"
#include "lib/updates/trusted_keys.h"

namespace quillory::updates {
namespace {

namespace fs = std::filesystem;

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

bool parent_writable(const UpdaterEnv& env, const fs::path& folder) {
  return env.can_write ? env.can_write(folder) : ::access(folder.c_str(), W_OK) == 0;
}

Expected<void, UpdateFailure> elevated_install(const PendingUpdate& release,
                                               const fs::path& package, const fs::path& work,
                                               const UpdaterEnv& env, std::stop_token stop) {
  if (!env.executable) return fail_update(FailureKind::other, "no executable path");
  const fs::path exe = *env.executable;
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
  if (!parent_writable(env, release.bundle.parent_path())) return std::nullopt;
  const auto data_dir = install_data_dir(env);
  if (!data_dir) return std::nullopt;
  const fs::path& data = *data_dir;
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

}  // namespace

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

Expected<fs::path, UpdateFailure> make_download_folder() {
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / "quillory-download.XXXXXX").string();
  if (ec || !::mkdtemp(pattern.data())) return fs_error(errno, "make download folder");
  return fs::path(pattern);
}

std::optional<fs::path> install_data_dir(const UpdaterEnv& env) {
  if (env.data_dir) return env.data_dir;
  if (auto found = settings::app_data_dir()) return *found;
  return std::nullopt;
}

bool installs_as_user(const UpdaterEnv& env, const fs::path& bundle) {
  struct stat st {};
  return parent_writable(env, bundle.parent_path()) && ::lstat(bundle.c_str(), &st) == 0 &&
         st.st_uid == ::geteuid();
}

Expected<void, UpdateFailure> download_and_install(const UpdaterEnv& env,
                                                   const PendingUpdate& release,
                                                   const fs::path& work, const ProgressFn& progress,
                                                   std::stop_token stop) {
  const fs::path package = work / "package.tar.gz";
  ProgressThrottle throttle(ProgressThrottle::Clock::now());
  // One download as the user sees it: after a delta that failed, the full package's bytes and
  // size count on from what the delta fetched.
  std::uint64_t fetched = 0, earlier = 0;
  auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
    fetched += length;
    if (total) *total = *total > UINT64_MAX - earlier ? UINT64_MAX : *total + earlier;
    if (auto step = throttle.on_chunk(length, total, ProgressThrottle::Clock::now()))
      progress({"downloading", release.version_text, step->downloaded, step->total, step->percent,
                std::nullopt});
  };
  const UpdateProgressPayload installing{
      "installing", release.version_text, std::nullopt, std::nullopt, 100, std::nullopt};
  if (auto outcome = install_from_delta(env, release, work, on_chunk, stop)) {
    if (*outcome) progress(installing);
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
  progress(installing);

  if (!sig) return Unexpected<UpdateFailure>(sig.error());
  // Either trusted key, the one the signature names.
  auto key = key_for_signature(UpdateKeys{release.pubkey, release.spare_pubkey}, *sig);
  if (!key) return Unexpected<UpdateFailure>(key.error());
  const auto verified = hasher
                            ? verify_prehashed_digest(*key, *sig, hasher->finish(), release.version)
                            : verify_package_file(*key, *sig, package, release.version);
  if (!verified) return verified;
  if (stop.stop_requested()) return fail_update(FailureKind::other, "stopped");

  if (!parent_writable(env, release.bundle.parent_path()))
    return elevated_install(release, package, work, env, stop);
  // The previous bundle stays until the new version has qualified.
  auto installed =
      install_bundle(package, release.bundle, env.swap.exchange ? env.swap : default_swap_ops(),
                     release.version_text);
  // A writable folder can still hold a bundle we may not move (another owner's): ask for the
  // rights then too.
  if (!installed && installed.error().kind == FailureKind::file_system &&
      (installed.error().os_error == EACCES || installed.error().os_error == EPERM))
    return elevated_install(release, package, work, env, stop);
  return installed;
}

}  // namespace quillory::updates
