// desktop.json on disk, and the provider id rules.
#include "lib/settings/desktop_config.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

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
  // Checked first because trimming and lower-casing work on valid UTF-8. " APIMART " becomes
  // "apimart"; an id outside the catalogue becomes the default.
  if (!is_valid_utf8(text)) return default_provider();
  std::string id = lower_case(trim_space(text));
  return find_provider(id) ? id : default_provider();
}

DesktopConfig load_desktop_config(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) return {};
  return parse_desktop_config(*text).value_or(DesktopConfig{});
}

namespace {

// desktop.json has one writer at a time; see update_desktop_config.
std::mutex config_writer;
std::atomic<std::int64_t> pause_ms{0};

}  // namespace

void set_write_pause(std::chrono::milliseconds pause) {
  pause_ms.store(pause.count());
}

void write_pause() {
  if (auto ms = pause_ms.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Status save_desktop_config(const std::filesystem::path& path, const DesktopConfig& config) {
  // A bare file name has no parent, so there is no folder to create.
  if (path.has_parent_path()) {
    if (auto made = create_private_dir(path.parent_path()); !made) return made;
  }
  write_pause();
  // Mode 0600 leaves the file readable and writable by its owner only.
  return replace_file(path, format_desktop_config(config), 0600);
}

Status update_desktop_config(const std::filesystem::path& path,
                             const std::function<void(DesktopConfig&)>& change) {
  // Held from load to save, so no other holder can write in between. The mutex is not recursive:
  // `change` must not call this function or persist_desktop_config.
  std::lock_guard writer(config_writer);
  DesktopConfig config = load_desktop_config(path);
  change(config);
  return save_desktop_config(path, config);
}

DesktopConfig persist_desktop_config(const std::filesystem::path& path) {
  std::lock_guard writer(config_writer);
  struct stat info;
  // Any existing path is only read, so a file that cannot be parsed yields defaults without being
  // overwritten by them.
  if (::stat(path.c_str(), &info) == 0) return load_desktop_config(path);
  DesktopConfig defaults;
  (void)save_desktop_config(path, defaults);
  return defaults;
}

}  // namespace quillory::settings
