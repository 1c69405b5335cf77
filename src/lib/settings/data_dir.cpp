/*
 * Joins the host's per-user data root with the product name; without a root it fails with
 * kNoDataDir.
 */
#include "lib/settings/data_dir.h"

#include "host/host.h"
#include "lib/config/app_config.h"

namespace quillory::settings {

Result<std::filesystem::path> app_data_dir() {
  auto root = host::user_data_root();
  if (!root) return fail(std::string(kNoDataDir));
  return *root / config::kProductName;
}

}  // namespace quillory::settings
