#include "oplog/flush.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "oplog/access.hpp"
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

Result<json> parse_object(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(AppError::json("outbox image is not a JSON object"));
  return j;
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
    default:
      return a == b;  // same type here: scalar comparison by value
  }
}

std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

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

  for (const auto& entry : entries) {
    const tables::SyncedTable* table = tables::get(entry.target_table);
    if (!table) continue;
    BC_TRY(json after, parse_object(entry.new_row));
    std::optional<json> before;
    if (entry.old_row) {
      BC_TRY(before, parse_object(*entry.old_row));
    }
    // json (std::map) iterates its members in ascending byte order of their names.
    json payload = json::object();
    for (auto it = after.begin(); it != after.end(); ++it)
      if (field_changed(before ? &*before : nullptr, it.key(), it.value())) payload[it.key()] = it.value();
    if (payload.empty()) continue;

    std::string action = "UPDATE";
    if (!before) {
      action = "INSERT";
    } else if (auto d = payload.find("is_deleted"); d != payload.end() && d->is_number_integer() &&
                                                    d->get<std::int64_t>() == 1) {
      action = "DELETE";
    }
    BC_TRY(const Hlc hlc, vault.tick_clock());
    Op op;
    op.op_id = new_ulid();
    op.team_id = entry.team_id;
    op.target_table = entry.target_table;
    op.record_id = entry.record_id;
    op.action = std::move(action);
    op.payload_json = compact(payload);
    op.hlc = hlc.to_string();
    op.sign_with(keys);
    BC_TRY_VOID(insert_op(conn, op, std::nullopt));
    affected_teams(teams, op);

    json patch = json::object();
    for (auto it = payload.begin(); it != payload.end(); ++it) patch[it.key()] = op.hlc;
    BC_TRY(auto clocks, conn.prepare(table->clocks_sql));
    clocks.bind_all(compact(patch), op.record_id, op.team_id);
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
