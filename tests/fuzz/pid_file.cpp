// sidecar.pid and pgrep output: any bytes parse without crashing, and a pid read back from
// its own decimal text is the same pid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/process_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillory;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto pid = parse_pid_text(bytes)) {
    if (parse_pid_text(std::to_string(*pid)) != pid) std::abort();
    if (parse_pid_text(" " + std::to_string(*pid) + "\r\n") != pid) std::abort();
  }
  auto pids = parse_pgrep_output(bytes);
  // Every line yields at most one pid.
  std::size_t lines = 1;
  for (char c : bytes) lines += c == '\n';
  if (pids.size() > lines) std::abort();
  return 0;
}
