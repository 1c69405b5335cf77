#include "lib/config/app_config.h"

#include <algorithm>
#include <charconv>

#include "lib/config/embedded.h"

namespace quillory::config {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> numeric_part(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool valid_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (auto part : split(build, '.'))
      if (!valid_identifier(part)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (!valid_identifier(part)) return std::nullopt;
      if (all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
      v.pre.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = numeric_part(core[0]), minor = numeric_part(core[1]), patch = numeric_part(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

bool SemVer::operator==(const SemVer& other) const {
  return (*this <=> other) == 0;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
      c != 0)
    return c;
  // A release sorts after its pre-releases.
  if (pre.empty() || other.pre.empty())
    return other.pre.size() <=> pre.size() == 0
               ? std::strong_ordering::equal
               : (pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less);
  for (std::size_t i = 0; i < std::min(pre.size(), other.pre.size()); ++i) {
    const std::string& a = pre[i];
    const std::string& b = other.pre[i];
    bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
      if (auto c = a.size() <=> b.size(); c != 0) return c;
      if (auto c = a <=> b; c != 0) return c;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a <=> b; c != 0) {
      return c;
    }
  }
  return pre.size() <=> other.pre.size();
}

std::string to_string(const SemVer& v) {
  std::string out =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) out += (i == 0 ? "-" : ".") + v.pre[i];
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

const SemVer& app_version() {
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
  icon.rgba.assign(std::begin(embedded::kWindowIcon), std::end(embedded::kWindowIcon));
  return icon;
}

UpdaterSettings updater_settings() {
  return UpdaterSettings{{}, QUILLORY_UPDATE_PUBKEY};
}

std::string_view feedback_url() {
  return QUILLORY_FEEDBACK_URL;
}

}  // namespace quillory::config
