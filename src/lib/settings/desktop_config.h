// desktop.json: the shell's own settings (LAN flag, active provider, per-provider model and
// endpoint, optional update manifest address). Never cached: every use reads the file afresh.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"

namespace quillory::settings {

struct ProviderSettings {
  std::string model;     // empty or blank: the catalogue's default model
  std::string base_url;  // empty or blank: the service's own default endpoint
  bool operator==(const ProviderSettings&) const = default;
};

struct DesktopConfig {
  bool lan = false;
  std::string active_provider =
      "apimart";  // as written; readers pass it through normalize_provider
  std::unordered_map<std::string, ProviderSettings> providers;
  std::optional<std::string> update_manifest_url;
  bool operator==(const DesktopConfig&) const = default;
};

// "apimart".
std::string default_provider();

// Trims Unicode white space, lower-cases (full Unicode mapping) and returns the result if it is
// a catalogue id; anything else yields the default provider.
std::string normalize_provider(std::string_view text);

// The record in a file's text; nullopt when the text is unreadable as a whole (not UTF-8 JSON,
// not an object, a listed member of the wrong type, a duplicated listed member, trailing bytes
// other than white space).
std::optional<DesktopConfig> parse_desktop_config(std::string_view text);

// The exact file bytes: two-space indentation, members in the order lan, activeProvider,
// providers, updateManifestUrl (left out when absent), model before baseUrl, no final line break.
std::string format_desktop_config(const DesktopConfig& config);

// The file's record, or the defaults when it is missing or unreadable. Never fails.
DesktopConfig load_desktop_config(const std::filesystem::path& path);

// Creates the parent folder if needed and replaces the file with the record.
// Errors are the system's own text.
Status save_desktop_config(const std::filesystem::path& path, const DesktopConfig& config);

// The file's record if the path exists; otherwise writes the defaults there (a failure is
// ignored; the next call tries again) and returns them.
DesktopConfig persist_desktop_config(const std::filesystem::path& path);

// The one writer of desktop.json: loads the record, lets `change` edit it and saves it, all
// under one process-wide lock, so two commands that overlap never lose each other's change.
// `change` must not wait on anything else (no keyring, no launch, no main-loop request).
// Readers need no lock: a save replaces the file whole.
[[nodiscard]] Status update_desktop_config(const std::filesystem::path& path,
                                           const std::function<void(DesktopConfig&)>& change);

// A pause before each rewrite of desktop.json and secrets.json; zero unless a test sets it to
// stand in for a slow disk, so that overlapping commands meet in the middle of a write.
void set_write_pause(std::chrono::milliseconds pause);
void write_pause();

}  // namespace quillory::settings
