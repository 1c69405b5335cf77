#include "lib/settings/secret_store.h"

#include <mutex>

#include "base/files.h"
#include "host/credential_store.h"
#include "lib/config/app_config.h"
#include "lib/settings/data_dir.h"
#include "lib/settings/secrets_file.h"

namespace quillory::settings {

namespace {

std::mutex store_mutex;
std::shared_ptr<CredentialStore> store_override;

std::unique_ptr<CredentialItem> open_item(std::string_view name) {
  auto store = credential_store();
  return store ? store->open(config::kIdentifier, name) : nullptr;
}

}  // namespace

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(store_mutex);
  store_override = std::move(store);
}

std::shared_ptr<CredentialStore> credential_store() {
  {
    std::lock_guard lock(store_mutex);
    if (store_override) return store_override;
  }
  return host::system_credential_store();
}

std::optional<std::string> get_secret(std::string_view name) {
  if (auto item = open_item(name)) {
    if (auto password = item->read(); password && !password->empty()) return password;
  }
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return secret_member(load_secrets_file(*dir / kSecretsFileName), name);
}

Status set_secret(std::string_view name, std::string_view value) {
  auto dir = app_data_dir();
  if (!dir) return fail(dir.error());
  if (auto made = create_private_dir(*dir); !made) return made;
  const auto path = *dir / kSecretsFileName;
  SecretsMap members = load_secrets_file(path);
  auto item = open_item(name);

  if (value.empty()) {
    if (item) (void)item->remove();
    members.erase(std::string(name));
  } else if (item && item->write(value)) {
    // The file keeps no copy of a secret the credential store holds.
    members.erase(std::string(name));
  } else {
    members.insert_or_assign(std::string(name), nlohmann::json(std::string(value)));
  }
  return write_secrets_file(path, members);
}

void migrate_secrets() {
  auto dir = app_data_dir();
  if (!dir) return;
  const auto path = *dir / kSecretsFileName;
  SecretsMap members = load_secrets_file(path);
  bool changed = false;
  for (auto it = members.begin(); it != members.end();) {
    auto value = secret_member(members, it->first);
    auto item = value ? open_item(it->first) : nullptr;
    if (item && item->write(*value)) {
      it = members.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  // Members that stayed are moved again at the next start.
  if (changed) (void)write_secrets_file(path, members);
}

}  // namespace quillory::settings
