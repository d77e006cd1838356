#include "oplog/apply.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

#include "db/tags.hpp"
#include "db/teams.hpp"
#include "oplog/access.hpp"
#include "oplog/flush.hpp"
#include "oplog/tables.hpp"
#include "util/hlc.hpp"
#include "util/json_depth.hpp"
#include "util/time.hpp"
#include "vault/keywrap.hpp"
#include "vault/vault.hpp"

// g++ 12 reports Asio's awaitable frames (allocated by its recycling allocator and freed by the
// matching operator delete) as mismatched once it inlines them; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bc::oplog {
namespace {

using json = nlohmann::json;

// A record of a workspace: (workspace id, table, record id), ordered in that order.
using RecordKey = std::tuple<std::string, std::string, std::string>;

// A received copy of an operation whose op id is stored already, with a stored copy that does not
// count; decided once the batch's own membership changes are known.
struct Contested {
  std::size_t index;  // in the batch
};

// A team's access check done as its operations are stored: the rules read once, and the result
// validate() would give for the stored operations (each counts or is rejected; a counting one
// changed its flag from the 0 it would have been stored with).
struct DecidedTeam {
  access::TeamRules rules;
  access::CheckResult check;
};

struct Batch {
  Batch(db::Connection& c, vault::Vault& v, std::string_view s, std::int64_t t)
      : conn(c), vault(v), source(s), now(t) {}
  db::Connection& conn;
  vault::Vault& vault;
  std::string source;
  std::int64_t now;  // the one-day bound is measured from here
  std::int64_t log_mark = 0;
  std::map<std::string, bool> teams;  // team id -> members changed
  std::set<RecordKey> touched;        // records of workspaces without a founder digest, and displaced ones
  std::set<std::string> tag_teams;
  std::vector<Contested> contested;
  // True when no operation of the batch targets team_members: no team's membership, and no known
  // user, changes before the access checks, so each team operation is decided as it is stored.
  bool decide_at_store = false;
  std::map<std::string, DecidedTeam> decided;
  ApplyOutcome out;
};

std::string member_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

Result<std::optional<std::vector<std::uint8_t>>> known_key(db::Connection& conn, std::string_view user_id) {
  BC_TRY(auto st, conn.prepare("SELECT ed25519_pubkey FROM users WHERE user_id = ?"));
  st.bind(1, user_id);
  BC_TRY(bool row, st.step());
  if (!row) return std::optional<std::vector<std::uint8_t>>{};
  return std::optional<std::vector<std::uint8_t>>(st.blob(0));
}

Result<bool> holds_workspace_key(db::Connection& conn, std::string_view team_id, std::string_view user_id) {
  BC_TRY(auto st, conn.prepare("SELECT 1 FROM team_keys WHERE team_id = ? AND recipient_user_id = ? LIMIT 1"));
  st.bind_all(team_id, user_id);
  return st.step();
}

Result<std::optional<OpRow>> stored_copy(db::Connection& conn, std::string_view op_id) {
  BC_TRY(auto st, conn.prepare("SELECT rowid, valid, op_id, team_id, target_table, record_id, action, payload_json, "
                               "hlc, author_user_id, author_device_id, signature FROM operations_log WHERE op_id = ?"));
  st.bind(1, op_id);
  BC_TRY(bool row, st.step());
  if (!row) return std::optional<OpRow>{};
  BC_TRY(auto r, read_op_row(st));
  return std::optional<OpRow>(std::move(r));
}

// A stored copy stays when it counts: a team's copy by its flag (the access check verified it),
// another workspace's copy also by its signature under its author's known key.
Result<bool> stored_copy_counts(db::Connection& conn, const OpRow& stored) {
  if (!stored.valid) return false;
  if (team_founder_digest(stored.op.team_id)) return true;
  BC_TRY(auto key, known_key(conn, stored.op.author_user_id));
  return key && stored.op.verify(*key);
}

// Whether the stored copy keeps its op id against a received one: the same copy (the common
// repeat, decided without verifying anything), or a stored copy that counts.
Result<bool> keeps_op_id(db::Connection& conn, const OpRow& stored, const Op& received) {
  if (stored.op == received) return true;
  return stored_copy_counts(conn, stored);
}

// The record-id shape rule of check 10 for a pair of payload members.
bool pair_shape_holds(const Op& op, const json& payload, const char* first, const char* second) {
  const auto a = payload.find(first);
  const auto b = payload.find(second);
  if (a != payload.end() && b != payload.end()) return op.record_id == member_text(*a) + ":" + member_text(*b);
  if (a == payload.end() && b == payload.end()) return is_pair_record_id(op.record_id);
  return false;
}

// Checks 2 to 12 in order: none when the operation may be stored, else the refusal text.
Result<std::optional<std::string>> refusal(Batch& b, const Op& op) {
  using R = std::optional<std::string>;
  const tables::SyncedTable* table = tables::get(op.target_table);
  if (!table) return R("unknown table " + op.target_table);
  if (op.action != "INSERT" && op.action != "UPDATE" && op.action != "DELETE") return R("unknown action " + op.action);
  if (op.op_id.empty() || op.op_id.size() > 64 || op.record_id.empty() || op.team_id.empty())
    return R(std::string(kMissingIdsText));
  const bool personal = !team_founder_digest(op.team_id);
  if (personal) {
    BC_TRY(auto key, known_key(b.conn, op.author_user_id));
    if (!key) return R(std::string(kUnknownAuthorText));
    if (!op.verify(*key)) return R(std::string(kBadSignatureText));
  }
  auto hlc = Hlc::parse(op.hlc);
  if (!hlc) return R(hlc.error().display());
  if (hlc->node != op.author_device_id) return R(std::string(kOtherDeviceText));
  // A payload from a peer is read only once its nesting is known to be shallow: no column value
  // nests, and a deep one would cost the reader its stack and memory.
  if (!json_depth_within(op.payload_json, kMaxPayloadDepth)) return R(std::string(kTooDeepText));
  const json payload = json::parse(op.payload_json, nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) return R(std::string(kNotObjectText));
  for (auto it = payload.begin(); it != payload.end(); ++it) {  // std::map: ascending names
    const tables::Column* column = table->column(it.key());
    if (!column) return R("unknown field " + it.key());
    if (!tables::fits(*column, it.value())) return R("wrong type for field " + it.key());
  }
  bool shape = true;
  if (op.target_table == "teams")
    shape = op.record_id == op.team_id;
  else if (op.target_table == "team_keys")
    shape = pair_shape_holds(op, payload, "key_version", "recipient_user_id");
  else if (op.target_table == "connection_tags")
    shape = pair_shape_holds(op, payload, "connection_id", "tag_id");
  if (!shape) return R(std::string(kRecordIdShapeText));
  if (personal) {
    if (op.target_table == "team_members") return R(std::string(kNoMembersText));
    BC_TRY(const bool member, holds_workspace_key(b.conn, op.team_id, op.author_user_id));
    if (!member) return R(std::string(kNotInWorkspaceText));
  }
  const std::uint64_t max_wall = static_cast<std::uint64_t>(std::max<std::int64_t>(b.now, 0) + kMaxAheadMs);
  auto within = b.vault.observe_clock_bounded(*hlc, max_wall);
  if (!within) return R(within.error().display());
  if (!*within) return R("timestamp " + op.hlc + " is more than a day ahead of this device's clock");
  return R{};
}

// The team's rules for deciding at store time, read at its first operation of the batch; none
// when the batch's operations are decided afterwards.
Result<DecidedTeam*> decided_team(Batch& b, const std::string& team_id) {
  if (!b.decide_at_store || !team_founder_digest(team_id)) return nullptr;
  if (auto it = b.decided.find(team_id); it != b.decided.end()) return &it->second;
  BC_TRY(auto rules, access::TeamRules::read(b.conn, team_id));
  if (!rules) return nullptr;
  return &b.decided.emplace(team_id, DecidedTeam{std::move(*rules), {}}).first->second;
}

Status store(Batch& b, const Op& op) {
  BC_TRY(DecidedTeam * team, decided_team(b, op.team_id));
  if (team) {
    const bool counts = team->rules.counts(op);
    BC_TRY_VOID(insert_op(b.conn, op, b.source, counts));
    if (counts)
      team->check.changed.emplace(op.target_table, op.record_id);
    else
      team->check.rejected.push_back({op.target_table, b.conn.last_insert_rowid(), op.record_id});
  } else {
    BC_TRY_VOID(insert_op(b.conn, op, b.source));
  }
  affected_teams(b.teams, op);
  if (!team_founder_digest(op.team_id)) b.touched.emplace(op.team_id, op.target_table, op.record_id);
  ++b.out.applied;
  return {};
}

// Takes a stored copy out of the log; a copy that counted leaves its record to be rebuilt.
Status displace(Batch& b, const OpRow& stored) {
  BC_TRY_VOID(b.conn.run("DELETE FROM operations_log WHERE rowid = ?", stored.rowid));
  if (stored.valid) b.touched.emplace(stored.op.team_id, stored.op.target_table, stored.op.record_id);
  return {};
}

Status take(Batch& b, const Op& op, std::size_t index) {
  BC_TRY(auto stored, stored_copy(b.conn, op.op_id));
  // A team's operation stored by this batch is not decided before the batch's access check, also
  // when its verdict was written as it was stored.
  if (stored && stored->rowid > b.log_mark && team_founder_digest(stored->op.team_id)) stored->valid = false;
  if (stored) {
    BC_TRY(const bool keep, keeps_op_id(b.conn, *stored, op));
    if (keep) {
      ++b.out.duplicates;
      return {};
    }
  }
  BC_TRY(auto reason, refusal(b, op));
  if (reason) {
    b.out.rejected.emplace_back(op.op_id, std::move(*reason));
    return {};
  }
  if (!stored) return store(b, op);
  // A stored copy that does not count, and another copy that passed the checks. In a workspace
  // without a founder digest the checks include the signature and the author's key, so this copy
  // counts: it takes the op id. A team's copy is tried once the batch's membership is known.
  if (team_founder_digest(op.team_id)) {
    b.contested.push_back({index});
    return {};
  }
  BC_TRY_VOID(displace(b, *stored));
  return store(b, op);
}

// Records in rebuild order: by workspace, then table in registry order (a table's parents before
// it: teams, credentials, connections, tags, links), then record id. Foreign keys are checked at
// commit, but while a child waits for its parent SQLite looks for the children of every parent row
// written, and the columns that refer to connections and credentials have no index: children
// first made that a scan of the table per record.
std::vector<RecordKey> parents_first(const std::set<RecordKey>& records) {
  const auto rank = [](const std::string& table) {
    const auto all = tables::all();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].name == table) return i;
    return all.size();
  };
  std::vector<RecordKey> out(records.begin(), records.end());
  std::stable_sort(out.begin(), out.end(), [&](const RecordKey& a, const RecordKey& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
    return rank(std::get<1>(a)) < rank(std::get<1>(b));
  });
  return out;
}

Status rebuild(Batch& b, const RecordKey& key) {
  const auto& [team_id, table_name, record_id] = key;
  const tables::SyncedTable* table = tables::get(table_name);
  if (!table) return {};
  if (table_name == "tags") b.tag_teams.insert(team_id);
  return apply_record(b.conn, *table, record_id, team_id, b.out.conflicts);
}

// Step 5 for one team: decide, count, rebuild what changed.
Status decide_team(Batch& b, const std::string& team_id, std::int64_t mark, bool members_changed) {
  access::CheckResult check;
  if (auto decided = b.decided.find(team_id); decided != b.decided.end()) {
    check = std::move(decided->second.check);
  } else {
    BC_TRY(check, access::validate(b.conn, team_id, mark, members_changed));
  }
  const std::size_t refused = std::min(check.rejected.size(), b.out.applied);
  b.out.applied -= refused;
  b.out.denied += check.rejected.size();
  bool members = false;
  for (const auto& [table_name, record_id] : check.changed) {
    if (table_name == "tags") b.tag_teams.insert(team_id);
    if (table_name == "teams" || table_name == "team_keys" || table_name == "team_members")
      b.out.teams_to_maintain.insert(team_id);
    members = members || table_name == "team_members";
  }
  std::set<RecordKey> changed;
  for (const auto& [table_name, record_id] : check.changed) changed.emplace(team_id, table_name, record_id);
  for (const auto& key : parents_first(changed)) BC_TRY_VOID(rebuild(b, key));
  if (members) BC_TRY_VOID(refresh_users(b.conn, team_id));
  return {};
}

Result<bool> row_counts(db::Connection& conn, std::string_view op_id) {
  BC_TRY(auto st, conn.prepare("SELECT valid FROM operations_log WHERE op_id = ?"));
  st.bind(1, op_id);
  BC_TRY(bool row, st.step());
  return row && st.int64(0) == 1;
}

// A team's copy against a stored copy that did not count: it takes the op id only when it counts
// itself, so a relaying device can squat an op id neither with a tampered copy nor, the other way
// round, displace a genuine copy that does not count yet.
Status try_contested(Batch& b, const Op& op) {
  BC_TRY(auto stored, stored_copy(b.conn, op.op_id));
  if (stored) {
    BC_TRY(const bool keep, keeps_op_id(b.conn, *stored, op));
    if (keep) {
      ++b.out.duplicates;
      return {};
    }
  }
  BC_TRY_VOID(b.conn.exec("SAVEPOINT contested_copy"));
  std::map<std::string, bool> teams;
  affected_teams(teams, op);
  if (stored) {
    affected_teams(teams, stored->op);
    BC_TRY_VOID(b.conn.run("DELETE FROM operations_log WHERE rowid = ?", stored->rowid));
  }
  BC_TRY(const std::int64_t mark, max_rowid(b.conn));
  BC_TRY_VOID(insert_op(b.conn, op, b.source));
  std::vector<access::CheckResult> checks;
  for (const auto& [team_id, members_changed] : teams) {
    BC_TRY(auto check, access::validate(b.conn, team_id, mark, members_changed));
    checks.push_back(std::move(check));
  }
  BC_TRY(const bool counts, row_counts(b.conn, op.op_id));
  if (!counts) {
    BC_TRY_VOID(b.conn.exec("ROLLBACK TO contested_copy; RELEASE contested_copy"));
    ++b.out.duplicates;
    return {};
  }
  BC_TRY_VOID(b.conn.exec("RELEASE contested_copy"));
  ++b.out.applied;
  auto check = checks.begin();
  for (const auto& [team_id, members_changed] : teams) {
    bool members = false;
    for (const auto& [table_name, record_id] : check->changed) {
      if (table_name == "teams" || table_name == "team_keys" || table_name == "team_members")
        b.out.teams_to_maintain.insert(team_id);
      members = members || table_name == "team_members";
      BC_TRY_VOID(rebuild(b, {team_id, table_name, record_id}));
    }
    if (members) BC_TRY_VOID(refresh_users(b.conn, team_id));
    ++check;
  }
  if (stored && stored->valid)
    BC_TRY_VOID(rebuild(b, {stored->op.team_id, stored->op.target_table, stored->op.record_id}));
  return {};
}

// Step 7 for one workspace: every live key/value pair held by more than one tag is folded into the
// tag with the smallest id, which takes the first colour of the others when it has none. Only where
// the local user may write: elsewhere the merge's operations would not count, and their undoing
// would leave rows behind that differ from device to device; a device that may write merges them.
Status merge_duplicate_tags(Batch& b, const std::string& team_id) {
  BC_TRY(const auto role, db::teams::my_role(b.conn, team_id));
  if (role != db::teams::Role::Editor && role != db::teams::Role::Admin) return {};
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    BC_TRY(auto st, b.conn.prepare("SELECT key, value FROM tags WHERE team_id = ? AND is_deleted = 0 "
                                   "GROUP BY key, value HAVING COUNT(*) > 1"));
    st.bind(1, team_id);
    for (;;) {
      BC_TRY(bool row, st.step());
      if (!row) break;
      pairs.emplace_back(st.text(0), st.text(1));
    }
  }
  const std::int64_t now = now_ms();
  for (const auto& [key, value] : pairs) {
    std::vector<std::pair<std::string, std::optional<std::string>>> tags;
    {
      BC_TRY(auto st, b.conn.prepare("SELECT id, color FROM tags WHERE team_id = ? AND key = ? AND value = ? "
                                     "AND is_deleted = 0 ORDER BY id"));
      st.bind_all(team_id, key, value);
      for (;;) {
        BC_TRY(bool row, st.step());
        if (!row) break;
        tags.emplace_back(st.text(0), st.opt_text(1));
      }
    }
    if (tags.size() < 2) continue;
    const std::string survivor = tags.front().first;
    if (!tags.front().second) {
      auto coloured = std::find_if(tags.begin() + 1, tags.end(), [](const auto& t) { return t.second.has_value(); });
      if (coloured != tags.end())
        BC_TRY_VOID(
            b.conn.run("UPDATE tags SET color = ?, updated_at = ? WHERE id = ?", *coloured->second, now, survivor));
    }
    std::vector<std::string> others;
    for (auto it = tags.begin() + 1; it != tags.end(); ++it) others.push_back(it->first);
    BC_TRY_VOID(db::tags::merge_into(b.conn, team_id, others, survivor, now));
    b.out.merged_tags += others.size();
  }
  return {};
}

Result<std::int64_t> outbox_mark(db::Connection& conn) {
  BC_TRY(auto st, conn.prepare("SELECT COALESCE(MAX(seq), 0) FROM oplog_outbox"));
  BC_TRY(bool row, st.step());
  return row ? st.int64(0) : 0;
}

// The records the tag merge wrote (its outbox entries above `mark`).
Result<std::set<RecordKey>> written_since(db::Connection& conn, std::int64_t mark) {
  BC_TRY(auto st, conn.prepare("SELECT team_id, target_table, record_id FROM oplog_outbox WHERE seq > ?"));
  st.bind(1, mark);
  std::set<RecordKey> out;
  for (;;) {
    BC_TRY(bool row, st.step());
    if (!row) break;
    out.emplace(st.text(0), st.text(1), st.text(2));
  }
  return out;
}

struct BatchResult {
  ApplyOutcome outcome;
  std::set<RecordKey> merged;  // records written by the tag merge
};

Result<BatchResult> run_batch(db::Connection& conn, vault::Vault& vault, std::span<const Op> ops,
                              std::string_view source_node, std::int64_t now) {
  Batch b(conn, vault, source_node, now);
  BC_TRY_VOID(conn.exec("PRAGMA defer_foreign_keys = ON"));
  BC_TRY(const std::int64_t outbox_before, outbox_mark(conn));
  BC_TRY(b.log_mark, max_rowid(conn));
  b.decide_at_store =
      std::none_of(ops.begin(), ops.end(), [](const Op& op) { return op.target_table == "team_members"; });

  for (std::size_t i = 0; i < ops.size(); ++i) BC_TRY_VOID(take(b, ops[i], i));

  for (const auto& key : parents_first(b.touched)) BC_TRY_VOID(rebuild(b, key));
  for (const auto& [team_id, members_changed] : b.teams)
    BC_TRY_VOID(decide_team(b, team_id, b.log_mark, members_changed));
  for (const auto& c : b.contested) BC_TRY_VOID(try_contested(b, ops[c.index]));

  BC_TRY_VOID(conn.run("DELETE FROM oplog_outbox WHERE seq > ?", outbox_before));

  BC_TRY(const std::int64_t merge_mark, outbox_mark(conn));
  for (const auto& team_id : b.tag_teams) BC_TRY_VOID(merge_duplicate_tags(b, team_id));
  BatchResult result{std::move(b.out), {}};
  if (result.outcome.merged_tags > 0) {
    BC_TRY(result.merged, written_since(conn, merge_mark));
  }
  return result;
}

// After the merge was signed: the merged records are written again from their operations, as
// every other device writes them, so the devices hold the same bytes.
Status rebuild_merged(db::Connection& conn, const std::set<RecordKey>& records) {
  BC_TRY(auto tx, db::Transaction::begin(conn, db::Transaction::Mode::Immediate));
  BC_TRY(const std::int64_t mark, outbox_mark(conn));
  Conflicts ignored;
  for (const auto& [team_id, table_name, record_id] : records) {
    if (const auto* table = tables::get(table_name))
      BC_TRY_VOID(apply_record(conn, *table, record_id, team_id, ignored));
  }
  BC_TRY_VOID(conn.run("DELETE FROM oplog_outbox WHERE seq > ?", mark));
  return tx.commit();
}

}  // namespace

bool is_pair_record_id(std::string_view record_id) { return record_id.find(':') != std::string_view::npos; }

Result<ApplyOutcome> apply_ops(db::Connection& conn, vault::Vault& vault, std::span<const Op> ops,
                               std::string_view source_node, std::int64_t now) {
  BC_TRY(auto result, run_batch(conn, vault, ops, source_node, now));
  return std::move(result.outcome);
}

Result<ApplyOutcome> apply_ops(db::Connection& conn, vault::Vault& vault, std::span<const Op> ops,
                               std::string_view source_node) {
  return apply_ops(conn, vault, ops, source_node, now_ms());
}

asio::awaitable<Result<ApplyOutcome>> apply_batch(db::Pool pool, std::shared_ptr<vault::Vault> vault,
                                                  std::vector<Op> ops, std::string source_node) {
  auto guard = co_await vault->oplog_lock().lock();
  BC_CO_TRY(auto lease, pool.acquire());
  BC_CO_TRY_VOID(flush_outbox(*lease, *vault));
  BatchResult result;
  {
    BC_CO_TRY(auto tx, db::Transaction::begin(*lease, db::Transaction::Mode::Immediate));
    BC_CO_TRY(result, run_batch(*lease, *vault, ops, source_node, now_ms()));
    BC_CO_TRY_VOID(tx.commit());
  }
  if (result.outcome.merged_tags > 0) {
    BC_CO_TRY_VOID(flush_outbox(*lease, *vault));
    BC_CO_TRY_VOID(rebuild_merged(*lease, result.merged));
  }
  co_return std::move(result.outcome);
}

}  // namespace bc::oplog
