/*
 * Founds, renames and locally removes teams, each through one write transaction that commits as a
 * whole or leaves the database as it was. Founding gathers its inputs, commits the rows, puts the
 * key into the vault and then flushes the change log; renaming commits and flushes; removal
 * commits without a flush. The transactions sit in plain functions, so the pool lease is given
 * back before a coroutine awaits the flush. Reading the forgotten list and removing a team share
 * one app setting, a JSON array of ids, which removal reads and rewrites inside its own
 * transaction.
 */
#include "membership/teams.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <array>

#include "db/users.hpp"
#include "membership/team_keys.hpp"
#include "oplog/flush.hpp"
#include "oplog/op.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "vault/vault.hpp"

namespace bc::membership {
namespace {

auto log() { return logger("brindlecrest_lib::membership"); }

// Values for the three inserts, gathered before the write transaction opens so that validation and
// lookups don't prolong it. The key is not a field: it travels beside this struct as SecretBytes.
struct NewTeam {
  std::string team_id;
  std::string name;
  std::string description;
  std::string display_name;  // the founder's, from the users row
  std::uint32_t version = 0;
  std::int64_t now = 0;
};

// Writes the team, its admin and that admin's wrapped key together, since a team without the other
// two rows would have nobody to manage it and no way to recover its key. A failing step returns
// before the commit.
Status store_new_team(const db::Pool& pool, const vault::KeySet& me, const NewTeam& team, const SecretBytes& key) {
  BC_TRY(auto lease, pool.acquire());
  BC_TRY(auto tx, db::Transaction::begin(*lease, db::Transaction::Mode::Immediate));
  // Widening the unsigned version keeps large values positive: 3000000000 would not fit a signed
  // 32-bit integer.
  BC_TRY_VOID(tx->run("INSERT INTO teams (team_id, name, description, is_personal, key_version, created_by, "
                      "created_at, updated_at) VALUES (?, ?, ?, 0, ?, ?, ?, ?)",
                      team.team_id, team.name, team.description, std::int64_t{team.version}, me.user_id(), team.now,
                      team.now));
  BC_TRY_VOID(tx->run("INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, "
                      "x25519_pubkey, added_by, created_at, updated_at) VALUES (?, ?, ?, 'ADMIN', ?, ?, ?, ?, ?)",
                      team.team_id, me.user_id(), team.display_name, std::span<const std::uint8_t>(me.signing_public()),
                      std::span<const std::uint8_t>(me.encryption_public()), me.user_id(), team.now, team.now));
  // Going through tx.conn() keeps this insert in the open transaction. The founder is both
  // recipient and creator.
  BC_TRY_VOID(wrap_for_member(tx.conn(), team.team_id, team.version, key.span(), me.user_id(), me.encryption_public(),
                              me.user_id(), team.now));
  return tx.commit();
}

Status write_team_text(const db::Pool& pool, std::string_view team_id, std::string_view name,
                       std::string_view description) {
  BC_TRY(auto lease, pool.acquire());
  BC_TRY(auto tx, db::Transaction::begin(*lease, db::Transaction::Mode::Immediate));
  // Checked in the same transaction as the update, so the role can't change between the two.
  BC_TRY_VOID(db::teams::require_admin(tx.conn(), team_id));
  // For the Personal workspace the last condition matches no row, and the commit still succeeds.
  BC_TRY_VOID(
      tx->run("UPDATE teams SET name = ?, description = ?, updated_at = ? WHERE team_id = ? AND is_personal = 0", name,
              description, now_ms(), team_id));
  return tx.commit();
}

// Every local row of the team, children before parents; the outbox triggers do not fire on deletes.
constexpr std::array<std::string_view, 13> kRemoveTeamSql = {
    "DELETE FROM connection_local_state WHERE connection_id IN (SELECT id FROM connections WHERE team_id = ?)",
    "DELETE FROM connection_tags WHERE team_id = ?",
    "DELETE FROM connections WHERE team_id = ?",
    "DELETE FROM credentials WHERE team_id = ?",
    "DELETE FROM tags WHERE team_id = ?",
    "DELETE FROM known_hosts WHERE team_id = ?",
    "DELETE FROM team_members WHERE team_id = ?",
    "DELETE FROM team_keys WHERE team_id = ?",
    "DELETE FROM team_invites WHERE team_id = ?",
    "DELETE FROM sync_state WHERE team_id = ?",
    "DELETE FROM operations_log WHERE team_id = ?",
    "DELETE FROM oplog_outbox WHERE team_id = ?",
    "DELETE FROM teams WHERE team_id = ?",
};

}  // namespace

Result<std::set<std::string>> forgotten_teams(db::Connection& conn) {
  BC_TRY(auto text, db::users::get_app_setting(conn, kForgottenTeamsSetting));
  std::set<std::string> out;
  if (!text) return out;
  // With exceptions turned off, text that isn't JSON becomes a discarded value, for which
  // is_array() is false.
  const auto value = nlohmann::json::parse(*text, nullptr, false);
  if (!value.is_array()) return out;
  for (const auto& id : value) {
    // One element of another type also drops the ids collected so far: ["A", 7] gives the empty
    // set, not {A}.
    if (!id.is_string()) return std::set<std::string>{};
    out.insert(id.get<std::string>());
  }
  return out;
}

Result<std::set<std::string>> forgotten_teams(const db::Pool& pool) {
  BC_TRY(auto lease, pool.acquire());
  return forgotten_teams(*lease);
}

// The parameters are taken by value because the coroutine can suspend at the flush and must own
// what it uses afterwards.
asio::awaitable<Result<db::teams::TeamSummary>> create_team(db::Pool pool, std::shared_ptr<vault::Vault> vault,
                                                            std::string name, std::string description) {
  NewTeam team;
  BC_CO_TRY(team.name, db::teams::validate_team_name(name));
  team.description = std::string(text::trim(description));
  BC_CO_TRY(auto me, vault->keys());
  BC_CO_TRY(auto user, db::users::get_user(pool, me->user_id()));
  team.display_name = std::move(user.display_name);
  team.team_id = new_team_id(me->signing_public());
  team.version = new_key_version({});
  SecretBytes key(vault::kTeamKeySize);  // wiped on every way out
  randombytes_buf(key.data(), key.size());
  team.now = now_ms();

  // The rows come before the vault: once they are committed, the wrapped copy in team_keys can be
  // opened again with the founder's X25519 secret, even if a vault step below fails.
  BC_CO_TRY_VOID(store_new_team(pool, *me, team, key));
  // The key goes in before its version is named current, so the current version doesn't point at a
  // key the vault lacks.
  BC_CO_TRY_VOID(vault->insert_team_key(team.team_id, team.version, key.span()));
  BC_CO_TRY_VOID(vault->set_current_key_version(team.team_id, team.version));
  // An error here is returned to the caller, but the team and its key are already stored.
  BC_CO_TRY_VOID(co_await oplog::flush(pool, vault));
  log()->info("created team {}", team.team_id);
  co_return db::teams::get_team(pool, team.team_id);
}

asio::awaitable<Result<db::teams::TeamSummary>> update_team(db::Pool pool, std::shared_ptr<vault::Vault> vault,
                                                            std::string team_id, std::string name,
                                                            std::string description) {
  BC_CO_TRY(const std::string clean_name, db::teams::validate_team_name(name));
  BC_CO_TRY_VOID(write_team_text(pool, team_id, clean_name, text::trim(description)));
  BC_CO_TRY_VOID(co_await oplog::flush(pool, vault));
  co_return db::teams::get_team(pool, team_id);
}

Status remove_team_from_device(const db::Pool& pool, std::string_view team_id) {
  // An id without a founder digest is refused here, before the database is touched.
  if (!oplog::team_founder_digest(team_id)) return fail(AppError::validation(std::string(kPersonalNotRemovableText)));
  BC_TRY(auto lease, pool.acquire());
  BC_TRY(auto tx, db::Transaction::begin(*lease, db::Transaction::Mode::Immediate));
  BC_TRY(auto role, db::teams::my_role(tx.conn(), team_id));
  if (role) return fail(AppError::validation(std::string(kLeaveFirstText)));
  BC_TRY(auto forgotten, forgotten_teams(tx.conn()));
  forgotten.emplace(team_id);
  // Rows that refer to each other go in any order within the transaction.
  BC_TRY_VOID(tx->exec("PRAGMA defer_foreign_keys = ON"));
  // The first statement finds its rows through `connections`, so it must run before that table is
  // emptied, whatever the foreign keys allow.
  for (const auto sql : kRemoveTeamSql) BC_TRY_VOID(tx->run(sql, team_id));
  // Parentheses matter: braces would wrap the set in a second array, which forgotten_teams would
  // read as empty.
  const nlohmann::json ids(forgotten);
  BC_TRY_VOID(db::users::set_app_setting(tx.conn(), kForgottenTeamsSetting, ids.dump()));
  BC_TRY_VOID(tx.commit());
  log()->info("removed team {} from this device", team_id);
  return {};
}

}  // namespace bc::membership
