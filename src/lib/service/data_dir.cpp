/*
 * Works out the app's data folder, the user's data root plus the product name, and creates
 * folders, reporting failures as text.
 */
#include "lib/service/data_dir.h"

#include "host/host.h"
#include "lib/config/app_config.h"

namespace quillory::service {

Result<std::filesystem::path> app_data_dir() {
  auto root = host::user_data_root();
  if (!root) return fail(std::string(kNoDataDir));
  return *root / config::kProductName;
}

Status create_dirs(const std::filesystem::path& dir) {
  // Passing an error code makes failures come back as a Status instead of a filesystem exception.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace quillory::service
