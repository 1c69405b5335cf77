// Staged rollout: which installs a background check offers a release to, and when a release
// must come as the full package. The terms come from two places of different trust: the
// manifest (unsigned; its members may only hold an offer back or ask for the full package) and
// the trusted comment of the package's signature (signed with the package; the install fails
// on a comment that was changed, so what it grants holds only for the maker's own words).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "base/semver.h"

namespace quillory::updates {

// Rollout shares are kept in hundredths of a per cent; every install lies in one of these buckets.
inline constexpr std::uint32_t kRolloutBuckets = 10000;

// The optional members of one manifest object (the top level or a platform entry), as written.
struct RolloutMembers {
  // `rollout`: a number from 0 to 100, in hundredths; anything else holds the release back (0).
  std::optional<std::uint32_t> rollout;
  // `critical`: true or false; read for the record only, the signed entry decides.
  std::optional<bool> critical;
  // `minimum_version`: a semantic-version text.
  std::optional<std::string> minimum_version;
  bool operator==(const RolloutMembers&) const = default;
};
RolloutMembers read_rollout_members(const nlohmann::json& object);

// What one release's check and install go by.
struct ReleaseTerms {
  std::uint32_t rollout = kRolloutBuckets;  // the share of buckets offered to
  bool critical = false;
  std::optional<SemVer> minimum_version;  // the highest minimum named anywhere
  bool minimum_unreadable = false;        // a minimum that is not a version: no delta either
  bool operator==(const ReleaseTerms&) const = default;
};

// The manifest's platform entry over its top level, with the signature's trusted comment:
// `critical` counts only from the comment (entries `critical:true` or `critical:1`); the minimum
// is the higher of the manifest's and the comment's (`minimum_version:<version>`).
ReleaseTerms release_terms(const RolloutMembers& top, const RolloutMembers& entry,
                           std::string_view trusted_comment);

// The install's bucket for a version: the same on every start and every machine (FNV-1a over
// the id and the canonical version, then a 64-bit finaliser), 0..kRolloutBuckets-1.
std::uint32_t rollout_bucket(std::string_view install_id, const SemVer& version);

// Whether this check offers the release: a manual check and a critical release always do; a
// background check only when the install's bucket (nothing: no id could be kept) lies under the
// share.
bool release_offered(const ReleaseTerms& terms, bool manual, std::optional<std::uint32_t> bucket);

// Whether a delta may update `running`: not when the release names a minimum version above it
// (or one that cannot be read); then only the full package.
bool delta_allowed(const SemVer& running, const ReleaseTerms& terms);

// The install's random id (32 hex digits) in `data_dir`/install-id: made on first use, then kept.
// Concurrent first uses agree on one id. The error is the system's text.
inline constexpr std::string_view kInstallIdFile = "install-id";
[[nodiscard]] Result<std::string> install_id(const std::filesystem::path& data_dir);

}  // namespace quillory::updates
