/*
 * Turns an invite presented by a peer into a team membership. redeem_invite first runs
 * redeem_step, which rules out the local user's own device and passes on to redeem_in_transaction
 * for the checks and writes. The outcome is a Step: Joined and Refused go straight back to the
 * peer, while Added means rows were committed and the flush and key maintenance must follow before
 * the answer. The connection is leased inside redeem_step and given up when it returns, so it
 * isn't held across the awaits.
 */
#include "membership/redeem.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "db/teams.hpp"
#include "db/users.hpp"
#include "membership/invites.hpp"
#include "membership/members.hpp"
#include "membership/team_keys.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "vault/vault.hpp"

namespace bc::membership {
namespace {

auto log() { return logger("brindlecrest_lib::membership"); }

// Texts from the peer, fit for one log line.
std::string shown(std::string_view s) { return text::visible(s, text::Layout::Line); }

// Everything logged that came from the peer passes through shown first, and the secret is left out
// of the line.
Refused refuse(const JoinRequest& request, const InvitePeer& peer, std::string_view message) {
  log()->warn("team {}: invite {} from {} ({}) refused: {}", shown(request.team_id), shown(request.invite_id),
              shown(peer.display_name), shown(peer.user_id), message);
  return Refused{std::string(message)};
}

bool same_key(std::span<const std::uint8_t> stored, const std::array<std::uint8_t, 32>& key) {
  // The comparison covers lengths too, so a stored key that isn't 32 bytes long never matches.
  return std::ranges::equal(stored, key);
}

// The peer's certificate names the local user with the key the users table holds for it.
Result<bool> is_own_device(db::Connection& conn, const vault::KeySet& me, const InvitePeer& peer) {
  auto user = db::users::get_user(conn, peer.user_id);
  if (!user) {
    // A user without a row can't be the local one. Other lookup failures are passed on as errors
    // instead of being read as "no".
    if (user.error().kind() == AppError::Kind::NotFound) return false;
    return fail(user.error());
  }
  const auto key = key_from_hex(peer.signing_key);
  // A peer that names the local user's id with a different signing key isn't an own device; it
  // goes on to the invite checks, which compare the key again.
  return key && same_key(user->ed25519_pubkey, *key) && peer.user_id == me.user_id();
}

struct StoredInvite {
  std::string role;
  std::vector<std::uint8_t> secret_hash;
  std::int64_t expires_at = 0;
  bool revoked = false;
  std::optional<std::string> used_by;
};

Result<std::optional<StoredInvite>> find_invite(db::Connection& conn, const JoinRequest& request) {
  // The reads below go by position in this list: role is 2, secret_hash 3, expires_at 5, revoked 6
  // and used_by 7. A column added before one of them shifts its index.
  BC_TRY(auto st, conn.prepare("SELECT id, team_id, role, secret_hash, created_at, expires_at, revoked, used_by, "
                               "used_by_name, used_at FROM team_invites WHERE id = ? AND team_id = ?"));
  st.bind_all(request.invite_id, request.team_id);
  BC_TRY(bool row, st.step());
  if (!row) return std::optional<StoredInvite>{};
  return std::optional<StoredInvite>(
      StoredInvite{st.text(2), st.blob(3), st.int64(5), st.int64(6) != 0, st.opt_text(7)});
}

// Compares every byte whatever the first difference, so timing tells nothing of the stored hash.
bool secret_matches(std::string_view presented, std::span<const std::uint8_t> stored_hash) {
  std::string lower(presented);
  // Only A to Z are lowered, so "AB12" and "ab12" give the same hash. Sizes are compared before
  // sodium_memcmp because it reads hash.size() bytes from both buffers.
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  const auto hash = invite_secret_hash(lower);
  return stored_hash.size() == hash.size() && sodium_memcmp(stored_hash.data(), hash.data(), hash.size()) == 0;
}

struct MemberRow {
  std::vector<std::uint8_t> ed25519_pubkey;
  bool deleted = false;
};

// Unlike member_role this also finds removed rows, so a returning user is recognised and their row
// can be revived.
Result<std::optional<MemberRow>> find_member(db::Connection& conn, std::string_view team_id, std::string_view user_id) {
  BC_TRY(auto st,
         conn.prepare("SELECT ed25519_pubkey, is_deleted FROM team_members WHERE team_id = ? AND user_id = ?"));
  st.bind_all(team_id, user_id);
  BC_TRY(bool row, st.step());
  if (!row) return std::optional<MemberRow>{};
  return std::optional<MemberRow>(MemberRow{st.blob(0), st.int64(1) != 0});
}

// The peer was added and the invite marked used (committed), with this role.
struct Added {
  db::teams::Role role;
};
using Step = std::variant<Joined, Refused, Added>;

Result<Step> redeem_in_transaction(db::Connection& conn, const vault::Vault& vault, const vault::KeySet& me,
                                   const InvitePeer& peer, const JoinRequest& request) {
  // The transaction runs on conn itself, so the helpers called with conn below are part of it.
  // Immediate mode takes SQLite's write lock now, and no other connection can write between the
  // checks and the commit.
  BC_TRY(auto tx, db::Transaction::begin(conn, db::Transaction::Mode::Immediate));
  const std::string& team_id = request.team_id;

  BC_TRY(auto invite, find_invite(conn, request));
  // An unknown invite and a wrong secret get the same answer, so the peer can't tell which ids
  // exist.
  if (!invite || !secret_matches(request.secret, invite->secret_hash)) return refuse(request, peer, kInvalidInviteText);
  // Use is tested before revocation and expiry so that a repeated request still succeeds. A peer
  // that joined at time 10 with an invite expiring at 20 and asks again at 30 gets Joined while it
  // is a live member.
  if (invite->used_by) {
    if (*invite->used_by != peer.user_id) return refuse(request, peer, kUsedInviteText);
    BC_TRY(auto role, member_role(conn, team_id, peer.user_id));
    if (!role) return refuse(request, peer, kUsedInviteText);
    BC_TRY(auto team, db::teams::get_team(conn, team_id));
    return Joined{team.team_id, team.name};
  }
  if (invite->revoked) return refuse(request, peer, kRevokedInviteText);
  if (invite->expires_at <= now_ms()) return refuse(request, peer, kExpiredInviteText);
  if (!db::teams::require_admin(conn, team_id)) return refuse(request, peer, kInviterNotAdminText);
  const auto role = db::teams::parse_role(invite->role);
  if (!role) return refuse(request, peer, kUnknownRoleText);
  const auto signing = key_from_hex(peer.signing_key);
  const auto encryption = key_from_hex(peer.encryption_key);
  if (!signing || !encryption) return refuse(request, peer, kMalformedKeysText);
  if (auto known = db::users::get_user(conn, peer.user_id); known && !same_key(known->ed25519_pubkey, *signing))
    return refuse(request, peer, kOtherKeyText);
  BC_TRY(auto member, find_member(conn, team_id, peer.user_id));
  // A member row, live or removed, keeps its keys: another signing key is another person.
  if (member && !same_key(member->ed25519_pubkey, *signing)) return refuse(request, peer, kOtherKeyText);
  // Reading the keys under the write lock leaves no gap for a rotation on another connection: one
  // committed earlier is seen here, and one that starts later finds the new member among the live
  // members.
  BC_TRY(auto keys, my_wrapped_keys(conn, vault, team_id));
  const std::int64_t now = now_ms();

  // No row inserts one, a removed row is revived with the invite's role, and a live row is left
  // alone: it keeps its present role, yet the invite is still used up.
  if (!member) {
    BC_TRY_VOID(conn.run("INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, "
                         "x25519_pubkey, added_by, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         team_id, peer.user_id, peer.display_name, db::teams::role_text(*role),
                         std::span<const std::uint8_t>(*signing), std::span<const std::uint8_t>(*encryption),
                         me.user_id(), now, now));
  } else if (member->deleted) {
    BC_TRY_VOID(conn.run("UPDATE team_members SET is_deleted = 0, role = ?, display_name = ?, added_by = ?, "
                         "updated_at = ? WHERE team_id = ? AND user_id = ?",
                         db::teams::role_text(*role), peer.display_name, me.user_id(), now, team_id, peer.user_id));
  }
  // Older versions are wrapped too, not just the current one. A copy left from an earlier
  // membership stays as it is, since wrap_for_member ignores conflicts.
  for (const auto& k : keys)
    BC_TRY_VOID(wrap_for_member(conn, team_id, k.version, k.key.span(), peer.user_id, *encryption, me.user_id(), now));
  BC_TRY_VOID(conn.run("UPDATE team_invites SET used_by = ?, used_by_name = ?, used_at = ? "
                       "WHERE id = ? AND used_by IS NULL",
                       peer.user_id, peer.display_name, now, request.invite_id));
  // The count is read straight after the update, before another statement can replace it.
  // Returning here skips the commit of the member row and key copies.
  if (conn.changes() != 1) return refuse(request, peer, kUsedInviteText);
  BC_TRY_VOID(tx.commit());
  return Added{*role};
}

Result<Step> redeem_step(const db::Pool& pool, const vault::Vault& vault, const InvitePeer& peer,
                         const JoinRequest& request) {
  BC_TRY(auto me, vault.keys());
  BC_TRY(auto lease, pool.acquire());
  BC_TRY(bool own, is_own_device(*lease, *me, peer));
  if (own) return Refused{std::string(kOwnDeviceText)};
  return redeem_in_transaction(*lease, vault, *me, peer, request);
}

}  // namespace

std::optional<std::array<std::uint8_t, 32>> key_from_hex(std::string_view text) {
  const auto bytes = hex_decode(text);
  // 64 hex digits make 32 bytes; 62 digits decode to 31 and give none.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::ranges::copy(*bytes, key.begin());
  return key;
}

asio::awaitable<Result<RedeemAnswer>> redeem_invite(db::Pool pool, std::shared_ptr<vault::Vault> vault, InvitePeer peer,
                                                    JoinRequest request) {
  BC_CO_TRY(auto step, redeem_step(pool, *vault, peer, request));
  // Joined at this point comes from an invite this peer had used before. Nothing was written now,
  // so flush and maintenance are skipped.
  if (auto* joined = std::get_if<Joined>(&step)) co_return RedeemAnswer(std::move(*joined));
  if (auto* refused = std::get_if<Refused>(&step)) co_return RedeemAnswer(std::move(*refused));
  const auto role = std::get<Added>(step).role;

  BC_CO_TRY_VOID(co_await after_membership_change(pool, vault, request.team_id));
  log()->info("team {}: {} ({}) joined as {} with invite {}", request.team_id, shown(peer.display_name),
              shown(peer.user_id), db::teams::role_text(role), request.invite_id);
  BC_CO_TRY(auto team, db::teams::get_team(pool, request.team_id));
  co_return RedeemAnswer(Joined{team.team_id, team.name});
}

}  // namespace bc::membership
