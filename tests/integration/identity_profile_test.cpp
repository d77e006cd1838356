// The profile commands and the identity fingerprint.
#include <gtest/gtest.h>
#include <sodium.h>

#include "oplog/flush.hpp"
#include "security/identity.hpp"
#include "security/identity/fingerprint.hpp"
#include "support/app_fixture.hpp"
#include "util/hex.hpp"

using bc::test::json;

namespace {

// Checks the profile commands and the fingerprint format against an identity kept in file storage.
// The fixture makes a random 64-byte secret, derives the key set from it, records the identity in
// the database and only then hands the keys to the vault and gives the personal workspace its key.
// The tests compare command answers with the rows behind them, so a rename is followed from the
// user row to the team memberships and the operations log.
class Profile : public bc::test::AppTest {
protected:
  void SetUp() override {
    bc::SecretBytes secret(64);
    randombytes_buf(secret.data(), secret.size());
    auto keys = bc::security::KeySet::from_secret(user_id, "01HDEVICE00000000000000000", secret.span());
    ASSERT_TRUE(bc::security::create_identity(db.pool, keys, bc::security::KeyStorage::File));
    // Has to be read before the next line, which moves the key set into the vault.
    signing_key = bc::hex_encode(keys.signing_public());
    state->vault->unlock(std::move(keys));
    give_key(personal);
  }
  std::string signing_key;
};

}  // namespace

// Rebuilds the expected text by hand: the first 16 digest bytes give 32 hex digits, cut into 8
// groups of 4. With the 7-character "SHA256:" prefix and 7 spaces between groups that makes 7 + 32
// + 7 = 46 characters.
TEST(IdentityFingerprint, FormOfTheDigestPrefix) {
  const std::uint8_t zeros[32] = {};
  std::uint8_t digest[32];
  crypto_hash_sha256(digest, zeros, sizeof zeros);
  const std::string hex = bc::hex_encode(std::span<const std::uint8_t>(digest, 16));
  std::string expected = "SHA256:";
  for (int g = 0; g < 8; ++g) expected += (g ? " " : "") + hex.substr(static_cast<std::size_t>(g) * 4, 4);
  EXPECT_EQ(bc::security::identity::fingerprint(zeros), expected);
  EXPECT_EQ(expected.size(), 46u);
}

TEST_F(Profile, GetProfileShowsTheIdentity) {
  auto info = call("get_profile");
  ASSERT_TRUE(info) << error_text(info);
  std::vector<std::string> members;
  // Names are collected in the order the answer holds them, so the comparison below also fixes the
  // member order.
  for (auto& [k, v] : info->items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"userId", "deviceId", "displayName", "fingerprint", "signingKey",
                                               "encryptionKey", "storage"}));
  EXPECT_EQ((*info)["userId"], user_id);
  EXPECT_EQ((*info)["deviceId"], "01HDEVICE00000000000000000");
  EXPECT_EQ((*info)["signingKey"], signing_key);
  EXPECT_EQ((*info)["storage"], "file");
  const auto key = *bc::hex_decode(signing_key);
  EXPECT_EQ((*info)["fingerprint"], bc::security::identity::fingerprint(key));

  // The stored device id is part of the identity. Without it both commands answer "identity not
  // found", although the user row and the unlocked vault are still there.
  exec("DELETE FROM app_settings WHERE key = 'identity.device_id'");
  EXPECT_EQ(error_text(call("get_profile")), "identity not found");
  EXPECT_EQ(error_text(call("update_profile", {{"displayName", "x"}})), "identity not found");
}

TEST_F(Profile, DisplayNameLimits) {
  auto r = call("update_profile", {{"displayName", "  Ada Lovelace \t"}});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ((*r)["displayName"], "Ada Lovelace");
  EXPECT_EQ(text("SELECT display_name FROM users WHERE user_id = ?", user_id), "Ada Lovelace");

  // U+3000 is the ideographic space, so trimming has to know Unicode whitespace and not just ASCII
  // blanks. Nothing is left of this name, and it counts as missing.
  EXPECT_EQ(error_text(call("update_profile", {{"displayName", " \u3000 "}})), "Display name is required");
  std::string sixty_four;
  // Each of these characters takes two bytes in UTF-8, so the name is 128 bytes long but 64
  // characters and just fits. Adding one "e" makes 65, which is refused and leaves the stored name
  // alone.
  for (int i = 0; i < 64; ++i) sixty_four += "\u00e9";
  auto long_ok = call("update_profile", {{"displayName", sixty_four}});
  ASSERT_TRUE(long_ok) << error_text(long_ok);
  EXPECT_EQ(error_text(call("update_profile", {{"displayName", sixty_four + "e"}})),
            "Display name is too long (64 characters at most)");
  EXPECT_EQ(text("SELECT display_name FROM users WHERE user_id = ?", user_id), sixty_four);
}

// Three memberships for three cases: a carries another name and is renamed, b already has the new
// name, c is deleted. Only a may change.
TEST_F(Profile, RenamesLiveMembershipsThatDiffer) {
  const std::string a = add_team("EDITOR");  // member named "Me"
  const std::string b = add_team("EDITOR");
  const std::string c = add_team("EDITOR");
  exec("UPDATE team_members SET display_name = 'Ada' WHERE team_id = ?", b);
  exec("UPDATE team_members SET is_deleted = 1 WHERE team_id = ?", c);
  // Flushes the membership changes made by the setup before they are counted, so that before + 1
  // below measures the rename alone.
  auto flushed = state->runtime->block_on(bc::oplog::flush(db.pool, state->vault));
  ASSERT_TRUE(flushed) << flushed.error().display();
  const auto before = count("SELECT COUNT(*) FROM operations_log WHERE target_table = 'team_members'");
  const auto updated_b = count("SELECT updated_at FROM team_members WHERE team_id = ?", b);

  auto r = call("update_profile", {{"displayName", "Ada"}});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations_log WHERE target_table = 'team_members'"), before + 1);
  EXPECT_EQ(text("SELECT display_name FROM team_members WHERE team_id = ?", a), "Ada");
  // An unchanged updated_at shows that b was not written at all, rather than rewritten with the
  // same name.
  EXPECT_EQ(count("SELECT updated_at FROM team_members WHERE team_id = ?", b), updated_b);
  EXPECT_EQ(text("SELECT display_name FROM team_members WHERE team_id = ?", c), "Me");

  // Locked: the local name changes, the memberships wait, the answer says why.
  state->vault = bc::vault::Vault::create();
  EXPECT_EQ(error_text(call("update_profile", {{"displayName", "Grace"}})), "crypto error: the vault is locked");
  EXPECT_EQ(text("SELECT display_name FROM users WHERE user_id = ?", user_id), "Grace");
  EXPECT_EQ(text("SELECT display_name FROM team_members WHERE team_id = ?", a), "Ada");
}
