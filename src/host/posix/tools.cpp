/*
 * Finds a command-line tool by trying folders in order. The one-argument find_tool picks the
 * folder list, the test folders if set and kToolFolders otherwise, and passes it to the
 * two-argument overload, which does the search. A mutex guards the test list.
 */
#include "host/tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace quillory::host {
namespace {

bool executable_file(const std::filesystem::path& path) {
  // stat follows links, so a link to an executable regular file counts, while a folder fails
  // S_ISREG even with its execute bit set.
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

namespace {
std::mutex test_mutex;
std::vector<std::string> test_folders;
}  // namespace

std::optional<std::filesystem::path> find_tool(std::string_view name) {
  {
    std::lock_guard lock(test_mutex);
    if (!test_folders.empty()) {
      // These views point into the strings of test_folders, so the lock stays held until the
      // search returns.
      std::vector<std::string_view> folders(test_folders.begin(), test_folders.end());
      return find_tool(name, folders);
    }
  }
  return find_tool(name, kToolFolders);
}

void set_tool_folders_for_tests(std::vector<std::string> folders) {
  std::lock_guard lock(test_mutex);
  test_folders = std::move(folders);
}

}  // namespace quillory::host
