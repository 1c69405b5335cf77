// A Secret Service that never answers (a locked keyring whose prompt cannot appear): the secret
// store must not wait for it, and secrets go to the fallback file. The service is a real
// gnome-keyring-daemon on a private bus, stopped with SIGSTOP once it owns its name.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "fixture.h"
#include "host/credential_store.h"
#include "process/service_support.h"
#include "support/command.h"

namespace quillory::settings {
namespace {

constexpr const char* kChildVariable = "QUILLORY_UNANSWERED_KEYRING_CHILD";

using quillory::testing::run_command;

// The pid in a gdbus reply such as "(uint32 1234,)".
pid_t reply_pid(const std::string& reply) {
  auto at = reply.find_first_of("0123456789", reply.find("uint32"));
  return at == std::string::npos ? 0 : std::stoi(reply.substr(at));
}

// What the child does with the store: write, read back, migrate; then it prints one line.
void child_body() {
  settings::set_credential_store(host::secret_service_store(std::chrono::milliseconds(300)));
  auto stored = set_secret("provider.openai", "sk-unanswered");
  auto read = get_secret("provider.openai");
  migrate_secrets();
  auto dir = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "Quillory";
  auto members = load_secrets_file(dir / kSecretsFileName);
  nlohmann::json line = {{"pid", ::getpid()},
                         {"stored", static_cast<bool>(stored)},
                         {"read", read.value_or("")},
                         {"inFile", secret_member(members, "provider.openai").value_or("")}};
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
}

TEST(UnansweredKeyringTest, SecretsGoToTheFileWithoutWaitingForTheService) {
  if (std::getenv(kChildVariable)) return child_body();
  if (!run_command("command -v dbus-daemon && command -v gnome-keyring-daemon && command -v gdbus"))
    GTEST_SKIP() << "dbus-daemon, gnome-keyring-daemon and gdbus are needed";
  quillory::testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "run");
  // The bus starts the keyring with its own environment: one of an outer session (its control
  // socket under XDG_RUNTIME_DIR) would otherwise take the start instead.
  const std::string session = "env -u GNOME_KEYRING_CONTROL HOME='" + tmp.path().string() +
                              "' XDG_RUNTIME_DIR='" + (tmp / "run").string() + "' ";
  auto bus = run_command(session + "dbus-daemon --session --fork --print-address=1 --print-pid=1");
  ASSERT_TRUE(bus);
  const std::string address = bus->substr(0, bus->find('\n'));
  const pid_t bus_pid = std::stoi(bus->substr(bus->find('\n') + 1));
  const std::string env = session + "DBUS_SESSION_BUS_ADDRESS='" + address + "' ";
  const std::string dbus =
      "gdbus call --session --dest org.freedesktop.DBus --object-path "
      "/org/freedesktop/DBus --method org.freedesktop.DBus.";
  // Activated by the first call to it, then stopped: it owns the name and never answers.
  (void)run_command(env +
                    "gdbus call --session --dest org.freedesktop.secrets --object-path "
                    "/org/freedesktop/secrets --method org.freedesktop.DBus.Peer.Ping >/dev/null");
  auto owner = run_command(env + dbus + "GetConnectionUnixProcessID org.freedesktop.secrets");
  const pid_t keyring = owner ? reply_pid(*owner) : 0;
  if (keyring <= 0) {
    ::kill(bus_pid, SIGTERM);
    GTEST_SKIP() << "gnome-keyring-daemon did not take the name on the private bus";
  }
  ASSERT_EQ(::kill(keyring, SIGSTOP), 0);

  // The ready line comes within 10 s or not at all; an unlimited call would wait for the
  // bus's own 25 s reply time-out on each of the store's calls.
  auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto child = quillory::testing::start_process(
      {self, "--gtest_filter=UnansweredKeyringTest.*"},
      quillory::testing::with_env({{kChildVariable, "1"},
                                   {"DBUS_SESSION_BUS_ADDRESS", address},
                                   {"XDG_DATA_HOME", (tmp / "data").string()}}));
  ::kill(keyring, SIGKILL);
  ::kill(bus_pid, SIGTERM);
  ASSERT_TRUE(child) << "the secret store waited for a service that never answers";
  quillory::testing::reap_hard(child->pid);
  EXPECT_EQ(child->info["stored"], true);
  EXPECT_EQ(child->info["read"], "sk-unanswered");
  EXPECT_EQ(child->info["inFile"], "sk-unanswered") << "the fallback file holds it";
}

}  // namespace
}  // namespace quillory::settings
