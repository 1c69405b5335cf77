// The Node search with stand-in `node` programs that really run: each prints a version (or
// fails) and counts how often it was asked.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stop_token>
#include <thread>

#include "lib/service/node_runtime.h"
#include "support/temp_dir.h"

namespace quillory::service {
namespace {

namespace fs = std::filesystem;
using quillory::testing::TempDir;

class NodeDiscoveryTest : public ::testing::Test {
 protected:
  // A stand-in that notes each run in <path>.runs, then runs `body`.
  fs::path node(const fs::path& path, const std::string& body, bool executable = true) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\necho run >> \"$0.runs\"\n" << body << "\n";
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read);
    return path;
  }
  fs::path prints(const fs::path& path, const std::string& version) {
    return node(path, "echo " + version);
  }
  int runs(const fs::path& path) {
    std::ifstream in(path.string() + ".runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::function<std::string()> login(std::string text) {
    return [text] { return text; };
  }
  fs::path shipped() { return tmp_ / "app" / node_names_beside_executable()[1]; }

  TempDir tmp_;
};

TEST_F(NodeDiscoveryTest, AnsweredVersionsDecide) {
  struct Case {
    const char* what;
    std::string body;
    bool executable;
    std::optional<int> major;
  } cases[] = {
      {"Debian's Node", "echo v18.19.0", true, 18},
      {"current LTS", "echo v24.24.0", true, 24},
      {"fails", "echo v22.0.0; exit 1", true, 0},
      {"no version in the answer", "echo hello", true, 0},
      {"not executable", "echo v22.0.0", false, std::nullopt},
      {"killed by a signal", "kill -9 $$", true, 0},
  };
  for (const auto& c : cases) {
    const auto path = node(tmp_ / c.what / "node", c.body, c.executable);
    EXPECT_EQ(ask_node_major(path), c.major) << c.what;
  }
  EXPECT_EQ(ask_node_major(tmp_ / "missing" / "node"), std::nullopt);
  const auto garbage = tmp_ / "garbage" / "node";
  fs::create_directories(garbage.parent_path());
  std::ofstream(garbage) << "\x7f"
                         << "ELF not really";
  fs::permissions(garbage, fs::perms::owner_all);
  EXPECT_EQ(ask_node_major(garbage), std::nullopt);
}

TEST_F(NodeDiscoveryTest, OldAndBrokenSystemNodesLeadToTheShippedOne) {
  const auto usr = tmp_ / "usr", local = tmp_ / "local", login_dir = tmp_ / "login";
  const auto old = prints(usr / "node", "v18.20.4");
  const auto broken = node(local / "node", "echo v22.0.0", /*executable=*/false);
  const auto older = prints(login_dir / "node", "v16.20.2");
  const auto ours = prints(shipped(), "v24.24.0");
  const auto kept = tmp_ / "data" / std::string(kNodeVersionsFile);
  fs::create_directories(kept.parent_path());
  auto start = [&] {
    return find_usable_node_in({usr, local}, login(login_dir.string()), ours.parent_path(), kept,
                               ask_node_major);
  };

  EXPECT_EQ(start(), ours);
  EXPECT_EQ(runs(old), 1);
  EXPECT_EQ(runs(older), 1);
  EXPECT_EQ(runs(ours), 1);

  // The next start reads the kept answers: no stand-in runs again.
  EXPECT_EQ(start(), ours);
  EXPECT_EQ(runs(old), 1);
  EXPECT_EQ(runs(older), 1);
  EXPECT_EQ(runs(ours), 1);

  // The system Node is upgraded: only it is asked again, and it is taken.
  prints(old, "v22.12.0");
  EXPECT_EQ(start(), old);
  EXPECT_EQ(runs(old), 2);
  EXPECT_EQ(runs(ours), 1);

  // A spoiled file of answers is ignored: everyone up to the usable one is asked again.
  std::ofstream(kept, std::ios::trunc) << "{\"nodes\": [{\"path\": ";
  EXPECT_EQ(start(), old);
  EXPECT_EQ(runs(old), 3);
  EXPECT_EQ(start(), old);
  EXPECT_EQ(runs(old), 3);

  // A Node made executable after a start is taken: its refusal to start was not kept.
  prints(old, "v18.20.4");
  fs::permissions(broken, fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_EQ(start(), broken);
}

TEST_F(NodeDiscoveryTest, AStopCutsAHangingCandidateShortAndKeepsNothing) {
  const auto dir = tmp_ / "sys";
  const auto hangs = node(dir / "node", "exec sleep 30");
  const auto kept = tmp_ / std::string(kNodeVersionsFile);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(
      find_usable_node_in({dir}, login(""), std::nullopt, kept, ask_node_major, stop.get_token()),
      std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  EXPECT_EQ(runs(hangs), 1);
  EXPECT_TRUE(read_node_version_notes(kept).empty());
}

}  // namespace
}  // namespace quillory::service
