// The updater's network, signature and archive code lives in a module of its own
// (quillory-updater.so beside the executable), loaded on the first update step: the UI process
// maps libcurl, its TLS stacks, libarchive and libsodium only once an update runs.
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

#include "lib/updates/http.h"
#include "lib/updates/manifest_url.h"
#include "lib/updates/minisign.h"
#include "lib/updates/unpack.h"

namespace quillory::updates {

inline constexpr std::string_view kUpdaterModuleName = "quillory-updater.so";
inline constexpr const char* kUpdaterModuleEntry = "quillory_updater_io";
// Raised whenever the table below changes, so a stale module is refused.
inline constexpr int kUpdaterModuleVersion = 1;

// The module's functions; both sides are built from the same headers in one build.
struct UpdaterIo {
  int version;
  decltype(&fetch_manifest) fetch_manifest;
  decltype(&download_package) download_package;
  Expected<std::string, ManifestUrlError> (*validate_https_manifest_url)(std::string_view,
                                                                         std::string_view);
  std::string (*manifest_url_error_text)(const ManifestUrlError&);
  decltype(&parse_public_key) parse_public_key;
  decltype(&parse_signature) parse_signature;
  decltype(&trusted_comment_version) trusted_comment_version;
  decltype(&verify_bytes) verify_bytes;
  decltype(&verify_package) verify_package;
  decltype(&verify_package_fd) verify_package_fd;
  decltype(&verify_prehashed_digest) verify_prehashed_digest;
  decltype(&verify_package_file) verify_package_file;
  void* (*hasher_new)();
  void (*hasher_update)(void*, std::span<const std::uint8_t>);
  std::array<std::uint8_t, 64> (*hasher_finish)(void*);
  void (*hasher_free)(void*);
  decltype(&bundle_relative_path) bundle_relative_path;
  decltype(&link_stays_inside) link_stays_inside;
  decltype(&unpack_bundle) unpack_bundle;
  decltype(&unpack_bundle_fd) unpack_bundle_fd;
};

using UpdaterIoEntry = const UpdaterIo* (*)();

}  // namespace quillory::updates
