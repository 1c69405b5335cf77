// pidfds (Linux 5.3+) and the /proc view of sockets and process groups.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/process_text.h"
#include "host/process_host.h"

namespace quillory::host {
namespace {

// Through syscall(2): glibc 2.36 declares its wrappers without C linkage for C++.
int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
}

int pidfd_send_signal(int fd, int number) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, number, nullptr, 0u));
}

}  // namespace

// The descriptor stays bound to this one process, so later waits and signals cannot hit another
// process that was given the same number. A pid of zero or less and ESRCH both count as gone; any
// other failure, such as ENOSYS from an older kernel, is unsupported.
ProcessHandle ProcessHandle::open(pid_t pid) {
  if (pid <= 0) return {-1, Opened::gone};
  int fd = pidfd_open(pid);
  if (fd >= 0) return {fd, Opened::held};
  return {-1, errno == ESRCH ? Opened::gone : Opened::unsupported};
}

bool ProcessHandle::ended() const {
  return wait_end(std::chrono::milliseconds(0));
}

// True once the pidfd polls readable. False means only that no end was seen: an empty handle, the
// time limit and a failed poll all give it. A limit of zero makes a single check without waiting,
// which is what ended() uses.
bool ProcessHandle::wait_end(std::chrono::milliseconds limit) const {
  if (!fd_) return false;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Worked out anew each round, so a signal that interrupts poll does not restart the wait: with
    // a limit of 500 ms and EINTR after 200, the next poll gets about 300. The clamp to 0 matters
    // because a negative timeout makes poll wait forever.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready > 0) return true;  // readable once the process has ended
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool ProcessHandle::signal(int number) const {
  return fd_ && pidfd_send_signal(fd_.get(), number) == 0;
}

namespace {

// A file that cannot be opened, such as the stat of a process that has just ended, reads as an
// empty string.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The socket inodes among the open descriptors of every process in the group.
std::vector<std::uint64_t> group_socket_inodes(pid_t group) {
  std::vector<std::uint64_t> inodes;
  DIR* proc = ::opendir("/proc");
  if (!proc) return inodes;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    auto pgrp = parse_stat_pgrp(read_text("/proc/" + name + "/stat"));
    if (!pgrp || *pgrp != group) continue;
    const std::string fd_dir = "/proc/" + name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    // The folder cannot be listed when the process has ended or belongs to another user; its
    // sockets are then missing from the result.
    if (!fds) continue;
    while (dirent* fd = ::readdir(fds)) {
      char target[64];
      const std::string link = fd_dir + "/" + fd->d_name;
      // readlink adds no terminating zero, so the length goes along with the buffer. It fails for
      // "." and "..", which are skipped that way.
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      if (auto inode = parse_socket_link({target, static_cast<std::size_t>(n)}))
        inodes.push_back(*inode);
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return inodes;
}

}  // namespace

// Collects the inodes of the sockets listening on the port over IPv4 and IPv6, then looks for them
// among the group's open descriptors. Gives nullopt only when neither table can be read.
std::optional<bool> port_listened_by_group(std::uint16_t port, pid_t group) {
  std::vector<std::uint64_t> listening;
  bool readable = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table, std::ios::binary);
    if (!in) continue;
    readable = true;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto found = parse_listening_inodes(text, port);
    listening.insert(listening.end(), found.begin(), found.end());
  }
  if (!readable) return std::nullopt;
  // all_of is true for an empty range, so without this line a port nobody listens on would count
  // as the group's.
  if (listening.empty()) return false;
  const auto ours = group_socket_inodes(group);
  // One foreign listener is enough for false: with inodes 11 and 12 listening and only 11 open in
  // the group, the answer is false.
  return std::all_of(listening.begin(), listening.end(), [&](std::uint64_t inode) {
    return std::find(ours.begin(), ours.end(), inode) != ours.end();
  });
}

}  // namespace quillory::host
