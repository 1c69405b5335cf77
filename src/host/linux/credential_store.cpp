// Secrets in the Secret Service (gnome-keyring, KWallet, KeePassXC ...) through libsecret.
// Items carry the attributes service and account and are stored in the default collection
// (the login keyring), which lives on disk and so survives restarts; the in-memory "session"
// collection would not.
#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "host/credential_store.h"

namespace quillory::host {

namespace {

// Calls that ran out of time and have not come back yet. While there is one, the Secret
// Service counts as not answering and every call fails at once: a start asks for six keys,
// and each should not wait the whole limit again.
std::atomic<int> calls_stuck{0};

// Requested at the quit: waiting calls give up, later ones fail at once.
std::stop_source& quitting() {
  static std::stop_source* source = new std::stop_source();  // never destroyed, as the queue
  return *source;
}

// One long-lived thread runs the Secret Service calls in turn: a start asks for several keys,
// and a thread (with its own libsecret/GLib state) for each of them costs memory for nothing.
class CallQueue {
 public:
  // False when no thread could be started.
  bool post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      started_ = true;
    }
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }

 private:
  [[noreturn]] void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
};

CallQueue& call_queue() {
  // Never destroyed: its thread may still be inside a call when the process exits.
  static CallQueue* queue = new CallQueue();
  return *queue;
}

// Runs one Secret Service call on the queue's thread with a cancellable, so a service that never
// answers (a locked keyring whose prompt cannot appear) holds the caller only for `limit`;
// then the call is cancelled and counts as failed, and the secret store uses its file. A call
// given up before its turn never runs.
template <class T>
std::optional<T> bounded(std::chrono::milliseconds limit,
                         std::function<std::optional<T>(GCancellable*)> work) {
  const std::stop_token quit = quitting().get_token();
  if (calls_stuck.load() > 0 || quit.stop_requested()) return std::nullopt;
  struct Call {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool done = false;
    bool abandoned = false;
    std::optional<T> value;
    GCancellable* cancellable = g_cancellable_new();
    ~Call() { g_object_unref(cancellable); }
  };
  auto call = std::make_shared<Call>();
  const bool posted = call_queue().post([call, work = std::move(work)] {
    {
      std::lock_guard lock(call->mutex);
      if (call->abandoned) {
        call->done = true;
        --calls_stuck;
        return;
      }
    }
    auto value = work(call->cancellable);
    std::lock_guard lock(call->mutex);
    call->value = std::move(value);
    call->done = true;
    if (call->abandoned) --calls_stuck;
    call->cv.notify_all();
  });
  if (!posted) return std::nullopt;
  std::unique_lock lock(call->mutex);
  if (!call->cv.wait_for(lock, quit, limit, [&] { return call->done; })) {
    call->abandoned = true;
    ++calls_stuck;
    g_cancellable_cancel(call->cancellable);
    return std::nullopt;
  }
  return std::move(call->value);
}

}  // namespace

void stop_credential_calls() {
  quitting().request_stop();
}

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

class SecretServiceItem final : public CredentialItem {
 public:
  SecretServiceItem(std::string service, std::string account, std::chrono::milliseconds limit)
      : service_(std::move(service)), account_(std::move(account)), limit_(limit) {}

  std::optional<std::string> read() override {
    return bounded<std::string>(limit_,
                                [service = service_, account = account_](
                                    GCancellable* cancel) -> std::optional<std::string> {
                                  Attributes attributes(service, account);
                                  GError* error = nullptr;
                                  gchar* password = secret_password_lookupv_sync(
                                      schema(), attributes.get(), cancel, &error);
                                  g_clear_error(&error);
                                  if (!password) return std::nullopt;
                                  std::string value(password);
                                  secret_password_free(password);  // wipes the copy libsecret held
                                  return value;
                                });
  }

  bool write(std::string_view password) override {
    return bounded<bool>(limit_,
                         [service = service_, account = account_,
                          text = std::string(password)](GCancellable* cancel) {
                           Attributes attributes(service, account);
                           const std::string label = account + " (" + service + ")";
                           GError* error = nullptr;
                           gboolean ok = secret_password_storev_sync(
                               schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                               text.c_str(), cancel, &error);
                           return std::optional(succeeded(ok, error));
                         })
        .value_or(false);
  }

  bool remove() override {
    return bounded<bool>(limit_,
                         [service = service_, account = account_](GCancellable* cancel) {
                           Attributes attributes(service, account);
                           GError* error = nullptr;
                           secret_password_clearv_sync(schema(), attributes.get(), cancel, &error);
                           return std::optional(succeeded(TRUE, error));  // none is fine
                         })
        .value_or(false);
  }

 private:
  std::string service_;
  std::string account_;
  std::chrono::milliseconds limit_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds limit) : limit_(limit) {}

  std::unique_ptr<CredentialItem> open(std::string_view service,
                                       std::string_view account) override {
    // No session bus (or no Secret Service proxy) makes the store unavailable for this call.
    auto reached = bounded<bool>(limit_, [](GCancellable* cancel) -> std::optional<bool> {
      GError* error = nullptr;
      SecretService* connection = secret_service_get_sync(SECRET_SERVICE_NONE, cancel, &error);
      g_clear_error(&error);
      if (!connection) return std::nullopt;
      g_object_unref(connection);
      return true;
    });
    if (!reached) return nullptr;
    return std::make_unique<SecretServiceItem>(std::string(service), std::string(account), limit_);
  }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<CredentialStore> secret_service_store(std::chrono::milliseconds limit) {
  return std::make_shared<SecretServiceStore>(limit);
}

std::shared_ptr<CredentialStore> system_credential_store() {
  static const auto instance = secret_service_store(kCredentialStoreLimit);
  return instance;
}

}  // namespace quillory::host
