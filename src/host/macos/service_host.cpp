/*
 * Gives the macOS answers about the host: fixed names for the folder opener and the shell, the
 * running executable's path from dyld, and a target triple chosen at compile time.
 */
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>

#include "host/service_host.h"

namespace quillory::host {

std::string_view open_folder_program() {
  return "open";
}

std::optional<std::string> login_shell() {
  return std::string("/bin/zsh");
}

std::optional<std::filesystem::path> executable_path() {
  std::uint32_t size = 0;
  // With no room to write, this call only stores the needed length in size; the second call fills
  // the buffer.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  std::error_code ec;
  // The path from dyld may contain symbolic links or "..". If resolving them fails, the unresolved
  // path is still returned.
  auto path = std::filesystem::weakly_canonical(std::filesystem::path(buffer.data()), ec);
  if (ec) return std::filesystem::path(buffer.data());
  return path;
}

std::string_view target_triple() {
#if defined(__aarch64__) || defined(__arm64__)
  return "aarch64-apple-darwin";
#else
  return "x86_64-apple-darwin";
#endif
}

}  // namespace quillory::host
