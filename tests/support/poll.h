// Waiting in tests for something another thread or process does.
#pragma once

#include <chrono>
#include <thread>

namespace quillory::testing {

// Polls `condition` until it holds; false when `limit` passed first (a hang guard, not a timing
// check).
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quillory::testing
