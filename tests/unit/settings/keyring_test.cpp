// The secret store against a real Secret Service (run under scripts/with-session).
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "fixture.h"
#include "host/credential_store.h"
#include "support/command.h"

namespace quillory::settings {
namespace {

using quillory::testing::run_command;

// Test items get names of their own so parallel runs never meet.
std::string unique_account(const char* what) {
  static int counter = 0;
  return std::string("quillory-test.") + what + "." + std::to_string(::getpid()) + "." +
         std::to_string(++counter);
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "no D-Bus session bus; run under scripts/with-session for the Secret Service";
    store = host::system_credential_store();
    auto probe = store->open("quillory.app", unique_account("probe"));
    if (!probe || !probe->write("probe") || probe->read() != "probe")
      GTEST_SKIP() << "no usable Secret Service on the session bus";
    probe->remove();
  }
  void TearDown() override {
    for (const auto& account : created) {
      if (auto item = store->open("quillory.app", account)) item->remove();
    }
  }
  std::unique_ptr<CredentialItem> item(const char* what) {
    created.push_back(unique_account(what));
    auto opened = store->open("quillory.app", created.back());
    EXPECT_TRUE(opened);
    return opened;
  }

  std::shared_ptr<CredentialStore> store;
  std::vector<std::string> created;
};

TEST_F(KeyringTest, StoreReadOverwriteDelete) {
  auto entry = item("crud");
  EXPECT_EQ(entry->read(), std::nullopt);
  ASSERT_TRUE(entry->write("first value"));
  EXPECT_EQ(entry->read(), "first value");
  ASSERT_TRUE(entry->write("第二 value"));
  EXPECT_EQ(entry->read(), "第二 value");
  // Another account under the same service is a different item.
  auto other = item("crud-other");
  EXPECT_EQ(other->read(), std::nullopt);
  ASSERT_TRUE(entry->remove());
  EXPECT_EQ(entry->read(), std::nullopt);
  EXPECT_TRUE(entry->remove());  // nothing left to delete is fine
}

TEST_F(KeyringTest, ItemIsInTheDefaultCollectionAndVisibleToAnotherProcess) {
  if (!run_command("command -v secret-tool >/dev/null && command -v gdbus >/dev/null"))
    GTEST_SKIP() << "secret-tool and gdbus are needed to look from another process";
  auto entry = item("persist");
  const std::string account = created.back();
  ASSERT_TRUE(entry->write("persisted value"));

  // A second process with its own connection finds it by service and account alone.
  EXPECT_EQ(run_command("secret-tool lookup service quillory.app account '" + account + "'"),
            "persisted value");

  // It lives in the collection behind the "default" alias (on disk), not the session one.
  auto alias = run_command(
      "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
      "--method org.freedesktop.Secret.Service.ReadAlias default");
  ASSERT_TRUE(alias);
  auto open_quote = alias->find('\''), close_quote = alias->rfind('\'');
  ASSERT_NE(open_quote, close_quote);
  const std::string collection = alias->substr(open_quote + 1, close_quote - open_quote - 1);
  ASSERT_NE(collection, "/");
  auto found = run_command("gdbus call --session --dest org.freedesktop.secrets --object-path '" +
                           collection +
                           "' --method org.freedesktop.Secret.Collection.SearchItems "
                           "\"{'service': 'quillory.app', 'account': '" +
                           account + "'}\"");
  ASSERT_TRUE(found);
  EXPECT_NE(found->find("'" + collection + "/"), std::string::npos) << *found;
}

TEST_F(KeyringTest, SecretStoreUsesTheKeychainAndNoFile) {
  quillory::testing::TempDir temp;
  ScopedEnv xdg("XDG_DATA_HOME", temp.path().string());
  set_credential_store(nullptr);
  created.push_back(unique_account("store"));
  const std::string name = created.back();

  ASSERT_TRUE(set_secret(name, "kc-value"));
  EXPECT_EQ(get_secret(name), "kc-value");
  EXPECT_EQ(store->open("quillory.app", name)->read(), "kc-value");
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "Quillory" / kSecretsFileName));

  // A file left by a refused write is migrated at start-up.
  write_text(temp.path() / "Quillory" / kSecretsFileName, "{\"" + name + "\": \"migrated\"}");
  migrate_secrets();
  EXPECT_EQ(store->open("quillory.app", name)->read(), "migrated");
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "Quillory" / kSecretsFileName));

  ASSERT_TRUE(set_secret(name, ""));
  EXPECT_EQ(get_secret(name), std::nullopt);
}

// Runs in a fresh process of this program: a process that has met the real bus keeps using it.
TEST(NoSecretServiceTest, RefusesSilentlyAndFallsBackToTheFile) {
  if (!std::getenv("QUILLORY_NO_BUS_INNER")) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec);
    quillory::testing::TempDir temp;
    // A bus address nobody listens on, and no X display to start a bus from.
    const std::string command =
        "env -u DISPLAY QUILLORY_NO_BUS_INNER=1 XDG_DATA_HOME='" + temp.path().string() +
        "' DBUS_SESSION_BUS_ADDRESS='unix:path=" + (temp.path() / "no-bus").string() + "' '" +
        self.string() + "' --gtest_filter=NoSecretServiceTest.* 2>&1";
    auto out = run_command(command);
    EXPECT_TRUE(out) << "inner run failed";
    EXPECT_TRUE(std::filesystem::exists(temp.path() / "Quillory" / kSecretsFileName));
    return;
  }
  set_credential_store(nullptr);
  EXPECT_EQ(host::system_credential_store()->open("quillory.app", "x"), nullptr);
  ASSERT_TRUE(set_secret("nobus.secret", "in-file"));
  EXPECT_EQ(get_secret("nobus.secret"), "in-file");
}

}  // namespace
}  // namespace quillory::settings
