/*
 * Gathers what the app shows about the local identity and carries out a change of display name.
 * The identity settings say which user and device are local, and that user's row supplies the name
 * and public keys. A rename runs in a fixed order: the users row first, then the memberships,
 * which copy the name back out of that row, then the oplog flush, and last the wake-up of sync.
 * Each step starts only if the one before it succeeded.
 */
#include "security/profile.hpp"

#include "db/users.hpp"
#include "net/network.hpp"
#include "oplog/flush.hpp"
#include "security/identity.hpp"
#include "security/identity/fingerprint.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "vault/vault.hpp"

namespace bc::security {

nlohmann::ordered_json IdentityInfo::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["userId"] = user_id;
  j["deviceId"] = device_id;
  j["displayName"] = display_name;
  j["fingerprint"] = fingerprint;
  j["signingKey"] = signing_key;
  j["encryptionKey"] = encryption_key;
  j["storage"] = storage;
  return j;
}

Result<IdentityInfo> load_identity_info(const db::Pool& pool) {
  BC_TRY(auto settings, load_identity_settings(pool));
  if (!settings) return fail(AppError::not_found("identity"));
  BC_TRY(auto user, db::users::get_user(pool, settings->user_id));
  IdentityInfo info;
  info.user_id = settings->user_id;
  info.device_id = settings->device_id;
  info.display_name = user.display_name;
  info.fingerprint = identity::fingerprint(user.ed25519_pubkey);
  info.signing_key = hex_encode(user.ed25519_pubkey);
  info.encryption_key = hex_encode(user.x25519_pubkey);
  info.storage = std::string(storage_text(settings->storage));
  return info;
}

namespace {

Result<IdentityInfo> rename_local_user(const db::Pool& pool, std::string_view display_name) {
  BC_TRY(auto settings, load_identity_settings(pool));
  if (!settings) return fail(AppError::not_found("identity"));
  const std::string_view name = text::trim(display_name);
  if (name.empty()) return fail(AppError::validation("Display name is required"));
  // Counted in characters after trimming, so 64 characters with spaces around them still pass.
  if (text::char_count(name) > 64)
    return fail(AppError::validation("Display name is too long (64 characters at most)"));
  {
    // The block lets go of the connection before load_identity_info turns to the pool again.
    BC_TRY(auto conn, pool.acquire());
    BC_TRY_VOID(conn->run("UPDATE users SET display_name = ?, updated_at = ? WHERE user_id = ?", name, now_ms(),
                          settings->user_id));
  }
  return load_identity_info(pool);
}

Status rename_memberships(const db::Pool& pool, const vault::Vault& vault) {
  BC_TRY(auto keys, vault.keys());
  BC_TRY(auto user, db::users::get_user(pool, keys->user_id()));
  BC_TRY(auto conn, pool.acquire());
  // Rows that already carry the name are left out, so their updated_at doesn't move and a repeated
  // rename touches only rows that still differ.
  return conn->run("UPDATE team_members SET display_name = ?, updated_at = ?\n"
                   "          WHERE user_id = ? AND is_deleted = 0 AND display_name != ?",
                   user.display_name, now_ms(), user.user_id, user.display_name);
}

}  // namespace

asio::awaitable<Result<IdentityInfo>> update_profile(AppState& state, std::string_view display_name) {
  BC_CO_TRY(auto info, rename_local_user(state.db, display_name));
  BC_CO_TRY_VOID(rename_memberships(state.db, *state.vault));
  BC_CO_TRY_VOID(co_await oplog::flush(state.db, state.vault));
  // Without a network the rename is still stored; there is just no scheduler to wake.
  if (state.net) state.net->sync->trigger.notify();
  co_return info;
}

}  // namespace bc::security
