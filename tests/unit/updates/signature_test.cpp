// minisign signatures made at test time with the minisign tool.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures.h"
#include "lib/updates/minisign.h"
#include "lib/updates/trusted_keys.h"

namespace quillory::updates {
namespace {

using namespace fixtures;

// Signs small packages with throwaway key pairs and checks which signatures, comments and keys the
// updater accepts. The usual path is sign, parse the public key and the signature, then verify the
// bytes against the key and the expected version. Two key pairs are shared by the whole suite:
// signer_, whose key is normally the accepted one, and stranger_, whose key normally is not. Each
// test gets its own temporary folder. The helper functions damage a valid signature at one chosen
// place, so that a refusal can be traced to that place.
class SignatureTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so the key pairs are generated once and not for each
  // test. They are static pointers because no fixture object exists yet at this point.
  static void SetUpTestSuite() {
    signer_ = new KeyPair();
    stranger_ = new KeyPair();
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete stranger_;
  }
  static KeyPair* signer_;
  static KeyPair* stranger_;
  TempDir dir_;
};
KeyPair* SignatureTest::signer_ = nullptr;
KeyPair* SignatureTest::stranger_ = nullptr;

// The signature text is base64 of a whole minisign file, and that file's signature lines are
// base64 again, so the change needs two decodings and two encodings. Lines count from 0: 1 is the
// package signature, 3 the global signature. The chosen line must exist and decode to at least one
// byte.
std::string flip_last_byte_of_line(const std::string& sig_b64, std::size_t line) {
  // Sized by the encoded text, which is longer than what it decodes to; the resize below cuts it
  // to the real length.
  std::string raw(sig_b64.size(), '\0');
  std::size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), sig_b64.data(),
                    sig_b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  raw.resize(len);
  // Decode the chosen line, change its last byte, encode it back.
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < raw.size();) {
    auto nl = raw.find('\n', at);
    lines.push_back(raw.substr(at, nl - at));
    // After a final newline this reaches the end of the text, so no empty extra line is collected.
    at = nl == std::string::npos ? raw.size() : nl + 1;
  }
  std::string bin(lines[line].size(), '\0');
  sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), lines[line].data(),
                    lines[line].size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  bin.resize(len);
  bin.back() ^= 1;
  lines[line] = base64(bin);
  std::string out;
  // Each line gets its newline back, because the split dropped them.
  for (const auto& l : lines) out += l + "\n";
  return base64(out);
}

// The signature file with its trusted comment line rewritten; the global signature is kept.
std::string with_trusted_comment(const std::string& sig_b64, const std::string& comment) {
  std::string raw(sig_b64.size(), '\0');
  std::size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), sig_b64.data(),
                    sig_b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  raw.resize(len);
  // The line start matters: "untrusted comment: " holds the same words.
  const std::string prefix = "trusted comment: ";
  // The search includes the newline before the prefix; adding 1 moves past it to the first letter
  // of the line.
  const auto at = raw.find("\n" + prefix) + 1;
  const auto end = raw.find('\n', at);
  // Only the text between the prefix and the line's end is replaced, so both signatures stay byte
  // for byte what minisign wrote.
  raw.replace(at + prefix.size(), end - at - prefix.size(), comment);
  return base64(raw);
}

// The id minisign prints for a key pair (its public-key file's comment line), written with all
// 16 digits: minisign leaves out leading zeros.
std::string id_of(const KeyPair& keys) {
  const std::string text = *read_text(keys.pub_file());
  const std::string prefix = "untrusted comment: minisign public key ";
  // An EXPECT, because ASSERT returns without a value and can't be used in a function that returns
  // a string.
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  const std::string id = text.substr(prefix.size(), text.find('\n') - prefix.size());
  // The min keeps the unsigned subtraction from wrapping if the id were longer than 16 digits. An
  // id of 15 digits gets one zero in front.
  return std::string(16 - std::min<std::size_t>(id.size(), 16), '0') + id;
}

TEST_F(SignatureTest, Outcomes) {
  const fs::path package = dir_ / "package.tar.gz";
  write_text(package, std::string(4096, 'q') + "payload");
  const fs::path changed = dir_ / "changed.tar.gz";
  // Same length as the first file, with one letter's case changed, so size alone can't tell them
  // apart.
  write_text(changed, std::string(4096, 'q') + "paylOad");

  const std::string good =
      signer_->sign(package, "timestamp:1\tfile:package.tar.gz\tversion:0.2.0");
  // The comment says `v0.2.0` while the expected version is `0.2.0`; the row must still pass, so
  // the v doesn't count in the comparison.
  const std::string legacy = signer_->sign(package, "version:v0.2.0", /*legacy=*/true);
  const std::string no_version = signer_->sign(package, "timestamp:1\tfile:package.tar.gz");
  // Correctly signed by the right key, so the version in the trusted comment is the only reason to
  // refuse it.
  const std::string other_version = signer_->sign(package, "version:0.3.0");
  const std::string by_stranger = stranger_->sign(package, "version:0.2.0");

  // A comment without a version is accepted, but one naming another version is not. In the two
  // edited-comment rows the new text would satisfy the version rule, so the refusal must come from
  // the global signature, which covers the trusted comment. A garbled `keys:` entry refuses the
  // package even though signature and version are right.
  struct Case {
    const char* name;
    std::string signature;
    fs::path file;
    std::string pubkey;
    bool valid;
  } cases[] = {
      {"prehashed", good, package, signer_->pubkey(), true},
      {"legacy", legacy, package, signer_->pubkey(), true},
      {"no version entry", no_version, package, signer_->pubkey(), true},
      {"one byte changed", good, changed, signer_->pubkey(), false},
      {"legacy, one byte changed", legacy, changed, signer_->pubkey(), false},
      {"other version", other_version, package, signer_->pubkey(), false},
      {"wrong key", by_stranger, package, signer_->pubkey(), false},
      {"signature line changed", flip_last_byte_of_line(good, 1), package, signer_->pubkey(),
       false},
      {"global signature broken", flip_last_byte_of_line(good, 3), package, signer_->pubkey(),
       false},
      {"trusted comment edited, global signature kept",
       with_trusted_comment(no_version, "timestamp:1\tfile:package.tar.gz\tversion:0.2.0"), package,
       signer_->pubkey(), false},
      {"trusted comment version raised, global signature kept",
       with_trusted_comment(other_version, "version:0.2.0"), package, signer_->pubkey(), false},
      {"not base64", "@@@" + good, package, signer_->pubkey(), false},
      {"not utf-8", base64("untrusted comment: \xff\xfe\n"), package, signer_->pubkey(), false},
      {"next keys named",
       signer_->sign(package, "version:0.2.0\tkeys:" + id_of(*signer_) + "," + id_of(*stranger_)),
       package, signer_->pubkey(), true},
      {"next keys garbled", signer_->sign(package, "version:0.2.0\tkeys:" + id_of(*signer_) + ";"),
       package, signer_->pubkey(), false},
  };
  const SemVer expected = *parse_semver("0.2.0");
  for (const auto& c : cases) {
    auto key = parse_public_key(c.pubkey);
    ASSERT_TRUE(key) << c.name;
    auto sig = parse_signature(c.signature);
    // Some rows already fail in parsing, such as the one that isn't base64, and others in
    // verification. Both must report the same kind, so the user sees one sentence for either.
    Expected<void, UpdateFailure> result =
        sig ? verify_package_file(*key, *sig, c.file, expected)
            : Expected<void, UpdateFailure>(Unexpected(sig.error()));
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().kind, FailureKind::signature) << c.name;
    }
  }
}

TEST_F(SignatureTest, DigestFedBlockByBlockVerifiesLikeTheFile) {
  const fs::path package = dir_ / "package.tar.gz";
  std::string bytes;
  // 300000 bytes is more than the largest block used below, and the pattern repeats every 251
  // bytes, which divides none of the block sizes, so a block hashed twice or out of place would
  // change the digest.
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>(i * 7 % 251);
  write_text(package, bytes);
  auto key = parse_public_key(signer_->pubkey());
  ASSERT_TRUE(key);
  const SemVer expected = *parse_semver("0.2.0");
  // Hashes the data in steps of `block` bytes with a fresh hasher. The last step is shortened to
  // what is left: with 4093 that is 73 full blocks and then 1211 bytes.
  auto digest_of = [](std::string_view data, std::size_t block) {
    PackageHasher hasher;
    for (std::size_t at = 0; at < data.size(); at += block) {
      const auto n = std::min(block, data.size() - at);
      hasher.update({reinterpret_cast<const std::uint8_t*>(data.data()) + at, n});
    }
    return hasher.finish();
  };
  auto good = parse_signature(signer_->sign(package, "version:0.2.0"));
  // The digest path needs a prehashed signature, so the kind is checked here; otherwise a refusal
  // below could have the wrong cause.
  ASSERT_TRUE(good && good->prehashed);
  for (std::size_t block : {1u, 4093u, 1u << 16}) {
    EXPECT_TRUE(verify_prehashed_digest(*key, *good, digest_of(bytes, block), expected)) << block;
  }
  std::string changed = bytes;
  // A single bit in the middle of the data, inside the 31st block of 4093, so the change isn't at
  // an edge of the input.
  changed[123456] ^= 1;
  auto refused = verify_prehashed_digest(*key, *good, digest_of(changed, 4093), expected);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::signature);
  // The version rule holds on this path too.
  EXPECT_FALSE(
      verify_prehashed_digest(*key, *good, digest_of(bytes, 4093), *parse_semver("0.3.0")));
  // A legacy signature covers the bytes, not a digest: never accepted here.
  auto legacy = parse_signature(signer_->sign(package, "version:0.2.0", /*legacy=*/true));
  // The legacy signature has to parse, so that the refusal below comes from verification.
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(verify_prehashed_digest(*key, *legacy, digest_of(bytes, 4093), expected));
}

TEST_F(SignatureTest, KeyIdMustMatchEvenWhenTheKeyBytesWould) {
  const fs::path package = dir_ / "p";
  write_text(package, "data");
  auto key = parse_public_key(signer_->pubkey());
  auto sig = parse_signature(signer_->sign(package, "version:0.2.0"));
  ASSERT_TRUE(key && sig);
  // The control: with the id untouched the same key and signature verify, so the later refusal can
  // only come from the changed id. The length 4 leaves out the literal's closing zero.
  ASSERT_TRUE(
      verify_bytes(*key, *sig, std::span(reinterpret_cast<const std::uint8_t*>("data"), 4)));
  // The key bytes stay correct and would still verify the signature; only the id differs now.
  key->key_id[0] ^= 1;
  auto refused =
      verify_bytes(*key, *sig, std::span(reinterpret_cast<const std::uint8_t*>("data"), 4));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "key id differs");
}

TEST_F(SignatureTest, PublicKeyForms) {
  const std::string file_text = *read_text(signer_->pub_file());
  // The second line of the public-key file. Its 56 base64 characters hold 42 bytes: a 2-byte
  // algorithm mark, the 8-byte key id and the 32-byte key.
  const std::string key_line = file_text.substr(file_text.find('\n') + 1, 56);
  // A key may be given as the whole file in base64 or as its bare key line. A file with only the
  // comment is refused, and so is a key line cut to 40 characters, which decodes to 30 bytes.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {signer_->pubkey(), true},
      {key_line, true},
      {"", false},
      {base64("untrusted comment: x\n"), false},
      {base64("untrusted comment: x\n" + key_line.substr(0, 40) + "\n"), false},
      {"not base64 at all!", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_public_key(c.text).has_value(), c.valid) << c.text;
  // Both forms must yield the same key bytes, not merely parse.
  EXPECT_EQ(parse_public_key(signer_->pubkey())->key, parse_public_key(key_line)->key);
}

TEST(TrustedCommentTest, VersionEntry) {
  // Entries are separated by tabs and must begin with `version:`, so `a version:0.2.0` doesn't
  // count. The text is returned as written, with its v if it has one.
  struct Case {
    const char* comment;
    std::optional<std::string> version;
  } cases[] = {
      {"version:0.2.0", "0.2.0"},
      {"timestamp:1\tfile:x\tversion:v0.2.0", "v0.2.0"},
      {"timestamp:1\tfile:x", std::nullopt},
      {"a version:0.2.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(trusted_comment_version(c.comment), c.version) << c.comment;
}

TEST_F(SignatureTest, KeyIdTextIsTheOneMinisignPrints) {
  // Checks both directions against minisign's own output: bytes to text, and text back to bytes.
  for (const KeyPair* keys : {signer_, stranger_}) {
    auto key = parse_public_key(keys->pubkey());
    ASSERT_TRUE(key);
    EXPECT_EQ(key_id_text(key->key_id), id_of(*keys));
    EXPECT_EQ(parse_key_id_text(id_of(*keys)), key->key_id);
  }
}

TEST(TrustedCommentTest, KeysEntry) {
  // Bytes are stored in the reverse of their printed order: this one prints as 0123456789ABCDEF.
  const KeyId first{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
  const KeyId second{0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
  using Ids = std::vector<KeyId>;
  // `valid` tells whether the comment is acceptable, `ids` what it names; no entry at all is valid
  // with no ids. An entry must hold one or two different ids, separated by a comma, each of
  // exactly 16 upper-case hex digits, and may appear only once. Anything else is an error instead
  // of being ignored.
  struct Case {
    std::string comment;
    bool valid;
    std::optional<Ids> ids;
  } cases[] = {
      {"version:0.2.0", true, std::nullopt},
      {"", true, std::nullopt},
      {"keys:0123456789ABCDEF", true, Ids{first}},
      {"timestamp:1\tkeys:0123456789ABCDEF,FEDCBA9876543210\tversion:0.2.0", true,
       Ids{first, second}},
      // Only an entry that starts with the word counts.
      {"version:0.2.0\tnext keys:nonsense", true, std::nullopt},
      {"keys:", false, std::nullopt},
      {"keys:0123456789abcdef", false, std::nullopt},
      {"keys:0123456789ABCDE", false, std::nullopt},
      {"keys:0123456789ABCDEF0", false, std::nullopt},
      {"keys:0123456789ABCDEG", false, std::nullopt},
      {"keys: 0123456789ABCDEF", false, std::nullopt},
      {"keys:0123456789ABCDEF,", false, std::nullopt},
      {"keys:0123456789ABCDEF;FEDCBA9876543210", false, std::nullopt},
      {"keys:0123456789ABCDEF,0123456789ABCDEF", false, std::nullopt},
      {"keys:0123456789ABCDEF,FEDCBA9876543210,1111111111111111", false, std::nullopt},
      {"keys:0123456789ABCDEF\tkeys:FEDCBA9876543210", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto keys = trusted_comment_keys(c.comment);
    ASSERT_EQ(keys.has_value(), c.valid) << c.comment;
    if (keys) {
      EXPECT_EQ(*keys, c.ids) << c.comment;
    }
  }
  // Written back with every digit, the most significant byte last in memory.
  EXPECT_EQ(key_id_text(first), "0123456789ABCDEF");
  // The first byte in memory prints last, and the leading zeros stay.
  EXPECT_EQ(key_id_text(KeyId{0x0F, 0, 0, 0, 0, 0, 0, 0}), "000000000000000F");
  // The version parser reads past the entry.
  EXPECT_EQ(trusted_comment_version("keys:0123456789ABCDEF\tversion:0.2.0"), "0.2.0");
}

// Which of a build's keys verifies a package: the one the signature names, current or spare.
TEST_F(SignatureTest, KeyChoice) {
  // Static, so it is generated on first use and outlives the table, which holds a pointer to it.
  static KeyPair spare;
  const fs::path package = dir_ / "package.tar.gz";
  write_text(package, "payload");
  const SemVer expected = *parse_semver("0.2.0");
  const UpdateKeys both{signer_->pubkey(), spare.pubkey()};
  // The key is chosen by the id in the signature, so the order of the two doesn't matter: a spare
  // given as the current key still works. A spare that can't be parsed refuses the package even
  // when the current key signed it.
  struct Case {
    const char* name;
    UpdateKeys keys;
    const KeyPair* by;
    bool valid;
  } cases[] = {
      {"current", both, signer_, true},
      {"spare", both, &spare, true},
      {"unknown", both, stranger_, false},
      {"spare of a build without one", {signer_->pubkey(), ""}, &spare, false},
      {"spare given as the current key", {spare.pubkey(), signer_->pubkey()}, &spare, true},
      {"no key at all", {"", ""}, signer_, false},
      {"a broken spare fails closed", {signer_->pubkey(), "not a key"}, signer_, false},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure in this pass, the ASSERT included.
    SCOPED_TRACE(c.name);
    auto sig = parse_signature(c.by->sign(package, "version:0.2.0"));
    ASSERT_TRUE(sig);
    auto key = key_for_signature(c.keys, *sig);
    // Finding no matching key and failing verification both end as a signature failure, so the
    // caller handles a single kind.
    Expected<void, UpdateFailure> result =
        key ? verify_package_file(*key, *sig, package, expected)
            : Expected<void, UpdateFailure>(Unexpected(key.error()));
    EXPECT_EQ(result.has_value(), c.valid);
    if (!result) {
      EXPECT_EQ(result.error().kind, FailureKind::signature);
    }
  }
}

}  // namespace
}  // namespace quillory::updates
