// The service's environment and the LAN access code.
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>

#include "base/text.h"
#include "base/url.h"
#include "lib/service/launch.h"
#include "lib/settings/desktop_config.h"
#include "lib/settings/providers.h"
#include "lib/settings/secret_store.h"

namespace quillory::service {

std::vector<EnvChange> service_env_changes(const ServiceEnvInput& in) {
  const bool lan = in.config.lan;
  const std::string provider = settings::normalize_provider(in.config.active_provider);
  const std::string base_url = settings::provider_base_url(in.config, provider);
  std::vector<EnvChange> changes = {
      {"PATH", in.path_text},
      {"PORT", std::to_string(in.port)},
      {"LAN_HOST", lan ? "0.0.0.0" : "127.0.0.1"},
      {"ZOLVEK_DESKTOP", "1"},
      {"ZOLVEK_DATA_DIR", in.jobs_dir.string()},
      {"ZOLVEK_ALLOW_OPEN_LAN", lan ? std::optional<std::string>("1") : std::nullopt},
      {"ZOLVEK_ACCESS_CODE", lan ? in.access_code : std::nullopt},
      {"ZOLVEK_PROVIDER", provider},
      {"ZOLVEK_PROVIDER_MODEL", settings::provider_model(in.config, provider)},
      {"ZOLVEK_API_BASE_URL",
       base_url.empty() ? std::nullopt : std::optional<std::string>(base_url)},
  };
  // The custom-endpoint variable is left as inherited unless the custom provider is active or
  // the base URL is empty.
  if (base_url.empty())
    changes.push_back({"ZOLVEK_CUSTOM_API_BASE_URL", std::nullopt});
  else if (provider == "custom")
    changes.push_back({"ZOLVEK_CUSTOM_API_BASE_URL", base_url});
  for (std::size_t i = 0; i < settings::kProviders.size(); ++i) {
    std::optional<std::string> key = i < in.keys.size() ? in.keys[i] : std::nullopt;
    changes.push_back({std::string(settings::kProviders[i].key_variable), key});
  }
  changes.push_back({"QUILLORY_FEEDBACK_URL", feedback_env_value(in.feedback_url)});
  return changes;
}

std::vector<std::string> apply_env_changes(const std::vector<std::string>& base,
                                           const std::vector<EnvChange>& changes) {
  std::vector<std::string> out;
  out.reserve(base.size() + changes.size());
  auto changed = [&](std::string_view entry) {
    auto name = entry.substr(0, entry.find('='));
    for (const auto& c : changes)
      if (c.name == name) return true;
    return false;
  };
  for (const auto& entry : base)
    if (!changed(entry)) out.push_back(entry);
  for (const auto& c : changes) {
    if (!c.value) continue;
    // A later change of the same name wins.
    std::erase_if(out, [&](const std::string& e) { return e.starts_with(c.name + "="); });
    out.push_back(c.name + "=" + *c.value);
  }
  return out;
}

std::optional<std::string> feedback_env_value(std::string_view url) {
  std::string trimmed(trim_space(url));
  if (trimmed.empty()) return std::nullopt;
  auto parts = parse_url(trimmed);
  if (!parts || parts->scheme != "https" || parts->host.empty()) return std::nullopt;
  auto normalised = normalize_url(trimmed);
  if (!normalised) return std::nullopt;
  return *normalised;
}

std::string generate_access_code() {
  // No 0/O, 1/l/I: the code is read off one screen and typed on a phone.
  static constexpr std::string_view alphabet =
      "23456789abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
  // Bytes from the kernel's generator; those past the last whole multiple of the alphabet are
  // dropped so every letter is equally likely.
  constexpr unsigned kLimit = 256 / alphabet.size() * alphabet.size();
  std::string code;
  while (code.size() < 12) {
    std::array<unsigned char, 32> bytes{};
    ssize_t got = ::getrandom(bytes.data(), bytes.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    for (ssize_t i = 0; i < got && code.size() < 12; ++i)
      if (bytes[static_cast<std::size_t>(i)] < kLimit)
        code += alphabet[bytes[static_cast<std::size_t>(i)] % alphabet.size()];
  }
  return code;
}

std::string access_code_time_text(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  char text[32];
  if (!::gmtime_r(&seconds, &utc) ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
    return {};
  return text;
}

Result<std::string> renew_lan_access_code() {
  // The code and its time are one step for every reader.
  auto held = settings::hold_secrets();
  std::string code = generate_access_code();
  if (code.empty()) return fail("无法生成局域网访问码。");
  if (auto saved = settings::set_secret(settings::kLanAccessCodeSecret, code); !saved)
    return fail(saved.error());
  // The time is shown only: a failure to keep it leaves the new code in force.
  (void)settings::set_secret(settings::kLanAccessCodeMadeAtSecret,
                             access_code_time_text(std::chrono::system_clock::now()));
  return code;
}

Result<std::string> lan_access_code() {
  // Two first starts that overlap make one code between them.
  auto held = settings::hold_secrets();
  if (auto stored = settings::get_secret(settings::kLanAccessCodeSecret)) return *stored;
  return renew_lan_access_code();
}

}  // namespace quillory::service
