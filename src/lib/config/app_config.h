// The built-in configuration: identity, the configured window, embedded pages, icon, updater.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver.h"
#include "platform/types.h"

namespace quillory::config {

inline constexpr std::string_view kProductName = "Quillory";
// The version of this build, from the build system's project version.
inline constexpr std::string_view kVersion = QUILLORY_VERSION;
inline constexpr std::string_view kIdentifier = "quillory.app";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kSettingsLabel = "settings";

// The running version, parsed.
const SemVer& app_version();

// The `main` window the framework creates at start, on the splash page.
platform::WindowOptions main_window_options();

struct Asset {
  std::string_view path;
  std::string_view mime;
  std::span<const unsigned char> data;
};
// An embedded page by its path ("/index.html"; the leading slash may be left out).
std::optional<Asset> find_asset(std::string_view path);
// MIME type of a path, by its extension.
std::string_view mime_type_for(std::string_view path);

// The default icon of every window, 32 x 32 RGBA; empty when none is compiled in.
platform::Icon window_icon();

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string spare_pubkey;  // the maker's offline spare; trusted like the current key
};
UpdaterSettings updater_settings();
// The built-in update manifest address (build setting).
std::string_view builtin_update_url();

// The app as the framework must know it: id, name, the `main` window, icon, embedded pages.
platform::AppIdentity app_identity();

// The feedback endpoint handed to the workbench (build setting).
std::string_view feedback_url();

}  // namespace quillory::config
