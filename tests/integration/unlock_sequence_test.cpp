// The unlock sequence on a real database: identity check, the personal workspace's first key,
// the clock, and sealing pre-identity secrets again.
#include <gtest/gtest.h>
#include <sodium.h>

#include <map>

#include "security/identity.hpp"
#include "support/db_fixture.hpp"
#include "support/log_capture.hpp"
#include "util/hex.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "util/ulid.hpp"
#include "vault/vault.hpp"

using bc::AppError;
using bc::SecretBytes;
using namespace bc::security;

namespace {

// An in-memory keychain: only the legacy entry matters here.
class MemoryKeyStore final : public KeyStore {
public:
  // Assigning through the map replaces any earlier secret for the same user, so storing twice
  // leaves one entry.
  bc::Status store_identity_key(std::string_view user_id, const SecretBytes& s) override {
    entries[std::string(user_id)] = std::string(s.view());
    return {};
  }
  // An absent user is a successful result holding an empty optional, not an error, so callers must
  // check both layers.
  bc::Result<std::optional<SecretBytes>> load_identity_key(std::string_view user_id) override {
    auto it = entries.find(std::string(user_id));
    if (it == entries.end()) return std::optional<SecretBytes>();
    return std::optional<SecretBytes>(SecretBytes::from(it->second));
  }
  void delete_identity_key(std::string_view user_id) override { entries.erase(std::string(user_id)); }
  std::optional<bc::SecretString> load_legacy_vault_key() override {
    if (!legacy) return std::nullopt;
    return bc::SecretString::from(*legacy);
  }
  std::map<std::string, std::string> entries;
  std::optional<std::string> legacy;
};

// Fills the buffer from libsodium's random generator, so two calls give different secrets. The
// tests rely on that to get a secret of another identity.
SecretBytes random_secret() {
  SecretBytes s(64);
  randombytes_buf(s.data(), s.size());
  return s;
}

class UnlockSequence : public ::testing::Test {
protected:
  // Stores the identity that later unlocks are checked against. The secret must be filled before
  // keys() reads it. The check is an EXPECT because gtest's ASSERT macros return from the
  // function, which a constructor doesn't allow.
  UnlockSequence() {
    security = std::make_shared<SecurityState>(db.dir.path(), store, runtime.blocking().get_executor());
    secret = random_secret();
    EXPECT_TRUE(create_identity(db.pool, keys(), KeyStorage::File));
  }
  // A destructor body runs before the members are destroyed, so the runtime stops while the
  // database, the vault and the security state still exist.
  ~UnlockSequence() override { runtime.stop(); }

  // Derives a new KeySet on each call, because unlock() takes one by value and moves it on. The
  // same secret and user each time stand for the same device after a restart.
  KeySet keys() const { return KeySet::from_secret(user_id, "01HDEVICE00000000000000000", secret.span()); }
  // Blocks the test thread until the sequence ends. It reads the vault member at call time, so a
  // test that assigns another vault has the next unlock fill that one.
  bc::Status unlock(KeySet k) { return runtime.block_on(unlock_vault(db.pool, vault, *security, std::move(k))); }

  std::int64_t count(std::string_view sql) { return db.scalar(sql); }

  // Members are destroyed in reverse order, so db and runtime come first here: the security state
  // is built with the database's directory and the runtime's executor.
  bc::test::TestDb db;
  bc::Runtime runtime{2, 1};
  std::shared_ptr<MemoryKeyStore> store = std::make_shared<MemoryKeyStore>();
  std::shared_ptr<SecurityState> security;
  std::shared_ptr<bc::vault::Vault> vault = bc::vault::Vault::create();
  std::string user_id = "01HUSER0000000000000000000";
  SecretBytes secret;
};

}  // namespace

TEST_F(UnlockSequence, RefusesASecretOfAnotherIdentity) {
  auto other = random_secret();
  auto r = unlock(KeySet::from_secret(user_id, "dev", other.span()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::crypto("The stored identity key doesn't belong to this device's identity"));
  EXPECT_FALSE(vault->is_unlocked());
  // The refusal must come before the first workspace key is written, or a foreign secret would
  // leave a key behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_keys"), 0);

  // Here the secret is right but the user has no row, so the failure is a missing user and not a
  // crypto error.
  auto missing = unlock(KeySet::from_secret("01HNOBODY00000000000000000", "dev", secret.span()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::not_found("user"));
}

TEST_F(UnlockSequence, PersonalWorkspaceGetsOneKeyAndSealedSecretsOpen) {
  const std::string personal = db.personal_team_id();
  ASSERT_TRUE(unlock(keys()));
  EXPECT_TRUE(vault->is_unlocked());
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_keys"), 1);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM team_keys WHERE key_version = 1 AND recipient_user_id = '01HUSER0000000000000000000' "
            "AND created_by = '01HUSER0000000000000000000'"),
      1);
  EXPECT_EQ(count("SELECT key_version FROM teams WHERE is_personal = 1"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog_outbox"), 0);  // signed at the end
  auto sealed = vault->seal(personal, "rec", std::string_view("payload"));
  ASSERT_TRUE(sealed);

  // A second unlock (a restart) adds no key and opens what the first sealed.
  auto fresh = bc::vault::Vault::create();
  // The new vault has never been unlocked, so whatever it opens below depends on the key that this
  // second unlock loads, not on state kept from the first.
  vault = fresh;
  ASSERT_TRUE(unlock(keys()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_keys"), 1);
  auto opened = vault->open(personal, "rec", *sealed);
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(opened->view(), "payload");
}

TEST_F(UnlockSequence, ClockMovesUpToTheNewestStoredTimestamp) {
  ASSERT_TRUE(unlock(keys()));
  // A timestamp far ahead of every operation signed so far.
  {
    auto c = db.conn();
    // The timestamp reads as hex milliseconds, hex counter and node: fffffffffff0, 0007 and OTHER.
    // After the unlock the clock has taken over the first two parts but keeps its own device as
    // the node.
    ASSERT_TRUE(
        c->run("INSERT INTO operations_log (op_id, team_id, target_table, record_id, action, payload_json, hlc, "
               "author_user_id, author_device_id, signature, received_at) "
               "VALUES ('op-far', 'x', 'teams', 'x', 'UPDATE', '{}', 'fffffffffff0-0007-OTHER', 'u', 'd', X'00', 0)"));
  }
  ASSERT_TRUE(unlock(keys()));
  auto clock = vault->clock();
  ASSERT_TRUE(clock);
  EXPECT_EQ(clock->wall_ms, 0xfffffffffff0ull);
  EXPECT_EQ(clock->counter, 7);
  EXPECT_EQ(clock->node, "01HDEVICE00000000000000000");

  // A stored timestamp the clock cannot read fails the sequence.
  {
    auto c = db.conn();
    // As text, zzzz sorts after every hex timestamp, so the broken value is also the greatest one
    // stored.
    ASSERT_TRUE(c->run("UPDATE operations_log SET hlc = 'zzzz' WHERE op_id = 'op-far'"));
  }
  auto r = unlock(keys());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Validation);
}

TEST_F(UnlockSequence, LegacySecretsAreSealedAgain) {
  const std::string personal = db.personal_team_id();
  std::uint8_t legacy_key[32], other_key[32];
  randombytes_buf(legacy_key, sizeof legacy_key);
  randombytes_buf(other_key, sizeof other_key);
  // Builds a value as 12 bytes of nonce, the ciphertext and a 16-byte tag, with the record id as
  // associated data. The 25-byte plain text below gives 12 + 25 + 16 = 53 bytes. The id is
  // authenticated, so a value copied to another record would not open.
  auto legacy_value = [](const std::uint8_t* key, const std::string& id, std::string_view plain) {
    std::vector<std::uint8_t> out(12 + plain.size() + 16);
    randombytes_buf(out.data(), 12);
    unsigned long long n = 0;
    // The nonce is read from the front of the same buffer that receives the ciphertext at offset
    // 12, so it must be filled first.
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + 12, &n, reinterpret_cast<const std::uint8_t*>(plain.data()),
                                              plain.size(), reinterpret_cast<const std::uint8_t*>(id.data()), id.size(),
                                              nullptr, out.data(), key);
    return out;
  };
  const std::string good = "01HCREDGOOD000000000000000", cut = "01HCREDCUT0000000000000000",
                    foreign = "01HCREDOTHER00000000000000";
  const std::string plain = R"({"password":"old-secret"})";
  {
    auto c = db.conn();
    const auto now = bc::now_ms();
    // The ASSERT inside returns from this lambda only, which is why the lambda has no return
    // value.
    auto insert = [&](const std::string& id, const std::vector<std::uint8_t>& legacy) {
      ASSERT_TRUE(
          c->run("INSERT INTO credentials (id, team_id, name, cred_type, created_at, updated_at, legacy_secret) "
                 "VALUES (?, ?, ?, 'PASSWORD', ?, ?, ?)",
                 id, personal, id, now, now, legacy));
    };
    insert(good, legacy_value(legacy_key, good, plain));
    // Ten bytes can't even hold the 12-byte nonce, so this row tests the length check rather than
    // decryption.
    insert(cut, std::vector<std::uint8_t>(10, 1));
    // Well formed and bound to its own id, but encrypted with the other key, so the tag check
    // fails under the stored one.
    insert(foreign, legacy_value(other_key, foreign, plain));
  }
  // The hex text carries spaces and a newline around it, and the key must still be read.
  store->legacy = "  " + bc::hex_encode(std::span<const std::uint8_t>(legacy_key)) + "\n";

  bc::test::LogCapture log;
  ASSERT_TRUE(unlock(keys()));
  auto lines = log.lines("brindlecrest_lib::security");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "brindlecrest_lib::security|info|re-sealed 1 pre-M3 secrets with the workspace key (2 could not be read)");
  // Only the readable row loses its legacy value. The two others keep theirs, so a later unlock
  // with the right key could try again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM credentials WHERE legacy_secret IS NULL"), 1);
  EXPECT_EQ(db.scalar_text("SELECT id FROM credentials WHERE legacy_secret IS NULL"), good);
  EXPECT_EQ(count("SELECT COUNT(*) FROM credentials WHERE encrypted_secret IS NOT NULL"), 1);
  std::vector<std::uint8_t> sealed;
  {
    auto c = db.conn();
    auto st = c->prepare("SELECT encrypted_secret FROM credentials WHERE id = ?");
    st->bind_all(good);
    ASSERT_TRUE(*st->step());
    // The blob is copied into a vector declared outside the block, since the statement and the
    // connection end with it.
    sealed = st->blob(0);
  }
  // The credential's id is the record id it was sealed under, so opening needs the same id.
  auto opened = vault->open(personal, good, sealed);
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(opened->view(), plain);
  // The re-sealed secret went out as a signed change.
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog_outbox"), 0);
  EXPECT_GE(count("SELECT COUNT(*) FROM operations_log WHERE target_table = 'credentials'"), 1);

  // Without any legacy key every remaining row stays unreadable and the sequence still succeeds.
  store->legacy.reset();
  bc::test::LogCapture log2;
  // The row sealed above no longer has a legacy value and isn't counted again: of three rows, zero
  // are sealed now and two still can't be read.
  ASSERT_TRUE(unlock(keys()));
  auto lines2 = log2.lines("brindlecrest_lib::security");
  ASSERT_EQ(lines2.size(), 1u);
  EXPECT_NE(lines2[0].find("re-sealed 0 pre-M3 secrets with the workspace key (2 could not be read)"),
            std::string::npos);
}
