// Update manifests and signature texts from the network: reading them never crashes, and what
// comes back keeps the rules (a canonical version that reads back the same, an entry that names
// both a package and a signature, a signature whose parts have their sizes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/updates/manifest.h"
#include "lib/updates/minisign.h"
#include "lib/updates/trusted_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillory;
  using namespace quillory::updates;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  if (auto manifest = parse_manifest(raw)) {
    const std::string canonical = to_string(manifest->version);
    auto again = parse_semver(canonical);
    if (!again || *again != manifest->version) std::abort();
    if (manifest->pub_date) (void)format_pub_date(*manifest->pub_date);
    auto entry = select_entry(*manifest, platform_keys());
    if (entry && (entry->url.empty() || entry->signature.empty())) std::abort();
    // Every entry's signature, as the install would read it.
    for (const auto& [key, e] : manifest->platforms) (void)parse_signature(e.signature);
    if (entry) (void)parse_signature(entry->signature);
  } else if (manifest.error().kind != FailureKind::http &&
             manifest.error().kind != FailureKind::other) {
    std::abort();
  }

  if (auto sig = parse_signature(raw)) {
    // A trusted comment is one line: the parser must never let a line break into it.
    if (sig->trusted_comment.find('\n') != std::string::npos) std::abort();
    (void)trusted_comment_version(sig->trusted_comment);
  }
  (void)parse_public_key(raw);
  (void)parse_rfc3339(raw);
  // A keys entry that parses names one or two distinct ids, each of which reads back the same.
  if (auto keys = trusted_comment_keys(raw); keys && *keys) {
    const auto& ids = **keys;
    if (ids.empty() || ids.size() > 2 || (ids.size() == 2 && ids[0] == ids[1])) std::abort();
    for (const auto& id : ids)
      if (parse_key_id_text(key_id_text(id)) != id) std::abort();
  }
  return 0;
}
