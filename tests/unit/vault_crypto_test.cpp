// HKDF-SHA256 against RFC 5869, the wrapped-key format (a committed vector pins the label and the
// layout), and the strict Ed25519 check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/hex.hpp"
#include "vault/hkdf.hpp"
#include "vault/keywrap.hpp"
#include "vault/vault.hpp"

using namespace bc;

namespace {

// Dereferences without a check, so it is only for well-formed literals: hex_decode returns nothing
// for odd lengths or non-digits.
std::vector<std::uint8_t> hx(std::string_view s) { return *hex_decode(s); }
// Both ends are included, so range(0x00, 0x0c) is 13 bytes. The counter is an int because a
// byte-sized one would wrap after 0xff and never end the loop for range(0xb0, 0xff).
std::vector<std::uint8_t> range(int from, int to) {
  std::vector<std::uint8_t> v;
  for (int i = from; i <= to; ++i) v.push_back(static_cast<std::uint8_t>(i));
  return v;
}

// The recipient of the committed wrap vector: X25519 secret = RFC 7748 Bob's secret.
SecretBytes bob_secret() {
  return SecretBytes::from(hx("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
}
// The public half of bob_secret; the two must change together, or nothing wrapped for this key
// would open.
constexpr std::string_view kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";

}  // namespace

// Checks each vector at both stages and then through the combined call, so a failure shows whether
// extraction, expansion or their joining is at fault.
TEST(VaultHkdf, Rfc5869Vectors) {
  struct Case {
    std::vector<std::uint8_t> ikm, salt, info;
    std::size_t len;
    std::string prk, okm;
  };
  // The output lengths are not multiples of SHA-256's 32 bytes, so the final block has to be cut:
  // 42 is 32 + 10 and 82 is 32 + 32 + 18. The last vector has neither salt nor info, which must be
  // accepted as empty input.
  const std::vector<Case> cases = {
      {std::vector<std::uint8_t>(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::vector<std::uint8_t>(22, 0x0b),
       {},
       {},
       42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto prk = crypto::hkdf_extract(c.salt, c.ikm);
    EXPECT_EQ(hex_encode(prk.span()), c.prk);
    // Expansion starts from the computed key rather than the expected one, so an extraction error
    // shows up here too.
    EXPECT_EQ(hex_encode(crypto::hkdf_expand(prk.span(), c.info, c.len).span()), c.okm);
    EXPECT_EQ(hex_encode(crypto::hkdf(c.salt, c.ikm, c.info, c.len).span()), c.okm);
  }
}

TEST(VaultKeyWrap, CommittedVectorStillOpens) {
  // Made once by wrap_key; any change to the label, the derivation or the layout breaks it, and
  // with it every wrapped key already stored or sent.
  const auto wrapped =
      hx("795089a8fbac31d2198730b2b4c1f5d7a1a9a788cf2e40e33c1600fb23d32229a32a0dfa132f6ba1e53458ef41d14753ea"
         "0552f6e6ddf45a48ff6df41a94e7e9a0d135bd44059747e63c45549155aeca");
  // The last argument is the context the key was wrapped under. It has to be repeated exactly, or
  // the unwrap fails.
  auto key = security::unwrap_key(bob_secret(), wrapped, "01HZXW7Q0000000000000000AB/1");
  ASSERT_TRUE(key) << key.error().display();
  EXPECT_EQ(hex_encode(key->span()), hex_encode(range(0x20, 0x3f)));
  // The three inputs are distinct 32-byte runs (1 to 32, 33 to 64, 65 to 96), so swapping any two
  // of them would change the result. This pins the derivation apart from the encryption built on
  // it.
  EXPECT_EQ(hex_encode(security::derive_wrap_key(range(1, 32), range(33, 64), range(65, 96), "W/7").span()),
            "8c9224a9cb36d70b00470d7b2bd627bdc5490c7f545671dc0adaee50b5695b4d");
}

TEST(VaultKeyWrap, RoundTripAndRefusals) {
  const auto bob_public = hx(kBobPublic);
  const auto key = range(0x20, 0x3f);
  auto a = security::wrap_key(bob_public, key, "W/1");
  auto b = security::wrap_key(bob_public, key, "W/1");
  ASSERT_TRUE(a && b);
  // 80 bytes are the 32-byte ephemeral public key, the 32 bytes of the wrapped key and a 16-byte
  // authentication tag.
  EXPECT_EQ(a->size(), 80u);
  EXPECT_NE(*a, *b);  // fresh ephemeral key every time
  EXPECT_EQ(hex_encode(security::unwrap_key(bob_secret(), *a, "W/1")->span()), hex_encode(key));
  EXPECT_EQ(hex_encode(security::unwrap_key(bob_secret(), *b, "W/1")->span()), hex_encode(key));

  // A wrong context and damaged bytes give this same error, so a caller cannot tell from it which
  // of the two happened.
  const auto unwrap_fail = AppError::crypto("could not unwrap the workspace key");
  // The two contexts differ from "W/1" in one part each, the number and the name, which shows that
  // both are bound into the wrap.
  EXPECT_EQ(security::unwrap_key(bob_secret(), *a, "W/2").error(), unwrap_fail);
  EXPECT_EQ(security::unwrap_key(bob_secret(), *a, "V/1").error(), unwrap_fail);
  // The positions are the first byte after the ephemeral public key, one in the middle and the
  // very last of the 80. Each round damages a fresh copy, so a refusal comes from a single flipped
  // bit.
  for (std::size_t i : {32u, 50u, 79u}) {
    auto damaged = *a;
    damaged[i] ^= 0x80;
    EXPECT_EQ(security::unwrap_key(bob_secret(), damaged, "W/1").error(), unwrap_fail) << i;
  }
  // One byte short of holding even the ephemeral public key, which is reported as a length problem
  // before any decryption.
  std::vector<std::uint8_t> short31(a->begin(), a->begin() + 31);
  EXPECT_EQ(security::unwrap_key(bob_secret(), short31, "W/1").error(), AppError::crypto("wrapped key is too short"));
  // The length is right this time, so the refusal comes from the public key part and has its own
  // message rather than that of a failed decryption.
  std::vector<std::uint8_t> low_order(80, 0);
  EXPECT_EQ(security::unwrap_key(bob_secret(), low_order, "W/1").error(), AppError::crypto("invalid wrapped key"));
  // A well-formed wrap of 31 bytes is refused for its length.
  auto wrong_len = security::wrap_key(bob_public, range(0, 30), "W/1");
  // wrap_key accepts a key of any length tried here; the 32-byte rule is applied by unwrap_key,
  // after the decryption has succeeded.
  ASSERT_TRUE(wrong_len);
  EXPECT_EQ(security::unwrap_key(bob_secret(), *wrong_len, "W/1").error(),
            AppError::crypto("wrapped key has the wrong length"));

  EXPECT_EQ(security::wrap_key(std::vector<std::uint8_t>(32, 0), key, "W/1").error(),
            AppError::crypto("invalid recipient public key"));
}

TEST(VaultSignature, StrictEd25519) {
  // RFC 8032 test 2: one-byte message 0x72.
  const auto pk = hx("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const auto msg = hx("72");
  const auto sig = hx(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
      "eeb00d291612bb0c00");
  // The genuine signature must pass first, otherwise the refusals below would prove nothing.
  EXPECT_TRUE(security::verify_signature(pk, msg, sig));

  // S is the second half of the signature, a little-endian number in bytes 32 to 63, and L is the
  // order of the base point. A verifier that skipped the range check would accept this second form
  // of the same signature.
  auto s_plus_l = sig;  // S + L: the same point equation, but S is not reduced
  const auto L = hx("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  // Adds byte by byte from the low end. The first sums are 0x08 + 0xed = 0xf5 without a carry,
  // then 0x5a + 0xd3 = 0x12d, which stores 0x2d and carries 1. S and L are both small enough that
  // nothing is carried out of the last byte.
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = s_plus_l[32 + i] + L[i] + carry;
    s_plus_l[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // The encoding of the neutral point, whose y coordinate is 1. Its order is 1, so it serves as
  // the small-order key and, with a zero S appended, as the small-order R.
  std::vector<std::uint8_t> identity(32, 0);
  identity[0] = 1;
  // Read as a little-endian number this is 2^255 - 1, above the field prime 2^255 - 19, so y is
  // not in its reduced form. The top bit stays clear because it holds the sign of x, not a part of
  // y.
  auto non_canonical = std::vector<std::uint8_t>(32, 0xff);
  non_canonical[31] = 0x7f;
  auto small_r = identity;
  small_r.resize(64, 0);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> key, message, signature;
  };
  const std::vector<Case> refused = {
      {"31-byte key", std::vector<std::uint8_t>(pk.begin(), pk.begin() + 31), msg, sig},
      {"33-byte key",
       [&] {
         auto k = pk;
         k.push_back(0);
         return k;
       }(),
       msg, sig},
      {"63-byte signature", pk, msg, std::vector<std::uint8_t>(sig.begin(), sig.begin() + 63)},
      {"65-byte signature", pk, msg,
       [&] {
         auto s = sig;
         s.push_back(0);
         return s;
       }()},
      {"key not a canonical point", non_canonical, msg, sig},
      {"small-order key", identity, msg, sig},
      {"small-order R", pk, msg, small_r},
      {"S not reduced", pk, msg, s_plus_l},
      {"other message", pk, hx("73"), sig},
  };
  // Wrong sizes are refused like wrong signatures, by a plain false, so callers need no length
  // check of their own.
  for (const auto& c : refused) EXPECT_FALSE(security::verify_signature(c.key, c.message, c.signature)) << c.name;
}
