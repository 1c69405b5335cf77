// Update manifests and signature texts from the network: reading them never crashes, and what
// comes back keeps the rules (a canonical version that reads back the same, a publishable date).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/updates/manifest.h"
#include "lib/updates/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillory;
  using namespace quillory::updates;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  if (auto manifest = parse_manifest(raw)) {
    const std::string canonical = to_string(manifest->version);
    auto again = parse_semver(canonical);
    if (!again || *again != manifest->version) std::abort();
    if (manifest->pub_date && format_pub_date(*manifest->pub_date).empty()) std::abort();
    auto entry = select_entry(*manifest, platform_keys());
    if (entry && (entry->url.empty() || entry->signature.empty())) std::abort();
  } else if (manifest.error().kind != FailureKind::http &&
             manifest.error().kind != FailureKind::other) {
    std::abort();
  }

  if (auto sig = parse_signature(raw)) (void)trusted_comment_version(sig->trusted_comment);
  (void)parse_public_key(raw);
  (void)parse_rfc3339(raw);
  return 0;
}
