// Threads of this process as the kernel lists them.
#pragma once

#include <cstddef>
#include <filesystem>

namespace quillory::testing {

inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

}  // namespace quillory::testing
