#include "lib/settings/file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <system_error>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace quillory::settings {

namespace {

std::string temp_suffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%d.%u.%08llx", static_cast<int>(::getpid()),
                counter.fetch_add(1), static_cast<unsigned long long>(random() & 0xffffffffULL));
  return buffer;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes the rename itself durable. Some file systems refuse fsync on a folder; the data is
// already on disk then, so that refusal is not a failed save.
void sync_dir(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

std::string temp_prefix(const std::filesystem::path& path) {
  return "." + path.filename().string() + ".tmp.";
}

// Removes temporary files that writers killed part-way left behind (their pid names a process
// that is gone), so no stale copy of a settings file or a secret lingers.
void sweep_stale_temps(const std::filesystem::path& dir, const std::filesystem::path& path) {
  const std::string prefix = temp_prefix(path);
  std::error_code ec;
  // Stepped with error codes: a listing that fails part-way must not throw.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      ::unlink(it->path().c_str());
  }
}

}  // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  // Hidden and unique, so two writers never share a temporary file and readers never see it.
  std::filesystem::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp = dir / (temp_prefix(path) + temp_suffix());
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw < 0 && errno != EEXIST) return fail(os_error(errno));
  }
  if (raw < 0) return fail(os_error(EEXIST));
  UniqueFd fd(raw);
  auto abandon = [&](int code) {
    ::unlink(temp.c_str());
    return fail(os_error(code));
  };
  // Exactly `mode`: a umask that takes the owner's bits would leave a file we cannot rewrite.
  if (::fchmod(fd.get(), mode) != 0) return abandon(errno);
  if (!write_all(fd.get(), bytes)) return abandon(errno);
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (int e = fd.close(); e != 0) return abandon(e);
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(errno);
  sync_dir(dir);
  sweep_stale_temps(dir, path);
  return {};
}

Status write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(os_error(errno));
  if (::fchmod(fd.get(), 0600) != 0) return fail(os_error(errno));
  if (!write_all(fd.get(), bytes)) return fail(os_error(errno));
  if (int e = fd.close(); e != 0) return fail(os_error(e));
  return {};
}

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
  return {};
}

}  // namespace quillory::settings
