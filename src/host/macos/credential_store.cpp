// Secrets in the macOS Keychain: generic password items (service, account).
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <string>

#include "host/credential_store.h"

namespace quillory::host {

namespace {

// Releases a Core Foundation object on scope exit.
template <class T>
class CfOwner {
 public:
  // Takes over a reference the caller already owns, from a Create or Copy call, and does not
  // retain it. A borrowed reference would be released once too often. Null is allowed.
  explicit CfOwner(T ref) : ref_(ref) {}
  ~CfOwner() {
    if (ref_) CFRelease(ref_);
  }
  CfOwner(const CfOwner&) = delete;
  CfOwner& operator=(const CfOwner&) = delete;
  T get() const { return ref_; }

 private:
  T ref_;
};

// The caller must release the result, which is null when the bytes are not valid UTF-8.
CFStringRef make_string(const std::string& text) {
  return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

// Keeps only the two names that identify the item. Each call builds a fresh query from them, so no
// Keychain object is held between calls.
class KeychainItem final : public CredentialItem {
 public:
  KeychainItem(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  std::optional<std::string> read() override {
    CfOwner query(base_query());
    // Without this the search would succeed but hand back no secret, and result would stay null.
    CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
    CFTypeRef result = nullptr;
    // A missing item and a refused access look the same to the caller. On success the result is
    // ours to release, hence the owner below.
    if (SecItemCopyMatching(query.get(), &result) != errSecSuccess || !result) return std::nullopt;
    CfOwner data(static_cast<CFDataRef>(result));
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data.get())),
                       static_cast<std::size_t>(CFDataGetLength(data.get())));
  }

  bool write(std::string_view password) override {
    CfOwner data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(password.data()),
                              static_cast<CFIndex>(password.size())));
    CfOwner query(base_query());
    CfOwner update(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                             &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(update.get(), kSecValueData, data.get());
    // The update goes first because SecItemAdd refuses an item that already exists. Only "not
    // found" leads to an add; any other error ends as false.
    OSStatus status = SecItemUpdate(query.get(), update.get());
    if (status == errSecItemNotFound) {
      // The query that matched nothing now describes the new item: its class, service and account,
      // plus the secret.
      CFDictionarySetValue(query.get(), kSecValueData, data.get());
      status = SecItemAdd(query.get(), nullptr);
    }
    return status == errSecSuccess;
  }

  bool remove() override {
    CfOwner query(base_query());
    OSStatus status = SecItemDelete(query.get());
    // An item that is already absent counts as removed, so a repeated call still succeeds.
    return status == errSecSuccess || status == errSecItemNotFound;
  }

 private:
  // The caller owns the returned dictionary and must release it; the methods above do so through
  // CfOwner.
  CFMutableDictionaryRef base_query() const {
    CFMutableDictionaryRef query = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // The dictionary's callbacks retain what is put in, so these two strings can be released on
    // return.
    CfOwner service(make_string(service_));
    CfOwner account(make_string(account_));
    CFDictionarySetValue(query, kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(query, kSecAttrService, service.get());
    CFDictionarySetValue(query, kSecAttrAccount, account.get());
    return query;
  }

  std::string service_;
  std::string account_;
};

class KeychainStore final : public CredentialStore {
 public:
  std::unique_ptr<CredentialItem> open(std::string_view service,
                                       std::string_view account) override {
    // Apart from this check, opening does not consult the Keychain: a non-null item does not mean
    // that a secret is stored, which only read() tells.
    if (service.empty() || account.empty()) return nullptr;
    return std::make_unique<KeychainItem>(std::string(service), std::string(account));
  }
};

}  // namespace

// Keychain calls run on the caller's thread and answer at once (no unlock prompt waits).
void stop_credential_calls() {}

std::shared_ptr<CredentialStore> system_credential_store() {
  // Built on the first call and shared by all later ones; the language makes this initialisation
  // thread-safe.
  static const auto instance = std::make_shared<KeychainStore>();
  return instance;
}

}  // namespace quillory::host
