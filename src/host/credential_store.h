// The operating system's credential store (Linux: the Secret Service through libsecret;
// macOS: the Keychain's generic passwords).
#pragma once

#include <memory>

#include "lib/settings/credential_store.h"

namespace quillory::host {

// The one shared instance.
std::shared_ptr<settings::CredentialStore> system_credential_store();

}  // namespace quillory::host
