/*
 * Exercises hashing, comparison and sealing through the public header. Known digests pin the
 * one-shot hash and the HMAC, and the streaming hasher is then held against the one-shot result.
 * Sealed bytes change with each random nonce, so the sealing test looks at lengths, round trips
 * and error texts instead of fixed ciphertext.
 */
#include "internal/base/crypto.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"

namespace tavrin::base {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  auto mac = hmac_sha256("Jefe", "what do ya want for nothing?");
  EXPECT_EQ(hex_encode(std::span<const std::uint8_t>(mac)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Sha256Hasher, PiecesGiveTheWholeDigestAndFinishStartsAfresh) {
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  Sha256Hasher h;
  // 100000 bytes make 24 pieces of 4093 and a last one of 1768. 4093 is no multiple of SHA-256's
  // 64-byte block, so pieces end in the middle of blocks.
  for (size_t off = 0; off < data.size(); off += 4093)
    h.update(std::string_view(data).substr(off, 4093));
  EXPECT_EQ(h.finish(), sha256(data));
  h.update("abc");
  EXPECT_EQ(h.finish(), sha256("abc"));
  // Nothing was added since the previous finish, so this must be the digest of empty input.
  EXPECT_EQ(h.finish(), sha256(""));
}

TEST(ConstantTimeEqual, Cases) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("token", "token"));
  EXPECT_FALSE(constant_time_equal("token", "tokem"));
  EXPECT_FALSE(constant_time_equal("token", "token2"));
}

TEST(AesGcm, SealOpen) {
  const std::string key(32, 'k');
  // The explicit length keeps the embedded zero bytes; without it the string would end after
  // "acct".
  const std::string aad = std::string("acct\0agent\0chat\0cand", 20);
  auto sealed = aes_gcm_seal(key, "sk-secret", aad);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  ASSERT_EQ(sealed->size(), kGcmNonceSize + 9 + kGcmTagSize);
  EXPECT_EQ(sealed->find("sk-secret"), std::string::npos);
  EXPECT_EQ(*aes_gcm_open(key, *sealed, aad), "sk-secret");

  auto again = aes_gcm_seal(key, "sk-secret", aad);
  EXPECT_NE(again->substr(0, kGcmNonceSize), sealed->substr(0, kGcmNonceSize));

  std::string flipped = *sealed;
  // Flips one bit in the first ciphertext byte, just past the nonce. The length stays valid, so
  // only the tag check can refuse it.
  flipped[kGcmNonceSize] ^= 1;
  std::string other_key(32, 'x');
  struct Case {
    const char* name;
    Result<std::string> got;
    const char* want;
  };
  // Each case spoils one input and leaves the others right. 27 bytes is one below the minimum, and
  // substr(1) leaves a 31-byte key.
  const Case cases[] = {
      {"changed ciphertext", aes_gcm_open(key, flipped, aad), "message authentication failed"},
      {"other aad", aes_gcm_open(key, *sealed, "acct"), "message authentication failed"},
      {"other key", aes_gcm_open(other_key, *sealed, aad), "message authentication failed"},
      {"too short", aes_gcm_open(key, sealed->substr(0, 27), aad), "ciphertext too short"},
      {"short key", aes_gcm_open(key.substr(1), *sealed, aad), "invalid key size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().message(), c.want);
  }
  EXPECT_FALSE(aes_gcm_seal("short", "x").has_value());

  // With no plaintext the sealed form is nonce and tag alone, exactly the 28 bytes that opening
  // requires at least.
  auto empty = aes_gcm_seal(key, "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*aes_gcm_open(key, *empty), "");
}

}  // namespace
}  // namespace tavrin::base
