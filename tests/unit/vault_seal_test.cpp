// The vault: locked behaviour, key bookkeeping, the sealed-secret format, the device clock, and the
// identity keys derived from a 64-byte secret.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "util/hex.hpp"
#include "vault/vault.hpp"

using namespace bc;
using vault::KeySet;
using vault::Vault;

namespace {

// 64 bytes counting up from start. A different start gives a different identity, which the clock
// test uses for its second user.
std::vector<std::uint8_t> secret_bytes(std::uint8_t start = 0) {
  std::vector<std::uint8_t> s(64);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(start + i);
  return s;
}

std::vector<std::uint8_t> key32(std::uint8_t fill) { return std::vector<std::uint8_t>(32, fill); }

// A vault is created locked. This one has an identity but no team keys yet, so a test must insert
// one before it can seal.
std::shared_ptr<Vault> unlocked() {
  auto v = Vault::create();
  v->unlock(KeySet::from_secret("USER1", "DEVICE1", secret_bytes()));
  return v;
}

// Copies the characters out, so the result remains valid after the temporary that open returned is
// gone.
std::string text(const SecretBytes& s) { return std::string(s.view()); }

}  // namespace

TEST(VaultKeySet, DerivesBothKeysFromTheSecretHalves) {
  // RFC 8032 test 1 seed and RFC 7748 section 6.1 Alice's secret as the two halves.
  auto seed = *hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto x = *hex_decode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  std::vector<std::uint8_t> secret(seed);
  // The order matters: the first 32 bytes become the signing seed and the last 32 the encryption
  // secret. Swapped halves would yield two different public keys.
  secret.insert(secret.end(), x.begin(), x.end());
  auto ks = KeySet::from_secret("U", "D", secret);
  EXPECT_EQ(hex_encode(ks.signing_public()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(hex_encode(ks.encryption_public()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // The secret comes back whole and in the same order, so a key set can be rebuilt from it.
  EXPECT_EQ(hex_encode(ks.identity_secret().span()), hex_encode(secret));
  // RFC 8032 test 1: the empty message's signature.
  EXPECT_EQ(
      hex_encode(ks.sign(std::string_view())),
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
      "24655141438e7a100b");
}

// Whatever needs keys or the clock must report the lock as an error, while the two yes-or-no
// queries simply answer false.
TEST(VaultLocked, RefusesEverythingButTheFormatCheck) {
  auto v = Vault::create();
  EXPECT_FALSE(v->is_unlocked());
  EXPECT_FALSE(v->has_team_key("W"));
  const auto locked = AppError::crypto("the vault is locked");
  EXPECT_EQ(v->keys().error(), locked);
  EXPECT_EQ(v->seal("W", "R", "x").error(), locked);
  EXPECT_EQ(v->insert_team_key("W", 1, key32(1)).error(), locked);
  EXPECT_EQ(v->set_current_key_version("W", 1).error(), locked);
  EXPECT_EQ(v->observe_clock(1, 1).error(), locked);
  EXPECT_EQ(v->tick_clock().error(), locked);
  // The format is checked before the lock, so bytes that could not be a sealed value are reported
  // as such even by a locked vault.
  EXPECT_EQ(v->open("W", "R", std::vector<std::uint8_t>{0x01}).error(), AppError::crypto("unrecognized secret format"));
  // 17 bytes starting with 1 are the shortest input to pass the format check: 1 format byte, 4 for
  // the key version and 12 for the nonce. Only then does the lock come into play.
  std::vector<std::uint8_t> header(17, 0);
  header[0] = 1;
  EXPECT_EQ(v->open("W", "R", header).error(), locked);
  EXPECT_EQ(AppError::crypto("the vault is locked").display(), "crypto error: the vault is locked");
}

TEST(VaultSeal, LayoutAndRoundTrip) {
  auto v = unlocked();
  // The version has four different bytes, so the header check below would notice a wrong byte
  // order.
  ASSERT_TRUE(v->insert_team_key("W", 0x01020304, key32(7)));
  auto sealed = v->seal("W", "R", "hunter2");
  ASSERT_TRUE(sealed) << sealed.error().display();
  // The plaintext's 7 bytes plus 33 of overhead: the 17-byte header and a 16-byte tag.
  ASSERT_EQ(sealed->size(), 7 + 33);
  EXPECT_EQ((*sealed)[0], 0x01);
  EXPECT_EQ(hex_encode(std::span(sealed->data() + 1, 4)), "01020304");
  EXPECT_EQ(text(*v->open("W", "R", *sealed)), "hunter2");
  // Fresh nonce every time.
  EXPECT_NE(*v->seal("W", "R", "hunter2"), *sealed);

  // An empty secret is a valid one. It seals to the bare 33 bytes of overhead and opens to an
  // empty value, not to an error.
  auto empty = v->seal("W", "R", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 33u);
  EXPECT_EQ(v->open("W", "R", *empty)->size(), 0u);
}

TEST(VaultSeal, ChoosesTheKeyVersion) {
  auto v = unlocked();
  ASSERT_TRUE(v->insert_team_key("W", 3, key32(3)));
  ASSERT_TRUE(v->insert_team_key("W", 9, key32(9)));
  EXPECT_EQ(vault::SealedSecret::version_of(*v->seal("W", "R", "x")), 9u);  // newest without a current one
  ASSERT_TRUE(v->set_current_key_version("W", 3));
  auto under3 = *v->seal("W", "R", "old");
  EXPECT_EQ(vault::SealedSecret::version_of(under3), 3u);
  // Naming a version the vault does not hold succeeds, but sealing then fails instead of falling
  // back to version 9. Nothing is sealed under an outdated key while the newer one is still on its
  // way.
  ASSERT_TRUE(v->set_current_key_version("W", 12));
  EXPECT_EQ(v->seal("W", "R", "x").error(),
            AppError::crypto("This workspace's newest key hasn't reached this device yet. Sync, then try again."));
  ASSERT_TRUE(v->set_current_key_version("W", 9));
  EXPECT_EQ(text(*v->open("W", "R", under3)), "old");  // older versions still open
  EXPECT_EQ(v->seal("OTHER", "R", "x").error(), AppError::crypto("no key for this workspace"));

  // The second insert of a version replaces the first: a value sealed under the old key 9 no
  // longer opens.
  auto under9 = *v->seal("W", "R", "nine");
  // Insertion overwrites silently. The version number still matches afterwards, so the old value
  // fails in decryption and not with a missing-key error.
  ASSERT_TRUE(v->insert_team_key("W", 9, key32(10)));
  EXPECT_EQ(v->open("W", "R", under9).error(), AppError::crypto("could not decrypt secret"));

  // A re-unlock starts empty: version 3 is gone.
  v->unlock(KeySet::from_secret("USER1", "DEVICE1", secret_bytes()));
  // The identity is the same as before, which shows that unlocking drops the team keys whoever
  // unlocks.
  EXPECT_FALSE(v->has_team_key("W"));
  ASSERT_TRUE(v->insert_team_key("W", 9, key32(9)));
  // Version 9 is back with its original bytes, yet the value names version 3, and the error
  // reports that number.
  EXPECT_EQ(v->open("W", "R", under3).error(), AppError::crypto("missing key version 3 for this workspace"));
}

TEST(VaultSeal, OpenRefusesDamagedOrForeignValues) {
  auto v = unlocked();
  // Both workspaces hold version 1, so a value moved between them finds a key and reaches
  // decryption.
  ASSERT_TRUE(v->insert_team_key("A", 1, key32(1)));
  ASSERT_TRUE(v->insert_team_key("B", 1, key32(1)));  // same key bytes: only the associated data differs
  const auto sealed = *v->seal("A", "R", "secret");
  struct Case {
    const char* name;
    std::string ws, rec;
    std::vector<std::uint8_t> bytes;
    AppError want;
  };
  // Flips the lowest bit in a copy. On byte 4, the low byte of the key version, this turns 1 into
  // 0, hence the missing version 0 below; on byte 0 it turns the format marker into an unknown
  // one.
  auto flipped = [&](std::size_t i) {
    auto b = sealed;
    b[i] ^= 0x01;
    return b;
  };
  // 17 bytes are a complete header and pass the format check, but there is no tag left to verify,
  // so decryption refuses them. One byte less already fails the format check.
  std::vector<std::uint8_t> header_only(sealed.begin(), sealed.begin() + 17);
  std::vector<std::uint8_t> short16(sealed.begin(), sealed.begin() + 16);
  std::vector<Case> cases = {
      {"other workspace", "B", "R", sealed, AppError::crypto("could not decrypt secret")},
      {"other record", "A", "R2", sealed, AppError::crypto("could not decrypt secret")},
      {"nonce byte", "A", "R", flipped(5), AppError::crypto("could not decrypt secret")},
      {"ciphertext byte", "A", "R", flipped(17), AppError::crypto("could not decrypt secret")},
      {"tag byte", "A", "R", flipped(sealed.size() - 1), AppError::crypto("could not decrypt secret")},
      {"version byte", "A", "R", flipped(4), AppError::crypto("missing key version 0 for this workspace")},
      {"format byte", "A", "R", flipped(0), AppError::crypto("unrecognized secret format")},
      {"17 bytes, no tag", "A", "R", header_only, AppError::crypto("could not decrypt secret")},
      {"16 bytes", "A", "R", short16, AppError::crypto("unrecognized secret format")},
  };
  for (const auto& c : cases) {
    auto r = v->open(c.ws, c.rec, c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  // The untouched value still opens, so the refusals above came from the changes made and left the
  // vault usable.
  EXPECT_EQ(text(*v->open("A", "R", sealed)), "secret");
}

TEST(VaultClock, ObserveTickAndReset) {
  auto v = unlocked();
  auto c0 = *v->clock();
  EXPECT_EQ(c0.wall_ms, 0u);
  EXPECT_EQ(c0.counter, 0);
  EXPECT_EQ(c0.node, "DEVICE1");

  // Far in the future so the wall clock never passes it during the test.
  const std::uint64_t base = oplog::kHlcMaxWall - 10;
  // Timestamps are ordered by wall time first and by counter second, and the clock only moves
  // forward. The lower and the equal observation that follow succeed without changing anything.
  ASSERT_TRUE(v->observe_clock(base, 5));
  ASSERT_TRUE(v->observe_clock(base, 4));
  ASSERT_TRUE(v->observe_clock(base, 5));
  EXPECT_EQ(v->clock()->counter, 5);
  ASSERT_TRUE(v->observe_clock(base, 6));
  EXPECT_EQ(v->clock()->counter, 6);
  // A later wall time wins even with a smaller counter, and the counter is taken over with it: 6
  // becomes 0.
  ASSERT_TRUE(v->observe_clock(base + 1, 0));
  EXPECT_EQ(v->clock()->wall_ms, base + 1);
  EXPECT_EQ(v->clock()->counter, 0);

  // Wall clock behind: the counter moves; at 0xFFFF the wall time moves instead.
  auto t1 = *v->tick_clock();
  EXPECT_EQ(t1.wall_ms, base + 1);
  EXPECT_EQ(t1.counter, 1);
  EXPECT_EQ(t1.node, "DEVICE1");
  // 0xFFFF is the highest counter value, so the next tick carries into the wall time: base + 2
  // becomes base + 3 and the counter restarts at 0.
  ASSERT_TRUE(v->observe_clock(base + 2, 0xFFFF));
  auto t2 = *v->tick_clock();
  EXPECT_EQ(t2.wall_ms, base + 3);
  EXPECT_EQ(t2.counter, 0);

  // The bounded form refuses a timestamp above the bound and leaves the clock alone.
  oplog::Hlc far{base + 100, 0, "X"};
  // A refusal is a successful call that returns false, not an error, which is why the result is
  // dereferenced. The bound itself is still allowed: base + 100 is refused under base + 99 and
  // accepted under base + 100.
  EXPECT_FALSE(*v->observe_clock_bounded(far, base + 99));
  EXPECT_EQ(v->clock()->wall_ms, base + 3);
  EXPECT_TRUE(*v->observe_clock_bounded(far, base + 100));
  EXPECT_EQ(v->clock()->wall_ms, base + 100);

  // Unlocking again must reset the clock and take the new device's name; otherwise the far-future
  // time observed above would carry over to the next user.
  v->unlock(KeySet::from_secret("USER2", "DEVICE2", secret_bytes(1)));
  auto c1 = *v->clock();
  EXPECT_EQ(c1.wall_ms, 0u);
  EXPECT_EQ(c1.counter, 0);
  EXPECT_EQ(c1.node, "DEVICE2");
  // A real tick takes the wall clock.
  auto t3 = *v->tick_clock();
  EXPECT_GT(t3.wall_ms, 1'600'000'000'000u);
  EXPECT_EQ(t3.counter, 0);
  // Timestamps must sort as text in the order they were made. Two ticks within the same
  // millisecond still differ, because the second one raises the counter.
  EXPECT_LT(t3.to_string(), v->tick_clock()->to_string());
}
