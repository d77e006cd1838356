// What the outbox triggers record for each kind of write.
#include <gtest/gtest.h>

#include <vector>

#include "support/db_fixture.hpp"

using namespace bc;

namespace {

// One outbox row without its sequence number. The images stay raw JSON text, so a comparison also
// notices a changed member order, a number turned into a string, or hex digits in another case.
struct Entry {
  std::string target_table, record_id, team_id;
  // Empty when the column is NULL, as it is for an insert, where there was no earlier row.
  std::optional<std::string> old_row;
  std::string new_row;
  // Needed by EXPECT_EQ on vectors of entries; it compares all five members.
  bool operator==(const Entry&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Entry.
// Without it a failed comparison would print raw bytes instead of the row.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{" << e.target_table << ", " << e.record_id << ", " << e.team_id << ", " << (e.old_row ? *e.old_row : "NULL")
      << ", " << e.new_row << "}";
}

// Rows every case starts from (the outbox is emptied after them).
constexpr const char* kBase = R"(
  INSERT INTO teams (team_id, name, created_at, updated_at) VALUES ('T', 'Ops', 1, 1);
  INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at) VALUES ('U', 'Ann', x'01', x'02', 1, 1);
  INSERT INTO credentials (id, team_id, name, cred_type, created_at, updated_at, legacy_secret) VALUES ('R', 'T', 'agent', 'AGENT', 2, 2, x'99');
  INSERT INTO tags (id, team_id, key, value, color, created_at, updated_at) VALUES ('G', 'T', 'env', 'prod', NULL, 3, 3);
  INSERT INTO connections (id, team_id, name, host, created_at, updated_at) VALUES ('C', 'T', 'web', 'w.example', 4, 4);
  DELETE FROM oplog_outbox;
)";

// One write and what the outbox must hold afterwards.
struct Case {
  const char* name;
  const char* sql;  // run after kBase; may hold several statements
  // In the order of the writes. An empty list means that nothing may be recorded, which is checked
  // just as strictly.
  std::vector<Entry> want;
};

// The statements build on the rows of kBase: workspace T, user U, credential R, tag G and
// connection C. Cases don't see each other's rows, so ids may repeat between them. Expected images
// leave out updated_at, field_clocks and legacy_secret; a new synced column must be added to them
// at its exact place. Values that a statement doesn't set show the column defaults, such as port
// 22, empty notes and "[]" for port_forwards. That last column is text, so its JSON appears as a
// string with escaped quotes, not as a nested array.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"inserting a connection records its ten synced columns in order",
       R"(INSERT INTO connections (id, team_id, name, host, port, username, credential_id, jump_host_id, notes, port_forwards, created_at, updated_at, field_clocks)
          VALUES ('C2', 'T', 'db', 'd.example', 2200, 'root', 'R', 'C', 'n', '[{"kind":"dynamic","bindPort":1080}]', 9, 9, '{"x":1}'))",
       {{"connections", "C2", "T", std::nullopt,
         R"({"name":"db","host":"d.example","port":2200,"username":"root","credential_id":"R","jump_host_id":"C","notes":"n","port_forwards":"[{\"kind\":\"dynamic\",\"bindPort\":1080}]","created_at":9,"is_deleted":0})"}}},
      {"soft-deleting a tag changes only is_deleted between the images",
       "UPDATE tags SET is_deleted = 1, updated_at = 10 WHERE id = 'G'",
       {{"tags", "G", "T", R"({"key":"env","value":"prod","color":null,"created_at":3,"is_deleted":0})",
         R"({"key":"env","value":"prod","color":null,"created_at":3,"is_deleted":1})"}}},
      {"touching only updated_at, field_clocks or legacy_secret records nothing",
       R"(UPDATE connections SET updated_at = 11 WHERE id = 'C';
          UPDATE tags SET field_clocks = '{"key":"h"}' WHERE id = 'G';
          UPDATE credentials SET legacy_secret = NULL, updated_at = 12 WHERE id = 'R';
          UPDATE teams SET updated_at = 13, field_clocks = '{}' WHERE team_id = 'T';)",
       {}},
      {"setting a name to its current value records equal images",
       "UPDATE connections SET name = 'web' WHERE id = 'C'",
       {{"connections", "C", "T",
         R"({"name":"web","host":"w.example","port":22,"username":null,"credential_id":null,"jump_host_id":null,"notes":"","port_forwards":"[]","created_at":4,"is_deleted":0})",
         R"({"name":"web","host":"w.example","port":22,"username":null,"credential_id":null,"jump_host_id":null,"notes":"","port_forwards":"[]","created_at":4,"is_deleted":0})"}}},
      {"linking a tag to a connection uses connection:tag as record id",
       "INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES ('C', 'G', 'T', 5)",
       {{"connection_tags", "C:G", "T", std::nullopt, R"({"connection_id":"C","tag_id":"G","is_deleted":0})"}}},
      {"a credential's secret is upper-case hex, a missing one null",
       R"(INSERT INTO credentials (id, team_id, name, cred_type, username, encrypted_secret, created_at, updated_at, has_passphrase)
            VALUES ('R2', 'T', 'pw', 'PASSWORD', 'me', x'01abcdef', 6, 6, 0);
          INSERT INTO credentials (id, team_id, name, cred_type, public_key, fingerprint, created_at, updated_at) VALUES ('R3', 'T', 'k', 'KEY', 'ssh-ed25519 A', 'SHA256:f', 7, 7);)",
       {{"credentials", "R2", "T", std::nullopt,
         R"({"name":"pw","cred_type":"PASSWORD","username":"me","encrypted_secret":"01ABCDEF","public_key":null,"fingerprint":null,"has_passphrase":0,"created_at":6,"is_deleted":0})"},
        {"credentials", "R3", "T", std::nullopt,
         R"({"name":"k","cred_type":"KEY","username":null,"encrypted_secret":null,"public_key":"ssh-ed25519 A","fingerprint":"SHA256:f","has_passphrase":0,"created_at":7,"is_deleted":0})"}}},
      {"a wrapped key of version 7 is recorded as 7:user with a numeric version",
       "INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at, updated_at) VALUES ('T', 7, 'U', x'0a0b', 'U', 8, 8)",
       {{"team_keys", "7:U", "T", std::nullopt,
         R"({"key_version":7,"recipient_user_id":"U","wrapped_key":"0A0B","created_by":"U","created_at":8})"}}},
      {"a member's keys are upper-case hex and the record id is the user",
       "INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, added_by, created_at, updated_at) VALUES ('T', 'U', 'Ann', 'ADMIN', x'ed', x'fe', NULL, 9, 9)",
       {{"team_members", "U", "T", std::nullopt,
         R"({"display_name":"Ann","role":"ADMIN","ed25519_pubkey":"ED","x25519_pubkey":"FE","added_by":null,"created_at":9,"is_deleted":0})"}}},
      {"workspaces and trusted keys are captured",
       R"(INSERT INTO teams (team_id, name, description, is_personal, key_version, created_by, created_at, updated_at) VALUES ('T2', 'Dev', 'd', 0, 3, 'U', 10, 10);
          INSERT INTO known_hosts (id, team_id, host, port, key_type, public_key, fingerprint, created_at, updated_at) VALUES ('K', 'T', 'Host', 22, 'ssh-ed25519', 'AAAA', 'SHA256:k', 11, 11);)",
       {{"teams", "T2", "T2", std::nullopt,
         R"({"name":"Dev","description":"d","is_personal":0,"key_version":3,"created_by":"U","created_at":10,"is_deleted":0})"},
        {"known_hosts", "K", "T", std::nullopt,
         R"({"host":"Host","port":22,"key_type":"ssh-ed25519","public_key":"AAAA","fingerprint":"SHA256:k","is_cert_authority":0,"created_at":11,"is_deleted":0})"}}},
      {"deleting a synced row outright records nothing",
       "DELETE FROM connections WHERE id = 'C'; DELETE FROM tags WHERE id = 'G';",
       {}},
      {"a rolled-back insert leaves no entry",
       "BEGIN; INSERT INTO connections (id, team_id, name, host, created_at, updated_at) VALUES ('C3', 'T', 'x', 'x', 1, 1); ROLLBACK;",
       {}},
      {"device-local tables record nothing",
       R"(INSERT INTO connection_local_state (connection_id, is_favorite) VALUES ('C', 1);
          INSERT INTO smart_views (id, name, query, created_at) VALUES ('V', 'n', 'q', 1);
          INSERT INTO app_settings (key, value) VALUES ('k', 'v');
          INSERT INTO peers (node_id, created_at) VALUES ('N', 1);)",
       {}},
  };
  return all;
}

// Reads the whole outbox in the order of seq, which is the order in which the triggers fired. The
// old image is read as optional text, so that NULL stays distinct from an empty string.
std::vector<Entry> outbox(test::TestDb& db) {
  auto c = db.conn();
  auto st = c->prepare("SELECT target_table, record_id, team_id, old_row, new_row FROM oplog_outbox ORDER BY seq");
  std::vector<Entry> out;
  while (*st->step()) out.push_back({st->text(0), st->text(1), st->text(2), st->opt_text(3), st->text(4)});
  return out;
}

}  // namespace

// Runs the table of cases. The comparison covers the full outbox, so an extra entry fails a case
// just as a missing one does.
TEST(ChangeCapture, RecordsEachKindOfWrite) {
  for (const auto& k : cases()) {
    // Adds the case name to any failure reported inside this pass of the loop; without it the
    // failures would all point at the same lines.
    SCOPED_TRACE(k.name);
    // A new database for each case, so neither rows nor outbox entries carry over.
    test::TestDb db;
    {
      auto c = db.conn();
      // The base rows set off the triggers too, which is why kBase ends by emptying the outbox. An
      // ASSERT that fails here ends the whole test, so later cases don't run.
      ASSERT_TRUE(c->exec(kBase));
      // May run several statements; their entries are then expected one after the other, as with
      // R2 and R3.
      auto r = c->exec(k.sql);
      ASSERT_TRUE(r) << r.error().display();
    }
    EXPECT_EQ(outbox(db), k.want);
  }
}

// Moves a tag from workspace T to T2 and changes its color in the same update, so that old and new
// row disagree about the workspace.
TEST(ChangeCapture, RecordIdAndWorkspaceComeFromTheNewRow) {
  test::TestDb db;
  {
    auto c = db.conn();
    ASSERT_TRUE(c->exec(kBase));
    // The target workspace is made first. Its own insert is captured, so the outbox is cleared
    // again before the update under test.
    ASSERT_TRUE(c->exec("INSERT INTO teams (team_id, name, created_at, updated_at) VALUES ('T2', 'Dev', 1, 1);"
                        "DELETE FROM oplog_outbox;"
                        "UPDATE tags SET team_id = 'T2', color = '#fff' WHERE id = 'G';"));
  }
  // The entry is filed under T2 alone. The images hold no team_id, so the move shows only in the
  // entry's team_id, and the color is the one member that differs between them.
  EXPECT_EQ(outbox(db),
            (std::vector<Entry>{{"tags", "G", "T2",
                                 R"({"key":"env","value":"prod","color":null,"created_at":3,"is_deleted":0})",
                                 R"({"key":"env","value":"prod","color":"#fff","created_at":3,"is_deleted":0})"}}));
}

// Empties the outbox between two writes and checks that numbering goes on from the old highest
// value. An ordinary SQLite rowid would start again at 1 in an empty table: if the first entry had
// number 5, the next must be 6 or more, not 1.
TEST(ChangeCapture, SequenceNumbersAreNeverReused) {
  test::TestDb db;
  auto c = db.conn();
  ASSERT_TRUE(c->exec(kBase));
  ASSERT_TRUE(c->exec("INSERT INTO tags (id, team_id, value, created_at, updated_at) VALUES ('G2', 'T', 'a', 1, 1)"));
  // Must be read before the delete below, since the outbox holds no trace of the number
  // afterwards.
  const auto last = db.scalar("SELECT MAX(seq) FROM oplog_outbox");
  ASSERT_TRUE(c->exec(
      "DELETE FROM oplog_outbox; INSERT INTO tags (id, team_id, value, created_at, updated_at) VALUES ('G3', 'T', 'b', 1, 1)"));
  // Only the entry for G3 is left at this point, so the query has exactly one row to return.
  EXPECT_GT(db.scalar("SELECT seq FROM oplog_outbox"), last);
}
