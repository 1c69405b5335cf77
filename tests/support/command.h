// Runs a shell command in a test and returns its standard output.
#pragma once

#include <array>
#include <cstdio>
#include <optional>
#include <string>

namespace quillory::testing {

// The command's standard output, or nullopt when it cannot start or does not exit with 0.
inline std::optional<std::string> run_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    out.append(buffer.data(), n);
  return ::pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

}  // namespace quillory::testing
