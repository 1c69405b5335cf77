// The manifest address: validated before any network traffic.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quillory::updates {

inline constexpr std::string_view kUserUrlLabel = "desktop.json 中的 updateManifestUrl";
inline constexpr std::string_view kBuiltinUrlLabel = "应用内置更新地址";

struct ManifestUrlError {
  enum class Kind { Missing, NotHttps, Invalid };
  Kind kind = Kind::Missing;
  std::string label;  // where the address came from; empty for Missing
  std::string to_chinese() const;
  bool operator==(const ManifestUrlError&) const = default;
};

// Parses by the WHATWG rules (scheme and host lower-cased) and returns the normalised URL, or
// why it is refused. The caller trims; this does not.
Expected<std::string, ManifestUrlError> validate_https_manifest_url(std::string_view text,
                                                                    std::string_view label);

}  // namespace quillory::updates
