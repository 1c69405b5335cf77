// The group guard: a small forked process that carries the kernel's parent-death signal and
// stops the service's process group once this process is gone.
//
// The parent-death signal fires when the *thread* that forked the guard ends, not the process,
// so every guard is forked by one thread that lives as long as the process.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "host/process_host.h"

namespace quillory::host {
namespace {

constexpr int kParentGone = SIGUSR1;

void sleep_ms(long ms) {
  timespec t{0, ms * 1'000'000L};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// The guard's whole life. It runs in a child forked from a threaded process, so it may only make
// async-signal-safe calls: plain system calls, no allocation, no locks.
[[noreturn]] void guard_main(pid_t parent, pid_t group) {
  ::close_range(3, ~0U, 0);  // nothing of the app stays open in the guard
  ::setpgid(0, 0);           // the terminal's INT and HUP are for the app, not for the guard
  ::prctl(PR_SET_PDEATHSIG, kParentGone);
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, kParentGone);
  sigaddset(&wanted, SIGTERM);
  // The parent may have ended before the signal was asked for.
  int sig = ::getppid() != parent ? kParentGone : -1;
  while (sig < 0) {
    sig = ::sigwaitinfo(&wanted, nullptr);
    if (sig < 0 && errno != EINTR) sig = kParentGone;
  }
  if (sig == SIGTERM) ::_exit(0);  // released: the app stopped the group itself
  ::kill(-group, SIGTERM);
  for (int i = 0; i < 50 && ::kill(-group, 0) == 0; ++i) sleep_ms(20);
  ::kill(-group, SIGKILL);
  ::_exit(0);
}

pid_t fork_guard(pid_t group) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) guard_main(parent, group);
  return pid > 0 ? pid : 0;
}

// The one long-lived thread that forks the guards. It blocks every signal, so a guard starts
// with them blocked and waits for its two signals without a handler.
class GuardSpawner {
 public:
  GuardSpawner() {
    std::thread([this] { run(); }).detach();
  }

  pid_t spawn(pid_t group) {
    std::promise<pid_t> done;
    auto result = done.get_future();
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({group, std::move(done)});
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  struct Request {
    pid_t group;
    std::promise<pid_t> done;
  };

  [[noreturn]] void run() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (true) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !requests_.empty(); });
      Request request = std::move(requests_.front());
      requests_.pop_front();
      lock.unlock();
      request.done.set_value(fork_guard(request.group));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Request> requests_;
};

}  // namespace

pid_t guard_process_group(pid_t group) {
  if (group <= 1) return 0;
  // Never destroyed: its thread must outlive every guard it forked. A forked copy of this
  // process has no such thread and makes its own.
  static std::mutex mutex;
  static GuardSpawner* spawner = nullptr;
  static pid_t owner = 0;
  GuardSpawner* current = nullptr;
  try {
    std::lock_guard lock(mutex);
    if (!spawner || owner != ::getpid()) {
      spawner = new GuardSpawner();
      owner = ::getpid();
    }
    current = spawner;
  } catch (const std::system_error&) {  // no thread
    return 0;
  }
  return current->spawn(group);
}

void release_group_guard(pid_t guard) {
  if (guard <= 0) return;
  ::kill(guard, SIGTERM);
  int status = 0;
  while (::waitpid(guard, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace quillory::host
