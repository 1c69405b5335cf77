// Process control the system offers beyond plain signals (one variant per operating system).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/unique_fd.h"

namespace quillory::host {

// A handle on one process that keeps naming it after it has ended, so a signal sent through
// it never reaches a later process that got the same id (Linux: a pidfd).
class ProcessHandle {
 public:
  enum class Opened { held, gone, unsupported };

  static ProcessHandle open(pid_t pid);

  // held: the process existed when opened; gone: it did not; unsupported: the system cannot
  // hold one (the caller falls back to its own means).
  Opened opened() const { return opened_; }
  // The process has ended (an uncollected zombie has ended too). False unless held.
  bool ended() const;
  // Waits up to `limit` for the end; true when it has ended.
  bool wait_end(std::chrono::milliseconds limit) const;
  // Sends the signal through the handle; false when it could not be sent.
  bool signal(int number) const;

 private:
  ProcessHandle(int fd, Opened opened) : fd_(fd), opened_(opened) {}
  UniqueFd fd_;
  Opened opened_ = Opened::unsupported;
};

// Whether the TCP sockets listening on `port` all belong to processes of the process group
// `group`, with at least one such socket; nothing when the system cannot tell.
std::optional<bool> port_listened_by_group(std::uint16_t port, pid_t group);

// Ties a process group to the life of this process, whatever ends it (a crash, SIGKILL, an
// out-of-memory kill): once this process is gone the group gets TERM, and KILL after about a
// second. The group need not cooperate. Returns the guard's id, for release_group_guard; 0 where
// the system offers no such guard (then only the clean-up at the next start remains).
pid_t guard_process_group(pid_t group);
// Ends a guard without touching its group (the group was stopped the normal way) and collects
// it. 0 is ignored.
void release_group_guard(pid_t guard);

// Collects the child `pid` on a thread of its own, whenever it ends; never waits here.
void reap_later(pid_t pid);

}  // namespace quillory::host
