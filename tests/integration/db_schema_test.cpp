// The schema as the migrations leave it, read back by introspection, for a fresh database and for
// databases left behind by older builds; and the upgrades' care for the rows they carry over.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <vector>

#include "db/db.hpp"
#include "support/db_fixture.hpp"

using namespace bc;

namespace {

// Every table (with columns, collations, keys, foreign keys and indexes) and every trigger, one
// line per fact, in a stable order.
std::string describe_schema(db::Connection& c) {
  // Indexes are left out of these lists because they are printed under their own table. Any other
  // kind, such as a view, lands in others and adds a line that the expected text does not have.
  std::vector<std::string> tables, triggers, others;
  {
    auto st = c.prepare("SELECT type, name FROM sqlite_master ORDER BY name");
    EXPECT_TRUE(st);
    while (*st->step()) {
      const auto type = st->text(0), name = st->text(1);
      // SQLite keeps internal tables under the sqlite_ prefix, for example sqlite_sequence, which
      // exists because of the AUTOINCREMENT in oplog_outbox. The bookkeeping table records the
      // migrations and is not part of the schema they build.
      if (name.starts_with("sqlite_") || name == db::migrations::kBookkeepingTable) continue;
      if (type == "table")
        tables.push_back(name);
      else if (type == "trigger")
        triggers.push_back(name);
      else if (type != "index")
        others.push_back(type + " " + name);
    }
  }
  std::string out;
  for (const auto& t : tables) {
    out += "TABLE " + t + "\n";
    // The quotes are needed because NOTNULL is an SQLite keyword. Ordering by cid prints columns
    // in their stored order, so an upgraded table whose columns ended up in another order than in
    // a fresh one fails the comparison.
    auto cols = c.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid");
    cols->bind_all(t);
    while (*cols->step()) {
      const auto name = cols->text(0);
      out += "  " + name + " " + cols->text(1);
      if (cols->int64(2)) out += " NOT NULL";
      if (!cols->is_null(3)) out += " DEFAULT " + cols->text(3);
      const char* type = nullptr;
      const char* coll = nullptr;
      int notnull = 0, pk = 0, autoinc = 0;
      sqlite3_table_column_metadata(c.raw(), "main", t.c_str(), name.c_str(), &type, &coll, &notnull, &pk, &autoinc);
      // BINARY is SQLite's default collation and is not printed, so a COLLATE in the text marks a
      // column that departs from it, such as the NOCASE host of known_hosts.
      if (coll && std::string_view(coll) != "BINARY") out += std::string(" COLLATE ") + coll;
      // pk is 0 for a column outside the primary key and otherwise its position in the key,
      // counted from 1. The two key columns of connection_tags therefore print as PK1 and PK2, and
      // swapping them would show.
      if (cols->int64(4)) out += " PK" + std::to_string(cols->int64(4));
      if (autoinc) out += " AUTOINCREMENT";
      out += "\n";
    }
    // SQLite lists foreign keys and indexes in an order that depends on how the table came about.
    // Collecting the lines and sorting them makes a fresh and an upgraded database print the same
    // text when their facts are the same.
    std::vector<std::string> facts;
    auto fks = c.prepare("SELECT \"from\", \"table\", \"to\" FROM pragma_foreign_key_list(?)");
    fks->bind_all(t);
    while (*fks->step()) facts.push_back("  FK " + fks->text(0) + " -> " + fks->text(1) + "(" + fks->text(2) + ")");
    auto idx = c.prepare("SELECT name, origin FROM pragma_index_list(?)");
    idx->bind_all(t);
    while (*idx->step()) {
      const auto name = idx->text(0), origin = idx->text(1);
      // The index behind a primary key repeats what the PK marks already say.
      if (origin == "pk") continue;
      // The index behind a UNIQUE constraint has a name generated by SQLite, so only its columns
      // are printed. An index made by CREATE INDEX keeps its name, and renaming one counts as a
      // schema change here.
      std::string line = origin == "u" ? "  UNIQUE (" : "  INDEX " + name + " (";
      // Column order decides which lookups an index can serve, so the columns are read by their
      // position in the index: (team_id, is_deleted) and (is_deleted, team_id) print differently.
      auto info = c.prepare("SELECT name FROM pragma_index_info(?) ORDER BY seqno");
      info->bind_all(name);
      bool first = true;
      while (*info->step()) {
        line += (first ? "" : ", ") + info->text(0);
        first = false;
      }
      facts.push_back(line + ")");
    }
    std::sort(facts.begin(), facts.end());
    for (const auto& f : facts) out += f + "\n";
  }
  // Only the names of triggers are compared. What they write is checked by the upgrade test from
  // version 4, which sets their output against the backfilled rows.
  for (const auto& t : triggers) out += "TRIGGER " + t + "\n";
  for (const auto& o : others) out += o + "\n";
  return out;
}

// The comparison is on the exact text, so a migration that changes a table, index or trigger name
// needs the same change here. Tables follow byte order, which puts connection_tags before
// connections because '_' sorts before 's'. Columns stand where the migrations left them:
// port_forwards comes last in connections, after is_deleted. CHECK constraints and trigger bodies
// are not part of this text.
const char* const kExpectedSchema = R"(TABLE app_settings
  key TEXT NOT NULL PK1
  value TEXT NOT NULL
TABLE connection_local_state
  connection_id TEXT NOT NULL PK1
  is_favorite INTEGER NOT NULL DEFAULT 0
  last_connected_at INTEGER
  connect_count INTEGER NOT NULL DEFAULT 0
  os_id TEXT
  os_name TEXT
  os_detected_at INTEGER
  os_override TEXT
  FK connection_id -> connections(id)
TABLE connection_tags
  connection_id TEXT NOT NULL PK1
  tag_id TEXT NOT NULL PK2
  team_id TEXT NOT NULL
  updated_at INTEGER NOT NULL
  is_deleted INTEGER NOT NULL DEFAULT 0
  field_clocks TEXT NOT NULL DEFAULT '{}'
  FK connection_id -> connections(id)
  FK tag_id -> tags(id)
  FK team_id -> teams(team_id)
  INDEX idx_connection_tags_tag (tag_id)
TABLE connections
  id TEXT NOT NULL PK1
  team_id TEXT NOT NULL
  name TEXT NOT NULL
  host TEXT NOT NULL
  port INTEGER NOT NULL DEFAULT 22
  username TEXT
  credential_id TEXT
  jump_host_id TEXT
  notes TEXT NOT NULL DEFAULT ''
  field_clocks TEXT NOT NULL DEFAULT '{}'
  created_at INTEGER NOT NULL
  updated_at INTEGER NOT NULL
  is_deleted INTEGER NOT NULL DEFAULT 0
  port_forwards TEXT NOT NULL DEFAULT '[]'
  FK credential_id -> credentials(id)
  FK jump_host_id -> connections(id)
  FK team_id -> teams(team_id)
  INDEX idx_connections_team (team_id, is_deleted)
TABLE credentials
  id TEXT NOT NULL PK1
  team_id TEXT NOT NULL
  name TEXT NOT NULL
  cred_type TEXT NOT NULL
  username TEXT
  encrypted_secret BLOB
  public_key TEXT
  created_at INTEGER NOT NULL
  updated_at INTEGER NOT NULL
  is_deleted INTEGER NOT NULL DEFAULT 0
  fingerprint TEXT
  has_passphrase INTEGER NOT NULL DEFAULT 0
  field_clocks TEXT NOT NULL DEFAULT '{}'
  legacy_secret BLOB
  FK team_id -> teams(team_id)
  INDEX idx_credentials_team (team_id, is_deleted)
TABLE known_hosts
  id TEXT NOT NULL PK1
  team_id TEXT NOT NULL
  host TEXT NOT NULL COLLATE NOCASE
  port INTEGER NOT NULL
  key_type TEXT NOT NULL
  public_key TEXT NOT NULL
  fingerprint TEXT NOT NULL
  created_at INTEGER NOT NULL
  updated_at INTEGER NOT NULL
  is_deleted INTEGER NOT NULL DEFAULT 0
  is_cert_authority INTEGER NOT NULL DEFAULT 0
  field_clocks TEXT NOT NULL DEFAULT '{}'
  FK team_id -> teams(team_id)
  INDEX idx_known_hosts_lookup (team_id, host, port, is_deleted)
TABLE operations_log
  op_id TEXT NOT NULL PK1
  team_id TEXT NOT NULL
  target_table TEXT NOT NULL
  record_id TEXT NOT NULL
  action TEXT NOT NULL
  payload_json TEXT NOT NULL
  hlc TEXT NOT NULL
  author_user_id TEXT NOT NULL
  author_device_id TEXT NOT NULL
  signature BLOB NOT NULL
  received_at INTEGER NOT NULL
  source_node TEXT
  valid INTEGER NOT NULL DEFAULT 1
  INDEX idx_oplog_record (target_table, record_id)
  INDEX idx_oplog_team_hlc (team_id, hlc)
  INDEX idx_oplog_team_valid (team_id, valid)
TABLE oplog_outbox
  seq INTEGER NOT NULL PK1 AUTOINCREMENT
  target_table TEXT NOT NULL
  record_id TEXT NOT NULL
  team_id TEXT NOT NULL
  old_row TEXT
  new_row TEXT NOT NULL
TABLE peers
  node_id TEXT NOT NULL PK1
  user_id TEXT
  device_id TEXT
  display_name TEXT
  user_key BLOB
  addresses TEXT NOT NULL DEFAULT '[]'
  is_manual INTEGER NOT NULL DEFAULT 0
  discovered_at INTEGER
  last_seen INTEGER
  last_error TEXT
  created_at INTEGER NOT NULL
  last_sync_at INTEGER
  sync_error TEXT
TABLE smart_views
  id TEXT NOT NULL PK1
  name TEXT NOT NULL
  query TEXT NOT NULL
  position INTEGER NOT NULL DEFAULT 0
  created_at INTEGER NOT NULL
TABLE sync_state
  node_id TEXT NOT NULL PK1
  team_id TEXT NOT NULL PK2
  pulled_after INTEGER NOT NULL DEFAULT 0
  pushed_after INTEGER NOT NULL DEFAULT 0
  last_sync_at INTEGER
TABLE tags
  id TEXT NOT NULL PK1
  team_id TEXT NOT NULL
  key TEXT NOT NULL DEFAULT '' COLLATE NOCASE
  value TEXT NOT NULL COLLATE NOCASE
  color TEXT
  created_at INTEGER NOT NULL
  updated_at INTEGER NOT NULL
  is_deleted INTEGER NOT NULL DEFAULT 0
  field_clocks TEXT NOT NULL DEFAULT '{}'
  FK team_id -> teams(team_id)
  INDEX idx_tags_name (team_id, key, value)
TABLE team_invites
  id TEXT NOT NULL PK1
  team_id TEXT NOT NULL
  role TEXT NOT NULL
  secret_hash BLOB NOT NULL
  created_at INTEGER NOT NULL
  expires_at INTEGER NOT NULL
  revoked INTEGER NOT NULL DEFAULT 0
  used_by TEXT
  used_by_name TEXT
  used_at INTEGER
  INDEX idx_team_invites_team (team_id)
TABLE team_keys
  team_id TEXT NOT NULL PK1
  key_version INTEGER NOT NULL PK2
  recipient_user_id TEXT NOT NULL PK3
  wrapped_key BLOB NOT NULL
  created_by TEXT NOT NULL
  created_at INTEGER NOT NULL
  updated_at INTEGER NOT NULL DEFAULT 0
  field_clocks TEXT NOT NULL DEFAULT '{}'
  INDEX idx_team_keys_recipient (recipient_user_id)
TABLE team_members
  team_id TEXT NOT NULL PK1
  user_id TEXT NOT NULL PK2
  display_name TEXT NOT NULL
  role TEXT NOT NULL
  ed25519_pubkey BLOB NOT NULL
  x25519_pubkey BLOB NOT NULL
  added_by TEXT
  created_at INTEGER NOT NULL
  updated_at INTEGER NOT NULL
  is_deleted INTEGER NOT NULL DEFAULT 0
  field_clocks TEXT NOT NULL DEFAULT '{}'
  INDEX idx_team_members_user (user_id)
TABLE teams
  team_id TEXT NOT NULL PK1
  name TEXT NOT NULL
  description TEXT NOT NULL DEFAULT ''
  is_personal INTEGER NOT NULL DEFAULT 0
  encrypted_team_key BLOB
  key_version INTEGER NOT NULL DEFAULT 0
  created_by TEXT
  created_at INTEGER NOT NULL
  updated_at INTEGER NOT NULL
  is_deleted INTEGER NOT NULL DEFAULT 0
  field_clocks TEXT NOT NULL DEFAULT '{}'
TABLE users
  user_id TEXT NOT NULL PK1
  display_name TEXT NOT NULL
  ed25519_pubkey BLOB NOT NULL
  x25519_pubkey BLOB NOT NULL
  created_at INTEGER NOT NULL
  updated_at INTEGER NOT NULL
TRIGGER oplog_connection_tags_insert
TRIGGER oplog_connection_tags_update
TRIGGER oplog_connections_insert
TRIGGER oplog_connections_update
TRIGGER oplog_credentials_insert
TRIGGER oplog_credentials_update
TRIGGER oplog_known_hosts_insert
TRIGGER oplog_known_hosts_update
TRIGGER oplog_tags_insert
TRIGGER oplog_tags_update
TRIGGER oplog_team_keys_insert
TRIGGER oplog_team_keys_update
TRIGGER oplog_team_members_insert
TRIGGER oplog_team_members_update
TRIGGER oplog_teams_insert
TRIGGER oplog_teams_update
)";

// The embedded migrations up to and including `last`: what an older build would have applied.
std::vector<db::migrations::Migration> up_to(std::int64_t last) {
  // Selection goes by version number and not by position, because the numbers have a gap: with
  // last = 10 the list holds nine entries. The entries are copied in their embedded order, and the
  // embedded list stays as it was.
  std::vector<db::migrations::Migration> out;
  for (const auto& m : db::migrations::embedded())
    if (m.version <= last) out.push_back(m);
  return out;
}

// A database as an older build left it: opened (migrated and seeded) with migrations up to `last`.
db::Pool open_at(const std::string& path, std::int64_t last) {
  // The shortened list replaces the full set for this one open, so migration stops at `last` and
  // the seeding runs against the older tables.
  auto pool = db::open(path, up_to(last));
  EXPECT_TRUE(pool) << pool.error().display();
  // `last` has to be a version that exists. Passing 9 would apply everything up to 8, and this
  // check would fail.
  EXPECT_EQ(*db::applied_version(*pool), last);
  // The pool is moved out to the caller, who closes it before opening the same path again with the
  // full set of migrations.
  return std::move(*pool);
}

// Runs one or more statements separated by semicolons. An ASSERT in a helper leaves only the
// helper, so after a failure the calling test is marked as failed but goes on. The SQL is printed
// because the fixtures below are long.
void exec(const db::Pool& pool, const char* sql) {
  auto c = pool.acquire();
  ASSERT_TRUE(c);
  auto r = (*c)->exec(sql);
  ASSERT_TRUE(r) << r.error().display() << "\n" << sql;
}

// All rows of a query, each row as its columns' text joined by '|' (NULL as "NULL").
std::vector<std::string> rows(const db::Pool& pool, const char* sql) {
  // The helper returns a value, so it cannot use ASSERT, which needs a void function; a statement
  // that does not prepare is reported and yields no rows. NULL and empty text stay distinct: a tag
  // with an empty key and no colour reads as G2||old|NULL. Blobs are passed through quote() or
  // hex() in the queries to make them readable.
  auto c = pool.acquire();
  auto st = (*c)->prepare(sql);
  EXPECT_TRUE(st) << st.error().display();
  std::vector<std::string> out;
  if (!st) return out;
  while (*st->step()) {
    std::string line;
    for (int i = 0; i < st->columns(); ++i)
      line += (i ? "|" : "") + (st->is_null(i) ? std::string("NULL") : st->text(i));
    out.push_back(line);
  }
  return out;
}

}  // namespace

// Several migrations rebuild tables by copying and renaming. Because the whole description is
// compared, a helper table left behind by such a step would show up here as an extra TABLE line.
TEST(DbSchema, FreshDatabaseMatchesTheSchemaAndHasNoViews) {
  test::TestDb db;
  auto c = db.conn();
  EXPECT_EQ(describe_schema(*c), kExpectedSchema);
}

// Workspace T exists and X does not. The cases use X to tell the tables that demand a known
// workspace from those that accept rows for one this store has never seen.
TEST(DbSchema, ConstraintsAndCollationsBehave) {
  test::TestDb db;
  exec(db.pool,
       "INSERT INTO teams (team_id, name, created_at, updated_at) VALUES ('T', 'Team', 1, 1);"
       "INSERT INTO tags (id, team_id, key, value, created_at, updated_at) VALUES ('G1', 'T', 'env', 'prod', 1, 1);"
       "INSERT INTO tags (id, team_id, key, value, created_at, updated_at) VALUES ('G2', 'T', 'env', 'prod', 1, 1);"
       "INSERT INTO known_hosts (id, team_id, host, port, key_type, public_key, fingerprint, created_at, updated_at)"
       " VALUES ('K', 'T', 'Server.Example', 22, 'ssh-ed25519', 'AAAA', 'SHA256:x', 1, 1);");
  // No uniqueness on tags any more; lookups ignore ASCII case.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM tags WHERE key = 'ENV' AND value = 'Prod'"), 2);
  // The query uses a plain equals sign: NOCASE is declared on the column, so callers get the
  // case-blind match without having to ask for it.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM known_hosts WHERE host = 'server.example'"), 1);

  // Some refused rows have an accepted twin that isolates the cause. The member with role OWNER
  // and the one with role READER both name workspace X and user u, so the refusal is due to the
  // role; the log entries with MERGE and INSERT pair up in the same way. The rules on role, action
  // and credential kind do not appear in the schema text, so this table is what covers them.
  struct Case {
    const char* what;
    const char* sql;
    bool accepted;
  } cases[] = {
      {"unknown credential",
       "INSERT INTO connections (id, team_id, name, host, credential_id, created_at, updated_at) VALUES ('c1', 'T', 'n', 'h', 'nope', 1, 1)",
       false},
      {"unknown jump host",
       "INSERT INTO connections (id, team_id, name, host, jump_host_id, created_at, updated_at) VALUES ('c2', 'T', 'n', 'h', 'nope', 1, 1)",
       false},
      {"unknown workspace (connections)",
       "INSERT INTO connections (id, team_id, name, host, created_at, updated_at) VALUES ('c3', 'X', 'n', 'h', 1, 1)",
       false},
      {"unknown workspace (credentials)",
       "INSERT INTO credentials (id, team_id, name, cred_type, created_at, updated_at) VALUES ('r1', 'X', 'n', 'AGENT', 1, 1)",
       false},
      {"unknown workspace (tags)",
       "INSERT INTO tags (id, team_id, value, created_at, updated_at) VALUES ('g', 'X', 'v', 1, 1)", false},
      {"unknown workspace (known hosts)",
       "INSERT INTO known_hosts (id, team_id, host, port, key_type, public_key, fingerprint, created_at, updated_at) VALUES ('k', 'X', 'h', 22, 't', 'p', 'f', 1, 1)",
       false},
      {"unknown credential kind",
       "INSERT INTO credentials (id, team_id, name, cred_type, created_at, updated_at) VALUES ('r2', 'T', 'n', 'TOKEN', 1, 1)",
       false},
      {"unknown role",
       "INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, created_at, updated_at) VALUES ('X', 'u', 'n', 'OWNER', x'00', x'00', 1, 1)",
       false},
      {"unknown action",
       "INSERT INTO operations_log (op_id, team_id, target_table, record_id, action, payload_json, hlc, author_user_id, author_device_id, signature, received_at) VALUES ('o', 'X', 't', 'r', 'MERGE', '{}', 'h', 'u', 'd', x'00', 1)",
       false},
      {"members of any workspace",
       "INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, created_at, updated_at) VALUES ('X', 'u', 'n', 'READER', x'00', x'00', 1, 1)",
       true},
      {"keys of any workspace",
       "INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at) VALUES ('X', 1, 'nobody', x'00', 'u', 1)",
       true},
      {"invites of any workspace",
       "INSERT INTO team_invites (id, team_id, role, secret_hash, created_at, expires_at) VALUES ('i', 'X', 'EDITOR', x'00', 1, 2)",
       true},
      {"log of any workspace",
       "INSERT INTO operations_log (op_id, team_id, target_table, record_id, action, payload_json, hlc, author_user_id, author_device_id, signature, received_at) VALUES ('o', 'X', 't', 'r', 'INSERT', '{}', 'h', 'u', 'd', x'00', 1)",
       true},
      {"sync state of any workspace", "INSERT INTO sync_state (node_id, team_id) VALUES ('n', 'X')", true},
  };
  auto c = db.conn();
  // The cases share one database and run in order. A refused insert leaves no row, which is why
  // the accepted twins can reuse the keys of the refused ones.
  for (const auto& k : cases) EXPECT_EQ(c->exec(k.sql).has_value(), k.accepted) << k.what;
}

// Version 4: rows in every table that existed then, with created_at deliberately out of insertion
// order. Upgrading must keep every row, set secrets aside, and backfill the outbox parents first.
TEST(DbSchema, UpgradeFromVersion4KeepsRowsAndBackfillsTheOutbox) {
  test::TempDir dir;
  const auto path = dir.file("brindlecrest.db");
  std::string personal;
  {
    auto old = open_at(path, 4);
    // Parents come before children because foreign keys are enforced, and C1 precedes C2, which
    // uses it as jump host. Within teams, credentials and links the later timestamp goes in first:
    // T2 at 5 before T1 at 1, R2 at 20 before R1 at 10, link C2:G1 at 51 before C1:G2 at 50. A
    // backfill that merely followed insertion order would be caught. T2, R1, G2 and the link C1:G2
    // are marked deleted, since such rows have to survive too.
    exec(old, R"(
      INSERT INTO teams (team_id, name, description, created_at, updated_at, is_deleted) VALUES ('T2', 'Gone', 'd', 5, 6, 1);
      INSERT INTO teams (team_id, name, created_at, updated_at) VALUES ('T1', 'Ops', 1, 2);
      INSERT INTO credentials (id, team_id, name, cred_type, username, encrypted_secret, public_key, created_at, updated_at, fingerprint, has_passphrase)
        VALUES ('R2', 'T1', 'key', 'KEY', 'root', x'01ab', 'ssh-ed25519 AAAA', 20, 21, 'SHA256:f', 1);
      INSERT INTO credentials (id, team_id, name, cred_type, created_at, updated_at, is_deleted) VALUES ('R1', 'T1', 'agent', 'AGENT', 10, 11, 1);
      INSERT INTO tags (id, team_id, key, value, color, created_at, updated_at) VALUES ('G1', 'T1', 'env', 'prod', '#f00', 30, 30);
      INSERT INTO tags (id, team_id, value, created_at, updated_at, is_deleted) VALUES ('G2', 'T1', 'old', 31, 32, 1);
      INSERT INTO connections (id, team_id, name, host, port, username, credential_id, created_at, updated_at, port_forwards)
        VALUES ('C1', 'T1', 'bastion', 'b.example', 2222, 'me', 'R2', 40, 41, '[{"kind":"local","bindPort":8080}]');
      INSERT INTO connections (id, team_id, name, host, jump_host_id, notes, created_at, updated_at) VALUES ('C2', 'T1', 'web', 'w', 'C1', 'n', 42, 43);
      INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES ('C2', 'G1', 'T1', 51);
      INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at, is_deleted) VALUES ('C1', 'G2', 'T1', 50, 1);
      INSERT INTO connection_local_state (connection_id, is_favorite, last_connected_at, connect_count) VALUES ('C1', 1, 99, 3);
      INSERT INTO known_hosts (id, team_id, host, port, key_type, public_key, fingerprint, created_at, updated_at, is_cert_authority)
        VALUES ('K1', 'T1', '*.example', 0, 'ssh-ed25519', 'AAAA', 'SHA256:k', 60, 60, 1);
      INSERT INTO app_settings (key, value) VALUES ('settings.theme', 'dawn');
    )");
    // The id of the seeded workspace differs from run to run, so it is read here for use in the
    // expected outbox rows.
    personal = rows(old, "SELECT team_id FROM teams WHERE is_personal = 1")[0];
    // The old pool is closed first so that the upgrade below works on a store nobody else has
    // open.
    old.close();
  }
  auto pool = db::open(path);
  ASSERT_TRUE(pool) << pool.error().display();
  EXPECT_EQ(*db::applied_version(*pool), 10);
  {
    auto c = pool->acquire();
    // The upgraded store has to give the same text as a fresh one, down to column order, so that
    // later code meets one schema whatever the store's age.
    EXPECT_EQ(describe_schema(**c), kExpectedSchema);
  }

  // Every row is still there with its values; the one secret moved to legacy_secret.
  EXPECT_EQ(
      rows(
          *pool,
          "SELECT team_id, name, description, is_personal, created_at, updated_at, is_deleted, field_clocks FROM teams WHERE team_id <> (SELECT team_id FROM teams WHERE is_personal = 1) ORDER BY team_id"),
      (std::vector<std::string>{"T1|Ops||0|1|2|0|{}", "T2|Gone|d|0|5|6|1|{}"}));
  // R2 had a secret, so its bytes 01AB now sit in legacy_secret and encrypted_secret is NULL. R1
  // had none and stays NULL in both. quote() prints a blob as X'01AB' and a missing one as NULL.
  EXPECT_EQ(
      rows(
          *pool,
          "SELECT id, name, quote(encrypted_secret), quote(legacy_secret), fingerprint, has_passphrase, is_deleted FROM credentials ORDER BY id"),
      (std::vector<std::string>{"R1|agent|NULL|NULL|NULL|0|1", "R2|key|NULL|X'01AB'|SHA256:f|1|0"}));
  // G2 was inserted without a key or colour: the key reads as the empty default and the colour as
  // NULL, and the upgrade must not blur the two.
  EXPECT_EQ(rows(*pool, "SELECT id, key, value, color, created_at, updated_at, is_deleted FROM tags ORDER BY id"),
            (std::vector<std::string>{"G1|env|prod|#f00|30|30|0", "G2||old|NULL|31|32|1"}));
  // C1 keeps its forwards as the same JSON text. C2 was inserted without a port or forwards and
  // shows the defaults 22 and [].
  EXPECT_EQ(
      rows(*pool, "SELECT id, port, credential_id, jump_host_id, notes, port_forwards FROM connections ORDER BY id"),
      (std::vector<std::string>{"C1|2222|R2|NULL||[{\"kind\":\"local\",\"bindPort\":8080}]", "C2|22|NULL|C1|n|[]"}));
  EXPECT_EQ(rows(*pool,
                 "SELECT connection_id, tag_id, updated_at, is_deleted FROM connection_tags ORDER BY connection_id"),
            (std::vector<std::string>{"C1|G2|50|1", "C2|G1|51|0"}));
  // os_id was not part of the old row. It starts as NULL, while the favourite mark, last use and
  // count carry over.
  EXPECT_EQ(
      rows(*pool,
           "SELECT connection_id, is_favorite, last_connected_at, connect_count, os_id FROM connection_local_state"),
      (std::vector<std::string>{"C1|1|99|3|NULL"}));
  EXPECT_EQ(rows(*pool, "SELECT value FROM app_settings WHERE key = 'settings.theme'"),
            (std::vector<std::string>{"dawn"}));
  // The upgrade runs the seeding again on open. It has to recognise the workspace from the old
  // build and not add a second one.
  EXPECT_EQ(rows(*pool, "SELECT COUNT(*) FROM teams WHERE is_personal = 1"), (std::vector<std::string>{"1"}));

  // The backfill: one insert entry per row, parents first, each table by creation time.
  EXPECT_EQ(rows(*pool, "SELECT target_table, record_id, team_id, old_row IS NULL FROM oplog_outbox ORDER BY seq"),
            (std::vector<std::string>{"teams|T1|T1|1", "teams|T2|T2|1", "teams|" + personal + "|" + personal + "|1",
                                      "credentials|R1|T1|1", "credentials|R2|T1|1", "tags|G1|T1|1", "tags|G2|T1|1",
                                      "connections|C1|T1|1", "connections|C2|T1|1", "connection_tags|C1:G2|T1|1",
                                      "connection_tags|C2:G1|T1|1", "known_hosts|K1|T1|1"}));
  // The image shows the secret as null although R2 had one, and it has no legacy_secret field, so
  // the old bytes do not enter the outbox. The id, team, updated_at and clocks are absent as well.
  // This is a text comparison, so the order of the JSON keys counts.
  EXPECT_EQ(
      rows(*pool, "SELECT new_row FROM oplog_outbox WHERE record_id = 'R2'"),
      (std::vector<std::string>{
          R"({"name":"key","cred_type":"KEY","username":"root","encrypted_secret":null,"public_key":"ssh-ed25519 AAAA","fingerprint":"SHA256:f","has_passphrase":1,"created_at":20,"is_deleted":0})"}));

  // Each backfilled image has exactly the form the triggers write: touch every row with a no-op
  // update of a synced column and compare the trigger's after-image with the backfilled one.
  exec(*pool, "UPDATE teams SET name = name; UPDATE credentials SET name = name; UPDATE tags SET key = key;"
              "UPDATE connections SET name = name; UPDATE connection_tags SET is_deleted = is_deleted;"
              "UPDATE known_hosts SET host = host;");
  // b is the backfilled entry, with no old_row, and u the entry the update produced for the same
  // record. The query lists the records whose images differ, or whose update changed its own
  // image, so an empty result is the passing one.
  EXPECT_EQ(
      rows(
          *pool,
          "SELECT b.target_table || ':' || b.record_id FROM oplog_outbox b "
          "JOIN oplog_outbox u ON u.target_table = b.target_table AND u.record_id = b.record_id AND u.old_row IS NOT NULL "
          "WHERE b.old_row IS NULL AND (b.new_row <> u.new_row OR u.old_row <> u.new_row)"),
      std::vector<std::string>{});
  // The join above would also be empty if the triggers had written nothing, and this count rules
  // that out: 3 teams, 2 credentials, 2 tags, 2 connections, 2 links and 1 known host make 12. It
  // also shows that an update which changes no value is still recorded.
  EXPECT_EQ(rows(*pool, "SELECT COUNT(*) FROM oplog_outbox WHERE old_row IS NOT NULL"),
            (std::vector<std::string>{"12"}));
}

// Version 6: the tag rebuild of migration 7 keeps every tag and link as it was, and the rebuilt
// tables capture changes again.
TEST(DbSchema, UpgradeFromVersion6KeepsTagsAndLinks) {
  test::TempDir dir;
  const auto path = dir.file("brindlecrest.db");
  {
    auto old = open_at(path, 6);
    // The rows carry what a table copy could easily lose: mixed case in Prod, a colour, an empty
    // key, deletion marks and clocks that are not the default. Emptying the outbox at the end
    // removes what the seeding and these inserts recorded, so whatever is found there after the
    // upgrade comes from the upgrade itself.
    exec(old, R"(
      INSERT INTO teams (team_id, name, created_at, updated_at) VALUES ('T1', 'Ops', 1, 2);
      INSERT INTO connections (id, team_id, name, host, created_at, updated_at) VALUES ('C1', 'T1', 'a', 'h', 3, 3);
      INSERT INTO tags (id, team_id, key, value, color, created_at, updated_at, is_deleted, field_clocks)
        VALUES ('G1', 'T1', 'env', 'Prod', '#0f0', 10, 11, 0, '{"value":"000000000001-0000-d"}');
      INSERT INTO tags (id, team_id, key, value, created_at, updated_at, is_deleted) VALUES ('G2', 'T1', '', 'db', 12, 13, 1);
      INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at, is_deleted, field_clocks)
        VALUES ('C1', 'G1', 'T1', 14, 0, '{"is_deleted":"x"}');
      INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at, is_deleted) VALUES ('C1', 'G2', 'T1', 15, 1);
      INSERT INTO peers (node_id, created_at) VALUES ('N', 7);
      DELETE FROM oplog_outbox;
    )");
    old.close();
  }
  auto pool = db::open(path);
  ASSERT_TRUE(pool) << pool.error().display();
  // updated_at and field_clocks have to come through untouched. Had the rebuild stamped the rows
  // with a new time or fallen back to the default clocks, G1 would no longer read 10, 11 and its
  // own clock text.
  EXPECT_EQ(
      rows(
          *pool,
          "SELECT id, team_id, key, value, color, created_at, updated_at, is_deleted, field_clocks FROM tags ORDER BY id"),
      (std::vector<std::string>{"G1|T1|env|Prod|#0f0|10|11|0|{\"value\":\"000000000001-0000-d\"}",
                                "G2|T1||db|NULL|12|13|1|{}"}));
  // Links refer to tags, so replacing the tags table must not take them along. Both are still
  // there, the live one and the deleted one.
  EXPECT_EQ(
      rows(
          *pool,
          "SELECT connection_id, tag_id, team_id, updated_at, is_deleted, field_clocks FROM connection_tags ORDER BY tag_id"),
      (std::vector<std::string>{"C1|G1|T1|14|0|{\"is_deleted\":\"x\"}", "C1|G2|T1|15|1|{}"}));
  // The columns for sync results are empty for a peer that was known before they existed, and its
  // created_at of 7 is kept.
  EXPECT_EQ(rows(*pool, "SELECT node_id, created_at, last_sync_at, sync_error FROM peers"),
            (std::vector<std::string>{"N|7|NULL|NULL"}));
  // The copies recorded nothing; the re-created triggers record again, and a link to a missing
  // tag is refused by the reference that followed the rename.
  EXPECT_EQ(rows(*pool, "SELECT COUNT(*) FROM oplog_outbox"), (std::vector<std::string>{"0"}));
  // G3 equals G1 but for the case of Prod, so this insert also shows that the rebuilt table
  // accepts such a pair. One statement exercises the insert trigger of tags, the other the update
  // trigger of connection_tags.
  exec(*pool,
       "INSERT INTO tags (id, team_id, key, value, created_at, updated_at) VALUES ('G3', 'T1', 'env', 'prod', 20, 20);"
       "UPDATE connection_tags SET is_deleted = 1 WHERE tag_id = 'G1';");
  // Exactly two entries in the order of the statements: a trigger that was missing or present
  // twice would change the list.
  EXPECT_EQ(rows(*pool, "SELECT target_table, record_id FROM oplog_outbox ORDER BY seq"),
            (std::vector<std::string>{"tags|G3", "connection_tags|C1:G1"}));
  auto c = pool->acquire();
  // C1 and T1 both exist, which leaves the unknown tag as the one reason for the refusal.
  EXPECT_FALSE((*c)->exec(
      "INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES ('C1', 'nope', 'T1', 1)"));
}

// Version 7: the team_keys rebuild of migration 8 gives every wrapped key updated_at = created_at.
TEST(DbSchema, UpgradeFromVersion7StampsWrappedKeys) {
  test::TempDir dir;
  const auto path = dir.file("brindlecrest.db");
  {
    auto old = open_at(path, 7);
    // The three keys have different creation times, 100, 101 and 200, so a migration that stamped
    // them all with one value would be noticed. The log entry is there to see how existing entries
    // come through, and the outbox is emptied so that the last check sees the upgrade alone.
    exec(old, R"(
      INSERT INTO teams (team_id, name, created_at, updated_at) VALUES ('T1', 'Ops', 1, 2);
      INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at) VALUES ('U1', 'Ann', x'01', x'02', 1, 1);
      INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at) VALUES ('U2', 'Bob', x'03', x'04', 1, 1);
      INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at) VALUES ('T1', 7, 'U1', x'aa', 'U1', 100);
      INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at) VALUES ('T1', 7, 'U2', x'bb', 'U1', 101);
      INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at) VALUES ('T1', 9, 'U1', x'cc', 'U1', 200);
      INSERT INTO operations_log (op_id, team_id, target_table, record_id, action, payload_json, hlc, author_user_id, author_device_id, signature, received_at)
        VALUES ('O1', 'T1', 'teams', 'T1', 'INSERT', '{}', 'h', 'U1', 'D1', x'00', 5);
      DELETE FROM oplog_outbox;
    )");
    old.close();
  }
  auto pool = db::open(path);
  ASSERT_TRUE(pool) << pool.error().display();
  // Each updated_at repeats the created_at of its own row, for example 101 for U2 at version 7.
  // The column's default would have left 0. The wrapped bytes, printed by hex() in capitals, and
  // the creator are unchanged.
  EXPECT_EQ(
      rows(
          *pool,
          "SELECT team_id, key_version, recipient_user_id, hex(wrapped_key), created_by, created_at, updated_at, field_clocks FROM team_keys ORDER BY key_version, recipient_user_id"),
      (std::vector<std::string>{"T1|7|U1|AA|U1|100|100|{}", "T1|7|U2|BB|U1|101|101|{}", "T1|9|U1|CC|U1|200|200|{}"}));
  // An entry logged before the upgrade counts as valid and names no source node.
  EXPECT_EQ(rows(*pool, "SELECT op_id, valid, source_node FROM operations_log"),
            (std::vector<std::string>{"O1|1|NULL"}));
  // team_keys has capture triggers in the final schema, so the copy must not run through them;
  // otherwise each wrapped key would wait in the outbox as if it were a new change.
  EXPECT_EQ(rows(*pool, "SELECT COUNT(*) FROM oplog_outbox"), (std::vector<std::string>{"0"}));
}
