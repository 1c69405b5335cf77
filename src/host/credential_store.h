// The operating system's credential store (Linux: the Secret Service through libsecret;
// macOS: the Keychain's generic passwords).
#pragma once

#include <chrono>
#include <memory>

#include "lib/settings/credential_store.h"

namespace quillory::host {

// How long one call may wait for the credential store (a locked keyring's unlock prompt
// included) before it counts as failed and the secret store uses its file.
inline constexpr std::chrono::milliseconds kCredentialStoreLimit{15000};

// The one shared instance, with that limit.
std::shared_ptr<settings::CredentialStore> system_credential_store();
#if !defined(__APPLE__)
// A Secret Service store with its own limit (tests).
std::shared_ptr<settings::CredentialStore> secret_service_store(std::chrono::milliseconds limit);
#endif

}  // namespace quillory::host
