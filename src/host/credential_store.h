// The operating system's credential store (Linux: the Secret Service through libsecret;
// macOS: the Keychain's generic passwords).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::host {

// One password item of the store, named by a service and an account named when it was opened; it
// need not exist yet.
class CredentialItem {
 public:
  virtual ~CredentialItem() = default;
  // The stored password; nullopt for a missing item and for every other failure alike.
  virtual std::optional<std::string> read() = 0;
  // Stores the password, replacing any earlier one; the item survives a restart. False on failure.
  virtual bool write(std::string_view password) = 0;
  // Deletes the item; false on failure.
  virtual bool remove() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // A handle for (service, account); nullptr when the store is unavailable for this call.
  virtual std::unique_ptr<CredentialItem> open(std::string_view service,
                                               std::string_view account) = 0;
};

// How long one call may wait for the credential store (a locked keyring's unlock prompt
// included) before it counts as failed and the secret store uses its file.
inline constexpr std::chrono::milliseconds kCredentialStoreLimit{15000};

// At the quit: every call that waits for the credential store gives up now (counting as
// failed), and later calls fail at once. libsecret calls can hang; the quit must not wait.
void stop_credential_calls();

// The one shared instance, with that limit.
std::shared_ptr<CredentialStore> system_credential_store();
#if !defined(__APPLE__)
// A Secret Service store with its own limit (tests).
std::shared_ptr<CredentialStore> secret_service_store(std::chrono::milliseconds limit);
#endif

}  // namespace quillory::host
