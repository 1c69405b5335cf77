// The settings page's save and the provider probe's request and reply.
#include "lib/settings/settings_page.h"

#include "base/text.h"
#include "lib/settings/desktop_config.h"
#include "lib/settings/providers.h"
#include "lib/settings/secret_store.h"

namespace quillory::settings {

// --- pure rules ---

nlohmann::json probe_request(std::string_view id, std::string_view key, const ProbeIn& in) {
  // nlohmann::json keeps members sorted by name, which is the order the service expects.
  nlohmann::json body = nlohmann::json::object();
  body["apiKey"] = std::string(key);
  body["baseUrl"] = in.base_url;
  body["model"] = in.model;
  body["provider"] = std::string(id);
  return body;
}

std::string probe_message(const nlohmann::json& value) {
  if (!value.is_object()) return std::string(kProbeFailed);
  if (auto message = value.find("message"); message != value.end())
    return message->is_string() ? message->get<std::string>() : std::string(kProbeFailed);
  if (auto error = value.find("error"); error != value.end() && error->is_string())
    return error->get<std::string>();
  return std::string(kProbeFailed);
}

// --- operations ---

namespace {

Status store_key(std::string_view id, std::string_view key) {
  // Both names in one step: a launch resolving keys sees both old or both new.
  auto hold = hold_secrets();
  if (auto stored = set_secret(provider_secret_name(id), key); !stored) return stored;
  // The older name of the apimart key is kept in step, for installs that still read it.
  if (id == kProviders.front().id) return set_secret(kLegacyApimartSecret, key);
  return {};
}

Status clear_key(std::string_view id) {
  auto hold = hold_secrets();
  // The apimart key is remembered as cleared, so the workbench's .env does not bring it back.
  const bool apimart = id == kProviders.front().id;
  if (auto cleared = clear_secret(provider_secret_name(id), apimart); !cleared) return cleared;
  if (apimart) return clear_secret(kLegacyApimartSecret, true);
  return {};
}

}  // namespace

Status save_desktop_settings(const std::filesystem::path& config_path,
                             const DesktopSettingsIn& in) {
  const std::string id = normalize_provider(in.provider);
  if (in.clear_key) {
    if (auto cleared = clear_key(id); !cleared) return cleared;
  } else if (auto key = trim_space(in.api_key); !key.empty()) {
    if (auto stored = store_key(id, key); !stored) return stored;
  }

  return update_desktop_config(config_path, [&](DesktopConfig& config) {
    config.lan = in.lan;
    config.active_provider = id;
    config.providers[id] = {std::string(trim_space(in.model)),
                            std::string(trim_space(in.base_url))};
  });
}

nlohmann::json probe_request_for(const std::filesystem::path& workbench_dir, const ProbeIn& in) {
  const std::string id = normalize_provider(in.provider);
  std::string key(trim_space(in.api_key));
  if (key.empty()) key = resolve_provider_key(workbench_dir, id).value_or("");
  return probe_request(id, key, in);
}

}  // namespace quillory::settings
