/*
 * Answers separate questions about the Linux host: the program that opens folders, the user's
 * shell, the running executable's path and the build's target triple. The functions share no
 * state, and the two lookups that can fail give nullopt.
 */
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "host/service_host.h"

namespace quillory::host {

std::string_view open_folder_program() {
  return "xdg-open";
}

std::optional<std::string> login_shell() {
  // The user's own shell from the password database, whatever $SHELL says.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report. The strings of entry point into this buffer,
  // so the shell is copied out before returning.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives a return of 0 with found left null, so both are checked.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_shell || !*found->pw_shell)
    return std::nullopt;
  return std::string(found->pw_shell);
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

std::string_view target_triple() {
#if defined(__x86_64__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#elif defined(__i386__)
  return "i686-unknown-linux-gnu";
#elif defined(__arm__)
  return "armv7-unknown-linux-gnueabihf";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64gc-unknown-linux-gnu";
#else
  return "unknown-unknown-linux-gnu";
#endif
}

}  // namespace quillory::host
