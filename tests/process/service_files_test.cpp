#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stop_token>
#include <thread>

#include "base/files.h"
#include "lib/service/node_runtime.h"
#include "lib/settings/data_dir.h"
#include "lib/shell/app_state.h"
#include "lib/shell/commands.h"
#include "platform/headless/headless_app.h"
#include "process/service_support.h"
#include "support/temp_dir.h"

namespace quillory::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillory::testing::TempDir;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
void write_script(const fs::path& path, const std::string& text) {
  write(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataDirTest, FollowsXdgDataHome) {
  TempDir tmp;
  ScopedEnv xdg("XDG_DATA_HOME", tmp.path().string());
  auto dir = settings::app_data_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp.path() / "Quillory");
  EXPECT_FALSE(fs::exists(*dir)) << "computed only";
}

TEST(CopyDirTest, CopiesTreeReplacesSameNamesKeepsOthers) {
  TempDir tmp;
  const auto src = tmp / "src", dst = tmp / "deep" / "dst";
  write(src / "a.json", "new a");
  write(src / "jobs" / "1" / "job.json", "{\"status\":\"done\"}");
  write_script(src / "run.sh", "#!/bin/sh\n");
  write(dst / "a.json", "old a");
  write(dst / "extra.txt", "mine");

  ASSERT_TRUE(copy_dir(src, dst));

  EXPECT_EQ(read(dst / "a.json"), "new a");
  EXPECT_EQ(read(dst / "jobs" / "1" / "job.json"), "{\"status\":\"done\"}");
  EXPECT_EQ(read(dst / "extra.txt"), "mine");
  EXPECT_EQ(fs::status(dst / "run.sh").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
}

TEST(CopyDirTest, FailuresCarryTheSystemText) {
  TempDir tmp;
  // A missing source: the target is created first, then the listing fails.
  auto missing = copy_dir(tmp / "nope", tmp / "target");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_TRUE(fs::is_directory(tmp / "target"));

  // A file in the way of a folder.
  write(tmp / "src2" / "sub" / "x", "x");
  write(tmp / "dst2" / "sub", "a file, not a folder");
  auto blocked = copy_dir(tmp / "src2", tmp / "dst2");
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().empty());

  // A link in the source that leads nowhere is copied as a file, and that fails.
  fs::create_directories(tmp / "src3");
  fs::create_symlink(tmp / "absent", tmp / "src3" / "dangling");
  EXPECT_FALSE(copy_dir(tmp / "src3", tmp / "dst3"));
}

// The tool may wait for the file manager's window to close, so it is started, not waited
// for; it is still collected once it ends.
TEST(OpenDataDirTest, StartsTheOpenToolWithTheJobsFolderAndDoesNotWaitForIt) {
  TempDir tmp;
  const auto record = tmp / "opened.txt";
  const auto release = tmp / "release";
  write_script(tmp / "bin" / "xdg-open",
               "#!/bin/sh\nprintf '%s %s' \"$$\" \"$*\" > '" + record.string() + ".tmp'\n" +
                   "/bin/mv '" + record.string() + ".tmp' '" + record.string() + "'\n" +
                   "while [ ! -e '" + release.string() + "' ]; do /bin/sleep 0.02; done\nexit 3\n");
  // The tool comes from the system's folders, never from PATH: the test names its stand-in.
  const std::string tool_path = (tmp / "bin" / "xdg-open").string();

  platform::HeadlessApp app;
  EXPECT_FALSE(shell::open_data_dir(app)) << "no shell::AppState yet";
  auto state = std::make_shared<shell::AppState>();
  state->service.jobs_dir = tmp / "deleted jobs";  // may be gone: the tool still runs
  app.manage(state);

  EXPECT_TRUE(service::open_folder(state->service.jobs_dir, tool_path))
      << "the tool's exit status is not looked at";
  ASSERT_TRUE(quillory::testing::eventually([&] { return fs::exists(record); }));
  const std::string text = read(record);
  const pid_t tool = std::stoi(text.substr(0, text.find(' ')));
  EXPECT_EQ(text.substr(text.find(' ') + 1), state->service.jobs_dir.string());
  EXPECT_FALSE(quillory::testing::process_gone(tool)) << "open_data_dir returned while it runs";

  std::ofstream(release) << "";
  EXPECT_TRUE(quillory::testing::eventually([&] { return kill(tool, 0) != 0 && errno == ESRCH; }))
      << "the ended tool was never collected";

  fs::remove(tmp / "bin" / "xdg-open");
  auto missing = service::open_folder(state->service.jobs_dir, tool_path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST(LoginPathTest, ShellOutputFailureAndTimeLimit) {
  TempDir tmp;
  ScopedEnv own("PATH", "/own/bin:/usr/bin:/bin");
  const auto pid_file = tmp / "background.pid";
  write_script(tmp / "greeter",
               "#!/bin/sh\n[ \"$1\" = -lc ] || exit 9\necho 'Welcome!'\n"
               "echo \"  /from/profile:$($2)\"\n");
  write_script(tmp / "failing", "#!/bin/sh\necho /ignored\nexit 1\n");
  // A profile that leaves a process behind and never lets the shell exit.
  write_script(tmp / "stuck",
               "#!/bin/sh\nsleep 300 &\necho $! > '" + pid_file.string() + "'\nexec sleep 300\n");
  struct Case {
    const char* shell;
    std::string expected;
  } cases[] = {
      {"greeter", "Welcome!\n  /from/profile:/own/bin:/usr/bin:/bin"},
      {"failing", "/own/bin:/usr/bin:/bin"},
      {"missing", "/own/bin:/usr/bin:/bin"},
      {"stuck", "/own/bin:/usr/bin:/bin"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(login_path_with((tmp / c.shell).string(), 500ms), c.expected) << c.shell;
  EXPECT_EQ(login_path_with(std::nullopt, 500ms), "/own/bin:/usr/bin:/bin");

  // What the stuck profile started went with the shell's group.
  const pid_t background = std::stoi(read(pid_file));
  EXPECT_TRUE(quillory::testing::wait_gone(background));
}

TEST(LoginPathTest, RealLoginShellGivesAPath) {
  // The user's own shell from the password database; whatever its profile does, the result
  // is a PATH-like text, never empty while this process has a PATH.
  auto path = login_path();
  EXPECT_FALSE(path.empty());
  EXPECT_NE(augmented_path().find("/opt/homebrew/bin:/usr/local/bin:/usr/bin"), std::string::npos);
}

TEST(RunToolTest, CapturesOutputAndExitStatus) {
  auto run = run_tool("sh", {"-c", "echo out; echo err >&2; exit 4"}, [] {
    ToolOptions o;
    o.out = Output::capture;
    return o;
  }());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "out\n");
  EXPECT_EQ(run->exit_status, 4);
  EXPECT_FALSE(run->timed_out);

  // A tool that leaves a background process holding its output still returns when it exits.
  auto quick = run_tool("sh", {"-c", "sleep 5 & echo done"}, [] {
    ToolOptions o;
    o.out = Output::capture;
    return o;
  }());
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->out, "done\n");
  EXPECT_EQ(quick->exit_status, 0);

  EXPECT_FALSE(run_tool("/nonexistent/tool", {}));
}

// A stop request ends a tool with no time limit the way the limit would: it and its group go.
TEST(RunToolTest, AStopRequestEndsTheToolAndItsGroup) {
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  ToolOptions options;
  options.out = Output::capture;
  options.own_group = true;
  options.stop = stop.get_token();
  auto run = run_tool("sh", {"-c", "sleep 600 & echo $!; wait"}, options);
  stopper.join();
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  EXPECT_FALSE(run->exit_status);
  const pid_t grandchild = std::atoi(run->out.c_str());
  ASSERT_GT(grandchild, 0) << run->out;
  EXPECT_TRUE(quillory::testing::wait_gone(grandchild)) << "the tool's group outlived the stop";
}

}  // namespace
}  // namespace quillory::service
