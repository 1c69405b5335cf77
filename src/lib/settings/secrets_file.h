// secrets.json: the fallback home of secrets the credential store refused. One JSON object of
// secret name -> value; members that are not non-empty strings count as absent but are carried
// through rewrites unchanged.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillory::settings {

// Ordered by the names' bytes, the order they are written in.
using SecretsMap = std::map<std::string, nlohmann::json>;

inline constexpr std::string_view kSecretsFileName = "secrets.json";

// The members of a file's text; nullopt when it is not a JSON object (or nests deeper than the
// writer can safely carry through).
std::optional<SecretsMap> parse_secrets_file(std::string_view text);

// Pretty-printed with two-space indentation, members in byte order, no final line break.
std::string format_secrets_file(const SecretsMap& members);

// The non-empty string value of `name`, if any.
std::optional<std::string> secret_member(const SecretsMap& members, std::string_view name);

// The file's members; empty when it is missing, unreadable or malformed. Never fails.
SecretsMap load_secrets_file(const std::filesystem::path& path);

// Replaces the file (owner-only from its first byte); an empty map deletes it instead, ignoring
// any failure. Errors are the system's own text.
Status write_secrets_file(const std::filesystem::path& path, const SecretsMap& members);

}  // namespace quillory::settings
