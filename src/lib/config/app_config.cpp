/*
 * Supplies the app's fixed settings and its compiled-in files. app_identity gathers them for the
 * framework: the main window, the icon, the content security policy and a page lookup that goes
 * through find_asset. The remaining values come from build settings.
 */
#include "lib/config/app_config.h"

#include "lib/config/embedded.h"
#include "lib/config/security.h"

namespace quillory::config {
const SemVer& app_version() {
  // Parsed on the first call and kept, so the returned reference stays valid. The result is
  // dereferenced unchecked, which requires kVersion to be a valid semantic version.
  static const SemVer version = *parse_semver(kVersion);
  return version;
}

platform::WindowOptions main_window_options() {
  platform::WindowOptions o;
  o.label = std::string(kMainLabel);
  o.url = "index.html";
  o.title = std::string(kProductName);
  o.width = 1440;
  o.height = 900;
  o.min_width = 1080;
  o.min_height = 700;
  o.resizable = true;
  o.visible = true;
  o.focused = true;
  o.decorations = true;
  o.overlay_title_bar = true;
  o.hidden_title = true;
  o.traffic_light_inset = std::pair{16.0, 18.0};
  o.background = platform::Rgba{239, 230, 214, 255};
  return o;
}

std::string_view mime_type_for(std::string_view path) {
  // The match is case-sensitive: "/index.html" is text/html, while "/INDEX.HTML" falls through to
  // application/octet-stream.
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html") || ends(".htm")) return "text/html";
  if (ends(".css")) return "text/css";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/vnd.microsoft.icon";
  return "application/octet-stream";
}

std::optional<Asset> find_asset(std::string_view path) {
  // Embedded paths begin with a slash, so "index.html" is looked up as "/index.html". The rest
  // must match exactly.
  std::string key = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  for (std::size_t i = 0; i < embedded::kFileCount; ++i) {
    const auto& f = embedded::kFiles[i];
    if (key == f.path)
      return Asset{f.path, mime_type_for(f.path), std::span<const unsigned char>(f.data, f.size)};
  }
  return std::nullopt;
}

platform::Icon window_icon() {
  platform::Icon icon{32, 32, {}};
  // The array holds 4 bytes for each pixel, 32 x 32 x 4 = 4096, and must keep agreeing with the
  // size given above.
  icon.rgba.assign(std::begin(embedded::kWindowIcon), std::end(embedded::kWindowIcon));
  return icon;
}

platform::AppIdentity app_identity() {
  platform::AppIdentity identity;
  identity.application_id = std::string(kIdentifier);
  identity.product_name = std::string(kProductName);
  identity.windows = {main_window_options()};
  identity.window_icon = window_icon();
  // The lambda captures nothing, and the bytes it hands out are views of compiled-in arrays, so a
  // page needs no owner.
  identity.pages.find = [](std::string_view path) -> std::optional<platform::EmbeddedPage> {
    auto asset = find_asset(path);
    if (!asset) return std::nullopt;
    return platform::EmbeddedPage{asset->mime, asset->data};
  };
  identity.pages.content_security_policy = content_security_policy();
  return identity;
}

UpdaterSettings updater_settings() {
  // The endpoint list starts empty; only the two keys are filled in here.
  return UpdaterSettings{{}, QUILLORY_UPDATE_PUBKEY, QUILLORY_UPDATE_SPARE_PUBKEY};
}

std::string_view builtin_update_url() {
  return QUILLORY_UPDATE_URL;
}

std::string_view feedback_url() {
  return QUILLORY_FEEDBACK_URL;
}

}  // namespace quillory::config
