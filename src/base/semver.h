// Semantic versions: precedence with pre-release parts, build metadata compared last.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build identifiers
  bool operator==(const SemVer& other) const;
  std::strong_ordering operator<=>(const SemVer& other) const;
};

// Strict semantic version (major.minor.patch[-pre][+build]); nothing else is accepted.
std::optional<SemVer> parse_semver(std::string_view text);
// As published in a manifest or a signature: leading `v` characters are ignored.
std::optional<SemVer> parse_release_version(std::string_view text);
std::string to_string(const SemVer& version);

}  // namespace quillory
