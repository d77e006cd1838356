#pragma once
// The synced-table registry: every table whose changes travel as operations, with its synced
// fields (name, kind, default) and the three statements the change log runs against it. The
// schema's outbox triggers capture exactly these fields; a synced field added to a table must be
// added to both (a test compares them).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string_view>

namespace bc::oplog::tables {

enum class Kind { Text, Integer, Blob };

struct Default {
  enum class Type { Required, Null, Text, Integer };
  Type type = Type::Required;
  std::string_view text{};
  std::int64_t integer = 0;
};

struct Column {
  std::string_view name;
  Kind kind;
  Default def;
  // The texts a CHECK constraint of the schema allows; empty: any text.
  std::span<const std::string_view> one_of{};
};

struct SyncedTable {
  std::string_view name;
  std::span<const Column> columns;
  // ?1 record id, ?2 workspace id, ?3.. columns in registry order, then field_clocks, updated_at.
  std::string_view upsert_sql;
  // ?1 field-clock patch (JSON object), ?2 record id, ?3 workspace id.
  std::string_view clocks_sql;
  // ?1 record id, ?2 workspace id.
  std::string_view delete_sql;

  const Column* column(std::string_view field) const;
};

// Every row, in registry order: teams, credentials, connections, tags, connection_tags,
// known_hosts, team_members, team_keys.
std::span<const SyncedTable> all();
// The row whose name is byte-for-byte equal, or null.
const SyncedTable* get(std::string_view name);

// Whether a payload value is acceptable for a column kind: null always; TEXT a string; INTEGER an
// integer that fits a signed 64-bit number; BLOB a string of hex digits (either case).
bool accepts(Kind kind, const nlohmann::json& value);
bool accepts(Kind kind, const nlohmann::ordered_json& value);

// Whether the schema's column can hold a payload value: its kind accepts it, a null only where
// the column may be NULL (the columns whose default is Null), and a text of a CHECK-listed column
// only one of the listed texts.
bool fits(const Column& column, const nlohmann::json& value);

}  // namespace bc::oplog::tables
