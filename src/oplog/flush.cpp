#include "oplog/flush.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "oplog/access.hpp"
#include "oplog/flat_json.hpp"
#include "oplog/op.hpp"
#include "oplog/rebuild.hpp"
#include "oplog/tables.hpp"
#include "util/time.hpp"
#include "util/ulid.hpp"
#include "vault/vault.hpp"

namespace bc::oplog {
namespace {

using json = nlohmann::json;

struct OutboxEntry {
  std::string target_table;
  std::string record_id;
  std::string team_id;
  std::optional<std::string> old_row;
  std::string new_row;
};

// An image's members in ascending byte order of their names; a name given twice keeps its last
// value, as a JSON document reader would.
Result<std::vector<flat::Member>> parse_image(const std::string& text) {
  auto members = flat::parse_object(text);
  if (!members) return fail(AppError::json("outbox image is not a JSON object"));
  std::stable_sort(members->begin(), members->end(),
                   [](const flat::Member& a, const flat::Member& b) { return a.key < b.key; });
  std::vector<flat::Member> out;
  out.reserve(members->size());
  for (auto& m : *members) {
    if (!out.empty() && out.back().key == m.key)
      out.back() = std::move(m);
    else
      out.push_back(std::move(m));
  }
  return out;
}

// JSON equality in the change log's sense: same type and value; numbers only in the same
// representation (non-negative integer, negative integer, float); arrays and objects member-wise.
bool same_json(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_json(a[i], b[i])) return false;
      return true;
    }
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !same_json(it.value(), *other)) return false;
      }
      return true;
    }
    default: return a == b;  // same type here: scalar comparison by value
  }
}

// Whether an after-image member differs from the before-image (sorted by name). Equal texts are
// equal values; other texts are compared as JSON values.
bool member_changed(const std::vector<flat::Member>& before, const flat::Member& m) {
  auto it = std::lower_bound(before.begin(), before.end(), m.key,
                             [](const flat::Member& b, const std::string& key) { return b.key < key; });
  if (it == before.end() || it->key != m.key) return true;
  if (it->raw == m.raw) return false;
  const json a = json::parse(it->raw, nullptr, false);
  const json b = json::parse(m.raw, nullptr, false);
  return a.is_discarded() || b.is_discarded() || !same_json(a, b);
}

Result<std::size_t> flush_in_transaction(db::Connection& conn, vault::Vault& vault, const vault::KeySet& keys) {
  std::vector<OutboxEntry> entries;
  {
    BC_TRY(auto st, conn.prepare("SELECT target_table, record_id, team_id, old_row, new_row FROM oplog_outbox "
                                 "ORDER BY seq"));
    for (;;) {
      BC_TRY(bool more, st.step());
      if (!more) break;
      entries.push_back({st.text(0), st.text(1), st.text(2), st.opt_text(3), st.text(4)});
    }
  }
  if (entries.empty()) return std::size_t{0};

  BC_TRY(const std::int64_t mark, max_rowid(conn));
  std::size_t count = 0;
  std::map<std::string, bool> teams;

  std::string payload_text;
  std::vector<std::string_view> changed_keys;
  for (const auto& entry : entries) {
    const tables::SyncedTable* table = tables::get(entry.target_table);
    if (!table) continue;
    BC_TRY(auto after, parse_image(entry.new_row));
    std::optional<std::vector<flat::Member>> before;
    if (entry.old_row) {
      BC_TRY(before, parse_image(*entry.old_row));
    }
    // The payload: changed members in ascending byte order of their names, each value exactly as
    // it stands in the after-image. The field-clock patch names the same members.
    payload_text.assign("{");
    changed_keys.clear();
    bool deleting = false;
    for (const auto& m : after) {
      if (before && !member_changed(*before, m)) continue;
      if (!changed_keys.empty()) payload_text.push_back(',');
      payload_text.append(m.raw_key).append(":").append(m.raw);
      changed_keys.push_back(m.raw_key);
      deleting = deleting || (m.key == "is_deleted" && m.raw == "1");
    }
    if (changed_keys.empty()) continue;
    payload_text.push_back('}');

    BC_TRY(const Hlc hlc, vault.tick_clock());
    Op op;
    op.op_id = new_ulid();
    op.team_id = entry.team_id;
    op.target_table = entry.target_table;
    op.record_id = entry.record_id;
    op.action = !before ? "INSERT" : deleting ? "DELETE" : "UPDATE";
    op.payload_json = payload_text;
    op.hlc = hlc.to_string();
    op.sign_with(keys);
    BC_TRY_VOID(insert_op(conn, op, std::nullopt));
    affected_teams(teams, op);

    // Every patch value is the same clock text (hex digits, dashes, letters: nothing to escape).
    std::string patch("{");
    for (const auto key : changed_keys) {
      if (patch.size() > 1) patch.push_back(',');
      patch.append(key).append(":\"").append(op.hlc).push_back('"');
    }
    patch.push_back('}');
    BC_TRY(auto clocks, conn.prepare(table->clocks_sql));
    clocks.bind_all(patch, op.record_id, op.team_id);
    BC_TRY_VOID(clocks.run());
    ++count;
  }

  for (const auto& [team_id, members_changed] : teams) {
    BC_TRY(auto check, access::validate(conn, team_id, mark, members_changed));
    for (const auto& rejected : check.rejected) {
      BC_TRY_VOID(conn.run("DELETE FROM operations_log WHERE rowid = ?", rejected.rowid));
      --count;
      if (const auto* table = tables::get(rejected.target_table))
        BC_TRY_VOID(rebuild_record(conn, *table, rejected.record_id, team_id));
    }
    bool members = false;
    for (const auto& [table_name, record_id] : check.changed) {
      if (const auto* table = tables::get(table_name)) BC_TRY_VOID(rebuild_record(conn, *table, record_id, team_id));
      members = members || table_name == "team_members";
    }
    if (members) BC_TRY_VOID(refresh_users(conn, team_id));
  }

  BC_TRY_VOID(conn.exec("DELETE FROM oplog_outbox"));
  return count;
}

}  // namespace

Status insert_op(db::Connection& conn, const Op& op, const std::optional<std::string>& source_node) {
  BC_TRY(auto st, conn.prepare("INSERT INTO operations_log (op_id, team_id, target_table, record_id, action, "
                               "payload_json, hlc, author_user_id, author_device_id, signature, received_at, "
                               "source_node, valid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  st.bind_all(op.op_id, op.team_id, op.target_table, op.record_id, op.action, op.payload_json, op.hlc,
              op.author_user_id, op.author_device_id, op.signature, now_ms(), source_node,
              std::int64_t{team_founder_digest(op.team_id) ? 0 : 1});
  return st.run();
}

bool field_changed(const json* before, std::string_view field, const json& value) {
  if (!before) return true;
  auto it = before->find(field);
  if (it == before->end()) return true;
  return !same_json(*it, value);
}

void affected_teams(std::map<std::string, bool>& teams, const Op& op) {
  if (!team_founder_digest(op.team_id)) return;
  auto [it, fresh] = teams.try_emplace(op.team_id, false);
  it->second = it->second || op.target_table == "team_members";
}

Status refresh_users(db::Connection& conn, std::string_view team_id) {
  const std::int64_t now = now_ms();
  BC_TRY_VOID(conn.run("INSERT OR IGNORE INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, "
                       "created_at, updated_at) SELECT user_id, display_name, ed25519_pubkey, x25519_pubkey, ?2, ?2 "
                       "FROM team_members WHERE team_id = ?1",
                       team_id, now));
  return conn.run("UPDATE users SET display_name = (SELECT m.display_name FROM team_members m "
                  "WHERE m.team_id = ?1 AND m.user_id = users.user_id), updated_at = ?2 "
                  "WHERE EXISTS (SELECT 1 FROM team_members m WHERE m.team_id = ?1 AND m.user_id = users.user_id "
                  "AND m.ed25519_pubkey = users.ed25519_pubkey AND m.display_name <> users.display_name) "
                  "AND users.user_id <> COALESCE((SELECT value FROM app_settings WHERE key = 'identity.user_id'), '')",
                  team_id, now);
}

Result<std::int64_t> max_rowid(db::Connection& conn) {
  BC_TRY(auto st, conn.prepare("SELECT COALESCE(MAX(rowid), 0) FROM operations_log"));
  BC_TRY(bool row, st.step());
  return row ? st.int64(0) : 0;
}

Result<std::size_t> flush_outbox(db::Connection& conn, vault::Vault& vault) {
  if (!vault.is_unlocked()) return std::size_t{0};
  BC_TRY(auto keys, vault.keys());
  BC_TRY(auto tx, db::Transaction::begin(conn, db::Transaction::Mode::Immediate));
  BC_TRY(const std::size_t count, flush_in_transaction(conn, vault, *keys));
  // Also when nothing was stored: skipped entries (empty payloads, unknown tables) are consumed.
  BC_TRY_VOID(tx.commit());
  return count;
}

Result<std::size_t> flush_outbox(const db::Pool& pool, vault::Vault& vault) {
  if (!vault.is_unlocked()) return std::size_t{0};
  BC_TRY(auto lease, pool.acquire());
  return flush_outbox(*lease, vault);
}

asio::awaitable<Result<std::size_t>> flush(db::Pool pool, std::shared_ptr<vault::Vault> vault) {
  auto guard = co_await vault->oplog_lock().lock();
  co_return flush_outbox(pool, *vault);
}

}  // namespace bc::oplog
