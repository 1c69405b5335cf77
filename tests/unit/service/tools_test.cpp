// Tools run by bare name come from the system's folders: a program planted in the current folder
// or on a relative PATH entry never runs in their place.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "host/tools.h"
#include "lib/service/run_tool.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quillory::service {
namespace {

namespace fs = std::filesystem;
using quillory::testing::TempDir;
using quillory::testing::write_text;

// A script that leaves `mark` behind when it runs.
void plant(const fs::path& at, const fs::path& mark) {
  write_text(at, "#!/bin/sh\necho ran > '" + mark.string() + "'\n");
  fs::permissions(at, fs::perms(0755));
}

// The current folder and PATH for the test's length.
class PlantedTools : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"pgrep", "ps", "kill", "lsof", "pkexec", "xdg-open", "quillory-tool"})
      plant(dir_ / "cwd" / name, mark_);
    plant(dir_ / "cwd/rel/pgrep", mark_);
    plant(dir_ / "cwd/rel/quillory-tool-2", mark_);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_ / "cwd");
    if (const char* path = ::getenv("PATH")) old_path_ = path;
    ::setenv("PATH", ("::.:rel:" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    ::setenv("PATH", old_path_.c_str(), 1);
  }
  TempDir dir_;
  fs::path mark_ = dir_ / "mark";
  fs::path old_cwd_;
  std::string old_path_;
};

TEST_F(PlantedTools, ToolsAreFoundInTheSystemFoldersOnly) {
  const auto in_system_folder = [](const fs::path& p) {
    return std::find(host::kToolFolders.begin(), host::kToolFolders.end(),
                     p.parent_path().string()) != host::kToolFolders.end();
  };
  struct Case {
    const char* name;
    bool found;  // in one of the system folders
  } cases[] = {
      {"pgrep", true},
      {"ps", true},
      {"kill", true},
      {"sh", true},
      {"quillory-tool", false},
      {"quillory-tool-2", false},
      {"./pgrep", false},
      {"rel/pgrep", false},
      {"", false},
      {".", false},
  };
  for (const auto& c : cases) {
    const auto found = host::find_tool(c.name);
    EXPECT_EQ(found.has_value(), c.found) << c.name;
    if (found) {
      EXPECT_TRUE(in_system_folder(*found)) << *found;
    }
  }
  // Running them by name runs the system's tool or nothing at all.
  ToolOptions capture;
  capture.out = Output::capture;
  auto pgrep = run_tool("pgrep", {"-x", "no-such-process-name"}, capture);
  ASSERT_TRUE(pgrep) << pgrep.error();
  EXPECT_EQ(pgrep->exit_status, 1);
  EXPECT_FALSE(run_tool("quillory-tool", {}));
  EXPECT_FALSE(run_tool("quillory-tool-2", {}));
  EXPECT_FALSE(fs::exists(mark_));
}

TEST(ToolLookupTest, TheFirstFolderThatHoldsAnExecutableOne) {
  TempDir dir;
  write_text(dir / "a/tool", "not executable");
  fs::permissions(dir / "a/tool", fs::perms(0644));
  fs::create_directories(dir / "b/tool");  // a folder of that name
  plant(dir / "c/tool", dir / "mark");
  plant(dir / "d/tool", dir / "mark");
  const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string(),
                    d = (dir / "d").string();
  const std::string_view folders[] = {a, b, c, d};
  EXPECT_EQ(host::find_tool("tool", folders), dir / "c/tool");
  EXPECT_EQ(host::find_tool("tool", std::span(folders, 2)), std::nullopt);
  EXPECT_EQ(host::find_tool((dir / "d/tool").string(), folders), dir / "d/tool");
}

}  // namespace
}  // namespace quillory::service
