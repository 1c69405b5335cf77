// What the settings page reads and writes: the snapshot, the save and the provider probe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/app.h"

namespace quillory::settings {

inline constexpr std::string_view kProbeFailed = "探测失败";
inline constexpr std::string_view kProbePath = "/api/provider/probe";

struct ProviderStateOut {
  bool configured = false;
  std::optional<std::string> last4;
  std::string model;
  std::string base_url;
  bool operator==(const ProviderStateOut&) const = default;
};

struct DesktopStateOut {
  std::string provider;
  bool has_api_key = false;
  // Provider id -> state, in catalogue order.
  std::vector<std::pair<std::string, ProviderStateOut>> providers;
  bool lan = false;
  std::optional<std::string> lan_url;
  std::optional<std::string> lan_access_code;
  std::optional<std::string> lan_access_code_made_at;
  std::string data_dir;
  std::string workbench_url;
  bool operator==(const DesktopStateOut&) const = default;
};

struct ProbeOut {
  bool ok = true;
  std::string message;
};

// Arguments of set_desktop_settings.
struct DesktopSettingsIn {
  std::string provider;
  std::string api_key;
  std::string model;
  std::string base_url;
  bool lan = false;
  bool clear_key = false;
};

// Arguments of test_provider.
struct ProbeIn {
  std::string provider;
  std::string api_key;
  std::string model;
  std::string base_url;
};

// --- pure rules ---

// The last four characters (code points) of the trimmed key, the whole trimmed key when
// shorter; nothing for a blank key.
std::optional<std::string> key_last4(std::string_view key);
// "http://127.0.0.1:<port>/"
std::string workbench_url(std::uint16_t port);

platform::Json to_json(const ProviderStateOut& state);
platform::Json to_json(const DesktopStateOut& state);
platform::Json to_json(const ProbeOut& probe);

// The probe request: apiKey, baseUrl, model, provider (model and address as typed).
nlohmann::json probe_request(std::string_view id, std::string_view key, const ProbeIn& in);
// The text of a probe reply: its string `message`; without a `message` member its string
// `error`; otherwise "探测失败".
std::string probe_message(const nlohmann::json& value);

// --- operations ---

// The files the settings page's operations read and write.
struct SettingsPaths {
  std::filesystem::path config_path;    // desktop.json
  std::filesystem::path workbench_dir;  // for the workbench's own .env key
  std::filesystem::path jobs_dir;       // shown as the data folder
};

// The settings snapshot: desktop.json, the keys, LAN address and code, paths and port.
DesktopStateOut desktop_state_from(const SettingsPaths& paths, std::uint16_t port);

// Stores (or clears) the key of the chosen provider and rewrites desktop.json with the form's
// provider, model, address and LAN flag. Steps done before a failure stay done.
[[nodiscard]] Status save_desktop_settings(const std::filesystem::path& config_path,
                                           const DesktopSettingsIn& in);

// The probe request of the form: the typed key, else the stored one.
nlohmann::json probe_request_for(const std::filesystem::path& workbench_dir, const ProbeIn& in);

}  // namespace quillory::settings
