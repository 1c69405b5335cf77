// The keys a build trusts for its updates: its current key and a spare the maker keeps offline
// (both build settings). A signature names its key by id, and that id picks the key, so a
// package signed by either is accepted and one signed by a key this build does not hold is not.
//
// The maker names the keys of the release inside a package in its signed trusted comment, as
// one tab-separated entry beside `version:`:
//   keys:<id>[,<id>]
// one or two distinct ids, each the key id minisign prints, in upper case and always written with
// 16 hexadecimal digits (minisign leaves out leading zeros; the entry does not).
// That release trusts exactly those keys (its own build settings, from which the packaging
// script writes the entry); a key it leaves out is dropped and no longer trusted. Only signed
// text names keys, and the running build's trust is never widened by anything read at run time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lib/updates/failure.h"
#include "lib/updates/minisign.h"

namespace quillory::updates {

using KeyId = std::array<std::uint8_t, 8>;

// The Base64 key texts of a build (QUILLORY_UPDATE_PUBKEY, QUILLORY_UPDATE_SPARE_PUBKEY); an
// empty text is no key.
struct UpdateKeys {
  std::string current;
  std::string spare;
};

// The id as minisign prints it: the eight bytes read as a little-endian number, in hexadecimal,
// here with leading zeros.
std::string key_id_text(const KeyId& id);
// Exactly 16 upper-case hexadecimal digits.
std::optional<KeyId> parse_key_id_text(std::string_view text);

// The ids of the trusted comment's `keys:` entry; nothing when it has none. An entry that is
// malformed (not one or two distinct ids, or named twice) is an error: the comment is the maker's
// signed word, and a garbled one is not guessed at.
Expected<std::optional<std::vector<KeyId>>, std::string> trusted_comment_keys(
    std::string_view trusted_comment);

// The trusted key whose id the signature names; `signature` failure when none does.
Expected<PublicKey, UpdateFailure> key_for_signature(std::span<const PublicKey> trusted,
                                                     const Signature& sig);
// The same for a build's key texts: every non-empty text must parse (a build with a broken key
// trusts nothing rather than less than it should).
Expected<PublicKey, UpdateFailure> key_for_signature(const UpdateKeys& keys, const Signature& sig);

}  // namespace quillory::updates
