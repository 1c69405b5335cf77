// The work of a check and of an install, whichever process runs it: the app hands it to its
// update helper (helper.h), tests run it in their own process with hooks of their own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/semver.h"
#include "lib/updates/elevation.h"
#include "lib/updates/failure.h"
#include "lib/updates/http.h"
#include "lib/updates/install.h"
#include "lib/updates/pending_update.h"
#include "lib/updates/progress.h"
#include "platform/types.h"

namespace quillory::updates {

// What the commands take from the build and the machine; tests replace parts of it.
struct UpdaterEnv {
  std::string builtin_url;   // QUILLORY_UPDATE_URL
  std::string pubkey;        // QUILLORY_UPDATE_PUBKEY
  std::string spare_pubkey;  // QUILLORY_UPDATE_SPARE_PUBKEY
  HttpSettings http;
  // The installed bundle; nothing: the folder of the running executable.
  std::optional<std::filesystem::path> bundle;
  std::optional<std::filesystem::path> executable;  // for the elevated helper
  Launcher launcher;  // nothing: pkexec, given up when the install is asked to stop
  TrustAnchor trust;  // what a bundle installed with elevation must be owned by
  // Whether the user may write the bundle's parent folder; nothing: ask the OS.
  std::function<bool(const std::filesystem::path&)> can_write;
  SwapOps swap;
  // Where the deltas tried once are recorded; nothing: the app's data folder.
  std::optional<std::filesystem::path> data_dir;
  // Progress events; nothing: emitted to the `main` window.
  std::function<void(const platform::Json&)> progress;
  // The update helper's command line (an executable in its helper mode). Empty: the work runs
  // in this process, with the hooks above; the helper takes only what can be written down
  // (the hooks are its defaults there).
  std::vector<std::string> helper;
  // A helper that sends nothing for this long (it says it lives every second) counts as hung.
  std::chrono::milliseconds helper_silence{10000};
};

// `held`: a newer release this background check does not offer (staged rollout).
enum class CheckOutcome { none, found, held };

// Asks the manifest at `address` (placeholders not yet filled) whether a release newer than
// `running` is offered to this install; fills `found` when one is.
Expected<CheckOutcome, UpdateFailure> run_check(const std::string& address, const SemVer& running,
                                                const UpdaterEnv& env,
                                                const std::filesystem::path& bundle, bool manual,
                                                const std::filesystem::path& data_dir,
                                                PendingUpdate& found, std::stop_token stop);

using ProgressFn = std::function<void(const UpdateProgressPayload&)>;

// A private, empty folder for one install's downloads, in the temporary folder.
Expected<std::filesystem::path, UpdateFailure> make_download_folder();

// Downloads (a delta when one fits, else the full package into `work`), verifies and installs
// `release`, sending the downloading and installing events; the caller sends the first and the
// last. `env.executable` must be set when the install may need administrator rights.
Expected<void, UpdateFailure> download_and_install(const UpdaterEnv& env,
                                                   const PendingUpdate& release,
                                                   const std::filesystem::path& work,
                                                   const ProgressFn& progress,
                                                   std::stop_token stop);

// The data folder an install records its deltas in: env.data_dir, else the app's own.
std::optional<std::filesystem::path> install_data_dir(const UpdaterEnv& env);

// Whether an install of `bundle` would run without administrator rights: the user may write
// its parent folder and owns the bundle.
bool installs_as_user(const UpdaterEnv& env, const std::filesystem::path& bundle);

}  // namespace quillory::updates
