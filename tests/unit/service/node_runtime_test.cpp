#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "lib/service/node_runtime.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace quillory::service {
namespace {

namespace fs = std::filesystem;
using quillory::testing::TempDir;

TEST(ExtraBinDirsTest, ThreeFixedThenFiveUnderHome) {
  EXPECT_EQ(extra_bin_dirs_for(std::nullopt),
            (std::vector<fs::path>{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}));
  EXPECT_EQ(extra_bin_dirs_for(fs::path("/home/ann")),
            (std::vector<fs::path>{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin",
                                   "/home/ann/.local/bin", "/home/ann/.cargo/bin", "/home/ann/bin",
                                   "/home/ann/.volta/bin", "/home/ann/.nvm/current/bin"}));
}

TEST(MergePathTest, FixedFirstThenLoginPiecesOnce) {
  const std::vector<fs::path> three = extra_bin_dirs_for(std::nullopt);
  const std::string fixed = "/opt/homebrew/bin:/usr/local/bin:/usr/bin";
  struct Case {
    const char* login;
    std::string expected;
  } cases[] = {
      {"/a::/b:/usr/bin:/a", fixed + ":/a:/b"},
      {"", fixed},
      {":::", fixed},
      {"/usr/local/bin", fixed},
      {"/x/y:/opt/homebrew/bin:/x/y/", fixed + ":/x/y:/x/y/"},  // exact text comparison
      // A greeting joins piece one, which is then not a folder path and is dropped.
      {"Hello!\n/a:/b", fixed + ":/b"},
      // Relative pieces would run programs from the service's own folder.
      {".:/a:bin:./x::../y:/b", fixed + ":/a:/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_path(three, c.login), c.expected) << c.login;
  EXPECT_EQ(merge_path(extra_bin_dirs_for(fs::path("/h")), "/h/bin:/z"),
            fixed + ":/h/.local/bin:/h/.cargo/bin:/h/bin:/h/.volta/bin:/h/.nvm/current/bin:/z");
}

TEST(LoginPathRuleTest, ShellOutputElseOwnPathElseEmpty) {
  auto ran = [](std::optional<int> status, std::string out) {
    return std::optional<ToolRun>(ToolRun{status, false, std::move(out)});
  };
  struct Case {
    const char* what;
    std::optional<ToolRun> run;
    const char* own;
    std::string expected;
  } cases[] = {
      {"shell output trimmed", ran(0, "  /a:/b\n"), "/own", "/a:/b"},
      {"greeting kept", ran(0, "hi\n/a:/b\n"), "/own", "hi\n/a:/b"},
      {"failing shell", ran(1, "/a:/b\n"), "/own", "/own"},
      {"killed shell", ran(std::nullopt, "/a"), "/own", "/own"},
      {"blank output", ran(0, " \n"), "/own", "/own"},
      {"shell not started", std::nullopt, "/own:/x", "/own:/x"},
      {"no PATH either", std::nullopt, nullptr, ""},
      {"PATH not UTF-8", std::nullopt, "/b\xFF", ""},
      {"output not UTF-8 is repaired", ran(0, "/a\xFF"), "/own", "/a\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_login_path(c.run, c.own), c.expected) << c.what;
}

class FindNodeTest : public ::testing::Test {
 protected:
  fs::path dir(const std::string& name) {
    fs::create_directories(tmp_ / name);
    return tmp_ / name;
  }
  fs::path file(const fs::path& path) {
    std::ofstream(path) << "#!/bin/sh\n";
    return path;
  }
  std::function<std::string()> login(std::string text, int* calls = nullptr) {
    return [text, calls] {
      if (calls) ++*calls;
      return text;
    };
  }
  TempDir tmp_;
};

TEST_F(FindNodeTest, FixedFoldersFirstAndLoginShellSpared) {
  auto a = dir("a"), b = dir("b"), exe = dir("exe");
  file(b / "node");
  file(exe / "node");
  int calls = 0;
  EXPECT_EQ(find_node_in({a, b}, login("/nowhere", &calls), exe), b / "node");
  EXPECT_EQ(calls, 0);
}

TEST_F(FindNodeTest, SymlinkFollowedDirectoryPassedOver) {
  auto brew = dir("brew"), real = dir("cellar"), fake = dir("fake");
  file(real / "node");
  fs::create_symlink(real / "node", brew / "node");
  fs::create_directories(fake / "node");  // a folder named node is not a candidate
  EXPECT_EQ(find_node_in({fake, brew}, login(""), std::nullopt), brew / "node");
  fs::create_symlink(real / "missing", dir("broken") / "node");
  EXPECT_EQ(find_node_in({tmp_ / "broken"}, login(""), std::nullopt), std::nullopt);
}

TEST_F(FindNodeTest, LoginPathInItsOrderThenBesideExecutable) {
  auto fixed = dir("fixed"), p1 = dir("p1"), p2 = dir("p2"), exe = dir("exe");
  file(p2 / "node");
  int calls = 0;
  auto text = "/nowhere:" + p1.string() + ":" + p2.string();
  EXPECT_EQ(find_node_in({fixed}, login(text, &calls), exe), p2 / "node");
  EXPECT_EQ(calls, 1);

  // Nothing installed: the runtime shipped beside the executable, in name order.
  auto names = node_names_beside_executable();
  ASSERT_EQ(names.front(), "node");
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[names.size() - 2], "node-aarch64-apple-darwin");
  EXPECT_EQ(names.back(), "node-x86_64-apple-darwin");
  file(exe / names.back());
  EXPECT_EQ(find_node_in({fixed}, login("/nowhere"), exe), exe / names.back());
  file(exe / names[1]);
  EXPECT_EQ(find_node_in({fixed}, login("/nowhere"), exe), exe / names[1]);
  EXPECT_EQ(find_node_in({fixed}, login("/nowhere"), std::nullopt), std::nullopt);
}

// A relative candidate would be resolved again inside the workbench folder at the spawn, so
// empty and relative pieces (and a relative home) never yield one.
TEST_F(FindNodeTest, EmptyAndRelativePiecesArePassedOver) {
  auto here = dir("here"), later = dir("later");
  file(here / "node");
  fs::create_directories(here / "bin");
  file(here / "bin" / "node");
  file(later / "node");
  auto old = fs::current_path();
  fs::current_path(here);
  struct Case {
    const char* what;
    std::vector<fs::path> fixed;
    std::string login;
    std::optional<fs::path> found;
  } cases[] = {
      {"empty piece", {}, "/nowhere::" + later.string(), later / "node"},
      {"dot", {}, ".:" + later.string(), later / "node"},
      {"relative piece", {}, "bin:" + later.string(), later / "node"},
      {"relative fixed folder", {"bin"}, later.string(), later / "node"},
      {"only relative", {}, ":.:bin", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_node_in(c.fixed, login(c.login), std::nullopt), c.found) << c.what;
  fs::current_path(old);
}

// The login shell is asked once per run, on its own thread; the answer is kept until
// forgotten, and a stop request ends a wait for it (and the shell) at once.
class KeptLoginPathTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Back to the real shell for whatever runs next, its lookup stopped at once.
    stop_login_path_lookup();
    forget_login_path();
    start_login_path_lookup([](std::stop_token stop) { return login_path(std::move(stop)); });
    stop_login_path_lookup();
    forget_login_path();
  }
  // A stand-in shell: answers "/ask/<n>" once let go (or stopped, then "").
  std::function<std::string(std::stop_token)> shell() {
    return [this](std::stop_token stop) {
      const int n = ++asked_;
      std::unique_lock lock(mutex_);
      if (!cv_.wait(lock, stop, [this] { return released_; })) return std::string();
      return "/ask/" + std::to_string(n);
    };
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

  std::atomic<int> asked_{0};
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool released_ = false;
};

TEST_F(KeptLoginPathTest, AskedOnceAtEntryKeptThenAskedAgainOnlyWhenForgotten) {
  forget_login_path();
  start_login_path_lookup(shell());
  ASSERT_TRUE(quillory::testing::eventually([&] { return asked_ == 1; }));
  std::string first;
  std::thread waiter([&] { first = kept_login_path(); });
  release();
  waiter.join();
  EXPECT_EQ(first, "/ask/1");
  EXPECT_EQ(kept_login_path(), "/ask/1");
  start_login_path_lookup();  // a kept answer is not asked for again
  EXPECT_EQ(kept_login_path(), "/ask/1");
  EXPECT_EQ(asked_, 1);
  forget_login_path();
  EXPECT_EQ(kept_login_path(), "/ask/2");
  EXPECT_EQ(asked_, 2);
}

TEST_F(KeptLoginPathTest, AStopEndsTheWaitAndTheLookup) {
  forget_login_path();
  start_login_path_lookup(shell());
  std::stop_source stop;
  std::string got = "unset";
  std::thread waiter([&] { got = kept_login_path(stop.get_token()); });
  ASSERT_TRUE(quillory::testing::eventually([&] { return asked_ == 1; }));
  stop.request_stop();
  waiter.join();
  const char* own = std::getenv("PATH");
  EXPECT_EQ(got, own ? own : "");  // this process's own PATH, not a wait for the shell
  stop_login_path_lookup();        // returns once the stand-in saw its stop request
  // The stopped lookup kept nothing: the next call asks again.
  release();
  EXPECT_EQ(kept_login_path(), "/ask/2");
}

TEST(NodeMajorTest, ReadFromTheVersionAnswer) {
  struct Case {
    const char* answer;
    std::optional<int> major;
  } cases[] = {
      {"v20.11.1\n", 20},
      {"v18.20.4", 18},
      {"  v24.24.0  \n", 24},
      {"v100.0.0", 100},
      {"20.11.1", {}},
      {"v20", {}},
      {"v.1.2", {}},
      {"vx.1", {}},
      {"", {}},
      {"v-3.1", {}},
      {"Welcome\nv22.0.0", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_node_major(c.answer), c.major) << c.answer;
}

// Candidates are asked through a stand-in that answers from a table and counts the questions.
class UsableNodeTest : public FindNodeTest {
 protected:
  AskNodeMajor ask() {
    return [this](const fs::path& node, std::stop_token) -> std::optional<int> {
      ++asked_[node.filename().string() + "@" + node.parent_path().filename().string()];
      auto it = answers_.find(node);
      if (it == answers_.end()) return 0;
      return it->second;
    };
  }
  std::map<fs::path, std::optional<int>> answers_;
  std::map<std::string, int> asked_;
};

TEST_F(UsableNodeTest, TooOldOrNotRunningIsPassedOverForTheNextCandidate) {
  auto a = dir("a"), b = dir("b"), p = dir("p"), exe = dir("exe");
  const auto shipped = exe / node_names_beside_executable()[1];
  struct Case {
    const char* what;
    std::optional<int> in_a, in_b, in_login, beside;  // nothing: no file there
    std::optional<fs::path> found;
  } cases[] = {
      {"old system Node, shipped one", 18, {}, {}, 24, shipped},
      {"old, broken, old on the login PATH", 18, 0, 16, 24, shipped},
      {"first new enough wins", 0, 20, 22, 24, b / "node"},
      {"login PATH before the shipped one", 19, {}, 21, 24, p / "node"},
      {"nothing usable", 18, 0, 19, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    answers_.clear();
    for (auto [where, major] : {std::pair{a / "node", c.in_a}, std::pair{b / "node", c.in_b},
                                std::pair{p / "node", c.in_login}, std::pair{shipped, c.beside}}) {
      fs::remove(where);
      if (!major) continue;
      file(where);
      answers_[where] = *major;
    }
    EXPECT_EQ(find_usable_node_in({a, b}, login(p.string()), exe, std::nullopt, ask()), c.found)
        << c.what;
  }
}

TEST_F(UsableNodeTest, AnswersKeptPerFileUntilItChanges) {
  auto sys = dir("sys"), exe = dir("exe");
  const auto old = file(sys / "node"), shipped = file(exe / node_names_beside_executable()[1]);
  answers_ = {{old, 18}, {shipped, 24}};
  const auto kept = tmp_ / "data" / "node-versions.json";
  fs::create_directories(kept.parent_path());
  auto start = [&] { return find_usable_node_in({sys}, login(""), exe, kept, ask()); };

  EXPECT_EQ(start(), shipped);
  EXPECT_EQ(start(), shipped);  // a second start asks no one
  EXPECT_EQ(asked_["node@sys"], 1);
  EXPECT_EQ(asked_[shipped.filename().string() + "@exe"], 1);

  // The system Node is upgraded in place (same size, later time): asked again, and now taken.
  answers_[old] = 22;
  fs::last_write_time(old, fs::last_write_time(old) + std::chrono::seconds(5));
  EXPECT_EQ(start(), old);
  EXPECT_EQ(asked_["node@sys"], 2);
  std::ofstream(old, std::ios::app) << "# grown\n";  // a new size alone refreshes it too
  answers_[old] = 17;
  EXPECT_EQ(start(), shipped);
  EXPECT_EQ(asked_["node@sys"], 3);

  // A cut-short answer (time limit, stop) is not kept: the next start asks again.
  answers_[old] = std::nullopt;
  fs::last_write_time(old, fs::last_write_time(old) + std::chrono::seconds(5));
  EXPECT_EQ(start(), shipped);
  EXPECT_EQ(start(), shipped);
  EXPECT_EQ(asked_["node@sys"], 5);

  // A link is asked about the file it leads to: another link to the same file asks no one.
  answers_[old] = 22;
  fs::last_write_time(old, fs::last_write_time(old) + std::chrono::seconds(5));
  EXPECT_EQ(start(), old);
  auto brew = dir("brew");
  fs::create_symlink(old, brew / "node");
  EXPECT_EQ(find_usable_node_in({brew}, login(""), exe, kept, ask()), brew / "node");
  EXPECT_EQ(asked_["node@sys"], 6);
  EXPECT_EQ(asked_["node@brew"], 0);
}

TEST_F(UsableNodeTest, ACorruptOrForeignFileOfAnswersIsIgnoredAndReplaced) {
  auto sys = dir("sys");
  const auto node = file(sys / "node");
  answers_ = {{node, 22}};
  const auto kept = tmp_ / "node-versions.json";
  const char* bad[] = {
      "",
      "{\"nodes\": [",
      "[]",
      "{\"nodes\": {}}",
      "{\"nodes\": [{\"path\": 1, \"size\": 1, \"mtime_ns\": 1, \"major\": 22}]}",
      "{\"nodes\": [{\"path\": \"/x\", \"size\": -1, \"mtime_ns\": 1, \"major\": 22}]}",
      "{\"nodes\": [{\"path\": \"/x\", \"size\": 1, \"major\": 22}]}",
      "\xff\xfe garbage",
  };
  int expected_asks = 0;
  for (const char* text : bad) {
    std::ofstream(kept, std::ios::trunc) << text;
    EXPECT_TRUE(read_node_version_notes(kept).empty()) << text;
    EXPECT_EQ(find_usable_node_in({sys}, login(""), std::nullopt, kept, ask()), node) << text;
    EXPECT_EQ(asked_["node@sys"], ++expected_asks) << text;
    // Replaced by a good one: the next start reads the answer.
    ASSERT_EQ(read_node_version_notes(kept).size(), 1u) << text;
    EXPECT_EQ(find_usable_node_in({sys}, login(""), std::nullopt, kept, ask()), node);
    EXPECT_EQ(asked_["node@sys"], expected_asks) << text;
  }
}

TEST(NodeVersionNotesTest, WrittenWholeForThisUserAndBounded) {
  TempDir tmp;
  const auto kept = tmp.path() / "node-versions.json";
  std::vector<NodeVersionNote> notes;
  for (int i = 0; i < 40; ++i)
    notes.push_back({"/n/" + std::to_string(i), std::uintmax_t(1) << 40, -5, i});
  notes.push_back({"/not/utf8/\xff", 1, 1, 20});
  ASSERT_TRUE(write_node_version_notes(kept, notes));
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto back = read_node_version_notes(kept);
  ASSERT_EQ(back.size(), kNodeVersionNotesMax);
  EXPECT_EQ(back[3].path, "/n/3");
  EXPECT_EQ(back[3].size, std::uintmax_t(1) << 40);
  EXPECT_EQ(back[3].mtime_ns, -5);
  EXPECT_EQ(back[3].major, 3);
  // No stray temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(NodeNamesTest, BuildTripleNamesTheSecondCandidate) {
  auto names = node_names_beside_executable();
  EXPECT_TRUE(names[1].starts_with("node-"));
#if defined(__x86_64__) && defined(__linux__)
  EXPECT_EQ(names[1], "node-x86_64-unknown-linux-gnu");
#endif
}

}  // namespace
}  // namespace quillory::service
