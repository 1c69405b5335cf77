// The previous version's executable in the guard's process tests.
//   qualify_stub --guard-update STAGING BOUND_MS   the guard, with a short bound
//   qualify_stub                                   the app: writes "ran <pid> <notice>" to
//                                                  ran.txt in its bundle, then waits for SIGTERM
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/updates/qualify.h"

int main(int argc, char** argv) {
  namespace up = quillory::updates;
  if (argc == 4 && argv[1] == up::kGuardFlag) {
    up::GuardOptions options;
    options.bound = std::chrono::milliseconds(std::stol(argv[2 + 1]));
    options.grace = std::chrono::milliseconds(1000);
    return up::run_guard(argv[2], options);
  }
  std::error_code ec;
  const auto bundle = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  const auto notice = up::take_restored_notice(bundle);
  {
    std::ofstream out(bundle / "ran.tmp");
    out << "ran " << ::getpid() << " " << notice.value_or("-") << "\n";
  }
  std::filesystem::rename(bundle / "ran.tmp", bundle / "ran.txt", ec);
  sigset_t wait_for;
  sigemptyset(&wait_for);
  sigaddset(&wait_for, SIGTERM);
  sigprocmask(SIG_BLOCK, &wait_for, nullptr);
  int signo = 0;
  sigwait(&wait_for, &signo);
  return 0;
}
