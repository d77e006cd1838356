/*
 * Describes the synced tables as static data: the fields of each table, and beside them the SQL
 * that writes one of its records, merges its field clocks and takes it out of use. A row is found
 * by table name, and incoming JSON can be checked against one of its columns before it goes near
 * the SQL. Fields and numbered placeholders are tied by position alone, so a field inserted in a
 * list shifts the numbers its upsert has to use. The data is constant, so pointers and spans
 * handed out stay good for the life of the program.
 */
#include "oplog/tables.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "util/hex.hpp"

namespace bc::oplog::tables {
namespace {

// A required field has no fallback value, while the other forms carry one. The null default has a
// second effect: fits reads it as permission to store NULL in that column.
constexpr Default required{Default::Type::Required};
constexpr Default null{Default::Type::Null};
// Only the view is kept, not the characters, so the text has to outlive the registry, as the
// string literals passed below do.
constexpr Default text(std::string_view v) { return {Default::Type::Text, v, 0}; }
constexpr Default integer(std::int64_t v) { return {Default::Type::Integer, {}, v}; }

// Matching is exact, case included: "KEY" passes and "key" does not. Columns hold a span over
// these arrays, so they need static storage.
constexpr std::string_view cred_types[] = {"PASSWORD", "KEY", "AGENT"};
constexpr std::string_view roles[] = {"ADMIN", "EDITOR", "READER"};

// A team's record id is its team_id, so the upsert uses ?1 and leaves ?2 out: the seven fields
// fill ?3 to ?9, field_clocks is ?10 and updated_at ?11. The other two statements name the spare
// workspace id in a comparison with itself, because SQLite refuses to bind a number above the
// highest one a statement mentions.
constexpr Column teams_cols[] = {
    {"name", Kind::Text, required},
    {"description", Kind::Text, text("")},
    {"is_personal", Kind::Integer, integer(0)},
    {"key_version", Kind::Integer, integer(0)},
    {"created_by", Kind::Text, null},
    {"created_at", Kind::Integer, required},
    {"is_deleted", Kind::Integer, integer(0)},
};
// Deleting a credential does more than set the flag: the statement also sets encrypted_secret to
// NULL, so the secret does not stay behind in the row that is kept.
constexpr Column credentials_cols[] = {
    {"name", Kind::Text, required},
    {"cred_type", Kind::Text, required, cred_types},
    {"username", Kind::Text, null},
    {"encrypted_secret", Kind::Blob, null},
    {"public_key", Kind::Text, null},
    {"fingerprint", Kind::Text, null},
    {"has_passphrase", Kind::Integer, integer(0)},
    {"created_at", Kind::Integer, required},
    {"is_deleted", Kind::Integer, integer(0)},
};
// The ten fields fill ?3 to ?12, which leaves ?13 for field_clocks and ?14 for updated_at.
// port_forwards falls back to an empty JSON array held as text, not to NULL.
constexpr Column connections_cols[] = {
    {"name", Kind::Text, required},          {"host", Kind::Text, required},
    {"port", Kind::Integer, integer(22)},    {"username", Kind::Text, null},
    {"credential_id", Kind::Text, null},     {"jump_host_id", Kind::Text, null},
    {"notes", Kind::Text, text("")},         {"port_forwards", Kind::Text, text("[]")},
    {"created_at", Kind::Integer, required}, {"is_deleted", Kind::Integer, integer(0)},
};
// A tag without a key gets the empty text, and fits refuses an explicit null for it; color is the
// one field here that may be NULL.
constexpr Column tags_cols[] = {
    {"key", Kind::Text, text("")},           {"value", Kind::Text, required},           {"color", Kind::Text, null},
    {"created_at", Kind::Integer, required}, {"is_deleted", Kind::Integer, integer(0)},
};
// A link's record id is its two ids joined by a colon, and both are fields too. The upsert takes
// them from the fields, ?3 and ?4, and ignores ?1. The clock statement cuts the id at its first
// colon: for "c1:t9" instr gives 3, so the parts are "c1" and "t9". Its test for instr above 0
// makes an id without a colon match no row.
constexpr Column connection_tags_cols[] = {
    {"connection_id", Kind::Text, required},
    {"tag_id", Kind::Text, required},
    {"is_deleted", Kind::Integer, integer(0)},
};
constexpr Column known_hosts_cols[] = {
    {"host", Kind::Text, required},          {"port", Kind::Integer, required},
    {"key_type", Kind::Text, required},      {"public_key", Kind::Text, required},
    {"fingerprint", Kind::Text, required},   {"is_cert_authority", Kind::Integer, integer(0)},
    {"created_at", Kind::Integer, required}, {"is_deleted", Kind::Integer, integer(0)},
};
// The record id is the user id, and the conflict key pairs it with team_id, so one user can be in
// several workspaces. A conflict is then within one workspace by definition, and the upsert needs
// no team_id condition.
constexpr Column team_members_cols[] = {
    {"display_name", Kind::Text, required},
    {"role", Kind::Text, required, roles},
    {"ed25519_pubkey", Kind::Blob, required},
    {"x25519_pubkey", Kind::Blob, required},
    {"added_by", Kind::Text, null},
    {"created_at", Kind::Integer, required},
    {"is_deleted", Kind::Integer, integer(0)},
};
// With no is_deleted field, the delete statement removes the row itself. The record id is version
// and recipient joined by a colon, such as "3:u1"; SQLite turns the integer into text for the
// join.
constexpr Column team_keys_cols[] = {
    {"key_version", Kind::Integer, required}, {"recipient_user_id", Kind::Text, required},
    {"wrapped_key", Kind::Blob, required},    {"created_by", Kind::Text, required},
    {"created_at", Kind::Integer, required},
};

// Where the conflict key lacks the workspace (credentials, connections, tags, connection_tags,
// known_hosts), the upsert ends in a team_id condition: an id already held by another workspace
// leaves that row untouched and raises no error. No SET list names team_id, so a record cannot
// change workspace. json_patch replaces the clocks named in the patch and keeps the rest; a null
// in the patch would remove that field's clock.
const std::array<SyncedTable, 8> registry = {{
    {"teams", teams_cols,
     "INSERT INTO teams (team_id, name, description, is_personal, key_version, created_by, created_at, is_deleted, "
     "field_clocks, updated_at) VALUES (?1, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
     "ON CONFLICT (team_id) DO UPDATE SET name = excluded.name, description = excluded.description, "
     "is_personal = excluded.is_personal, key_version = excluded.key_version, created_by = excluded.created_by, "
     "created_at = excluded.created_at, is_deleted = excluded.is_deleted, field_clocks = excluded.field_clocks, "
     "updated_at = excluded.updated_at",
     "UPDATE teams SET field_clocks = json_patch(field_clocks, ?1) WHERE team_id = ?2 AND ?3 IS ?3",
     "UPDATE teams SET is_deleted = 1 WHERE team_id = ?1 AND ?2 = ?2"},
    {"credentials", credentials_cols,
     "INSERT INTO credentials (id, team_id, name, cred_type, username, encrypted_secret, public_key, fingerprint, "
     "has_passphrase, created_at, is_deleted, field_clocks, updated_at) "
     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
     "ON CONFLICT (id) DO UPDATE SET name = excluded.name, cred_type = excluded.cred_type, "
     "username = excluded.username, encrypted_secret = excluded.encrypted_secret, public_key = excluded.public_key, "
     "fingerprint = excluded.fingerprint, has_passphrase = excluded.has_passphrase, created_at = excluded.created_at, "
     "is_deleted = excluded.is_deleted, field_clocks = excluded.field_clocks, updated_at = excluded.updated_at "
     "WHERE credentials.team_id = excluded.team_id",
     "UPDATE credentials SET field_clocks = json_patch(field_clocks, ?1) WHERE id = ?2 AND team_id = ?3",
     "UPDATE credentials SET is_deleted = 1, encrypted_secret = NULL WHERE id = ?1 AND team_id = ?2"},
    {"connections", connections_cols,
     "INSERT INTO connections (id, team_id, name, host, port, username, credential_id, jump_host_id, notes, "
     "port_forwards, created_at, is_deleted, field_clocks, updated_at) "
     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
     "ON CONFLICT (id) DO UPDATE SET name = excluded.name, host = excluded.host, port = excluded.port, "
     "username = excluded.username, credential_id = excluded.credential_id, jump_host_id = excluded.jump_host_id, "
     "notes = excluded.notes, port_forwards = excluded.port_forwards, created_at = excluded.created_at, "
     "is_deleted = excluded.is_deleted, field_clocks = excluded.field_clocks, updated_at = excluded.updated_at "
     "WHERE connections.team_id = excluded.team_id",
     "UPDATE connections SET field_clocks = json_patch(field_clocks, ?1) WHERE id = ?2 AND team_id = ?3",
     "UPDATE connections SET is_deleted = 1 WHERE id = ?1 AND team_id = ?2"},
    {"tags", tags_cols,
     "INSERT INTO tags (id, team_id, key, value, color, created_at, is_deleted, field_clocks, updated_at) "
     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
     "ON CONFLICT (id) DO UPDATE SET key = excluded.key, value = excluded.value, color = excluded.color, "
     "created_at = excluded.created_at, is_deleted = excluded.is_deleted, field_clocks = excluded.field_clocks, "
     "updated_at = excluded.updated_at WHERE tags.team_id = excluded.team_id",
     "UPDATE tags SET field_clocks = json_patch(field_clocks, ?1) WHERE id = ?2 AND team_id = ?3",
     "UPDATE tags SET is_deleted = 1 WHERE id = ?1 AND team_id = ?2"},
    {"connection_tags", connection_tags_cols,
     "INSERT INTO connection_tags (connection_id, tag_id, team_id, is_deleted, field_clocks, updated_at) "
     "VALUES (?3, ?4, ?2, ?5, ?6, ?7) "
     "ON CONFLICT (connection_id, tag_id) DO UPDATE SET is_deleted = excluded.is_deleted, "
     "field_clocks = excluded.field_clocks, updated_at = excluded.updated_at "
     "WHERE connection_tags.team_id = excluded.team_id",
     "UPDATE connection_tags SET field_clocks = json_patch(field_clocks, ?1) "
     "WHERE connection_id = substr(?2, 1, instr(?2, ':') - 1) AND tag_id = substr(?2, instr(?2, ':') + 1) "
     "AND instr(?2, ':') > 0 AND team_id = ?3",
     "UPDATE connection_tags SET is_deleted = 1 WHERE connection_id || ':' || tag_id = ?1 AND team_id = ?2"},
    {"known_hosts", known_hosts_cols,
     "INSERT INTO known_hosts (id, team_id, host, port, key_type, public_key, fingerprint, is_cert_authority, "
     "created_at, is_deleted, field_clocks, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
     "ON CONFLICT (id) DO UPDATE SET host = excluded.host, port = excluded.port, key_type = excluded.key_type, "
     "public_key = excluded.public_key, fingerprint = excluded.fingerprint, "
     "is_cert_authority = excluded.is_cert_authority, created_at = excluded.created_at, "
     "is_deleted = excluded.is_deleted, field_clocks = excluded.field_clocks, updated_at = excluded.updated_at "
     "WHERE known_hosts.team_id = excluded.team_id",
     "UPDATE known_hosts SET field_clocks = json_patch(field_clocks, ?1) WHERE id = ?2 AND team_id = ?3",
     "UPDATE known_hosts SET is_deleted = 1 WHERE id = ?1 AND team_id = ?2"},
    {"team_members", team_members_cols,
     "INSERT INTO team_members (user_id, team_id, display_name, role, ed25519_pubkey, x25519_pubkey, added_by, "
     "created_at, is_deleted, field_clocks, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
     "ON CONFLICT (team_id, user_id) DO UPDATE SET display_name = excluded.display_name, role = excluded.role, "
     "ed25519_pubkey = excluded.ed25519_pubkey, x25519_pubkey = excluded.x25519_pubkey, "
     "added_by = excluded.added_by, created_at = excluded.created_at, is_deleted = excluded.is_deleted, "
     "field_clocks = excluded.field_clocks, updated_at = excluded.updated_at",
     "UPDATE team_members SET field_clocks = json_patch(field_clocks, ?1) WHERE user_id = ?2 AND team_id = ?3",
     "UPDATE team_members SET is_deleted = 1 WHERE user_id = ?1 AND team_id = ?2"},
    {"team_keys", team_keys_cols,
     "INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at, "
     "field_clocks, updated_at) VALUES (?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
     "ON CONFLICT (team_id, key_version, recipient_user_id) DO UPDATE SET wrapped_key = excluded.wrapped_key, "
     "created_by = excluded.created_by, created_at = excluded.created_at, field_clocks = excluded.field_clocks, "
     "updated_at = excluded.updated_at",
     "UPDATE team_keys SET field_clocks = json_patch(field_clocks, ?1) "
     "WHERE key_version || ':' || recipient_user_id = ?2 AND team_id = ?3",
     "DELETE FROM team_keys WHERE key_version || ':' || recipient_user_id = ?1 AND team_id = ?2"},
}};

// A template because nlohmann's json and ordered_json are distinct types that offer the same
// calls.
template <class J>
bool accepts_impl(Kind kind, const J& v) {
  // This checks the type alone; whether the column can hold a null is settled in fits.
  if (v.is_null()) return true;
  switch (kind) {
    case Kind::Text: return v.is_string();
    case Kind::Integer:
      // is_number_integer is also true for unsigned values, hence the second condition. A parsed
      // -1 is signed and ends here, while a parsed 22 is stored unsigned and goes on to the range
      // check.
      if (v.is_number_integer() && !v.is_number_unsigned()) return true;
      // 9223372036854775807 passes and 9223372036854775808 does not, as it has no signed 64-bit
      // form.
      if (v.is_number_unsigned())
        return v.template get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      // Floats end here, even whole ones such as 1.0.
      return false;
    // The decoded bytes are dropped; only success counts. The string test has to come first, since
    // get_ref throws on any other type.
    case Kind::Blob: return v.is_string() && hex_decode(v.template get_ref<const std::string&>()).has_value();
  }
  return false;
}

}  // namespace

// Gives null for a field the table does not sync, so the result has to be checked before use.
const Column* SyncedTable::column(std::string_view field) const {
  for (const auto& c : columns)
    if (c.name == field) return &c;
  return nullptr;
}

std::span<const SyncedTable> all() { return registry; }

const SyncedTable* get(std::string_view name) {
  for (const auto& t : registry)
    if (t.name == name) return &t;
  return nullptr;
}

bool accepts(Kind kind, const nlohmann::json& value) { return accepts_impl(kind, value); }
bool accepts(Kind kind, const nlohmann::ordered_json& value) { return accepts_impl(kind, value); }

// The order matters: each test relies on what the ones before it have ruled out.
bool fits(const Column& column, const nlohmann::json& value) {
  if (!accepts(column.kind, value)) return false;
  // A null is thus fine for a connection's username, but not for its port, whose default is 22.
  if (value.is_null()) return column.def.type == Default::Type::Null;
  if (column.one_of.empty()) return true;
  // get_ref would throw on a non-string. The lists above belong to Text columns only, and accepts
  // has already passed, so the value is a string; a list on a column of another kind would break
  // this.
  const auto& text = value.get_ref<const std::string&>();
  return std::find(column.one_of.begin(), column.one_of.end(), text) != column.one_of.end();
}

}  // namespace bc::oplog::tables
