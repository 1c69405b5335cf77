// The secret store: secret name -> value, kept in the platform's credential store (service
// "quillory.app", account = the name), and in secrets.json only while that store refuses it.
// Secret values are never logged or printed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "host/credential_store.h"

namespace quillory::settings {

using host::CredentialItem;
using host::CredentialStore;

// The process-wide credential store; the system's own (host::system_credential_store) unless
// replaced. Passing nullptr goes back to the system's.
void set_credential_store(std::shared_ptr<CredentialStore> store);
std::shared_ptr<CredentialStore> credential_store();

// The credential store's non-empty password, else the non-empty string member of secrets.json.
std::optional<std::string> get_secret(std::string_view name);

// Stores `value` under `name` (an empty value deletes it from both places). Fails only when the
// data directory cannot be found or created or secrets.json cannot be rewritten.
Status set_secret(std::string_view name, std::string_view value);

// Start-up: moves every non-empty string member of secrets.json into the credential store and
// rewrites the file without the moved ones (deleting it once empty). Failures are ignored.
void migrate_secrets();

}  // namespace quillory::settings
