// desktop.json reader: never crashes, and what it reads survives a save and a re-read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/settings/desktop_config.h"
#include "lib/settings/providers.h"

// The core library is built without the fuzzer's coverage and sanitizer flags, so the code
// under test is compiled into this target itself (the archive's copies are then not linked).
#include "base/text.cpp"
#include "lib/settings/desktop_config.cpp"
#include "lib/settings/desktop_config_format.cpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillory;
  using namespace quillory::settings;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = parse_desktop_config(text);
  if (!find_provider(normalize_provider(text))) std::abort();
  if (!config) return 0;
  if (!find_provider(normalize_provider(config->active_provider))) std::abort();
  const std::string saved = format_desktop_config(*config);
  auto again = parse_desktop_config(saved);
  if (!again || *again != *config || format_desktop_config(*again) != saved) std::abort();
  for (const auto& [id, entry] : config->providers) {
    (void)provider_model(*config, id);
    (void)provider_base_url(*config, id);
  }
  return 0;
}
