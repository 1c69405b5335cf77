#include "host/tools.h"

#include <sys/stat.h>
#include <unistd.h>

namespace quillory::host {
namespace {

bool executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_tool(std::string_view name,
                                               std::span<const std::string_view> folders) {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    const std::filesystem::path given(name);
    if (given.is_absolute() && executable_file(given)) return given;
    return std::nullopt;
  }
  for (std::string_view folder : folders) {
    const std::filesystem::path candidate = std::filesystem::path(folder) / name;
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_tool(std::string_view name) {
  return find_tool(name, kToolFolders);
}

}  // namespace quillory::host
