// Delta packages: the changes from one installed bundle to the next (per file: add, remove, mode
// or a zstd patch against the installed file), with a hash of the whole tree before and after.
// The maker (tools/delta_tool.cpp) and the client's updater module share this code.
//
// A delta file, integers little-endian:
//   magic "QLDELTA1", then u16 length + text of the from and the to version,
//   the 32-byte tree hash before and after,
//   records: u8 op, u32 length + path inside the bundle ('/'-separated), then by op:
//     'r' remove (the entry; a folder's entries come first)
//     'd' folder: u32 mode          'l' link: u32 length + target
//     'f' file: u32 mode, u64 length + one zstd frame of the content
//     'p' patch: u32 mode, u64 length + one zstd frame made with the installed file as prefix
//     'm' mode: u32 mode
//   and an 'e' record with an empty path; nothing follows it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lib/updates/failure.h"

namespace quillory::updates {

using TreeHash = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kDeltaMagic = "QLDELTA1";
// The deepest zstd window a delta may ask for (the package cap is 1 GiB).
inline constexpr int kDeltaWindowLogMax = 30;

// BLAKE2b-256 over every entry below `bundle` (not the folder itself), sorted by path: its
// kind, path, permission bits, and a file's BLAKE2b-256 or a link's target. The user's
// workbench .env and the bundle marker are left out: an update keeps or remakes both. Links
// are never followed; devices, FIFOs and sockets make it fail.
Expected<TreeHash, UpdateFailure> tree_hash(const std::filesystem::path& bundle);

// One entry of a tree, as hashed and as the maker compares trees.
struct TreeEntry {
  std::string path;    // inside the bundle, '/'-separated
  char kind = 'f';     // 'f' file, 'd' folder, 'l' link
  unsigned mode = 0;   // permission bits (0 for links)
  std::string target;  // a link's target
};
// Every entry that tree_hash covers, sorted by path (a folder before what it holds).
Expected<std::vector<TreeEntry>, UpdateFailure> list_tree(const std::filesystem::path& bundle);

// Lower-case hex, as trusted comments and the maker write hashes.
inline std::string to_hex(const TreeHash& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : hash) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}
inline bool from_hex(std::string_view text, TreeHash& out) {
  if (text.size() != out.size() * 2) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

// Builds in `dest` (which must not exist) the bundle that `delta` makes of `old_bundle`: refuses
// a delta whose after hash is not `expected_after` or whose before hash is not the old bundle's,
// and checks the built tree's hash. The old bundle is only read. Failures are `other`, or
// file_system for the disk's own errors.
Expected<void, UpdateFailure> build_from_delta(const std::filesystem::path& delta,
                                               const std::filesystem::path& old_bundle,
                                               const std::filesystem::path& dest,
                                               const TreeHash& expected_after);

struct DeltaMade {
  TreeHash before{};
  TreeHash after{};
  std::uint64_t size = 0;
};

// The maker's side: writes to `out` the delta from the unpacked bundle `old_tree` to `new_tree`
// (zstd level `level`, long-distance matching, a window covering each patched pair of files).
Expected<DeltaMade, UpdateFailure> make_delta(const std::filesystem::path& old_tree,
                                              const std::filesystem::path& new_tree,
                                              std::string_view from_version,
                                              std::string_view to_version,
                                              const std::filesystem::path& out, int level);

}  // namespace quillory::updates
