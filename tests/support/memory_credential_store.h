// A credential store held in memory, for tests: it can be told to refuse opening, reading or
// writing, the ways a real keychain turns a caller away, and to answer slowly, as a keyring
// that is busy does.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "host/credential_store.h"

namespace quillory::settings {

using host::CredentialItem;
using host::CredentialStore;

class MemoryCredentialStore final : public CredentialStore {
 public:
  struct Refusals {
    bool open = false;
    bool read = false;
    bool write = false;
  };

  void refuse(Refusals refusals) {
    std::lock_guard lock(state_->mutex);
    state_->refusals = refusals;
  }
  // Each read, write and delete waits this long before it answers.
  void set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mutex);
    state_->delay = delay;
  }
  // Puts an item in place directly (an empty password included), bypassing refusals.
  void put(std::string_view service, std::string_view account, std::string_view password) {
    std::lock_guard lock(state_->mutex);
    state_->items[{std::string(service), std::string(account)}] = std::string(password);
  }
  // The item as stored, bypassing refusals.
  std::optional<std::string> peek(std::string_view service, std::string_view account) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->items.find({std::string(service), std::string(account)});
    if (it == state_->items.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  std::unique_ptr<CredentialItem> open(std::string_view service,
                                       std::string_view account) override {
    std::lock_guard lock(state_->mutex);
    if (state_->refusals.open) return nullptr;
    return std::make_unique<Item>(state_, Key{std::string(service), std::string(account)});
  }

 private:
  using Key = std::pair<std::string, std::string>;
  struct State {
    mutable std::mutex mutex;
    Refusals refusals;
    std::chrono::milliseconds delay{0};
    std::map<Key, std::string> items;

    void pause() const {
      std::chrono::milliseconds wait;
      {
        std::lock_guard lock(mutex);
        wait = delay;
      }
      if (wait.count() > 0) std::this_thread::sleep_for(wait);
    }
  };

  class Item final : public CredentialItem {
   public:
    Item(std::shared_ptr<State> state, Key key) : state_(std::move(state)), key_(std::move(key)) {}
    std::optional<std::string> read() override {
      state_->pause();
      std::lock_guard lock(state_->mutex);
      auto it = state_->items.find(key_);
      if (state_->refusals.read || it == state_->items.end()) return std::nullopt;
      return it->second;
    }
    bool write(std::string_view password) override {
      state_->pause();
      std::lock_guard lock(state_->mutex);
      if (state_->refusals.write) return false;
      state_->items[key_] = std::string(password);
      return true;
    }
    // As the Secret Service: nothing left to delete is no failure.
    bool remove() override {
      state_->pause();
      std::lock_guard lock(state_->mutex);
      if (state_->refusals.write) return false;
      state_->items.erase(key_);
      return true;
    }

   private:
    std::shared_ptr<State> state_;
    Key key_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quillory::settings
