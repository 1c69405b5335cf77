/*
 * Reads small files whole, copies between descriptors and walks down a path one folder at a time.
 * Checks are made on the opened descriptor rather than on a name, so a later rename cannot change
 * what was checked. Reads and writes interrupted by a signal are repeated; other errors end the
 * call.
 */
#include "base/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quillory {

std::optional<std::string> read_capped(int dir_fd, const char* name, std::size_t cap) {
  const UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    // Tested after each append, so a file of exactly cap bytes passes and memory use exceeds cap
    // by at most one buffer.
    if (text.size() > cap) return std::nullopt;
  }
}

int copy_fd(int from, int to) {
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    // A write may take only part of the buffer, so the rest is offered again from done.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
    }
  }
}

Expected<UniqueFd, int> open_below(int dir_fd, const std::filesystem::path& relative,
                                   int last_flags, const StepCheck& check) {
  if (relative.is_absolute()) return Unexpected<int>(EINVAL);
  std::vector<std::string> names;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty()) continue;  // a trailing slash
    if (name == "." || name == "..") return Unexpected<int>(EINVAL);
    names.push_back(name);
  }
  if (names.empty()) return Unexpected<int>(EINVAL);
  // Owns the folder that from borrows. For "a/b/c", a is opened below dir_fd, b below a and c
  // below b with last_flags. The parent must stay open until its child is, so at is replaced last.
  UniqueFd at;
  int from = dir_fd;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    const int flags =
        last ? last_flags | O_NOFOLLOW | O_CLOEXEC : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(from, names[i].c_str(), flags));
    if (!next) return Unexpected<int>(errno);
    if (check)
      if (int e = check(next.get(), names[i]); e != 0) return Unexpected<int>(e);
    at = std::move(next);
    from = at.get();
  }
  return at;
}

}  // namespace quillory
