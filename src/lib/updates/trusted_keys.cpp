/*
 * Converts key ids to and from their printed text, reads the ids that a trusted comment names, and
 * picks the trusted key a signature points to. The choice compares ids only and verifies no
 * signature, so a returned key says nothing yet about the package. The overload for a build's key
 * texts parses them first and hands the list to the span overload, whose failure text prints the
 * unknown id through key_id_text.
 */
#include "lib/updates/trusted_keys.h"

#include <algorithm>

namespace quillory::updates {

// The first byte is the least significant, so the walk runs backwards: bytes 01 02 00 00 00 00 00
// 00 print as 0000000000000201.
std::string key_id_text(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
    text += kHex[*byte >> 4];
    text += kHex[*byte & 0xF];
  }
  return text;
}

std::optional<KeyId> parse_key_id_text(std::string_view text) {
  // The loop below reads 16 characters unchecked, so this test must come first.
  if (text.size() != 16) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  KeyId id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int high = digit(text[2 * i]), low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit pair is the most significant byte and goes to id[7], which undoes the
    // reversal in key_id_text.
    id[id.size() - 1 - i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return id;
}

Expected<std::optional<std::vector<KeyId>>, std::string> trusted_comment_keys(
    std::string_view comment) {
  constexpr std::string_view kPrefix = "keys:";
  std::optional<std::vector<KeyId>> found;
  while (true) {
    const auto tab = comment.find('\t');
    std::string_view entry = comment.substr(0, tab);
    if (entry.starts_with(kPrefix)) {
      if (found) return Unexpected<std::string>("keys named twice");
      entry.remove_prefix(kPrefix.size());
      std::vector<KeyId> ids;
      while (true) {
        const auto comma = entry.find(',');
        // An empty id fails here, which refuses a bare "keys:" as well as a trailing comma.
        auto id = parse_key_id_text(entry.substr(0, comma));
        if (!id) return Unexpected<std::string>("malformed key id in keys entry");
        if (std::ranges::find(ids, *id) != ids.end())
          return Unexpected<std::string>("key named twice in keys entry");
        ids.push_back(*id);
        if (comma == std::string_view::npos) break;
        entry.remove_prefix(comma + 1);
      }
      if (ids.size() > 2) return Unexpected<std::string>("more than two keys named");
      found = std::move(ids);
    }
    if (tab == std::string_view::npos) return found;
    comment.remove_prefix(tab + 1);
  }
}

Expected<PublicKey, UpdateFailure> key_for_signature(std::span<const PublicKey> trusted,
                                                     const Signature& sig) {
  for (const PublicKey& key : trusted)
    if (key.key_id == sig.key_id) return key;
  return fail_update(FailureKind::signature, "signed by key " + key_id_text(sig.key_id) +
                                                 ", which this build does not trust");
}

Expected<PublicKey, UpdateFailure> key_for_signature(const UpdateKeys& keys, const Signature& sig) {
  std::vector<PublicKey> trusted;
  for (const std::string* text : {&keys.current, &keys.spare}) {
    if (text->empty()) continue;
    auto key = parse_public_key(*text);
    // Both texts are parsed before ids are compared, so a broken spare fails the call even when
    // the current key would match.
    if (!key) return Unexpected<UpdateFailure>(key.error());
    trusted.push_back(*key);
  }
  return key_for_signature(trusted, sig);
}

}  // namespace quillory::updates
