#include "oplog/rebuild.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <limits>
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

}  // namespace

Status rebuild_record(db::Connection& conn, const tables::SyncedTable& table, std::string_view record_id,
                      std::string_view team_id) {
  std::vector<Row> rows;
  {
    BC_TRY(auto st, conn.prepare("SELECT hlc, op_id, payload_json FROM operations_log "
                                 "WHERE target_table = ? AND record_id = ? AND team_id = ? AND valid = 1"));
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
      return del.run();
    }
  }

  BC_TRY(auto st, conn.prepare(table.upsert_sql));
  st.bind(1, record_id).bind(2, team_id);
  int p = 3;
  for (const auto& col : table.columns) {
    const auto w = winners.find(std::string(col.name));
    if (w == winners.end()) {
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
  return st.run();
}

Status apply_record(db::Connection& conn, const tables::SyncedTable& table, std::string_view record_id,
                    std::string_view team_id, Conflicts& conflicts) {
  auto r = rebuild_record(conn, table, record_id, team_id);
  if (r || r.error().kind() != AppError::Kind::Db) return r;
  // The failing statement was the connection's last: its code tells a broken constraint (a unique
  // key, NOT NULL, CHECK) from every other failure. Foreign keys are checked at commit.
  const int code = sqlite3_extended_errcode(conn.raw());
  if ((code & 0xff) == SQLITE_CONSTRAINT) {
    conflicts.emplace_back(std::string(record_id), sqlite3_errmsg(conn.raw()));
    return {};
  }
  return r;
}

}  // namespace bc::oplog
