// Secrets in the Secret Service (gnome-keyring, KWallet, KeePassXC ...) through libsecret.
// Items carry the attributes service and account and are stored in the default collection
// (the login keyring), which lives on disk and so survives restarts; the in-memory "session"
// collection would not.
#include <libsecret/secret.h>

#include <string>
#include <utility>

#include "host/credential_store.h"

namespace quillory::host {

namespace {

// Matches on the attributes only, so items written by other tools with the same service and
// account (secret-tool store service quillory.app account NAME) are found too.
const SecretSchema* schema() {
  static const SecretSchema* instance = secret_schema_new(
      "quillory.app.Secret", SECRET_SCHEMA_DONT_MATCH_NAME, "service",
      SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return instance;
}

// Owns the attribute table; it borrows the item's strings.
class Attributes {
 public:
  Attributes(const std::string& service, const std::string& account)
      : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table_, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

// Every failure is only an outcome here: the caller falls back to its file, silently.
bool succeeded(gboolean ok, GError* error) {
  const bool good = ok && !error;
  g_clear_error(&error);
  return good;
}

class SecretServiceItem final : public settings::CredentialItem {
 public:
  SecretServiceItem(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  std::optional<std::string> read() override {
    Attributes attributes(service_, account_);
    GError* error = nullptr;
    gchar* password = secret_password_lookupv_sync(schema(), attributes.get(), nullptr, &error);
    g_clear_error(&error);
    if (!password) return std::nullopt;
    std::string value(password);
    secret_password_free(password);  // wipes the copy libsecret held
    return value;
  }

  bool write(std::string_view password) override {
    Attributes attributes(service_, account_);
    const std::string label = account_ + " (" + service_ + ")";
    const std::string text(password);
    GError* error = nullptr;
    gboolean ok = secret_password_storev_sync(schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                              label.c_str(), text.c_str(), nullptr, &error);
    return succeeded(ok, error);
  }

  bool remove() override {
    Attributes attributes(service_, account_);
    GError* error = nullptr;
    secret_password_clearv_sync(schema(), attributes.get(), nullptr, &error);
    return succeeded(TRUE, error);  // nothing to delete is fine
  }

 private:
  std::string service_;
  std::string account_;
};

class SecretServiceStore final : public settings::CredentialStore {
 public:
  std::unique_ptr<settings::CredentialItem> open(std::string_view service,
                                                 std::string_view account) override {
    // No session bus (or no Secret Service proxy) makes the store unavailable for this call.
    GError* error = nullptr;
    SecretService* connection = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    g_clear_error(&error);
    if (!connection) return nullptr;
    g_object_unref(connection);
    return std::make_unique<SecretServiceItem>(std::string(service), std::string(account));
  }
};

}  // namespace

std::shared_ptr<settings::CredentialStore> system_credential_store() {
  static const auto instance = std::make_shared<SecretServiceStore>();
  return instance;
}

}  // namespace quillory::host
