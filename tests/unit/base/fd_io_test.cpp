// The descriptor owner and the step-by-step opening that code running as root relies on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "base/fd_io.h"
#include "base/unique_fd.h"
#include "support/temp_dir.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

TEST(UniqueFdTest, CheckedCloseReportsOnceAndLeavesTheOwnerEmpty) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  EXPECT_EQ(write_end.close(), 0);
  EXPECT_FALSE(write_end);
  // The number is really free: the reader sees the end of the pipe.
  char c;
  EXPECT_EQ(::read(read_end.get(), &c, 1), 0);
  EXPECT_EQ(write_end.close(), EBADF);
}

TEST(FdIoTest, OpensStepByStepAndRefusesLinksAndDots) {
  testing::TempDir dir;
  fs::create_directories(dir / "a/b");
  std::ofstream(dir / "a/b/file") << "text";
  fs::create_directory_symlink(dir / "a", dir / "link");
  fs::create_symlink(dir / "a/b/file", dir / "a/b/file-link");
  ASSERT_EQ(::mkfifo((dir / "a/fifo").c_str(), 0600), 0);
  const UniqueFd root(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

  // A link on the way is not a folder (O_PATH|O_NOFOLLOW opens the link itself); a link at the
  // end is refused by O_NOFOLLOW.
  struct Case {
    const char* path;
    int error;  // 0: opens
  } cases[] = {
      {"a/b/file", 0},
      {"a/b/", 0},
      {"link/b/file", ENOTDIR},
      {"a/b/file-link", ELOOP},
      {"a/../a/b/file", EINVAL},
      {"./a/b/file", EINVAL},
      {"a/missing/file", ENOENT},
  };
  for (const auto& c : cases) {
    auto opened = open_below(root.get(), c.path, O_RDONLY | O_NONBLOCK);
    EXPECT_EQ(opened ? 0 : opened.error(), c.error) << c.path;
  }
  EXPECT_FALSE(open_below(root.get(), dir / "a/b/file", O_RDONLY));

  // The check sees every step and can stop the walk.
  std::vector<std::string> seen;
  auto stopped = open_below(root.get(), "a/b/file", O_RDONLY, [&](int, const std::string& name) {
    seen.push_back(name);
    return name == "b" ? EPERM : 0;
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), EPERM);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  const UniqueFd a(::open((dir / "a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(read_capped(a.get(), "b/file", 100), "text");
  EXPECT_EQ(read_capped(a.get(), "b/file", 2), std::nullopt);
  // A FIFO with no writer is refused at once, not waited on.
  EXPECT_EQ(read_capped(a.get(), "fifo", 100), std::nullopt);
}

}  // namespace
}  // namespace quillory
