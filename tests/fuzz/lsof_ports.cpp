// lsof listings: any bytes give a list of distinct ports that reads back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/process_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillory;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto ports = parse_lsof_ports(bytes);
  auto sorted = ports;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) std::abort();
  // The list written back as name columns reads the same.
  std::string listing;
  for (auto port : ports) listing += "127.0.0.1:" + std::to_string(port) + " (LISTEN)\n";
  if (parse_lsof_ports(listing) != ports) std::abort();
  return 0;
}
