// The platform's credential store (Keychain, Secret Service) as the secret store sees it:
// password items named by a service and an account.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::settings {

// One item, named when it was opened; it need not exist yet.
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

}  // namespace quillory::settings
