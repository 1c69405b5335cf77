// A data directory of its own (XDG_DATA_HOME) and an in-memory credential store per test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "lib/settings/secret_store.h"
#include "lib/settings/secrets_file.h"
#include "support/files.h"
#include "support/memory_credential_store.h"
#include "support/temp_dir.h"

namespace quillory::settings {

using quillory::testing::read_text;
using quillory::testing::write_text;

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv runs, because the pointer from getenv may not outlive the change. An
    // unset variable leaves old_ empty, which the destructor tells apart from one set to an empty
    // string.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // A copy would restore the variable a second time.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override { set_credential_store(store); }
  void TearDown() override { set_credential_store(nullptr); }

  std::filesystem::path data_dir() const { return temp.path() / "Quillory"; }
  std::filesystem::path secrets_path() const { return data_dir() / kSecretsFileName; }
  std::optional<std::string> keychain(std::string_view name) const {
    return store->peek("quillory.app", name);
  }

  // Declared before xdg, whose initialiser calls temp.path(). Members are destroyed in reverse, so
  // the variable gets its old value back before the directory object goes.
  quillory::testing::TempDir temp;
  ScopedEnv xdg{"XDG_DATA_HOME", temp.path().string()};
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
};

}  // namespace quillory::settings
