#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace quillory {

namespace fs = std::filesystem;

Status create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  return {};
}

Status create_private_dir(const fs::path& dir) {
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto made = create_dirs(dir.parent_path()); !made) return made;
  }
  const bool made = ::mkdir(dir.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return fail(os_error(errno));
  // A link that was there already is the user's (the data kept on another disk, say): it is
  // followed, and the folder it leads to keeps the mode the user gave it. Anything else is
  // opened without following a link, so the mode is set on the folder that was checked.
  struct stat entry {};
  const bool linked = !made && ::lstat(dir.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
  const UniqueFd fd(
      ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (linked ? 0 : O_NOFOLLOW)));
  if (!fd) return fail(os_error(errno));
  struct stat info {};
  int code = 0;
  if (::fstat(fd.get(), &info) != 0)
    code = errno;
  else if (info.st_uid != ::geteuid())
    code = EPERM;
  else if (!linked && (info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
    code = errno;
  if (code != 0) return fail(os_error(code));
  return {};
}

Status copy_dir(const fs::path& source, const fs::path& target) {
  if (auto made = create_dirs(target); !made) return made;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return fail(ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const auto& entry = *it;
    const fs::path to = target / entry.path().filename();
    // The entry itself, not what a link points at: linked folders are copied as files.
    auto type = entry.symlink_status(ec);
    if (ec) return fail(ec.message());
    if (fs::is_directory(type)) {
      if (auto copied = copy_dir(entry.path(), to); !copied) return copied;
    } else {
      fs::copy_file(entry.path(), to, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail(ec.message());
    }
  }
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace quillory
