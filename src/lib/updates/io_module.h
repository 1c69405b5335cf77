// The updater's network, signature and archive code lives in a module of its own
// (lib/quillory-updater.so under the executable's folder), loaded on the first update step: the UI
// process maps libcurl, its TLS stacks, libarchive and libsodium only once an update runs. A
// folder of its own keeps it out of the places the system's loader cache looks at.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lib/updates/delta.h"
#include "lib/updates/http.h"
#include "lib/updates/minisign.h"
#include "lib/updates/unpack.h"

namespace quillory::updates {

// Relative to the executable's folder.
inline constexpr std::string_view kUpdaterModulePath = "lib/quillory-updater.so";
inline constexpr const char* kUpdaterModuleEntry = "quillory_updater_io";
// Raised whenever the table below changes, so a stale module is refused.
inline constexpr int kUpdaterModuleVersion = 2;

// The module's functions; both sides are built from the same headers in one build.
struct UpdaterIo {
  int version;
  decltype(&updates::fetch_manifest) fetch_manifest;
  decltype(&updates::download_package) download_package;
  decltype(&updates::parse_public_key) parse_public_key;
  decltype(&updates::parse_signature) parse_signature;
  decltype(&updates::trusted_comment_version) trusted_comment_version;
  decltype(&updates::verify_bytes) verify_bytes;
  decltype(&updates::verify_package) verify_package;
  decltype(&updates::verify_package_fd) verify_package_fd;
  decltype(&updates::verify_prehashed_digest) verify_prehashed_digest;
  decltype(&updates::verify_package_file) verify_package_file;
  void* (*hasher_new)();
  void (*hasher_update)(void*, std::span<const std::uint8_t>);
  std::array<std::uint8_t, 64> (*hasher_finish)(void*);
  void (*hasher_free)(void*);
  decltype(&updates::bundle_relative_path) bundle_relative_path;
  decltype(&updates::link_stays_inside) link_stays_inside;
  decltype(&updates::unpack_bundle) unpack_bundle;
  decltype(&updates::unpack_bundle_fd) unpack_bundle_fd;
  decltype(&updates::tree_hash) tree_hash;
  decltype(&updates::build_from_delta) build_from_delta;
};

using UpdaterIoEntry = const UpdaterIo* (*)();

// Loads the module from a descriptor its caller has checked (the elevated helper, which must not
// load it by a path someone could change meanwhile) and uses it from then on instead of the one
// beside the executable. The error says why it is not this build's module.
Expected<void, std::string> load_updater_module_fd(int fd);

}  // namespace quillory::updates
