/*
 * Creates the versions of a team's key, wraps them for each member into team_keys rows and loads
 * the local user's own copies into the vault. rotate commits a new version to the database and
 * then hands it to the vault. maintain_keys loads the stored copies, lets maintain_team repair
 * each team, and flushes once if anything was written. The rows are the lasting record and the
 * vault is filled from them or after a commit. A team's current version is the one
 * teams.key_version names, not the highest, because version numbers are drawn at random.
 */
#include "membership/team_keys.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "db/teams.hpp"
#include "oplog/access.hpp"
#include "oplog/flush.hpp"
#include "util/big_endian.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/ulid.hpp"
#include "vault/keywrap.hpp"

// g++ 12 reports Asio's awaitable frames (allocated by its recycling allocator and freed by the
// matching operator delete) as mismatched once it inlines them; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bc::membership {
namespace {

constexpr const char* kLogTarget = "brindlecrest_lib::membership";

// A stored key version; rows from peers may hold any integer, and only 1..2^32-1 names a version.
std::optional<std::uint32_t> stored_version(std::int64_t v) {
  // 0, negative numbers and 4294967296 give none, while 4294967295 passes, so the cast below can't
  // lose bits.
  if (v <= 0 || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

AppError bad_version() { return AppError::crypto("invalid key version"); }

struct WrappedRow {
  std::string team_id;
  std::int64_t version = 0;
  std::vector<std::uint8_t> wrapped;
};

// The statement must select team_id, key_version and wrapped_key in that order, and must have a
// second placeholder exactly when b is given.
Result<std::vector<WrappedRow>> rows_for(db::Connection& conn, std::string_view sql, std::string_view a,
                                         std::optional<std::string_view> b = std::nullopt) {
  BC_TRY(auto st, conn.prepare(sql));
  st.bind(1, a);
  if (b) st.bind(2, *b);
  std::vector<WrappedRow> rows;
  for (;;) {
    BC_TRY(bool row, st.step());
    if (!row) break;
    rows.push_back({st.text(0), st.int64(1), st.blob(2)});
  }
  return rows;
}

Result<SecretBytes> open_row(const vault::KeySet& keys, const WrappedRow& row) {
  const auto version = stored_version(row.version);
  if (!version) return fail(bad_version());
  // The label is rebuilt from the row's own team and version and must equal the one
  // wrap_for_member used when wrapping.
  return unwrap_team_key(keys, row.wrapped, wrap_label(row.team_id, *version));
}

struct Recipient {
  std::string user_id;
  std::vector<std::uint8_t> x25519;
};

// The local user is in this list too while their row is live, which is how a rotation also stores
// a copy for them.
Result<std::vector<Recipient>> live_members(db::Connection& conn, std::string_view team_id) {
  BC_TRY(auto st, conn.prepare("SELECT user_id, x25519_pubkey FROM team_members WHERE team_id = ? AND is_deleted = 0"));
  st.bind(1, team_id);
  std::vector<Recipient> out;
  for (;;) {
    BC_TRY(bool row, st.step());
    if (!row) break;
    out.push_back({st.text(0), st.blob(1)});
  }
  return out;
}

// Whether a `team_keys` row of the team's current version names someone without a live member row.
Result<bool> current_key_reached_a_leaver(db::Connection& conn, std::string_view team_id) {
  // Only copies of the current version count. After a rotation the new version has rows for live
  // members only, so this turns false again and maintenance doesn't rotate on every run. Copies of
  // older versions held by people who left don't matter here.
  BC_TRY(auto st, conn.prepare("SELECT 1 FROM team_keys k JOIN teams t ON t.team_id = k.team_id "
                               "AND k.key_version = t.key_version WHERE k.team_id = ?1 AND NOT EXISTS "
                               "(SELECT 1 FROM team_members m WHERE m.team_id = ?1 "
                               "AND m.user_id = k.recipient_user_id AND m.is_deleted = 0) LIMIT 1"));
  st.bind(1, team_id);
  return st.step();
}

struct MissingCopy {
  std::string user_id;
  std::vector<std::uint8_t> x25519;
  std::int64_t version = 0;
};

// Every live member paired with every version the local user holds, where the member has no row.
Result<std::vector<MissingCopy>> missing_copies(db::Connection& conn, std::string_view team_id,
                                                std::string_view my_user_id) {
  // If the local user holds versions 7 and 9 and member B has a row for 7 only, the result is the
  // pair (B, 9). Versions the local user has no copy of are left out, as they couldn't be wrapped
  // from here.
  BC_TRY(auto st, conn.prepare("SELECT m.user_id, m.x25519_pubkey, v.key_version FROM team_members m "
                               "JOIN (SELECT DISTINCT key_version FROM team_keys "
                               "WHERE team_id = ?1 AND recipient_user_id = ?2) v "
                               "WHERE m.team_id = ?1 AND m.is_deleted = 0 AND NOT EXISTS "
                               "(SELECT 1 FROM team_keys k WHERE k.team_id = ?1 AND k.key_version = v.key_version "
                               "AND k.recipient_user_id = m.user_id) "
                               "ORDER BY m.user_id, v.key_version"));
  st.bind_all(team_id, my_user_id);
  std::vector<MissingCopy> out;
  for (;;) {
    BC_TRY(bool row, st.step());
    if (!row) break;
    out.push_back({st.text(0), st.blob(1), st.int64(2)});
  }
  return out;
}

Status wrap_missing_copies(const db::Pool& pool, const vault::Vault& vault, std::string_view team_id,
                           const std::string& my_user_id, const std::vector<MissingCopy>& missing) {
  BC_TRY(auto lease, pool.acquire());
  // The keys are read and opened before the transaction, which keeps the write lock short. The
  // list of missing copies is older still; a copy that was added meanwhile is harmless, since
  // wrap_for_member leaves an existing row alone.
  BC_TRY(auto held, my_wrapped_keys(*lease, vault, team_id));
  const std::int64_t now = now_ms();
  BC_TRY(auto tx, db::Transaction::begin(*lease, db::Transaction::Mode::Immediate));
  for (const auto& copy : missing) {
    const auto version = stored_version(copy.version);
    if (!version) return fail(bad_version());
    auto key = std::find_if(held.begin(), held.end(), [&](const TeamKey& k) { return k.version == *version; });
    // The whole batch fails before the commit if one version has no opened key, so the copies are
    // stored together or not at all.
    if (key == held.end())
      return fail(AppError::crypto("missing key version " + std::to_string(*version) + " for this workspace"));
    BC_TRY_VOID(
        wrap_for_member(*lease, team_id, *version, key->key.span(), copy.user_id, copy.x25519, my_user_id, now));
  }
  return tx.commit();
}

// One team's maintenance; gives whether it wrote anything.
Result<bool> maintain_team(const db::Pool& pool, vault::Vault& vault, const std::string& team_id) {
  BC_TRY(auto role, db::teams::my_role(pool, team_id));
  // Only an admin's device repairs a team; for anyone else this is a success that wrote nothing.
  if (role != db::teams::Role::Admin) return false;
  BC_TRY(auto keys, vault.keys());
  bool leaver = false;
  std::vector<MissingCopy> missing;
  {
    // The block gives the lease back before rotate_key or wrap_missing_copies acquires one of its
    // own, so this function holds no second connection.
    BC_TRY(auto lease, pool.acquire());
    BC_TRY(leaver, current_key_reached_a_leaver(*lease, team_id));
    if (!leaver) {
      BC_TRY(missing, missing_copies(*lease, team_id, keys->user_id()));
    }
  }
  if (leaver) {
    logger(kLogTarget)->info("team {}: the current key reached someone who left; rotating", team_id);
    BC_TRY_VOID(rotate_key(pool, vault, team_id));
    // A rotation ends this team's turn. The new version already goes to every live member, and
    // older copies someone may lack are left to a later run.
    return true;
  }
  if (missing.empty()) return false;
  logger(kLogTarget)->info("team {}: wrapping {} missing workspace keys for members", team_id, missing.size());
  BC_TRY_VOID(wrap_missing_copies(pool, vault, team_id, keys->user_id(), missing));
  return true;
}

}  // namespace

// Team "abc" and version 7 give "abc/7". Wrapping and unwrapping both depend on this exact text,
// so changing its form would cut off the rows already stored.
std::string wrap_label(std::string_view team_id, std::uint32_t version) {
  std::string label(team_id);
  label.push_back('/');
  label.append(std::to_string(version));
  return label;
}

// The part after the dot is a digest of the founder's public key, which ties the id to that key.
std::string new_team_id(const vault::PublicKey& founder_ed25519) {
  return new_ulid() + "." + oplog::access::founder_digest(founder_ed25519);
}

// Draws until the value is neither 0 nor in use: with 5 used, the draws 0, 5, 8 give 8. The loop
// has no other end, so draw must sooner or later produce a free number.
std::uint32_t new_key_version(std::span<const std::uint32_t> used, const std::function<std::uint32_t()>& draw) {
  for (;;) {
    const std::uint32_t v = draw();
    if (v != 0 && std::find(used.begin(), used.end(), v) == used.end()) return v;
  }
}

// The number is random over 32 bits instead of the last one plus 1, so two devices that rotate
// without knowing of each other will hardly pick the same version.
std::uint32_t new_key_version(std::span<const std::uint32_t> used) {
  return new_key_version(used, [] {
    std::uint8_t bytes[4];
    randombytes_buf(bytes, sizeof bytes);
    return load_u32_be(bytes);
  });
}

Status wrap_for_member(db::Connection& conn, std::string_view team_id, std::uint32_t version,
                       std::span<const std::uint8_t> key, std::string_view recipient_user_id,
                       std::span<const std::uint8_t> recipient_x25519, std::string_view creator_user_id,
                       std::int64_t time_ms) {
  // A member row with a key of another length stops here, and with it the caller's whole
  // operation, before that caller commits.
  if (recipient_x25519.size() != 32) return fail(AppError::crypto(std::string(kMalformedMemberKeyText)));
  BC_TRY(auto wrapped, security::wrap_key(recipient_x25519, key, wrap_label(team_id, version)));
  // An existing copy for the same recipient and version wins and the call still succeeds, so
  // repeating it is harmless. The function opens no transaction; callers run it inside theirs,
  // together with the writes that belong to it.
  return conn.run("INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, "
                  "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
                  team_id, std::int64_t{version}, recipient_user_id, wrapped, creator_user_id, time_ms, time_ms);
}

Result<SecretBytes> unwrap_team_key(const vault::KeySet& keys, std::span<const std::uint8_t> wrapped,
                                    std::string_view label) {
  return security::unwrap_key(keys.encryption_secret(), wrapped, label);
}

// Strict where open_team_keys is lenient: a single copy that can't be opened fails the call.
// Callers wrap these keys for others and would otherwise pass on an incomplete set. No rows give
// an empty list.
Result<std::vector<TeamKey>> my_wrapped_keys(db::Connection& conn, const vault::Vault& vault,
                                             std::string_view team_id) {
  BC_TRY(auto keys, vault.keys());
  BC_TRY(auto rows, rows_for(conn,
                             "SELECT team_id, key_version, wrapped_key FROM team_keys "
                             "WHERE team_id = ? AND recipient_user_id = ?",
                             team_id, keys->user_id()));
  std::vector<TeamKey> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    BC_TRY(auto key, open_row(*keys, row));
    // open_row has already refused a version outside the 32-bit range, so the cast keeps the
    // value.
    out.push_back({static_cast<std::uint32_t>(row.version), std::move(key)});
  }
  return out;
}

Result<std::vector<TeamKey>> my_wrapped_keys(const db::Pool& pool, const vault::Vault& vault,
                                             std::string_view team_id) {
  BC_TRY(auto lease, pool.acquire());
  return my_wrapped_keys(*lease, vault, team_id);
}

Status open_team_keys(const db::Pool& pool, vault::Vault& vault) {
  BC_TRY(auto keys, vault.keys());
  BC_TRY(auto lease, pool.acquire());
  BC_TRY(auto rows,
         rows_for(*lease, "SELECT team_id, key_version, wrapped_key FROM team_keys WHERE recipient_user_id = ?",
                  keys->user_id()));
  for (const auto& row : rows) {
    // Versions the vault already has are skipped, so repeated calls unwrap only what is new.
    if (const auto v = stored_version(row.version); v && vault.team_key(row.team_id, *v)) continue;
    // A copy that can't be opened is logged and passed over, so one bad row doesn't keep the other
    // teams' keys from loading. It is tried again at the next call.
    auto key = open_row(*keys, row);
    if (!key) {
      logger(kLogTarget)
          ->warn("could not open workspace key {} of team {}: {}", row.version, row.team_id, key.error().display());
      continue;
    }
    BC_TRY_VOID(vault.insert_team_key(row.team_id, static_cast<std::uint32_t>(row.version), key->span()));
  }
  // Runs after the keys were inserted. Removed teams and those still at version 0 are left out,
  // and a number too large to be a version is skipped.
  BC_TRY(auto st, lease->prepare("SELECT team_id, key_version FROM teams WHERE is_deleted = 0 AND key_version > 0"));
  for (;;) {
    BC_TRY(bool row, st.step());
    if (!row) break;
    if (const auto v = stored_version(st.int64(1))) BC_TRY_VOID(vault.set_current_key_version(st.text(0), *v));
  }
  return {};
}

namespace {

// With admins_only the right is checked inside the write transaction. Without it the caller
// answers for the check: write_removal has made it for remove_member, and maintain_team looks at
// the role itself.
Status rotate(const db::Pool& pool, vault::Vault& vault, std::string_view team_id, bool admins_only) {
  BC_TRY(auto keys, vault.keys());
  BC_TRY(auto lease, pool.acquire());
  // The versions in use and the live members are read inside the write transaction, so a member
  // added meanwhile cannot miss the new key.
  BC_TRY(auto tx, db::Transaction::begin(*lease, db::Transaction::Mode::Immediate));
  if (admins_only) BC_TRY_VOID(db::teams::require_admin(tx.conn(), team_id));
  std::vector<std::uint32_t> used;
  {
    // Covers the copies of every recipient, not just the local user's, so a version this device
    // never received isn't given out twice. Stored numbers outside the valid range can be ignored,
    // as a draw can't produce them.
    BC_TRY(auto st, lease->prepare("SELECT DISTINCT key_version FROM team_keys WHERE team_id = ?"));
    st.bind(1, team_id);
    for (;;) {
      BC_TRY(bool row, st.step());
      if (!row) break;
      if (const auto v = stored_version(st.int64(0))) used.push_back(*v);
    }
  }
  const std::uint32_t version = new_key_version(used);
  SecretBytes key(vault::kTeamKeySize);
  randombytes_buf(key.data(), key.size());
  // All live members get the new version in the same transaction that makes it current, so
  // teams.key_version doesn't point to a version they have no copy of.
  BC_TRY(auto members, live_members(*lease, team_id));
  const std::int64_t now = now_ms();
  for (const auto& m : members)
    BC_TRY_VOID(wrap_for_member(*lease, team_id, version, key.span(), m.user_id, m.x25519, keys->user_id(), now));
  BC_TRY_VOID(lease->run("UPDATE teams SET key_version = ?, updated_at = ? WHERE team_id = ?", std::int64_t{version},
                         now, team_id));
  BC_TRY_VOID(tx.commit());
  // The vault is told after the commit, so it can't hold a version the database lacks. If this
  // step fails, a later open_team_keys can load the key from the local user's own row.
  BC_TRY_VOID(vault.insert_team_key(team_id, version, key.span()));
  return vault.set_current_key_version(team_id, version);
}

}  // namespace

Status rotate_key(const db::Pool& pool, vault::Vault& vault, std::string_view team_id) {
  return rotate(pool, vault, team_id, false);
}

Status rotate_key_as_admin(const db::Pool& pool, vault::Vault& vault, std::string_view team_id) {
  return rotate(pool, vault, team_id, true);
}

asio::awaitable<Status> after_membership_change(db::Pool pool, std::shared_ptr<vault::Vault> vault,
                                                std::string team_id) {
  // The membership change is flushed before the maintenance, which flushes again only if it wrote
  // rows itself.
  BC_CO_TRY_VOID(co_await oplog::flush(pool, vault));
  std::set<std::string> teams;
  teams.insert(std::move(team_id));
  co_return co_await maintain_keys(std::move(pool), std::move(vault), std::move(teams));
}

asio::awaitable<Status> maintain_keys(db::Pool pool, std::shared_ptr<vault::Vault> vault,
                                      std::set<std::string> team_ids) {
  // Comes first so that copies stored since the last call are in the vault, and the current
  // versions set, before the teams are looked at.
  BC_CO_TRY_VOID(open_team_keys(pool, *vault));
  bool changed = false;
  for (const auto& team_id : team_ids) {
    BC_CO_TRY(const bool wrote, maintain_team(pool, *vault, team_id));
    changed = changed || wrote;
  }
  // One flush serves all the teams, and a run that found nothing to repair causes none.
  if (changed) BC_CO_TRY_VOID(co_await oplog::flush(pool, vault));
  co_return Status{};
}

}  // namespace bc::membership
