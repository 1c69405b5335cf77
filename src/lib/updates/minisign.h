// minisign signatures, checked with libsodium: the legacy form ("Ed", over the bytes) and the
// pre-hashed form ("ED", over their BLAKE2b-512), the key id, the global signature over the
// signature and the trusted comment, and the version named in the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/semver.h"
#include "lib/updates/failure.h"

namespace quillory::updates {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// The Base64 text of a public-key file (comment line and key line), or the key line alone.
Expected<PublicKey, UpdateFailure> parse_public_key(std::string_view text);
// The Base64 text of a signature file (four lines), as a manifest carries it.
Expected<Signature, UpdateFailure> parse_signature(std::string_view base64_text);

// The version of a `version:` entry among the trusted comment's tab-separated entries.
std::optional<std::string> trusted_comment_version(std::string_view trusted_comment);

// Verifies `data` (a whole package in memory) against the signature and the key, then the
// trusted comment's rules: its version against `expected`, its `keys:` entry well formed (see
// trusted_keys.h, which also picks the key by the signature's key id).
Status verify_bytes(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data);
Expected<void, UpdateFailure> verify_package(const PublicKey& key, const Signature& sig,
                                             std::span<const std::uint8_t> data,
                                             const SemVer& expected);
// The same for an open file, read from its start (the legacy form through a memory mapping).
Expected<void, UpdateFailure> verify_package_fd(const PublicKey& key, const Signature& sig, int fd,
                                                const SemVer& expected);
// The pre-hashed form checked against the BLAKE2b-512 of the package, computed while it arrived.
Expected<void, UpdateFailure> verify_prehashed_digest(const PublicKey& key, const Signature& sig,
                                                      std::span<const std::uint8_t, 64> digest,
                                                      const SemVer& expected);
// BLAKE2b-512 fed block by block, for hashing a package while it downloads.
class PackageHasher {
 public:
  PackageHasher();
  ~PackageHasher();
  PackageHasher(const PackageHasher&) = delete;
  PackageHasher& operator=(const PackageHasher&) = delete;
  void update(std::span<const std::uint8_t> block);
  std::array<std::uint8_t, 64> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The same for a file (never through a link).
Expected<void, UpdateFailure> verify_package_file(const PublicKey& key, const Signature& sig,
                                                  const std::filesystem::path& file,
                                                  const SemVer& expected);

}  // namespace quillory::updates
