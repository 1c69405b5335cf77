// What can go wrong in the updater, and the one sentence the user reads for each kind.
#pragma once

#include "base/result.h"

#include <string>
#include <string_view>

namespace quillory::updates {

enum class FailureKind {
  no_endpoint,        // no manifest address at all
  file_system,        // a file-system step failed; os_error says why
  no_usable_answer,   // the endpoint answered outside 200..299
  not_installed,      // not running from an installed bundle, or a package we cannot install
  timeout,            // HTTP transport: time-out (also the package's stall limit)
  connect,            // HTTP transport: no connection could be made
  http,               // any other HTTP failure, a manifest body that is not JSON
  no_platform,        // the manifest has no entry for this platform
  download_status,    // the package request answered outside 200..299
  signature,          // signature invalid, malformed, or its version differs
  cross_volume,       // the unpack folder is not on the bundle's file system
  restore_failed,     // installing failed and putting the old bundle back failed too
  auth_refused,       // administrator authorisation refused or dismissed
  insecure_endpoint,  // an endpoint that is not https
  untrusted_folder,   // someone other than root can change the bundle: no administrator install
  other,              // invalid manifest and everything else
};

struct UpdateFailure {
  FailureKind kind = FailureKind::other;
  int os_error = 0;    // errno of a file-system failure
  std::string detail;  // for diagnostics in tests; never shown to the user
};

UpdateFailure failure(FailureKind kind, std::string detail = {});
UpdateFailure fs_failure(int os_error, std::string detail = {});
// The failing side of an updater step's result.
inline Unexpected<UpdateFailure> fail_update(FailureKind kind, std::string detail = {}) {
  return Unexpected<UpdateFailure>(failure(kind, std::move(detail)));
}
inline Unexpected<UpdateFailure> fs_error(int os_error, std::string detail = {}) {
  return Unexpected<UpdateFailure>(fs_failure(os_error, std::move(detail)));
}

// The user's sentence for a failure: a fixed text chosen by its kind (and, for file-system
// failures, whether the OS said permission denied). Texts naming macOS places get the wording of
// the build's OS.
std::string format_updater_error(const UpdateFailure& failure);

// The sentences that name places of the OS, for either wording.
struct PlaceWording {
  std::string_view no_platform;
  std::string_view permission;
  std::string_view cross_volume;
};
const PlaceWording& place_wording(bool macos);

}  // namespace quillory::updates
