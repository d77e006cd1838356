/*
 * Reads and changes the team_members rows that the local user manages. A role change, removal or
 * leave opens an immediate transaction, checks roles through member_role and count_members on that
 * same connection, and only then updates and commits. The coroutines at the end do this work in
 * plain calls and await the flush after they return, so no lease or transaction of a write helper
 * is held across a suspension. Removal only sets is_deleted and the row stays, which is why the
 * live-member queries filter on it.
 */
#include "membership/members.hpp"

#include "membership/team_keys.hpp"
#include "oplog/flush.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "vault/vault.hpp"

namespace bc::membership {
namespace {

auto log() { return logger("brindlecrest_lib::membership"); }

// Succeeds even when no row matches, since the number of changed rows isn't looked at. Callers
// must find the live row with member_role first, in the same transaction.
Status mark_member_removed(db::Connection& conn, std::string_view team_id, std::string_view user_id) {
  return conn.run("UPDATE team_members SET is_deleted = 1, updated_at = ? WHERE team_id = ? AND user_id = ?", now_ms(),
                  team_id, user_id);
}

Status write_role(const db::Pool& pool, std::string_view team_id, std::string_view user_id, Role role) {
  BC_TRY(auto lease, pool.acquire());
  BC_TRY(auto tx, db::Transaction::begin(*lease, db::Transaction::Mode::Immediate));
  BC_TRY_VOID(db::teams::require_admin(tx.conn(), team_id));
  BC_TRY(auto current, member_role(tx.conn(), team_id, user_id));
  if (!current) return fail(AppError::not_found("member"));
  // Only a demotion can cost the team an admin, so only that case counts them. With 2 admins one
  // may become a reader; with 1 the change is refused. Giving an admin the same role again just
  // renews updated_at.
  if (*current == Role::Admin && role != Role::Admin) {
    BC_TRY(auto admins, count_members(tx.conn(), team_id, true));
    if (admins <= 1) return fail(AppError::validation(std::string(kLastAdminText)));
  }
  log()->info("team {}: {} is now {}", team_id, user_id, db::teams::role_text(role));
  BC_TRY_VOID(tx->run("UPDATE team_members SET role = ?, updated_at = ? WHERE team_id = ? AND user_id = ?",
                      db::teams::role_text(role), now_ms(), team_id, user_id));
  return tx.commit();
}

Status write_removal(const db::Pool& pool, const vault::Vault& vault, std::string_view team_id,
                     std::string_view user_id) {
  BC_TRY(auto lease, pool.acquire());
  BC_TRY(auto tx, db::Transaction::begin(*lease, db::Transaction::Mode::Immediate));
  BC_TRY_VOID(db::teams::require_admin(tx.conn(), team_id));
  BC_TRY(auto keys, vault.keys());
  // Leaving has its own rule for a sole admin in write_leave, which a removal of oneself would
  // bypass.
  if (user_id == keys->user_id()) return fail(AppError::validation(std::string(kRemoveSelfText)));
  BC_TRY(auto current, member_role(tx.conn(), team_id, user_id));
  if (!current) return fail(AppError::not_found("member"));
  BC_TRY_VOID(mark_member_removed(tx.conn(), team_id, user_id));
  return tx.commit();
}

Status write_leave(const db::Pool& pool, const vault::Vault& vault, std::string_view team_id) {
  BC_TRY(auto keys, vault.keys());
  BC_TRY(auto lease, pool.acquire());
  BC_TRY(auto tx, db::Transaction::begin(*lease, db::Transaction::Mode::Immediate));
  BC_TRY(auto role, member_role(tx.conn(), team_id, keys->user_id()));
  if (!role) return fail(AppError::validation(std::string(kNotMemberText)));
  if (*role == Role::Admin) {
    BC_TRY(auto admins, count_members(tx.conn(), team_id, true));
    // The local user is an admin here, so a count of 1 means nobody else is. The second count
    // includes the user: 1 live member means they are alone and may go, 2 or more means others
    // would be left without an admin.
    if (admins == 1) {
      BC_TRY(auto members, count_members(tx.conn(), team_id, false));
      if (members >= 2) return fail(AppError::validation(std::string(kOnlyAdminLeavesText)));
    }
  }
  BC_TRY_VOID(mark_member_removed(tx.conn(), team_id, keys->user_id()));
  return tx.commit();
}

}  // namespace

nlohmann::ordered_json TeamMember::to_json(std::string_view fingerprint) const {
  nlohmann::ordered_json j;
  j["userId"] = user_id;
  j["displayName"] = display_name;
  j["role"] = db::teams::role_text(role);
  j["fingerprint"] = fingerprint;
  j["isMe"] = is_me;
  // A missing name becomes an explicit null, so the key is present in every object.
  j["addedByName"] = added_by_name ? nlohmann::ordered_json(*added_by_name) : nlohmann::ordered_json(nullptr);
  j["createdAt"] = created_at;
  return j;
}

Result<std::optional<Role>> member_role(db::Connection& conn, std::string_view team_id, std::string_view user_id) {
  BC_TRY(auto st, conn.prepare("SELECT role FROM team_members WHERE team_id = ? AND user_id = ? AND is_deleted = 0"));
  st.bind_all(team_id, user_id);
  BC_TRY(bool row, st.step());
  if (!row) return std::optional<Role>{};
  const auto text = st.opt_text(0);
  // A NULL role and a text parse_role can't read both give none, so callers treat such a row like
  // no member.
  return text ? db::teams::parse_role(*text) : std::optional<Role>{};
}

Result<std::int64_t> count_members(db::Connection& conn, std::string_view team_id, bool admins_only) {
  BC_TRY(auto st, conn.prepare("SELECT COUNT(*) FROM team_members WHERE team_id = ? AND is_deleted = 0 "
                               "AND (? = 0 OR role = 'ADMIN')"));
  // With admins_only false the first arm of the OR holds for every live row, including one whose
  // role text list_team_members would skip. With true only 'ADMIN' rows count.
  st.bind_all(team_id, admins_only);
  BC_TRY(bool row, st.step());
  return row ? st.int64(0) : 0;
}

Result<std::vector<TeamMember>> list_team_members(const db::Pool& pool, const vault::Vault& vault,
                                                  std::string_view team_id) {
  BC_TRY(auto keys, vault.keys());
  BC_TRY(auto lease, pool.acquire());
  // The second join condition leaves added_by_name NULL for a self-added member, and the LEFT JOIN
  // keeps members without a match in the list. The indexes 0 to 5 below follow this column order.
  BC_TRY(auto st, lease->prepare("SELECT m.user_id, m.display_name, m.role, m.ed25519_pubkey, "
                                 "a.display_name AS added_by_name, m.created_at FROM team_members m "
                                 "LEFT JOIN users a ON a.user_id = m.added_by AND m.added_by != m.user_id "
                                 "WHERE m.team_id = ? AND m.is_deleted = 0 "
                                 "ORDER BY CASE m.role WHEN 'ADMIN' THEN 0 WHEN 'EDITOR' THEN 1 ELSE 2 END, "
                                 "m.display_name COLLATE NOCASE"));
  st.bind_all(team_id);
  std::vector<TeamMember> out;
  for (;;) {
    BC_TRY(bool row, st.step());
    if (!row) break;
    const auto role = db::teams::parse_role(st.text(2));
    // One unreadable role drops that row instead of failing the whole list.
    if (!role) continue;
    TeamMember m;
    m.user_id = st.text(0);
    m.display_name = st.text(1);
    m.role = *role;
    m.ed25519_pubkey = st.blob(3);
    m.is_me = m.user_id == keys->user_id();
    m.added_by_name = st.opt_text(4);
    m.created_at = st.int64(5);
    out.push_back(std::move(m));
  }
  return out;
}

asio::awaitable<Status> set_member_role(db::Pool pool, std::shared_ptr<vault::Vault> vault, std::string team_id,
                                        std::string user_id, Role role) {
  BC_CO_TRY_VOID(write_role(pool, team_id, user_id, role));
  co_return co_await after_membership_change(pool, vault, team_id);
}

asio::awaitable<Result<ExposureReport>> remove_member(db::Pool pool, std::shared_ptr<vault::Vault> vault,
                                                      std::string team_id, std::string user_id) {
  // The removal commits on its own before the rotation starts. If rotate_key then fails, the
  // member stays removed, and a later maintain_keys run by an admin rotates if the current version
  // still has a copy for them.
  BC_CO_TRY_VOID(write_removal(pool, *vault, team_id, user_id));
  // The removed row is no longer live: the new key reaches the remaining members only.
  BC_CO_TRY_VOID(rotate_key(pool, *vault, team_id));
  BC_CO_TRY_VOID(co_await after_membership_change(pool, vault, team_id));
  log()->info("team {}: removed {} and rotated the workspace key", team_id, user_id);
  co_return exposure_report(pool, team_id);
}

asio::awaitable<Status> leave_team(db::Pool pool, std::shared_ptr<vault::Vault> vault, std::string team_id) {
  BC_CO_TRY_VOID(write_leave(pool, *vault, team_id));
  // Only the flush is awaited, without the key maintenance that the other three coroutines run
  // after a change.
  BC_CO_TRY_VOID(co_await oplog::flush(pool, vault));
  log()->info("left team {}", team_id);
  co_return Status{};
}

asio::awaitable<Status> rotate_team_key(db::Pool pool, std::shared_ptr<vault::Vault> vault, std::string team_id) {
  BC_CO_TRY_VOID(rotate_key_as_admin(pool, *vault, team_id));
  log()->info("team {}: workspace key rotated", team_id);
  co_return co_await after_membership_change(pool, vault, team_id);
}

}  // namespace bc::membership
