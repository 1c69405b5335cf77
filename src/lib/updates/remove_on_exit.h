// Removes a folder tree on every way out of a scope (staging folders, private copies).
#pragma once

#include <filesystem>
#include <system_error>
#include <utility>

namespace quillory::updates {

class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Leaves the tree in place: it may hold the only copy of something.
  void keep() { path_.clear(); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace quillory::updates
