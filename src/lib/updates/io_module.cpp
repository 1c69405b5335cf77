// The module's one exported symbol: the table of the updater's I/O functions (everything else
// in the module is hidden, so it never binds to the executable's forwarding functions).
#include "lib/updates/io_module.h"

namespace quillory::updates {
namespace {

const UpdaterIo kIo{
    .version = kUpdaterModuleVersion,
    .fetch_manifest = &fetch_manifest,
    .download_package = &download_package,
    .parse_public_key = &parse_public_key,
    .parse_signature = &parse_signature,
    .trusted_comment_version = &trusted_comment_version,
    .verify_bytes = &verify_bytes,
    .verify_package = &verify_package,
    .verify_package_fd = &verify_package_fd,
    .verify_prehashed_digest = &verify_prehashed_digest,
    .verify_package_file = &verify_package_file,
    .hasher_new = []() -> void* { return new PackageHasher(); },
    .hasher_update =
        [](void* h, std::span<const std::uint8_t> b) { static_cast<PackageHasher*>(h)->update(b); },
    .hasher_finish = [](void* h) { return static_cast<PackageHasher*>(h)->finish(); },
    .hasher_free = [](void* h) { delete static_cast<PackageHasher*>(h); },
    .bundle_relative_path = &bundle_relative_path,
    .link_stays_inside = &link_stays_inside,
    .unpack_bundle = &unpack_bundle,
    .unpack_bundle_fd = &unpack_bundle_fd,
    .tree_hash = &tree_hash,
    .build_from_delta = &build_from_delta,
};

}  // namespace
}  // namespace quillory::updates

extern "C" __attribute__((visibility("default"))) const quillory::updates::UpdaterIo*
quillory_updater_io() {
  return &quillory::updates::kIo;
}
