/*
 * Unpacks a gzip tar through libarchive, one entry at a time, into a folder it creates itself.
 * Each name is first reduced to its parts below the single top folder, then the folders above it
 * are made and checked, and only then is the entry created as a folder, file or symlink. Folder
 * modes wait until the end, because a read-only folder would refuse its own contents. The first
 * failure ends the run, and what was written by then stays in the destination.
 */
#include "lib/updates/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/unique_fd.h"

namespace quillory::updates {
namespace {

namespace fs = std::filesystem;

// Frees the reader on every return path of unpack_bundle_fd.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

Unexpected<UpdateFailure> hostile(std::string why) {
  return fail_update(FailureKind::other, std::move(why));
}
// Reads errno when called, so no call that may change errno can come between the failure and this
// one.
Unexpected<UpdateFailure> errno_failure(std::string what) {
  return Unexpected<UpdateFailure>(fs_failure(errno, std::move(what)));
}

// Empty parts vanish: "a//b/" gives a and b, and "/" gives nothing. Dot segments are kept for the
// callers to judge.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Makes every folder of `parts` but the last under `dest`; an existing part must be a real
// folder, never a link, so no entry is written through a link.
Expected<void, UpdateFailure> make_parents(const fs::path& dest,
                                           const std::vector<std::string>& parts) {
  fs::path at = dest;
  // For a/b/c this makes a and a/b. Writing i + 1 < size() keeps an empty list from wrapping
  // around, as size() - 1 would.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    struct stat st {};
    // lstat reports a link itself, where stat would report the folder it points to and let the
    // entry through.
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return hostile("entry through a link or file: " + at.string());
      continue;
    }
    // Only a missing part is created; any other lstat error skips mkdir and is reported with its
    // own errno.
    if (errno != ENOENT || ::mkdir(at.c_str(), 0755) != 0) return errno_failure("mkdir");
  }
  return {};
}

Expected<void, UpdateFailure> write_file(archive* a, const fs::path& path, mode_t mode) {
  // O_CREAT with O_EXCL fails on any existing name, a symlink included, so a repeated entry cannot
  // overwrite an earlier one. The file stays private to its owner until fchmod sets the final
  // mode, which the umask does not narrow.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno == EEXIST ? hostile("duplicate entry") : errno_failure("create file");
  char buffer[1 << 16];
  while (true) {
    la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) return fail_update(FailureKind::not_installed, "archive data");
    // write may take fewer bytes than asked, so the loop goes on from `done` until the whole block
    // is out.
    for (la_ssize_t done = 0; done < n;) {
      ssize_t w = ::write(fd.get(), buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno_failure("write file");
      }
      done += w;
    }
  }
  // Permission bits only: no set-id or sticky bits from a package.
  if (::fchmod(fd.get(), mode & 0777) != 0) return errno_failure("finish file");
  // Closed by hand because an error that shows up only at close would be lost in the destructor.
  if (int e = fd.close(); e != 0) return fs_error(e, "finish file");
  return {};
}

}  // namespace

// With an empty `top`, "./app/bin/x" sets it to "app" and returns bin, x. "app/" returns an empty
// list, which stands for the top folder itself and is not an error.
Expected<std::vector<std::string>, std::string> bundle_relative_path(std::string_view entry_path,
                                                                     std::string& top) {
  if (entry_path.starts_with('/')) return Unexpected<std::string>("absolute path");
  while (entry_path.starts_with("./")) entry_path.remove_prefix(2);
  auto parts = split_path(entry_path);
  if (parts.empty()) return Unexpected<std::string>("empty path");
  for (const auto& part : parts)
    if (part == "." || part == "..") return Unexpected<std::string>("dot segment");
  if (top.empty())
    top = parts.front();
  else if (parts.front() != top)
    return Unexpected<std::string>("second top folder");
  parts.erase(parts.begin());
  return parts;
}

// Works on the text alone and does not look at the disk. For a link at lib/a/x the walk starts in
// lib/a: "../b" ends in lib/b and passes, while "../../../b" runs out of parts and fails.
bool link_stays_inside(const std::vector<std::string>& location, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::vector<std::string> at(location.begin(), location.end());
  if (!at.empty()) at.pop_back();  // the link's own name
  for (const auto& part : split_path(target)) {
    if (part == ".") continue;
    if (part == "..") {
      // Climbing above the bundle is refused even if later parts would lead back in, since the
      // folder's name on disk need not be the archive's top name.
      if (at.empty()) return false;
      at.pop_back();
    } else {
      at.push_back(part);
    }
  }
  return true;
}

Expected<void, UpdateFailure> unpack_bundle(const fs::path& package, const fs::path& dest) {
  const UniqueFd fd(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno_failure("open package");
  return unpack_bundle_fd(fd.get(), dest);
}

Expected<void, UpdateFailure> unpack_bundle_fd(int package_fd, const fs::path& dest) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return fail_update(FailureKind::other, "archive_read_new");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // libarchive reads from the current offset, so a descriptor that was read before has to be
  // rewound. One that cannot seek, such as a pipe, fails here.
  if (::lseek(package_fd, 0, SEEK_SET) != 0) return errno_failure("rewind package");
  if (archive_read_open_fd(a.get(), package_fd, 1 << 16) != ARCHIVE_OK)
    return fail_update(FailureKind::not_installed, "not a gzip tar");
  // Fails when the destination exists, so unpacking starts from an empty folder. It comes after
  // the open, so a package that cannot be opened as an archive leaves no folder behind.
  if (::mkdir(dest.c_str(), 0755) != 0) return errno_failure("mkdir bundle");

  std::string top;
  std::vector<std::pair<fs::path, mode_t>> folders;  // modes set at the end, still writable now
  bool any = false;
  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // After ARCHIVE_WARN the entry is still usable, so only worse results end the run.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return fail_update(FailureKind::not_installed, "archive header");
    const char* name = archive_entry_pathname(entry);
    if (!name) return hostile("entry without a name");
    auto parts = bundle_relative_path(name, top);
    if (!parts) return hostile(parts.error() + ": " + name);
    // libarchive has no file type for hard links, so the type branches below would not catch them.
    if (archive_entry_hardlink(entry)) return hostile(std::string("hard link: ") + name);
    const mode_t type = archive_entry_filetype(entry);
    const mode_t mode = archive_entry_perm(entry);
    any = true;
    if (parts->empty()) {  // the top folder itself
      if (type != AE_IFDIR) return hostile("top entry is not a folder");
      folders.emplace_back(dest, mode);
      continue;
    }
    if (auto made = make_parents(dest, *parts); !made) return made;
    fs::path path = dest;
    for (const auto& part : *parts) path /= part;
    if (type == AE_IFDIR) {
      struct stat st {};
      // The folder may already be there, because make_parents creates it when a file inside it is
      // listed first.
      if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return hostile("folder over a file or link");
      } else if (::mkdir(path.c_str(), 0755) != 0) {
        return errno_failure("mkdir");
      }
      // Recorded for an existing folder too, so its listed mode replaces the 0755 it was made
      // with. A listed 0555 ends as 0755, as the owner's bits are added.
      folders.emplace_back(path, mode);
    } else if (type == AE_IFREG) {
      if (auto written = write_file(a.get(), path, mode); !written) return written;
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*parts, target))
        return hostile(std::string("link leads outside: ") + name);
      if (::symlink(target, path.c_str()) != 0)
        return errno == EEXIST ? hostile("duplicate entry") : errno_failure("symlink");
    } else {
      return hostile(std::string("device, FIFO or socket: ") + name);
    }
  }
  if (!any) return hostile("empty archive");
  // Deepest first; the owner keeps full access so the folder can be replaced later.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
    if (::chmod(it->first.c_str(), (it->second & 0777) | 0700) != 0) return errno_failure("chmod");
  return {};
}

}  // namespace quillory::updates
