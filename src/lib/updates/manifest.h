// The update manifest: its rules, the platform keys, the address placeholders and the dates.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/semver.h"
#include "lib/updates/failure.h"
#include "lib/updates/rollout.h"

namespace quillory::updates {

// A date-time as published: its fields in its own offset.
struct DateTime {
  std::int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::string fraction;  // digits after the point, as written
  int offset_minutes = 0;
  bool operator==(const DateTime&) const = default;
};

// RFC 3339 date-time ("2024-05-20T08:00:00+08:00", "…Z", "t"/"z" and a blank separator too).
std::optional<DateTime> parse_rfc3339(std::string_view text);
// "2024-05-20 8:00:00.0 +08:00:00"
std::string format_pub_date(const DateTime& date);

// A delta package from one older version to this release (optional; see delta.h).
struct DeltaEntry {
  std::string from;  // the version it applies to, as written
  std::string url;
  std::uint64_t size = 0;  // 0: not given
  std::string signature;   // Base64 text of its signature file
  bool operator==(const DeltaEntry&) const = default;
};

struct PlatformEntry {
  std::string url;
  std::string signature;
  // Usable delta entries as listed; an unusable one (a member missing or of another type) is
  // skipped, never making the manifest invalid.
  std::vector<DeltaEntry> deltas = {};
  RolloutMembers rollout;  // the entry's own; they win over the top level's
};

struct Manifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  // Per-platform entries as listed; empty `platforms` means the top-level pair applies.
  std::vector<std::pair<std::string, PlatformEntry>> platforms;
  bool has_platforms = false;
  std::optional<PlatformEntry> fallback;
  RolloutMembers rollout;  // the top level's
};

// How deep arrays and objects may nest in a manifest (a real one nests three deep).
inline constexpr int kManifestDepthCap = 32;

// A JSON body to a manifest; a body that is not JSON is an http failure, JSON that is not a
// manifest (or nests deeper than the cap, or has an empty top-level url or signature) is `other`.
Expected<Manifest, UpdateFailure> parse_manifest(std::string_view body);

// The keys this build tries, in order.
std::vector<std::string> platform_keys();
// The first key whose entry has both an address and a signature.
Expected<PlatformEntry, UpdateFailure> select_entry(const Manifest& manifest,
                                                    std::span<const std::string> keys);

struct Placeholders {
  std::string current_version;
  std::string target;
  std::string arch;
  std::string bundle_type;
};
Placeholders build_placeholders(const SemVer& running);
// Replaces {{name}} and %7B%7Bname%7D%7D (either letter case of the escapes).
std::string fill_placeholders(std::string_view url, const Placeholders& values);

}  // namespace quillory::updates
