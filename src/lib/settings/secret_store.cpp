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

// The secret store's one writer lock: secrets.json and the credential store's items.
std::recursive_mutex secrets_mutex;

std::unique_ptr<CredentialItem> open_item(std::string_view name) {
  auto store = credential_store();
  return store ? store->open(config::kIdentifier, name) : nullptr;
}

std::string cleared_mark(std::string_view name) {
  return std::string(kClearedPrefix) + std::string(name);
}

Result<std::filesystem::path> secrets_path() {
  auto dir = app_data_dir();
  if (!dir) return fail(dir.error());
  return *dir / kSecretsFileName;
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

std::unique_lock<std::recursive_mutex> hold_secrets() {
  return std::unique_lock(secrets_mutex);
}

std::optional<std::string> get_secret(std::string_view name) {
  auto hold = hold_secrets();
  auto path = secrets_path();
  const SecretsMap members = path ? load_secrets_file(*path) : SecretsMap{};
  // Cleared while the credential store could not delete it: what it still holds is stale.
  if (members.contains(cleared_mark(name))) return std::nullopt;
  if (auto item = open_item(name)) {
    if (auto password = item->read(); password && !password->empty()) return password;
  }
  return secret_member(members, name);
}

Status set_secret(std::string_view name, std::string_view value) {
  if (value.empty()) return clear_secret(name);
  auto hold = hold_secrets();
  auto path = secrets_path();
  if (!path) return fail(path.error());
  if (auto made = create_private_dir(path->parent_path()); !made) return made;
  SecretsMap members = load_secrets_file(*path);
  members.erase(cleared_mark(name));
  if (auto item = open_item(name); item && item->write(value)) {
    // The file keeps no copy of a secret the credential store holds.
    members.erase(std::string(name));
  } else {
    members.insert_or_assign(std::string(name), nlohmann::json(std::string(value)));
  }
  return write_secrets_file(*path, members);
}

Status clear_secret(std::string_view name, bool remember) {
  auto hold = hold_secrets();
  auto path = secrets_path();
  if (!path) return fail(path.error());
  if (auto made = create_private_dir(path->parent_path()); !made) return made;
  SecretsMap members = load_secrets_file(*path);
  auto item = open_item(name);
  const bool deleted = item && item->remove();
  members.erase(std::string(name));
  if (!deleted || remember) members.insert_or_assign(cleared_mark(name), nlohmann::json(true));
  return write_secrets_file(*path, members);
}

bool secret_cleared(std::string_view name) {
  auto hold = hold_secrets();
  auto path = secrets_path();
  return path && load_secrets_file(*path).contains(cleared_mark(name));
}

void migrate_secrets(std::stop_token stop) {
  auto path = secrets_path();
  if (!path) return;
  std::vector<std::string> names;
  {
    auto hold = hold_secrets();
    for (const auto& [name, value] : load_secrets_file(*path)) names.push_back(name);
  }
  // One member at a time, each read afresh under the lock: a command that changed the file
  // since (a key cleared or stored) is never undone from an old snapshot.
  for (const auto& member : names) {
    if (stop.stop_requested()) return;
    auto hold = hold_secrets();
    SecretsMap members = load_secrets_file(*path);
    if (member.starts_with(kClearedPrefix)) {
      // Cleared while the credential store could not be reached: delete its copy now. The
      // mark stays, so a key the user cleared is not imported again from elsewhere either.
      const std::string_view name = std::string_view(member).substr(kClearedPrefix.size());
      if (!members.contains(member)) continue;
      if (auto item = open_item(name)) (void)item->remove();
      continue;
    }
    auto value = secret_member(members, member);
    if (!value) continue;
    auto item = open_item(member);
    if (!item || !item->write(*value)) continue;  // moved again at the next start
    members.erase(member);
    (void)write_secrets_file(*path, members);
  }
}

}  // namespace quillory::settings
