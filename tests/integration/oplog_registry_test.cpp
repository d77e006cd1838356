// The synced-table registry against the schema: for every synced table the outbox triggers capture
// exactly the registry's fields, in registry order, and an update of any other column records
// nothing. The registry's statements prepare against the real schema.
#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "oplog/tables.hpp"
#include "support/oplog_fixture.hpp"

using namespace bc;
using namespace bc::test;
using json = nlohmann::ordered_json;

namespace {

// One row per synced table, inserted in dependency order; each row's key for updates.
struct Fixture {
  const char* table;
  const char* insert;
  const char* where;
  const char* record_id;
};

const Fixture kRows[] = {
    {"teams", "INSERT INTO teams (team_id, name, created_at, updated_at) VALUES ('T1', 'n', 1, 1)", "team_id = 'T1'",
     "T1"},
    {"credentials",
     "INSERT INTO credentials (id, team_id, name, cred_type, encrypted_secret, created_at, updated_at) "
     "VALUES ('K1', 'T1', 'n', 'KEY', x'00ff', 1, 1)",
     "id = 'K1'", "K1"},
    {"connections",
     "INSERT INTO connections (id, team_id, name, host, created_at, updated_at) VALUES ('C1', 'T1', 'n', 'h', 1, 1)",
     "id = 'C1'", "C1"},
    {"tags", "INSERT INTO tags (id, team_id, value, created_at, updated_at) VALUES ('G1', 'T1', 'v', 1, 1)",
     "id = 'G1'", "G1"},
    {"connection_tags",
     "INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES ('C1', 'G1', 'T1', 1)",
     "connection_id = 'C1' AND tag_id = 'G1'", "C1:G1"},
    {"known_hosts",
     "INSERT INTO known_hosts (id, team_id, host, port, key_type, public_key, fingerprint, created_at, updated_at) "
     "VALUES ('H1', 'T1', 'h', 22, 'ssh-ed25519', 'pk', 'fp', 1, 1)",
     "id = 'H1'", "H1"},
    {"team_members",
     "INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, created_at, "
     "updated_at) VALUES ('T1', 'U1', 'n', 'ADMIN', zeroblob(32), zeroblob(32), 1, 1)",
     "team_id = 'T1' AND user_id = 'U1'", "U1"},
    {"team_keys",
     "INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at) "
     "VALUES ('T1', 7, 'U1', x'0102', 'U1', 1)",
     "team_id = 'T1' AND recipient_user_id = 'U1'", "7:U1"},
};

std::vector<std::string> keys_of(const std::string& image) {
  std::vector<std::string> out;
  const auto j = json::parse(image);
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace

class RegistryTest : public OplogTest {};

TEST_F(RegistryTest, LookupIsExactAndCoversEightTables) {
  std::vector<std::string> names;
  for (const auto& t : oplog::tables::all()) names.emplace_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"teams", "credentials", "connections", "tags", "connection_tags",
                                             "known_hosts", "team_members", "team_keys"}));
  EXPECT_EQ(oplog::tables::get("tags")->name, "tags");
  EXPECT_EQ(oplog::tables::get("Teams"), nullptr);
  EXPECT_EQ(oplog::tables::get("connection_local_state"), nullptr);
  EXPECT_EQ(oplog::tables::get("smart_views"), nullptr);
  // Every table has a required field, so a record without operations is never created.
  for (const auto& t : oplog::tables::all())
    EXPECT_TRUE(std::any_of(t.columns.begin(), t.columns.end(), [](const auto& c) {
      return c.def.type == oplog::tables::Default::Type::Required;
    })) << t.name;
}

TEST_F(RegistryTest, TriggersCaptureExactlyTheRegistryFields) {
  auto c = db.conn();
  ASSERT_TRUE(c->exec("DELETE FROM oplog_outbox"));
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.table);
    const auto* table = oplog::tables::get(row.table);
    ASSERT_NE(table, nullptr);
    std::vector<std::string> registry;
    for (const auto& col : table->columns) registry.emplace_back(col.name);

    ASSERT_TRUE(c->exec(row.insert));
    EXPECT_EQ(db.scalar_text("SELECT record_id FROM oplog_outbox ORDER BY seq DESC LIMIT 1"), row.record_id);
    EXPECT_EQ(db.scalar_text("SELECT team_id FROM oplog_outbox ORDER BY seq DESC LIMIT 1"), "T1");
    EXPECT_EQ(db.scalar("SELECT old_row IS NULL FROM oplog_outbox ORDER BY seq DESC LIMIT 1"), 1);
    const auto image = db.scalar_text("SELECT new_row FROM oplog_outbox ORDER BY seq DESC LIMIT 1");
    EXPECT_EQ(keys_of(image), registry);
    // Every captured value is one the registry accepts for its kind (blobs as hex text).
    const auto values = nlohmann::json::parse(image);
    for (const auto& col : table->columns)
      EXPECT_TRUE(oplog::tables::accepts(col.kind, values.at(std::string(col.name)))) << col.name;

    // Each column: an update that names it records an entry exactly when it is a registry field.
    std::vector<std::string> columns;
    auto info = c->prepare(std::string("SELECT name FROM pragma_table_info('") + row.table + "')");
    while (*info->step()) columns.push_back(info->text(0));
    for (const auto& col : columns) {
      const auto before = db.scalar("SELECT COUNT(*) FROM oplog_outbox");
      // Column names come from the schema itself, not from input.
      ASSERT_TRUE(
          c->exec(std::string("UPDATE ") + row.table + " SET \"" + col + "\" = \"" + col + "\" WHERE " + row.where));
      const bool captured = db.scalar("SELECT COUNT(*) FROM oplog_outbox") > before;
      const bool synced = std::find(registry.begin(), registry.end(), col) != registry.end();
      EXPECT_EQ(captured, synced) << col;
      if (captured) {
        EXPECT_EQ(keys_of(db.scalar_text("SELECT old_row FROM oplog_outbox ORDER BY seq DESC LIMIT 1")), registry);
        EXPECT_EQ(keys_of(db.scalar_text("SELECT new_row FROM oplog_outbox ORDER BY seq DESC LIMIT 1")), registry);
      }
    }
  }
}

TEST_F(RegistryTest, StatementsPrepareAgainstTheSchema) {
  auto c = db.conn();
  for (const auto& t : oplog::tables::all()) {
    // Parameters: upsert = id, workspace, the columns, field_clocks, updated_at; clocks 3; delete 2.
    const std::pair<std::string_view, int> statements[] = {
        {t.upsert_sql, static_cast<int>(t.columns.size()) + 4}, {t.clocks_sql, 3}, {t.delete_sql, 2}};
    for (const auto& [sql, params] : statements) {
      auto st = c->prepare(sql);
      ASSERT_TRUE(st) << t.name << ": " << st.error().display();
      EXPECT_EQ(sqlite3_bind_parameter_count(st->raw()), params) << t.name << ": " << sql;
    }
  }
}

// What a received value may hold follows the schema: a null only where the column may be NULL,
// and only the texts a CHECK constraint allows (probed by writing them).
TEST_F(RegistryTest, ValuesThatFitAreValuesTheSchemaHolds) {
  auto c = db.conn();
  for (const auto& t : oplog::tables::all()) {
    auto info =
        c->prepare(std::string("SELECT name, \"notnull\" FROM pragma_table_info('") + std::string(t.name) + "')");
    std::map<std::string, bool> not_null;
    while (*info->step()) not_null[info->text(0)] = info->int64(1) == 1;
    for (const auto& col : t.columns) {
      ASSERT_TRUE(not_null.contains(std::string(col.name))) << t.name << "." << col.name;
      EXPECT_EQ(oplog::tables::fits(col, nullptr), !not_null[std::string(col.name)]) << t.name << "." << col.name;
    }
  }
  const auto* members = oplog::tables::get("team_members");
  const auto* credentials = oplog::tables::get("credentials");
  EXPECT_TRUE(oplog::tables::fits(*members->column("role"), "READER"));
  EXPECT_FALSE(oplog::tables::fits(*members->column("role"), "reader"));
  EXPECT_TRUE(oplog::tables::fits(*credentials->column("cred_type"), "AGENT"));
  EXPECT_FALSE(oplog::tables::fits(*credentials->column("cred_type"), "SSH"));
  EXPECT_FALSE(oplog::tables::fits(*credentials->column("encrypted_secret"), "+a"));
  // The schema agrees: the refused texts break its CHECK constraints.
  ASSERT_TRUE(c->exec("SAVEPOINT probe"));
  EXPECT_FALSE(c->run("INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, "
                      "x25519_pubkey, created_at, updated_at) VALUES ('T', 'U', 'n', 'reader', x'00', x'00', 1, 1)"));
  EXPECT_FALSE(c->run("INSERT INTO credentials (id, team_id, name, cred_type, created_at, updated_at) "
                      "VALUES ('K', ?, 'n', 'SSH', 1, 1)",
                      db.personal_team_id()));
  ASSERT_TRUE(c->exec("ROLLBACK TO probe; RELEASE probe"));
}
