// .env reader and the white-space trim under it: never crash; a found key is never empty and
// is a piece of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "lib/settings/providers.h"

// The core library is built without the fuzzer's coverage and sanitizer flags, so the code
// under test is compiled into this target itself (the archive's copies are then not linked).
#include "base/text.cpp"
#include "lib/settings/providers.cpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillory;
  using namespace quillory::settings;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto key = dotenv_apimart_key(text)) {
    if (key->empty() || text.find(*key) == std::string_view::npos) std::abort();
  }
  auto trimmed = trim_space(text);
  if (trimmed.size() > text.size() || trim_space(trimmed) != trimmed) std::abort();
  if (is_valid_utf8(text) && !is_valid_utf8(trimmed)) std::abort();
  return 0;
}
