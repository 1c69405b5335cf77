/*
 * Decodes minisign keys and signatures and checks a package against them, whether it comes as
 * bytes, a digest, a descriptor or a path. The parsers only split and measure the fields;
 * verify_message does the cryptography for every route. The version and key rules run after it,
 * because they read the trusted comment, which is proven only by the global signature. A package
 * hashed while it arrives goes through PackageHasher and then verify_prehashed_digest, so it need
 * not be read again.
 */
#include "lib/updates/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/unique_fd.h"
#include "lib/updates/trusted_keys.h"

namespace quillory::updates {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

Unexpected<UpdateFailure> bad(std::string why) {
  return fail_update(FailureKind::signature, std::move(why));
}

bool sodium_ready() {
  // sodium_init returns 1 when the library was already initialised, so only a negative value is a
  // failure. The static runs it once and keeps the outcome for later calls.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Rounded up to be large enough for any input: 56 characters reserve 45 bytes and decode to 42,
  // and resize then drops the rest.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are ignored, so a space or line break inside the text stops the decoding.
  // Because an end pointer is passed, libsodium does not itself report leftover text as an error;
  // comparing `end` with the end of the text does.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The leading bits give the sequence length: 0xE4 >> 4 is 14, so three bytes are expected, and
    // each following byte must start with the bits 10. A stray continuation byte gives 0 and is
    // refused.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

// The views point into `text`, so its buffer must outlive them. "a\r\nb\n" gives "a" and "b": the
// carriage return is dropped and a final line break adds no empty line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Copies exactly N bytes without a check; callers test the size of the decoded data first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, const std::uint8_t* from) {
  std::memcpy(to.data(), from, N);
}

}  // namespace

Expected<PublicKey, UpdateFailure> parse_public_key(std::string_view text) {
  // A key line decodes to "Ed" + key id (8) + key (32); otherwise the text is a whole file.
  auto raw = base64_decode(text);
  std::string_view key_line = text;
  // 42 bytes (2 + 8 + 32) means the text was the key line itself. Any other decoded size is taken
  // as a whole file, whose second line is then decoded in turn.
  if (raw && raw->size() != 42) {
    std::string_view file(reinterpret_cast<const char*>(raw->data()), raw->size());
    if (!valid_utf8(file)) return bad("public key is not UTF-8");
    auto file_lines = lines(file);
    if (file_lines.size() < 2) return bad("public key file has no key line");
    key_line = file_lines[1];
    // key_line points into the old contents of raw. The decoding finishes before the assignment
    // replaces them, but key_line must not be used after this.
    raw = base64_decode(key_line);
  }
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return bad("public key line is malformed");
  PublicKey key;
  copy_into(key.key_id, raw->data() + 2);
  copy_into(key.key, raw->data() + 10);
  return key;
}

Expected<Signature, UpdateFailure> parse_signature(std::string_view base64_text) {
  auto raw = base64_decode(base64_text);
  if (!raw) return bad("signature is not Base64");
  std::string_view file(reinterpret_cast<const char*>(raw->data()), raw->size());
  if (!valid_utf8(file)) return bad("signature is not UTF-8");
  auto file_lines = lines(file);
  if (file_lines.size() < 4) return bad("signature file is too short");
  if (!file_lines[0].starts_with("untrusted comment:")) return bad("no untrusted comment");
  auto sig_raw = base64_decode(file_lines[1]);
  // 74 bytes are the algorithm (2), the key id (8) and the signature (64), which gives the offsets
  // 2 and 10 used below.
  if (!sig_raw || sig_raw->size() != 74) return bad("signature line is malformed");
  Signature sig;
  std::string_view alg(reinterpret_cast<const char*>(sig_raw->data()), 2);
  if (alg == "ED")
    sig.prehashed = true;
  else if (alg != "Ed")
    return bad("unknown signature algorithm");
  copy_into(sig.key_id, sig_raw->data() + 2);
  copy_into(sig.signature, sig_raw->data() + 10);
  if (!file_lines[2].starts_with(kTrustedPrefix)) return bad("no trusted comment");
  // Copied, because file_lines refers to raw, which ends with this function. The text must stay
  // byte for byte as signed, since the global signature is checked over it.
  sig.trusted_comment = std::string(file_lines[2].substr(kTrustedPrefix.size()));
  auto global = base64_decode(file_lines[3]);
  if (!global || global->size() != 64) return bad("global signature is malformed");
  copy_into(sig.global_signature, global->data());
  return sig;
}

// The first matching entry wins: "timestamp:1\tversion:1.2.0" gives "1.2.0". An empty "version:"
// entry gives an empty string, not nullopt.
std::optional<std::string> trusted_comment_version(std::string_view comment) {
  while (true) {
    auto tab = comment.find('\t');
    auto entry = comment.substr(0, tab);
    if (entry.starts_with("version:")) return std::string(entry.substr(8));
    if (tab == std::string_view::npos) return std::nullopt;
    comment.remove_prefix(tab + 1);
  }
}

namespace {

// The key id, the signature over `message` (the bytes, or for "ED" their BLAKE2b-512), then the
// global signature over the signature and the trusted comment.
Status verify_message(const PublicKey& key, const Signature& sig,
                      std::span<const std::uint8_t> message) {
  if (!sodium_ready()) return fail("libsodium could not start");
  if (sig.key_id != key.key_id) return fail("key id differs");
  if (crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(),
                                  key.key.data()) != 0)
    return fail("signature does not verify");
  // The signed data is the 64 signature bytes followed directly by the comment text, with no
  // prefix or separator. This ties the comment to this one signature.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return fail("global signature does not verify");
  return {};
}

// The version named must be the one expected, and a `keys:` entry must be well formed.
Expected<void, UpdateFailure> version_rule(const Signature& sig, const SemVer& expected) {
  // The comparison applies only when the comment has a version entry; a named version that cannot
  // be parsed is refused like a different one.
  if (auto named = trusted_comment_version(sig.trusted_comment)) {
    auto version = parse_release_version(*named);
    if (!version || *version != expected) return bad("trusted comment names another version");
  }
  if (auto keys = trusted_comment_keys(sig.trusted_comment); !keys) return bad(keys.error());
  return {};
}

using Digest = std::array<std::uint8_t, crypto_generichash_BYTES_MAX>;

// BLAKE2b-512 of a file, read in large blocks.
Expected<Digest, UpdateFailure> hash_file(int fd) {
  // Hashing starts at the current file offset, so the caller rewinds first and makes sure
  // libsodium is ready.
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<std::uint8_t> block(1 << 20);
  while (true) {
    // A short read is fine, as only the n bytes received are hashed. An interrupted read is
    // repeated, and 0 marks the end of the file.
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected<UpdateFailure>(fs_failure(errno, "read package"));
    if (n == 0) break;
    crypto_generichash_update(&state, block.data(), static_cast<unsigned long long>(n));
  }
  Digest digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

}  // namespace

Status verify_bytes(const PublicKey& key, const Signature& sig,
                    std::span<const std::uint8_t> data) {
  if (!sodium_ready()) return fail("libsodium could not start");
  if (!sig.prehashed) return verify_message(key, sig, data);
  // For the pre-hashed form the signed message is the 64-byte digest, not the package.
  Digest digest{};
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
  return verify_message(key, sig, digest);
}

Expected<void, UpdateFailure> verify_package(const PublicKey& key, const Signature& sig,
                                             std::span<const std::uint8_t> data,
                                             const SemVer& expected) {
  if (auto ok = verify_bytes(key, sig, data); !ok) return bad(ok.error());
  return version_rule(sig, expected);
}

// Defined here so that the header does not need sodium.h. The destructor is defined below for the
// same reason: unique_ptr needs the complete type to delete it.
struct PackageHasher::State {
  crypto_generichash_state hash;
};

PackageHasher::PackageHasher() : state_(std::make_unique<State>()) {
  (void)sodium_ready();
  crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}
PackageHasher::~PackageHasher() = default;

void PackageHasher::update(std::span<const std::uint8_t> block) {
  crypto_generichash_update(&state_->hash, block.data(), block.size());
}

// Call this once, after the last update. The state is initialised only in the constructor, so
// another package needs another hasher.
std::array<std::uint8_t, 64> PackageHasher::finish() {
  std::array<std::uint8_t, 64> digest{};
  crypto_generichash_final(&state_->hash, digest.data(), digest.size());
  return digest;
}

Expected<void, UpdateFailure> verify_prehashed_digest(const PublicKey& key, const Signature& sig,
                                                      std::span<const std::uint8_t, 64> digest,
                                                      const SemVer& expected) {
  // A legacy signature covers the package bytes, which a digest cannot replace.
  if (!sig.prehashed) return bad("the signature is not of the pre-hashed form");
  if (auto ok = verify_message(key, sig, digest); !ok) return bad(ok.error());
  return version_rule(sig, expected);
}

Expected<void, UpdateFailure> verify_package_fd(const PublicKey& key, const Signature& sig, int fd,
                                                const SemVer& expected) {
  if (!sodium_ready()) return bad("libsodium could not start");
  // The descriptor may have been read or written before, and hash_file reads from the current
  // offset. It stays open on return, with its offset changed.
  if (::lseek(fd, 0, SEEK_SET) != 0)
    return Unexpected<UpdateFailure>(fs_failure(errno, "rewind package"));
  if (sig.prehashed) {
    auto digest = hash_file(fd);
    if (!digest) return Unexpected<UpdateFailure>(digest.error());
    return verify_prehashed_digest(key, sig, *digest, expected);
  }
  // The legacy form signs the bytes themselves: they are needed whole.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Unexpected<UpdateFailure>(fs_failure(errno, "stat package"));
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of 0, so an empty file skips it and is checked as an empty span. Null
  // therefore means empty here, while MAP_FAILED means an error.
  void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  if (map == MAP_FAILED) return Unexpected<UpdateFailure>(fs_failure(errno, "map package"));
  std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(map), size);
  auto result = verify_package(key, sig, data, expected);
  // Unmapped only after the check, because `data` refers to the mapping.
  if (map) ::munmap(map, size);
  return result;
}

Expected<void, UpdateFailure> verify_package_file(const PublicKey& key, const Signature& sig,
                                                  const std::filesystem::path& file,
                                                  const SemVer& expected) {
  // With O_NOFOLLOW the open fails if the last part of the path is a symbolic link; links in its
  // parent directories are still followed.
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fs_error(errno, "open package");
  return verify_package_fd(key, sig, fd.get(), expected);
}

}  // namespace quillory::updates
