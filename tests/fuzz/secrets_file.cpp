// secrets.json reader: never crashes, and what it reads survives a rewrite and a re-read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/settings/secrets_file.h"

// The core library is built without the fuzzer's coverage and sanitizer flags, so the code
// under test is compiled into this target itself (the archive's copies are then not linked).
#include "lib/settings/secrets_file.cpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillory;
  using namespace quillory::settings;
  auto members = parse_secrets_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!members) return 0;
  for (const auto& [name, value] : *members) {
    auto secret = secret_member(*members, name);
    if (secret && (secret->empty() || !value.is_string())) std::abort();
  }
  const std::string written = format_secrets_file(*members);
  auto again = parse_secrets_file(written);
  if (!again || *again != *members || format_secrets_file(*again) != written) std::abort();
  return 0;
}
