#include "lib/settings/providers.h"

#include <algorithm>

#include "base/text.h"
#include "lib/settings/file_io.h"
#include "lib/settings/secret_store.h"

namespace quillory::settings {

const ProviderInfo* find_provider(std::string_view id) {
  auto it = std::ranges::find(kProviders, id, &ProviderInfo::id);
  return it == kProviders.end() ? nullptr : &*it;
}

std::string provider_secret_name(std::string_view id) {
  return "provider." + std::string(id);
}

std::string provider_model(const DesktopConfig& config, std::string_view id) {
  if (auto it = config.providers.find(std::string(id)); it != config.providers.end()) {
    if (auto model = trim_space(it->second.model); !model.empty()) return std::string(model);
  }
  const ProviderInfo* info = find_provider(id);
  return std::string((info ? info : &kProviders.front())->default_model);
}

std::string provider_base_url(const DesktopConfig& config, std::string_view id) {
  auto it = config.providers.find(std::string(id));
  return it == config.providers.end() ? std::string()
                                      : std::string(trim_space(it->second.base_url));
}

namespace {

std::string_view strip_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> dotenv_apimart_key(std::string_view text) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    line = trim_space(line);
    if (line.empty() || line.starts_with('#')) continue;
    auto equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    if (trim_space(line.substr(0, equals)) != kLegacyApimartSecret) continue;
    auto value = strip_char(strip_char(trim_space(line.substr(equals + 1)), '"'), '\'');
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> resolve_provider_key(const std::filesystem::path& workbench_dir,
                                                std::string_view id) {
  const std::string name = provider_secret_name(id);
  if (id != kProviders.front().id) return get_secret(name);
  // One step for every other caller: a clear of both names cannot land between the looks.
  auto hold = hold_secrets();
  if (auto key = get_secret(name)) return key;
  // A key the user cleared is not brought back from the older name or the .env.
  if (secret_cleared(name)) return std::nullopt;

  // Older installs kept the apimart key under another name or in the workbench's .env; copy it
  // over so later lookups stop at the first step. A failed copy still returns the key.
  if (auto key = get_secret(kLegacyApimartSecret)) {
    (void)set_secret(name, *key);
    return key;
  }
  auto text = read_whole_file(workbench_dir / ".env");
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto key = dotenv_apimart_key(*text);
  if (!key) return std::nullopt;
  (void)set_secret(name, *key);
  (void)set_secret(kLegacyApimartSecret, *key);
  return key;
}

}  // namespace quillory::settings
