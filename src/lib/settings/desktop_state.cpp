// The settings snapshot the settings page paints from.
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>

#include "base/lan_address.h"
#include "base/text.h"
#include "lib/settings/desktop_config.h"
#include "lib/settings/providers.h"
#include "lib/settings/secret_store.h"
#include "lib/settings/settings_page.h"

namespace quillory::settings {

// Gathers the config file, the stored keys and the caller's port into one DesktopStateOut, which
// the to_json overloads turn into JSON, nesting one object per provider. The config is read once
// per snapshot, while keys are looked up provider by provider. That lookup may copy an older
// apimart key into the secret store, so building a snapshot can write. A provider key itself stays
// local to the loop: only its presence and the ending cut by key_last4 reach the output, whereas
// the LAN access code goes out whole.
std::optional<std::string> key_last4(std::string_view key) {
  const std::string_view trimmed = trim_space(key);
  if (trimmed.empty()) return std::nullopt;
  // The offsets below are 32-bit, so a longer text is cut by bytes instead of code points.
  if (trimmed.size() > INT32_MAX) return std::string(trimmed.substr(trimmed.size() - 4));
  // Step back four code points; an ill-formed byte counts as one character.
  const auto* s = reinterpret_cast<const std::uint8_t*>(trimmed.data());
  auto start = static_cast<std::int32_t>(trimmed.size());
  // For "sk-abcdé12" (11 bytes) `start` goes 11, 10, 9, 7, 6, giving "dé12". The `start > 0` test
  // ends the walk early on shorter text, as U8_PREV must not be called at offset 0.
  for (int chars = 0; chars < 4 && start > 0; ++chars) {
    UChar32 c;
    U8_PREV(s, 0, start, c);
    (void)c;
  }
  return std::string(trimmed.substr(static_cast<std::size_t>(start)));
}

std::string workbench_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

namespace {

platform::Json optional_text(const std::optional<std::string>& text) {
  // Absent text becomes an explicit null, so the member is present either way.
  return text ? platform::Json(*text) : platform::Json(nullptr);
}

}  // namespace

platform::Json to_json(const ProviderStateOut& state) {
  platform::Json out = platform::Json::object();
  out["configured"] = state.configured;
  out["last4"] = optional_text(state.last4);
  out["model"] = state.model;
  out["baseUrl"] = state.base_url;
  return out;
}

platform::Json to_json(const DesktopStateOut& state) {
  platform::Json providers = platform::Json::object();
  for (const auto& [id, provider] : state.providers) providers[id] = to_json(provider);
  platform::Json out = platform::Json::object();
  out["provider"] = state.provider;
  out["hasApiKey"] = state.has_api_key;
  out["providers"] = std::move(providers);
  out["lan"] = state.lan;
  out["lanUrl"] = optional_text(state.lan_url);
  out["lanAccessCode"] = optional_text(state.lan_access_code);
  out["lanAccessCodeMadeAt"] = optional_text(state.lan_access_code_made_at);
  out["dataDir"] = state.data_dir;
  out["workbenchUrl"] = state.workbench_url;
  return out;
}

platform::Json to_json(const ProbeOut& probe) {
  platform::Json out = platform::Json::object();
  out["ok"] = probe.ok;
  out["message"] = probe.message;
  return out;
}

DesktopStateOut desktop_state_from(const SettingsPaths& paths, std::uint16_t port) {
  const DesktopConfig config = load_desktop_config(paths.config_path);

  DesktopStateOut out;
  // Must be set before the loop, which compares each catalogue id with it to fill has_api_key.
  out.provider = normalize_provider(config.active_provider);
  for (const auto& info : kProviders) {
    const auto key = resolve_provider_key(paths.workbench_dir, info.id);
    ProviderStateOut provider;
    provider.configured = key.has_value();
    provider.last4 = key ? key_last4(*key) : std::nullopt;
    provider.model = provider_model(config, info.id);
    provider.base_url = provider_base_url(config, info.id);
    // The active provider's own lookup: a second one would ask the keychain the same question.
    if (info.id == out.provider) out.has_api_key = provider.configured;
    out.providers.emplace_back(std::string(info.id), std::move(provider));
  }

  out.lan = config.lan;
  if (config.lan) {
    // Port 0: no service has been started, so there is no address to give out yet.
    if (port != 0) out.lan_url = lan_origin(port);
    out.lan_access_code = get_secret(kLanAccessCodeSecret);
    // Looked up only once a code was found, so a time is never reported without its code.
    if (out.lan_access_code) out.lan_access_code_made_at = get_secret(kLanAccessCodeMadeAtSecret);
  }
  out.data_dir = paths.jobs_dir.string();
  out.workbench_url = workbench_url(port);
  return out;
}

}  // namespace quillory::settings
