// desktop.json on disk, and the provider id rules.
#include "lib/settings/desktop_config.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/text.h"
#include "lib/settings/data_dir.h"
#include "lib/settings/file_io.h"
#include "lib/settings/providers.h"

namespace quillory::settings {

std::string default_provider() {
  return std::string(kProviders.front().id);
}

std::string normalize_provider(std::string_view text) {
  if (!is_valid_utf8(text)) return default_provider();
  std::string id = lower_case(trim_space(text));
  return find_provider(id) ? id : default_provider();
}

DesktopConfig load_desktop_config(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) return {};
  return parse_desktop_config(*text).value_or(DesktopConfig{});
}

Status save_desktop_config(const std::filesystem::path& path, const DesktopConfig& config) {
  if (path.has_parent_path()) {
    if (auto made = create_private_dir(path.parent_path()); !made) return made;
  }
  return replace_file(path, format_desktop_config(config), 0600);
}

DesktopConfig persist_desktop_config(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) return load_desktop_config(path);
  DesktopConfig defaults;
  (void)save_desktop_config(path, defaults);
  return defaults;
}

}  // namespace quillory::settings
