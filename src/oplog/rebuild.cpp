#include "oplog/rebuild.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/hex.hpp"
#include "util/hlc.hpp"

namespace bc::oplog {
namespace {

using json = nlohmann::json;

struct Row {
  std::string hlc;
  std::string op_id;
  json payload;
};

struct Winner {
  const Row* row;
  const json* value;
};

bool later(const Row& a, const Row& b) {
  if (a.hlc != b.hlc) return a.hlc > b.hlc;
  return a.op_id > b.op_id;
}

bool fits_i64(const json& v) {
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return v.is_number_integer();
}

// A reference of a synced table to another record (the schema's foreign keys).
struct Reference {
  std::string_view column;  // the synced field holding the other record's id; empty: the workspace id
  std::string_view parent;  // the table referred to
  std::string_view exists_sql;
  bool nullable;  // the field may be NULL: a missing record leaves it NULL; else the row is not written
};

constexpr std::string_view kTeamExists = "SELECT 1 FROM teams WHERE team_id = ?";
constexpr std::string_view kConnectionExists = "SELECT 1 FROM connections WHERE id = ?";
constexpr Reference kWorkspace{"", "teams", kTeamExists, false};
constexpr Reference kOwnWorkspace[] = {kWorkspace};
constexpr Reference kConnectionRefs[] = {
    kWorkspace,
    {"credential_id", "credentials", "SELECT 1 FROM credentials WHERE id = ?", true},
    {"jump_host_id", "connections", kConnectionExists, true},
};
constexpr Reference kLinkRefs[] = {
    kWorkspace,
    {"connection_id", "connections", kConnectionExists, false},
    {"tag_id", "tags", "SELECT 1 FROM tags WHERE id = ?", false},
};

std::span<const Reference> references(std::string_view table) {
  if (table == "connections") return kConnectionRefs;
  if (table == "connection_tags") return kLinkRefs;
  if (table == "credentials" || table == "tags" || table == "known_hosts") return kOwnWorkspace;
  return {};
}

bool referred_to(std::string_view table) {
  return table == "teams" || table == "credentials" || table == "connections" || table == "tags";
}

// Records held back by a reference to a record this device does not hold (yet) are listed in
// device-local settings, one per (missing record, waiting record): the key is "oplog.waiting."
// and the hex forms of the missing record's table and id, then of the waiting record's table,
// workspace and id, separated by dots; the value is the waiting record as a JSON array [table,
// workspace id, record id]. They are rebuilt when the missing record is written. An entry whose
// record no longer waits costs one rebuild that changes nothing.
std::string waiting_prefix(std::string_view parent, std::string_view id) {
  return "oplog.waiting." + hex_encode(parent) + "." + hex_encode(id) + ".";
}

Status add_waiting(db::Connection& conn, std::string_view parent, std::string_view id, std::string_view table,
                   std::string_view record_id, std::string_view team_id) {
  const std::string key =
      waiting_prefix(parent, id) + hex_encode(table) + "." + hex_encode(team_id) + "." + hex_encode(record_id);
  const json entry = json::array({table, team_id, record_id});
  return conn.run("INSERT OR IGNORE INTO app_settings (key, value) VALUES (?, ?)", key,
                  entry.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The records waiting for (parent, id), taken off the list.
Result<std::vector<std::array<std::string, 3>>> take_waiting(db::Connection& conn, std::string_view parent,
                                                             std::string_view id) {
  std::string from = waiting_prefix(parent, id);
  std::string to = from;
  to.back() = '/';  // the character after ".": every key that begins with the prefix sorts below it
  std::vector<std::array<std::string, 3>> out;
  {
    BC_TRY(auto st, conn.prepare("SELECT value FROM app_settings WHERE key >= ? AND key < ?"));
    st.bind_all(from, to);
    for (;;) {
      BC_TRY(bool row, st.step());
      if (!row) break;
      const json e = json::parse(st.text(0), nullptr, false);
      if (e.is_array() && e.size() == 3 && e[0].is_string() && e[1].is_string() && e[2].is_string())
        out.push_back({e[0].get<std::string>(), e[1].get<std::string>(), e[2].get<std::string>()});
    }
  }
  if (!out.empty()) BC_TRY_VOID(conn.run("DELETE FROM app_settings WHERE key >= ? AND key < ?", from, to));
  return out;
}

Result<bool> exists(db::Connection& conn, std::string_view sql, std::string_view id) {
  BC_TRY(auto st, conn.prepare(sql));
  st.bind(1, id);
  return st.step();
}

// Writes one record; true when its row was written (upserted).
Result<bool> rebuild_one(db::Connection& conn, const tables::SyncedTable& table, std::string_view record_id,
                         std::string_view team_id) {
  std::vector<Row> rows;
  {
    // The unary pluses keep the planner on the record's index: the (team_id, valid) index matches
    // two terms as well, and would visit every counting operation of the workspace.
    BC_TRY(auto st, conn.prepare("SELECT hlc, op_id, payload_json FROM operations_log "
                                 "WHERE target_table = ? AND record_id = ? AND +team_id = ? AND +valid = 1"));
    st.bind_all(table.name, record_id, team_id);
    for (;;) {
      BC_TRY(bool more, st.step());
      if (!more) break;
      Row r{st.text(0), st.text(1), json::parse(st.text(2), nullptr, false)};
      if (r.payload.is_discarded() || !r.payload.is_object())
        return fail(AppError::json("operation payload is not a JSON object"));
      rows.push_back(std::move(r));
    }
  }

  std::unordered_map<std::string, Winner> winners;
  for (const auto& row : rows) {
    for (auto it = row.payload.begin(); it != row.payload.end(); ++it) {
      auto [slot, fresh] = winners.try_emplace(it.key(), Winner{&row, &it.value()});
      if (!fresh && later(row, *slot->second.row)) slot->second = Winner{&row, &it.value()};
    }
  }

  for (const auto& col : table.columns) {
    if (col.def.type == tables::Default::Type::Required && !winners.contains(std::string(col.name))) {
      BC_TRY(auto del, conn.prepare(table.delete_sql));
      del.bind_all(record_id, team_id);
      BC_TRY_VOID(del.run());
      return false;
    }
  }

  // References to records this device does not hold: a field that may be NULL is written NULL, a
  // record that cannot be without the other is not written; either waits for the missing record.
  // Checked here rather than left to the foreign keys at commit, where one such record would fail
  // every batch that holds it.
  std::vector<std::string_view> held;
  bool writable = true;
  for (const auto& ref : references(table.name)) {
    std::string_view id = team_id;
    if (!ref.column.empty()) {
      const auto w = winners.find(std::string(ref.column));
      if (w == winners.end() || !w->second.value->is_string()) continue;
      id = w->second.value->get_ref<const std::string&>();
    }
    BC_TRY(const bool found, exists(conn, ref.exists_sql, id));
    if (found) continue;
    BC_TRY_VOID(add_waiting(conn, ref.parent, id, table.name, record_id, team_id));
    if (ref.nullable)
      held.push_back(ref.column);
    else
      writable = false;
  }
  if (!writable) return false;

  BC_TRY(auto st, conn.prepare(table.upsert_sql));
  st.bind(1, record_id).bind(2, team_id);
  int p = 3;
  for (const auto& col : table.columns) {
    const auto w = winners.find(std::string(col.name));
    if (std::find(held.begin(), held.end(), col.name) != held.end()) {
      st.bind(p, db::null);
    } else if (w == winners.end()) {
      if (col.def.type == tables::Default::Type::Text)
        st.bind(p, col.def.text);
      else if (col.def.type == tables::Default::Type::Integer)
        st.bind(p, col.def.integer);
      else
        st.bind(p, db::null);
    } else {
      const json& v = *w->second.value;
      switch (col.kind) {
        case tables::Kind::Text:
          if (v.is_string())
            st.bind(p, v.get_ref<const std::string&>());
          else
            st.bind(p, db::null);
          break;
        case tables::Kind::Integer:
          if (fits_i64(v))
            st.bind(p, v.get<std::int64_t>());
          else
            st.bind(p, db::null);
          break;
        case tables::Kind::Blob: {
          std::optional<std::vector<std::uint8_t>> bytes;
          if (v.is_string()) bytes = hex_decode(v.get_ref<const std::string&>());
          if (bytes)
            st.bind(p, *bytes);
          else
            st.bind(p, db::null);
          break;
        }
      }
    }
    ++p;
  }
  json clocks = json::object();  // std::map: names in ascending byte order
  std::int64_t updated_at = 0;
  for (const auto& [field, w] : winners) {
    clocks[field] = w.row->hlc;
    if (auto h = Hlc::parse(w.row->hlc); h && static_cast<std::int64_t>(h->wall_ms) > updated_at)
      updated_at = static_cast<std::int64_t>(h->wall_ms);
  }
  st.bind(p, clocks.dump(-1, ' ', false, json::error_handler_t::replace));
  st.bind(p + 1, updated_at);
  BC_TRY_VOID(st.run());
  return true;
}

Status rebuild(db::Connection& conn, const tables::SyncedTable& table, std::string_view record_id,
               std::string_view team_id, Conflicts* conflicts);

// The records that waited for this one, now that it is written.
Status rebuild_waiting(db::Connection& conn, const tables::SyncedTable& table, std::string_view id,
                       Conflicts* conflicts) {
  BC_TRY(auto waiting, take_waiting(conn, table.name, id));
  for (const auto& [child_table, child_team, child_id] : waiting) {
    if (const auto* child = tables::get(child_table))
      BC_TRY_VOID(rebuild(conn, *child, child_id, child_team, conflicts));
  }
  return {};
}

Status rebuild(db::Connection& conn, const tables::SyncedTable& table, std::string_view record_id,
               std::string_view team_id, Conflicts* conflicts) {
  auto written = rebuild_one(conn, table, record_id, team_id);
  if (!written) {
    if (!conflicts || written.error().kind() != AppError::Kind::Db) return fail(std::move(written).error());
    // The failing statement was the connection's last: its code tells a broken constraint (a
    // unique key, NOT NULL, CHECK) from every other failure.
    const int code = sqlite3_extended_errcode(conn.raw());
    if ((code & 0xff) != SQLITE_CONSTRAINT) return fail(std::move(written).error());
    conflicts->emplace_back(std::string(record_id), sqlite3_errmsg(conn.raw()));
    return {};
  }
  if (*written && referred_to(table.name)) return rebuild_waiting(conn, table, record_id, conflicts);
  return {};
}

}  // namespace

Status rebuild_record(db::Connection& conn, const tables::SyncedTable& table, std::string_view record_id,
                      std::string_view team_id) {
  return rebuild(conn, table, record_id, team_id, nullptr);
}

Status apply_record(db::Connection& conn, const tables::SyncedTable& table, std::string_view record_id,
                    std::string_view team_id, Conflicts& conflicts) {
  return rebuild(conn, table, record_id, team_id, &conflicts);
}

}  // namespace bc::oplog
