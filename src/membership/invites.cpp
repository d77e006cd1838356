/*
 * Creates, lists and revokes the invites kept in the device's team_invites table, and writes the
 * link that carries a new one. create_invite checks the caller, draws a random secret, stores its
 * hash, commits, and only then builds the link around the plain secret. Creating and listing
 * select the same ten columns in the same order, because read_invite picks them by position. Links
 * written here are read back by read_invite_link, which finds values by key and undoes the
 * percent-encoding.
 */
#include "membership/invites.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "db/users.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/ulid.hpp"
#include "vault/labels.hpp"
#include "vault/vault.hpp"

namespace bc::membership {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works byte by byte, so a UTF-8 "é" (C3 A9) becomes "%C3%A9". A plus sign is escaped as "%2B",
// which matters because the link reader turns a bare "+" into a space.
std::string percent_encode(std::string_view value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    // char may be signed; without the cast a byte above 0x7F could give a negative index into
    // kDigits.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0F]);
    }
  }
  return out;
}

// A row of the ten `team_invites` columns (id, team_id, role, secret_hash, created_at, expires_at,
// revoked, used_by, used_by_name, used_at) as an Invite; none for an unknown role text.
std::optional<Invite> read_invite(const db::Statement& st) {
  // The indexes follow the column list above, so a change to either query's columns must be made
  // here as well. Columns 3 (secret_hash) and 7 (used_by) are passed over on purpose: an Invite
  // goes to the user interface.
  const auto role = db::teams::parse_role(st.text(2));
  if (!role) return std::nullopt;
  Invite i;
  i.id = st.text(0);
  i.team_id = st.text(1);
  i.role = *role;
  i.created_at = st.int64(4);
  i.expires_at = st.int64(5);
  i.revoked = st.int64(6) != 0;
  i.used_by_name = st.opt_text(8);
  i.used_at = st.opt_int64(9);
  return i;
}

}  // namespace

nlohmann::ordered_json Invite::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["teamId"] = team_id;
  j["role"] = db::teams::role_text(role);
  j["createdAt"] = created_at;
  j["expiresAt"] = expires_at;
  j["revoked"] = revoked;
  // Unused invites carry explicit nulls, so both keys are present in every answer.
  j["usedByName"] = used_by_name ? nlohmann::ordered_json(*used_by_name) : nlohmann::ordered_json(nullptr);
  j["usedAt"] = used_at ? nlohmann::ordered_json(*used_at) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json CreatedInvite::to_json() const {
  nlohmann::ordered_json j;
  j["invite"] = invite.to_json();
  j["token"] = token;
  return j;
}

// Hashes the label, a zero byte and the secret in one running state. The label keeps this hash
// apart from a plain SHA-256 of the same secret, and the zero byte marks where the label ends. The
// input is the secret's hex text, not the 16 bytes behind it, so letter case changes the result.
std::array<std::uint8_t, 32> invite_secret_hash(std::string_view secret) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(labels::kInvite.data()),
                            labels::kInvite.size());
  const unsigned char zero = 0;
  crypto_hash_sha256_update(&state, &zero, 1);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return digest;
}

std::string invite_link(std::string_view team_id, std::string_view invite_id, std::string_view secret,
                        std::optional<db::teams::Role> role, std::optional<std::int64_t> expires_at,
                        std::string_view team_name, std::string_view inviter_name, std::string_view share_address) {
  std::string link(kInviteLinkPrefix);
  link += "v=1&team=" + percent_encode(team_id) + "&id=" + percent_encode(invite_id) + "&secret=";
  // Added as it is: the secret made by create_invite is hex, which needs no escaping.
  link += secret;
  if (role) link += "&role=" + std::string(db::teams::role_text(*role));
  if (expires_at) link += fmt::format("&exp={}", *expires_at);
  link += "&name=" + percent_encode(team_name) + "&from=" + percent_encode(inviter_name) +
          "&peer=" + percent_encode(share_address);
  return link;
}

// The first failing step returns before the commit, so no link is handed out for an invite that
// was not stored. The team and user records are read in the same transaction as the insert; their
// names go into the link.
Result<CreatedInvite> create_invite(const db::Pool& pool, const vault::Vault& vault,
                                    const std::optional<std::string>& share_address, std::string_view team_id,
                                    db::teams::Role role, std::int64_t hours) {
  if (!share_address) return fail(AppError::validation(std::string(kNeedsNetworkText)));
  BC_TRY(auto lease, pool.acquire());
  BC_TRY(auto tx, db::Transaction::begin(*lease, db::Transaction::Mode::Immediate));
  BC_TRY_VOID(db::teams::require_admin(tx.conn(), team_id));
  // The bounds also keep the expiry sum below far from overflow: 168 hours is 168 * 3,600,000 =
  // 604,800,000 ms.
  if (hours < kInviteMinHours || hours > kInviteMaxHours)
    return fail(AppError::validation(std::string(kInviteLifetimeText)));
  BC_TRY(auto team, db::teams::get_team(tx.conn(), team_id));
  BC_TRY(auto keys, vault.keys());
  BC_TRY(auto me, db::users::get_user(tx.conn(), keys->user_id()));

  // The secret leaves in the answer only; the device keeps its hash.
  std::array<std::uint8_t, 16> secret_bytes{};
  randombytes_buf(secret_bytes.data(), secret_bytes.size());
  const std::string secret = hex_encode(secret_bytes);
  const std::string id = new_ulid();
  const std::int64_t now = now_ms();
  const std::int64_t expires = now + hours * kHourMs;
  const auto hash = invite_secret_hash(secret);

  // RETURNING reads the stored row back, so columns not given here, such as revoked, come from the
  // table and not from a guess in this code.
  BC_TRY(auto st, tx->prepare("INSERT INTO team_invites (id, team_id, role, secret_hash, created_at, expires_at) "
                              "VALUES (?, ?, ?, ?, ?, ?) RETURNING id, team_id, role, secret_hash, created_at, "
                              "expires_at, revoked, used_by, used_by_name, used_at"));
  st.bind_all(id, team_id, db::teams::role_text(role), std::span<const std::uint8_t>(hash), now, expires);
  BC_TRY(bool row, st.step());
  if (!row) return fail(AppError::db("the new invite was not returned"));
  auto invite = read_invite(st);
  if (!invite) return fail(AppError::db("the new invite has an unknown role"));
  BC_TRY_VOID(st.run());  // finish the statement before the commit
  BC_TRY_VOID(tx.commit());

  // The log line names the team, invite, role and lifetime, but not the secret or the link.
  logger("brindlecrest_lib::membership")
      ->info("team {}: invite {} created ({}, {} h)", team_id, id, db::teams::role_text(role), hours);
  CreatedInvite out{std::move(*invite), {}};
  // This is the one moment the link can be made: the table has only the hash, so a lost link
  // cannot be rebuilt and needs a new invite.
  out.token = invite_link(team_id, id, secret, role, expires, team.name, me.display_name, *share_address);
  return out;
}

Result<std::vector<Invite>> list_invites(const db::Pool& pool, std::string_view team_id) {
  BC_TRY(auto lease, pool.acquire());
  // The limit applies before rows with an unknown role are dropped, so the list can be shorter
  // than 50 even when the team has more invites.
  BC_TRY(auto st, lease->prepare("SELECT id, team_id, role, secret_hash, created_at, expires_at, revoked, used_by, "
                                 "used_by_name, used_at FROM team_invites WHERE team_id = ? "
                                 "ORDER BY created_at DESC, id DESC LIMIT 50"));
  st.bind_all(team_id);
  std::vector<Invite> out;
  for (;;) {
    BC_TRY(bool row, st.step());
    if (!row) break;
    if (auto invite = read_invite(st)) out.push_back(std::move(*invite));
  }
  return out;
}

Status revoke_invite(const db::Pool& pool, std::string_view invite_id) {
  BC_TRY(auto lease, pool.acquire());
  // The used_by test sits in the UPDATE itself, so an invite cannot become used between a check
  // and the write. Revoking twice just sets the same flag again.
  return lease->run("UPDATE team_invites SET revoked = 1 WHERE id = ? AND used_by IS NULL", invite_id);
}

}  // namespace bc::membership
