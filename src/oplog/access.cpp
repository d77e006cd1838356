/*
 * Decides which operations of a team's log count, by replaying its membership operations and
 * judging the other operations against the roles that replay yields. TeamRules::read loads the
 * membership operations in (hlc, op_id) order, finds the founder whose key matches the digest in
 * the team id, then passes each operation through membership_counts and, if accepted,
 * apply_membership. That fills a map of members with their keys and role histories, which counts
 * later queries through role_at. validate drives this over stored rows and writes back the flags
 * that differ. Signature checks go through one process-wide cache, guarded by a mutex because
 * callers share it.
 */
#include "oplog/access.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "util/hex.hpp"
#include "vault/keywrap.hpp"
#include "vault/labels.hpp"

namespace bc::oplog::access {
namespace {

using json = nlohmann::json;
using Digest = std::array<std::uint8_t, 32>;

// The key is already a cryptographic digest, so its leading bytes are spread evenly enough to
// serve as the hash. memcpy reads them without alignment or aliasing trouble.
struct DigestHash {
  std::size_t operator()(const Digest& d) const {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// Verdicts of signature checks. The key is a digest of everything the verdict depends on, so a
// cached answer can never be reused for different bytes; the map is bounded and simply emptied
// when full (a miss only costs one verification).
class VerifyCache {
public:
  static VerifyCache& instance() {
    static VerifyCache c;
    return c;
  }
  // The lock is released between find and put, so two threads may verify the same operation at
  // once. Both reach the same verdict, and the second emplace leaves the entry as it is.
  std::optional<bool> find(const Digest& d) {
    std::lock_guard lock(mu_);
    auto it = map_.find(d);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void put(const Digest& d, bool ok) {
    std::lock_guard lock(mu_);
    // Emptying before the insert keeps the map at no more than kCapacity entries.
    if (map_.size() >= kCapacity) map_.clear();
    map_.emplace(d, ok);
  }

private:
  static constexpr std::size_t kCapacity = 200'000;
  std::mutex mu_;
  std::unordered_map<Digest, bool, DigestHash> map_;
};

// Strict order of log positions: hlc as text first, op_id to break ties. It has to agree with the
// ORDER BY hlc, op_id in TeamRules::read, because role_at searches histories built in that order.
bool position_less(std::string_view hlc_a, std::string_view op_a, std::string_view hlc_b, std::string_view op_b) {
  if (hlc_a != hlc_b) return hlc_a < hlc_b;
  return op_a < op_b;
}

// Parsing with exceptions turned off makes malformed text a discarded value. That, like a
// non-object, becomes {}, so the lookups that follow find no member instead of throwing.
json parse_payload(const std::string& text) {
  json p = json::parse(text, nullptr, false);
  if (p.is_discarded() || !p.is_object()) return json::object();
  return p;
}

// Rejects true, 1.0 and -1 as well as 2. The later get<std::uint64_t>() calls on is_deleted rely
// on this check having passed.
bool is_flag(const json& v) {
  // A JSON integer 0 or 1; nlohmann reads non-negative integers as unsigned.
  return v.is_number_unsigned() && v.get<std::uint64_t>() <= 1;
}

// A missing role and an unreadable one both give none, so a caller that must tell them apart also
// asks payload.contains("role").
std::optional<Role> payload_role(const json& payload) {
  auto it = payload.find("role");
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return db::teams::parse_role(it->get_ref<const std::string&>());
}

using UserKeys = std::unordered_map<std::string, std::vector<std::uint8_t>>;

bool stored_key_matches(const UserKeys& users, const std::string& user_id, const Key& key) {
  auto it = users.find(user_id);
  if (it == users.end()) return true;  // an unknown user passes
  // The size test comes first because std::equal reads 32 bytes from the stored vector.
  return it->second.size() == 32 && std::equal(key.begin(), key.end(), it->second.begin());
}

// Whether a membership operation counts under the replayed state (rules in order).
bool membership_counts(const MemberMap& members, const UserKeys& users, const Op& op, const json& payload) {
  auto author = members.find(op.author_user_id);
  // A removed member keeps an entry in the map, so the deleted flag has to be tested too. The
  // state here is that of the replay so far, which makes the author's standing the one just before
  // this operation.
  if (author == members.end() || author->second.deleted || !author->second.role) return false;
  if (!verify_cached(op, author->second.ed25519)) return false;
  // A role that is present but unreadable refuses the whole operation; otherwise apply_membership
  // would skip it silently and still count the rest.
  if (payload.contains("role") && !payload_role(payload)) return false;
  if (auto d = payload.find("is_deleted"); d != payload.end() && !is_flag(*d)) return false;

  const Role role = *author->second.role;
  // Readers and editors may touch only their own record, to rename themselves or to leave. So
  // {"display_name": "Al"} and {"is_deleted": 1} pass, while {"is_deleted": 0} fails, as does a
  // payload naming a role.
  if (role == Role::Reader || role == Role::Editor) {
    if (op.record_id != op.author_user_id) return false;
    for (auto it = payload.begin(); it != payload.end(); ++it)
      if (it.key() != "display_name" && it.key() != "is_deleted") return false;
    if (auto d = payload.find("is_deleted"); d != payload.end() && d->get<std::uint64_t>() == 0) return false;
    return true;
  }
  // ADMIN.
  auto target = members.find(op.record_id);
  // Keys of an existing member are fixed: an admin's operation may repeat them but not change
  // them. Verification depends on this, since a member has one key for the whole log and older
  // signatures are checked against it.
  if (target != members.end()) {
    if (payload.contains("ed25519_pubkey")) {
      auto k = key_field(payload, "ed25519_pubkey");
      if (!k || *k != target->second.ed25519) return false;
    }
    if (payload.contains("x25519_pubkey")) {
      auto k = key_field(payload, "x25519_pubkey");
      if (!k || *k != target->second.x25519) return false;
    }
    return true;
  }
  // A new member needs a role, a name and both keys. apply_membership dereferences the keys for a
  // fresh entry without testing them, so these checks must stay ahead of it.
  if (!payload.contains("role")) return false;
  auto name = payload.find("display_name");
  if (name == payload.end() || !name->is_string()) return false;
  auto ed = key_field(payload, "ed25519_pubkey");
  auto x = key_field(payload, "x25519_pubkey");
  if (!ed || !x) return false;
  return stored_key_matches(users, op.record_id, *ed);
}

// Call only after membership_counts accepted the same operation against the same map. Role and
// deletion are kept apart: removing an Editor records none in the history but leaves s.role, so a
// later {"is_deleted": 0} without a role brings the member back as Editor.
void apply_membership(MemberMap& members, const Op& op, const json& payload) {
  auto [it, fresh] = members.try_emplace(op.record_id);
  MemberState& s = it->second;
  if (fresh) {
    s.ed25519 = *key_field(payload, "ed25519_pubkey");
    s.x25519 = *key_field(payload, "x25519_pubkey");
  }
  if (auto r = payload_role(payload)) s.role = r;
  if (auto d = payload.find("is_deleted"); d != payload.end()) s.deleted = d->get<std::uint64_t>() == 1;
  // Appending keeps the history ascending only because operations are replayed in position order.
  s.history.push_back({op.hlc, op.op_id, s.deleted ? std::nullopt : s.role});
}

struct MembershipOp {
  Op op;
  json payload;
};

}  // namespace

std::string founder_digest(std::span<const std::uint8_t> ed25519_public) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(labels::kTeamFounder.data()),
                            labels::kTeamFounder.size());
  // The zero byte separates the label from the key in the hashed input.
  const unsigned char zero = 0;
  crypto_hash_sha256_update(&st, &zero, 1);
  crypto_hash_sha256_update(&st, ed25519_public.data(), ed25519_public.size());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  return hex_encode(std::span<const std::uint8_t>(digest, 16));
}

std::optional<Key> key_field(const json& payload, std::string_view member) {
  auto it = payload.find(member);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  auto bytes = hex_decode(it->get_ref<const std::string&>());
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Key k;
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

// An operation does not see its own effect. With history entries at h1 (Editor) and h5 (removed),
// a position at h5 with the same op_id still gives Editor, and any later one gives none. Positions
// before the first entry also give none.
std::optional<Role> role_at(const MemberMap& members, std::string_view user_id, std::string_view hlc,
                            std::string_view op_id) {
  if (members.empty()) return std::nullopt;
  auto it = members.find(std::string(user_id));
  if (it == members.end()) return std::nullopt;
  const auto& h = it->second.history;
  // The history is in ascending position order: find the last entry strictly before the position.
  auto pos = std::partition_point(h.begin(), h.end(),
                                  [&](const HistoryEntry& e) { return position_less(e.hlc, e.op_id, hlc, op_id); });
  if (pos == h.begin()) return std::nullopt;
  return std::prev(pos)->role;
}

bool verify_cached(const Op& op, std::span<const std::uint8_t> public_key) {
  const auto bytes = op.signing_bytes();
  Digest d;
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, d.size());
  // The lengths go in first so that the split between key and signature is part of the digest: a
  // 32-byte key with a 64-byte signature hashes differently from the same bytes split 33 and 63.
  const std::uint8_t lens[2] = {static_cast<std::uint8_t>(public_key.size()),
                                static_cast<std::uint8_t>(op.signature.size())};
  crypto_generichash_update(&st, lens, sizeof lens);
  crypto_generichash_update(&st, public_key.data(), public_key.size());
  crypto_generichash_update(&st, op.signature.data(), op.signature.size());
  crypto_generichash_update(&st, bytes.data(), bytes.size());
  crypto_generichash_final(&st, d.data(), d.size());
  auto& cache = VerifyCache::instance();
  if (auto hit = cache.find(d)) return *hit;
  const bool ok = security::verify_signature(public_key, bytes, op.signature);
  cache.put(d, ok);
  return ok;
}

Result<std::optional<TeamRules>> TeamRules::read(db::Connection& conn, std::string_view team_id) {
  const auto team_digest = team_founder_digest(team_id);
  // Without a founder digest the result is an empty optional, which differs from rules without
  // members: the latter means no founder was found, and then no operation of the team counts.
  if (!team_digest) return std::optional<TeamRules>();

  // Membership operations, every one whatever its flag, in position order. The unary plus keeps
  // the planner on the (target_table, record_id) index: membership operations are few, a team's
  // whole log may be large.
  std::vector<MembershipOp> membership;
  {
    BC_TRY(auto st, conn.prepare("SELECT op_id, team_id, target_table, record_id, action, payload_json, hlc, "
                                 "author_user_id, author_device_id, signature FROM operations_log "
                                 "WHERE target_table = 'team_members' AND +team_id = ? ORDER BY hlc, op_id"));
    st.bind(1, team_id);
    for (;;) {
      BC_TRY(bool more, st.step());
      if (!more) break;
      BC_TRY(auto op, read_op(st));
      json payload = parse_payload(op.payload_json);
      membership.push_back({std::move(op), std::move(payload)});
    }
  }

  // The known keys are loaded once, so the replay runs without further queries.
  UserKeys users;
  {
    BC_TRY(auto st, conn.prepare("SELECT user_id, ed25519_pubkey FROM users"));
    for (;;) {
      BC_TRY(bool more, st.step());
      if (!more) break;
      users.emplace(st.text(0), st.blob(1));
    }
  }

  TeamRules rules;
  MemberMap& members = rules.members_;
  // The founder is the author of the first self-addressed operation that carries both keys,
  // matches the digest in the team id, agrees with any stored key and verifies. The key comes from
  // the payload itself, and the digest is what ties it to this team.
  for (const auto& m : membership) {
    auto ed = key_field(m.payload, "ed25519_pubkey");
    auto x = key_field(m.payload, "x25519_pubkey");
    if (!ed || !x) continue;
    if (m.op.author_user_id != m.op.record_id) continue;
    if (founder_digest(*ed) != *team_digest) continue;
    if (!stored_key_matches(users, m.op.author_user_id, *ed)) continue;
    if (!verify_cached(m.op, *ed)) continue;
    MemberState founder;
    // The empty position sorts before any real one, so the founder is Admin from the start of the
    // log, even for operations placed ahead of the founding one.
    founder.history.push_back({"", "", Role::Admin});
    founder.ed25519 = *ed;
    founder.x25519 = *x;
    founder.role = Role::Admin;
    members.emplace(m.op.author_user_id, std::move(founder));
    break;
  }

  if (!members.empty()) {
    // The replay starts again from the first operation, so the founding operation is judged and
    // counted like the others.
    for (const auto& m : membership) {
      if (!membership_counts(members, users, m.op, m.payload)) continue;
      apply_membership(members, m.op, m.payload);
      rules.counted_.insert(m.op.op_id);
    }
  }
  return std::optional<TeamRules>(std::move(rules));
}

bool TeamRules::counts(const Op& op) const {
  // Looks only at the replay's result, so a membership operation stored after read() ran is not
  // found here.
  if (op.target_table == "team_members") return counted_.contains(op.op_id);
  auto author = members_.find(op.author_user_id);
  if (author == members_.end() || !verify_cached(op, author->second.ed25519)) return false;
  // The role is taken at the operation's own position, not at the end of the log: what an Editor
  // wrote before being removed still counts, and what is placed after the removal does not.
  auto role = role_at(members_, op.author_user_id, op.hlc, op.op_id);
  if (!role) return false;
  if (op.target_table == "teams") {
    if (*role != Role::Admin) return false;
    const json payload = parse_payload(op.payload_json);
    auto p = payload.find("is_personal");
    return p == payload.end() || (p->is_number_integer() && p->get<std::int64_t>() == 0);
  }
  if (op.target_table == "team_keys") {
    if (*role != Role::Admin) return false;
    // The recipient follows the first colon, so "3:alice" gives "alice". That user must hold some
    // role at this position; Reader is enough.
    const auto colon = op.record_id.find(':');
    const std::string_view recipient =
        colon == std::string::npos ? std::string_view{} : std::string_view(op.record_id).substr(colon + 1);
    return role_at(members_, recipient, op.hlc, op.op_id).has_value();
  }
  return *role == Role::Editor || *role == Role::Admin;
}

Result<CheckResult> validate(db::Connection& conn, std::string_view team_id, std::int64_t mark, bool members_changed) {
  CheckResult result;
  BC_TRY(const auto rules, TeamRules::read(conn, team_id));
  if (!rules) return result;

  std::vector<OpRow> rows;
  {
    // Deciding the whole team walks the team's index; deciding only the newest rows walks the log
    // from the mark (the unary plus keeps the planner off the team index there, which would visit
    // every operation of the team).
    BC_TRY(auto st, conn.prepare(members_changed
                                     ? std::string_view("SELECT rowid, valid, op_id, team_id, target_table, record_id, "
                                                        "action, payload_json, hlc, author_user_id, author_device_id, "
                                                        "signature FROM operations_log "
                                                        "WHERE team_id = ?1 AND rowid > ?2 ORDER BY rowid")
                                     : std::string_view("SELECT rowid, valid, op_id, team_id, target_table, record_id, "
                                                        "action, payload_json, hlc, author_user_id, author_device_id, "
                                                        "signature FROM operations_log "
                                                        "WHERE +team_id = ?1 AND rowid > ?2 ORDER BY rowid")));
    // A membership operation with an early hlc can change roles beneath rows stored long ago, so
    // in that case the bound drops from the mark to 0.
    st.bind(1, team_id).bind(2, members_changed ? std::int64_t{0} : mark);
    for (;;) {
      BC_TRY(bool more, st.step());
      if (!more) break;
      BC_TRY(auto row, read_op_row(st));
      rows.push_back(std::move(row));
    }
  }

  // The rows are all in memory by now, so no UPDATE runs while a SELECT is still stepping through
  // the same table.
  for (const auto& row : rows) {
    const Op& op = row.op;
    const bool counts = rules->counts(op);
    if (counts != row.valid) {
      BC_TRY_VOID(
          conn.run("UPDATE operations_log SET valid = ? WHERE rowid = ?", std::int64_t{counts ? 1 : 0}, row.rowid));
      result.changed.emplace(op.target_table, op.record_id);
    }
    // Only rows above the mark are reported as rejected. With mark 100, row 90 losing its flag
    // appears in changed alone, while a new row 101 that was stored with 0 and does not count
    // appears in rejected alone.
    if (!counts && row.rowid > mark) result.rejected.push_back({op.target_table, row.rowid, op.record_id});
  }
  return result;
}

}  // namespace bc::oplog::access
