// The provider catalogue, the effective model and endpoint of a provider, and where its API
// key is found.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/settings/desktop_config.h"

namespace quillory::settings {

struct ProviderInfo {
  std::string_view id;
  std::string_view default_model;
  std::string_view key_variable;  // the service's environment variable for the key
};

// In this order the settings state is built and the service environment filled.
inline constexpr std::array<ProviderInfo, 5> kProviders{{
    {"apimart", "gpt-image-2", "APIMART_API_KEY"},
    {"openai", "gpt-image-1", "OPENAI_API_KEY"},
    {"gemini", "gemini-2.5-flash-image", "GEMINI_API_KEY"},
    {"ark", "doubao-seedream-4-0-250828", "ARK_API_KEY"},
    {"custom", "gpt-image-1", "ZOLVEK_CUSTOM_API_KEY"},
}};

// The older secret name of the apimart key, kept in step with "provider.apimart".
inline constexpr std::string_view kLegacyApimartSecret = "APIMART_API_KEY";
// The secret that holds the LAN access code.
inline constexpr std::string_view kLanAccessCodeSecret = "lan.accessCode";
// When that code was made (UTC, "2026-12-15T09:30:00Z"), shown on the settings page.
inline constexpr std::string_view kLanAccessCodeMadeAtSecret = "lan.accessCodeMadeAt";

// The catalogue entry of an exact id; nullptr for anything else.
const ProviderInfo* find_provider(std::string_view id);

// "provider." followed by the id.
std::string provider_secret_name(std::string_view id);

// The entry's trimmed model if not blank, else the catalogue default (apimart's for unknown ids).
std::string provider_model(const DesktopConfig& config, std::string_view id);

// The entry's trimmed base address, possibly empty; empty without an entry.
std::string provider_base_url(const DesktopConfig& config, std::string_view id);

// The API key of a provider: the "provider.<id>" secret; for apimart also the older secret and
// then APIMART_API_KEY in `<workbench_dir>/.env` (both copied into the secret store when found),
// unless the user cleared it.
std::optional<std::string> resolve_provider_key(const std::filesystem::path& workbench_dir,
                                                std::string_view id);

// The APIMART_API_KEY value of a .env text. The search ends with nothing at the first line
// without "=" and at an empty value.
std::optional<std::string> dotenv_apimart_key(std::string_view text);

}  // namespace quillory::settings
