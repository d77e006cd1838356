// The unlock sequence and the start-up identity load.
#include <sodium.h>

#include <string>
#include <vector>

#include "db/users.hpp"
#include "membership/team_keys.hpp"
#include "oplog/flush.hpp"
#include "security/identity.hpp"
#include "security/keyfile.hpp"
#include "security/legacy_key.hpp"
#include "util/hlc.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/ulid.hpp"
#include "vault/keywrap.hpp"
#include "vault/vault.hpp"

// g++ 12 reports Asio's awaitable frames (allocated by its recycling allocator and freed by the
// matching operator delete) as mismatched once it inlines them; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bc::security {
namespace {

// A legacy value is this 12-byte nonce followed by the ciphertext with its tag.
constexpr std::size_t kLegacyNonce = crypto_aead_chacha20poly1305_IETF_NPUBBYTES;

// Gives the personal workspaces that have no key yet their version 1, wrapped for ourselves.
Status create_missing_personal_keys(const db::Pool& pool, const KeySet& keys) {
  // The ids are collected first, so the SELECT and its connection are finished before the loop
  // below acquires connections to write.
  std::vector<std::string> teams;
  {
    BC_TRY(auto conn, pool.acquire());
    BC_TRY(auto st, conn->prepare("SELECT t.team_id FROM teams t\n"
                                  "WHERE t.is_deleted = 0 AND t.is_personal = 1\n"
                                  "  AND NOT EXISTS (SELECT 1 FROM team_keys k WHERE k.team_id = t.team_id)"));
    for (;;) {
      BC_TRY(bool row, st.step());
      if (!row) break;
      teams.push_back(st.text(0));
    }
  }
  for (const auto& team_id : teams) {
    SecretBytes key(vault::kTeamKeySize);
    randombytes_buf(key.data(), key.size());
    // The label ties the wrapped key to this workspace and version 1. open_row rebuilds the label
    // from the stored team_id and key_version, so both places must form it the same way or the key
    // won't open.
    BC_TRY(auto wrapped, wrap_key(keys.encryption_public(), key.span(), membership::wrap_label(team_id, 1)));
    BC_TRY(auto conn, pool.acquire());
    // One transaction per workspace keeps the key row and the workspace's version number together.
    // If a later workspace fails, the earlier ones stay done, and the next unlock selects only
    // those still without a key.
    BC_TRY(auto tx, db::Transaction::begin(*conn, db::Transaction::Mode::Immediate));
    const std::int64_t now = now_ms();
    BC_TRY_VOID(
        tx->run("INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at)\n"
                "VALUES (?, 1, ?, ?, ?, ?)",
                team_id, keys.user_id(), wrapped, keys.user_id(), now));
    // COALESCE fills in a creator only where none is recorded.
    BC_TRY_VOID(tx->run(
        "UPDATE teams SET key_version = 1, created_by = COALESCE(created_by, ?), updated_at = ? WHERE team_id = ?",
        keys.user_id(), now, team_id));
    BC_TRY_VOID(tx.commit());
  }
  return {};
}

// The version stays as wide as the database gives it, so that open_row can check its range before
// narrowing.
struct WrappedRow {
  std::string team_id;
  std::int64_t version = 0;
  std::vector<std::uint8_t> wrapped;
};

// The Personal workspace keys addressed to the user: each one must open.
Result<std::vector<WrappedRow>> personal_keys_for(const db::Pool& pool, std::string_view user_id) {
  // Returns every stored version, not just the current one, in no particular order.
  BC_TRY(auto conn, pool.acquire());
  BC_TRY(auto st, conn->prepare("SELECT k.team_id, k.key_version, k.wrapped_key FROM team_keys k\n"
                                "JOIN teams t ON t.team_id = k.team_id\n"
                                "WHERE k.recipient_user_id = ? AND t.is_personal = 1"));
  st.bind_all(user_id);
  std::vector<WrappedRow> rows;
  for (;;) {
    BC_TRY(bool row, st.step());
    if (!row) break;
    rows.push_back({st.text(0), st.int64(1), st.blob(2)});
  }
  return rows;
}

Status open_row(vault::Vault& vault, const KeySet& keys, const WrappedRow& row) {
  // Checked before the cast, which would wrap: 4294967296 would become version 0 and the key would
  // be filed under the wrong number.
  if (row.version < 0 || row.version > UINT32_MAX) return fail(AppError::crypto("invalid key version"));
  const auto version = static_cast<std::uint32_t>(row.version);
  BC_TRY(SecretBytes key, membership::unwrap_team_key(keys, row.wrapped, membership::wrap_label(row.team_id, version)));
  return vault.insert_team_key(row.team_id, version, key.span());
}

Status observe_stored_clock(const db::Pool& pool, vault::Vault& vault) {
  std::optional<std::string> newest;
  {
    BC_TRY(auto conn, pool.acquire());
    BC_TRY(auto st, conn->prepare("SELECT MAX(hlc) FROM operations_log"));
    BC_TRY(bool row, st.step());
    // MAX over an empty table still yields one row, holding NULL, so the text is read as optional.
    // An empty log then leaves the clock untouched.
    if (row) newest = st.opt_text(0);
  }
  if (!newest) return {};
  // MAX picks the greatest text, which is the newest time only as long as the text form of a
  // timestamp sorts in time order.
  BC_TRY(auto hlc, oplog::Hlc::parse(*newest));
  return vault.observe_clock(hlc);
}

Result<bool> has_legacy_secrets(const db::Pool& pool) {
  BC_TRY(auto conn, pool.acquire());
  BC_TRY(auto st, conn->prepare("SELECT COUNT(*) FROM credentials WHERE legacy_secret IS NOT NULL"));
  BC_TRY(bool row, st.step());
  return row && st.int64(0) >= 1;
}

// Seals secrets left from before identities existed with their workspace's key.
Status reseal_legacy_secrets(const db::Pool& pool, vault::Vault& vault, const std::optional<SecretBytes>& legacy_key) {
  struct Row {
    std::string id, team_id;
    std::vector<std::uint8_t> value;
  };
  // Read out in full first, because the loop below updates the same table through connections of
  // its own.
  std::vector<Row> rows;
  {
    BC_TRY(auto conn, pool.acquire());
    BC_TRY(auto st,
           conn->prepare("SELECT id, team_id, legacy_secret FROM credentials WHERE legacy_secret IS NOT NULL"));
    for (;;) {
      BC_TRY(bool row, st.step());
      if (!row) break;
      rows.push_back({st.text(0), st.text(1), st.blob(2)});
    }
  }
  std::size_t resealed = 0, unreadable = 0;
  for (auto& row : rows) {
    // Without a legacy key, or with a value too short for its nonce, the row is counted and left
    // as it is. Its legacy_secret stays set, so the next unlock tries it again.
    if (!legacy_key || row.value.size() < kLegacyNonce) {
      ++unreadable;
      continue;
    }
    // For a value of 40 bytes, 12 are the nonce and 28 the ciphertext; 16 of those are the tag,
    // which leaves 12 bytes of plaintext.
    const std::size_t ct_len = row.value.size() - kLegacyNonce;
    SecretBytes plain(ct_len);
    unsigned long long plain_len = 0;
    // The length test comes first, so that decryption never runs on less than a whole tag. The row
    // id is the associated data: a value copied to another credential fails here and counts as
    // unreadable.
    if (ct_len < crypto_aead_chacha20poly1305_IETF_ABYTES ||
        crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, row.value.data() + kLegacyNonce,
                                                  ct_len, reinterpret_cast<const unsigned char*>(row.id.data()),
                                                  row.id.size(), row.value.data(), legacy_key->data()) != 0) {
      ++unreadable;
      continue;
    }
    // The buffer was sized for ciphertext and tag together; this cuts it to the bytes actually
    // decrypted.
    plain.truncate(static_cast<std::size_t>(plain_len));
    BC_TRY(auto sealed, vault.seal(row.team_id, row.id, plain.span()));
    BC_TRY(auto conn, pool.acquire());
    // One statement sets the new form and clears the old, so a credential can't lose its secret in
    // between. Unlike an unreadable row, a failure to seal or store ends the whole unlock.
    BC_TRY_VOID(
        conn->run("UPDATE credentials SET encrypted_secret = ?, legacy_secret = NULL WHERE id = ?", sealed, row.id));
    ++resealed;
  }
  logger("brindlecrest_lib::security")
      ->info("re-sealed {} pre-M3 secrets with the workspace key ({} could not be read)", resealed, unreadable);
  return {};
}

}  // namespace

asio::awaitable<Status> unlock_vault(db::Pool pool, std::shared_ptr<vault::Vault> vault, SecurityState& security,
                                     KeySet keys) {
  // 1. The secret must belong to the local user's row; nothing has changed before this check.
  {
    BC_CO_TRY(auto user, db::users::get_user(pool, keys.user_id()));
    const auto& pub = keys.signing_public();
    // Sizes are compared first because sodium_memcmp reads pub.size() bytes from both sides.
    if (user.ed25519_pubkey.size() != pub.size() ||
        sodium_memcmp(user.ed25519_pubkey.data(), pub.data(), pub.size()) != 0)
      co_return fail(AppError::crypto("The stored identity key doesn't belong to this device's identity"));
  }
  // 2. Install; the maps and the clock start empty.
  vault->unlock(std::move(keys));
  // keys has been moved from, so the identity is read back from the vault. installed must outlive
  // me, which refers into it across the awaits below.
  BC_CO_TRY(auto installed, vault->keys());
  const KeySet& me = *installed;

  // 3. A personal workspace without any key gets its version 1.
  BC_CO_TRY_VOID(create_missing_personal_keys(pool, me));

  // 4. Personal keys: every one must open.
  {
    // This includes any key that step 3 has just written, so a new key takes the same path as an
    // old one.
    BC_CO_TRY(auto rows, personal_keys_for(pool, me.user_id()));
    for (const auto& row : rows) BC_CO_TRY_VOID(open_row(*vault, me, row));
  }
  // 5. Every key addressed to us, and the current versions.
  BC_CO_TRY_VOID(membership::open_team_keys(pool, *vault));
  // 6. The clock at or above every stored timestamp.
  BC_CO_TRY_VOID(observe_stored_clock(pool, *vault));
  // 7-8. Secrets of the format before identities.
  BC_CO_TRY(const bool legacy, has_legacy_secrets(pool));
  // The keychain is asked for the legacy key only when some row needs it. Resealing has to follow
  // steps 4 and 5, which put the workspace keys into the vault that seal uses.
  if (legacy) {
    auto text = co_await security.keychain().load_legacy_vault_key();
    const auto legacy_key = legacy_vault_key(std::move(text), security.data_dir());
    BC_CO_TRY_VOID(reseal_legacy_secrets(pool, *vault, legacy_key));
  }
  // 9. Sign what steps 3 and 8 wrote.
  BC_CO_TRY_VOID(co_await oplog::flush(pool, vault));
  co_return Status{};
}

namespace {

// Steps 1 to 6 of the start-up load; an error becomes the Error status.
asio::awaitable<Result<KeyStatus>> startup_steps(db::Pool pool, SecurityState& security,
                                                 std::shared_ptr<vault::Vault> vault) {
  BC_CO_TRY(auto first, load_identity_settings(pool));
  // Promotion needs a user id, so a first launch skips it. It has to come before read_key_file
  // below, which should find the promoted file.
  if (first) {
    BC_CO_TRY_VOID(promote_staged_key_file(security.data_dir(), first->user_id));
  }
  BC_CO_TRY(auto settings, load_identity_settings(pool));

  if (!settings) {
    // First launch: a new identity kept in the OS keychain.
    std::string user_id = new_ulid();
    std::string device_id = new_ulid();
    KeySet keys = generate_identity(user_id, device_id);
    // A separate copy for the keychain, since keys is still needed for create_identity and the
    // unlock.
    SecretBytes secret = keys.identity_secret();
    auto stored = co_await security.keychain().store_identity_key(user_id, std::move(secret));
    // The secret is stored before any database row is written. If the keychain refuses it, the
    // database still has no identity and the user is sent to setup instead of being shown an
    // error.
    if (!stored) co_return KeyStatus::needs_setup();
    BC_CO_TRY_VOID(create_identity(pool, keys, KeyStorage::Keychain));
    BC_CO_TRY_VOID(co_await unlock_vault(pool, vault, security, std::move(keys)));
    co_return KeyStatus::unlocked();
  }

  const IdentitySettings& s = *settings;
  // Nothing can be opened here without the master password, so the vault is left alone and Locked
  // is a normal result.
  if (s.storage == KeyStorage::Password) co_return KeyStatus::locked();

  std::optional<SecretBytes> secret;
  if (s.storage == KeyStorage::File) {
    BC_CO_TRY(auto read, read_key_file(security.data_dir(), std::nullopt));
    secret = std::move(read);
  } else {
    // A failed keychain call returns its own error from this line; a call that works but finds no
    // entry gets the message below.
    BC_CO_TRY(auto loaded, co_await security.keychain().load_identity_key(s.user_id));
    if (!loaded)
      co_return fail(
          AppError::crypto("Your identity key is missing from the OS keychain, so saved secrets can't be decrypted."));
    secret = std::move(*loaded);
  }
  KeySet keys = KeySet::from_secret(s.user_id, s.device_id, secret->span());
  // Drops this copy now; as a local of the coroutine it would otherwise last through the whole
  // unlock.
  secret.reset();
  BC_CO_TRY_VOID(co_await unlock_vault(pool, vault, security, std::move(keys)));
  co_return KeyStatus::unlocked();
}

}  // namespace

asio::awaitable<KeyStatus> load_identity_at_startup(db::Pool db, SecurityState& security,
                                                    std::shared_ptr<vault::Vault> vault) {
  auto outcome = co_await startup_steps(std::move(db), security, std::move(vault));
  // Locked and NeedsSetup arrive as values; only a failed step takes the error branch.
  KeyStatus status = outcome ? *outcome : KeyStatus::error(outcome.error().display());
  co_return security.set_status(std::move(status));
}

}  // namespace bc::security
