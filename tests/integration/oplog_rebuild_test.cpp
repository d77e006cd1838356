// Record rebuild: per-field last writer by (hlc, op_id), independent of arrival order, defaults,
// incomplete records, kinds that do not fit, and records that belong to another workspace.
#include <algorithm>
#include <random>

#include "oplog/rebuild.hpp"
#include "oplog/tables.hpp"
#include "support/oplog_fixture.hpp"

using namespace bc;
using namespace bc::test;
using json = nlohmann::json;

namespace {
// Each test fills operations_log with hand-made operations, rebuilds a single record through
// oplog::rebuild_record or oplog::apply_record, and checks the resulting row with plain SQL. The
// fixture supplies one author and the personal workspace, so operations differ just in id, target,
// payload, wall time and action. Its rebuild helper empties the log but leaves the synced tables
// alone, so a later step in a test starts from the rows an earlier step left behind. Some tests
// depend on that, others delete rows first.
constexpr const char* kConnRow = "SELECT * FROM connections WHERE id = ?";
}

class RebuildTest : public OplogTest {
protected:
  // db must already be usable here, because the personal workspace id is read from it in the
  // initializer list.
  RebuildTest() : author(make_keys("AUTHOR", 0x33)), personal(db.personal_team_id()) {}

  // Replaces the log by `ops` (stored in that order) and rebuilds one record.
  void rebuild_from(const std::vector<oplog::Op>& ops, const std::string& table, const std::string& record) {
    // The ASSERT macros below return from this helper, not from the calling test, so a caller
    // carries on with its own checks after a failure here.
    auto c = db.conn();
    // Clears operations of every record, which lets successive calls reuse ids such as "C" with
    // different payloads. Rows built earlier stay.
    ASSERT_TRUE(c->exec("DELETE FROM operations_log"));
    store(ops, *c);
    auto r = oplog::rebuild_record(*c, *oplog::tables::get(table), record, personal);
    ASSERT_TRUE(r) << r.error().display();
  }

  oplog::Op op(const std::string& id, const std::string& table, const std::string& record, json payload,
               std::uint64_t wall, const std::string& action = "UPDATE") {
    // wall sets the operation's clock: the expected field clocks are computed as hlc_text(wall,
    // author).
    return make_op(author, id, personal, table, record, action, payload, wall);
  }

  vault::KeySet author;
  std::string personal;
};

TEST_F(RebuildTest, LastWriterPerFieldWhateverTheOrder) {
  const json base = {{"name", "x"}, {"host", "h"}, {"port", 22}, {"created_at", 7}};
  // Winners by clock: name from B (2000 over 1000), port from C (1500 over 1000), notes from C
  // although D comes later in the list (1500 over 1400), and username from F (1900 over 1800).
  std::vector<oplog::Op> ops = {
      op("A", "connections", "C1", base, 1000, "INSERT"),
      op("B", "connections", "C1", {{"name", "y"}}, 2000),
      op("C", "connections", "C1", {{"notes", "n1"}, {"port", 2200}}, 1500),
      op("D", "connections", "C1", {{"notes", "n2"}}, 1400),
      op("E", "connections", "C1", {{"username", "root"}}, 1800),
      op("F", "connections", "C1", {{"username", nullptr}}, 1900),  // null wins like any value
  };
  rebuild_from(ops, "connections", "C1");
  auto c = db.conn();
  // Whole-row snapshot of the first order; the shuffled rounds compare against it, which also
  // covers columns without a check of their own.
  const std::string expected = row_dump(*c, kConnRow, "C1");
  EXPECT_EQ(db.scalar_text("SELECT name FROM connections WHERE id = 'C1'"), "y");
  EXPECT_EQ(db.scalar("SELECT port FROM connections WHERE id = 'C1'"), 2200);
  EXPECT_EQ(db.scalar_text("SELECT notes FROM connections WHERE id = 'C1'"), "n1");
  EXPECT_EQ(db.scalar("SELECT username IS NULL FROM connections WHERE id = 'C1'"), 1);
  // No operation sets port_forwards, so this value is the default.
  EXPECT_EQ(db.scalar_text("SELECT port_forwards FROM connections WHERE id = 'C1'"), "[]");
  // 2000 is the wall time of B, the newest operation.
  EXPECT_EQ(db.scalar("SELECT updated_at FROM connections WHERE id = 'C1'"), 2000);
  // Each field carries the clock of its winning operation, the null username included. The
  // defaulted port_forwards has no clock. Comparing parsed JSON ignores key order and spacing,
  // hence the separate check on the raw text.
  EXPECT_EQ(json::parse(db.scalar_text("SELECT field_clocks FROM connections WHERE id = 'C1'")),
            json({{"created_at", hlc_text(1000, author)},
                  {"host", hlc_text(1000, author)},
                  {"name", hlc_text(2000, author)},
                  {"notes", hlc_text(1500, author)},
                  {"port", hlc_text(1500, author)},
                  {"username", hlc_text(1900, author)}}));
  // Field clocks are written compactly with ascending names.
  EXPECT_EQ(db.scalar_text("SELECT field_clocks FROM connections WHERE id = 'C1'").substr(0, 15), "{\"created_at\":\"");

  // A fixed seed keeps the sequence of shuffles repeatable, so a failing round can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(ops.begin(), ops.end(), rng);
    // Without this the row from the previous round would remain, and a rebuild that wrote nothing
    // would still pass.
    ASSERT_TRUE(c->exec("DELETE FROM connections"));
    rebuild_from(ops, "connections", "C1");
    EXPECT_EQ(row_dump(*c, kConnRow, "C1"), expected) << "round " << round;
  }
}

TEST_F(RebuildTest, EqualClocksAreDecidedByOpId) {
  const json base = {{"name", "x"}, {"host", "h"}, {"created_at", 7}};
  for (const auto& order : {std::vector<std::string>{"OPA", "OPB"}, std::vector<std::string>{"OPB", "OPA"}}) {
    std::vector<oplog::Op> ops = {op("OP0", "connections", "C1", base, 100, "INSERT")};
    // Both operations have wall 500 and beat OP0 at 100, so the op_id alone decides: OPB sorts
    // after OPA and wins in either storage order.
    for (const auto& id : order) ops.push_back(op(id, "connections", "C1", {{"name", "from " + id}}, 500));
    rebuild_from(ops, "connections", "C1");
    EXPECT_EQ(db.scalar_text("SELECT name FROM connections WHERE id = 'C1'"), "from OPB");
  }
}

TEST_F(RebuildTest, IncompleteOrEmptyRecordsAreTakenOutOfUse) {
  auto c = db.conn();
  ASSERT_TRUE(c->run("INSERT INTO connections (id, team_id, name, host, created_at, updated_at) "
                     "VALUES ('C2', ?, 'n', 'h', 1, 1)",
                     personal));
  // The log supplies host but no name or created_at. The values already in the row do not fill
  // that gap, so the record counts as incomplete.
  rebuild_from({op("A", "connections", "C2", {{"host", "other"}}, 100)}, "connections", "C2");
  EXPECT_EQ(db.scalar("SELECT is_deleted FROM connections WHERE id = 'C2'"), 1);
  // The row is marked deleted without taking the incoming host.
  EXPECT_EQ(db.scalar_text("SELECT host FROM connections WHERE id = 'C2'"), "h");

  // No counting operation at all: never created.
  rebuild_from({}, "connections", "NEVER");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM connections WHERE id = 'NEVER'"), 0);
  // Operations that do not count are ignored.
  rebuild_from({op("B", "tags", "T1", {{"value", "v"}, {"created_at", 1}}, 100, "INSERT")}, "tags", "T1");
  // Shows that the tag was live first, so the deletion below comes from clearing valid.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM tags WHERE id = 'T1' AND is_deleted = 0"), 1);
  ASSERT_TRUE(c->exec("UPDATE operations_log SET valid = 0"));
  // Called directly, because rebuild_from would empty the log and store fresh operations.
  ASSERT_TRUE(oplog::rebuild_record(*c, *oplog::tables::get("tags"), "T1", personal));
  EXPECT_EQ(db.scalar("SELECT is_deleted FROM tags WHERE id = 'T1'"), 1);
}

TEST_F(RebuildTest, DefaultsKindsAndDeletes) {
  // A tag without a key is a plain tag.
  rebuild_from({op("A", "tags", "T1", {{"value", "prod"}, {"created_at", 1}}, 100, "INSERT")}, "tags", "T1");
  // In SQL, concatenating NULL yields NULL, so "|prod" proves the key is an empty string rather
  // than NULL.
  EXPECT_EQ(db.scalar_text("SELECT key || '|' || value FROM tags WHERE id = 'T1'"), "|prod");

  // A secret that is not hex binds NULL; an upper- or lower-case hex secret is stored as bytes.
  const json cred = {{"name", "k"}, {"cred_type", "PASSWORD"}, {"created_at", 1}};
  rebuild_from({op("B", "credentials", "K1", cred, 100, "INSERT"),
                op("C", "credentials", "K1", {{"encrypted_secret", "zz"}}, 200)},
               "credentials", "K1");
  EXPECT_EQ(db.scalar("SELECT encrypted_secret IS NULL FROM credentials WHERE id = 'K1'"), 1);
  rebuild_from({op("B", "credentials", "K1", cred, 100, "INSERT"),
                op("C", "credentials", "K1", {{"encrypted_secret", "01aB"}}, 200)},
               "credentials", "K1");
  // hex() prints upper case, so the mixed-case "01aB" reads back as 01AB.
  EXPECT_EQ(db.scalar_text("SELECT hex(encrypted_secret) FROM credentials WHERE id = 'K1'"), "01AB");
  // A float or an out-of-range integer binds NULL: into a NOT NULL column that is a Db error.
  {
    auto c = db.conn();
    ASSERT_TRUE(c->exec("DELETE FROM operations_log"));
    store({op("D", "connections", "C3", {{"name", "n"}, {"host", "h"}, {"created_at", 1.5}}, 100, "INSERT")}, *c);
    // Not done through rebuild_from, which asserts success. created_at is present, so the record
    // is not treated as incomplete; the write itself fails.
    auto r = oplog::rebuild_record(*c, *oplog::tables::get("connections"), "C3", personal);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Db);
  }

  // The credentials delete clears the sealed secret.
  rebuild_from({op("C", "credentials", "K1", {{"encrypted_secret", "01ab"}}, 200)}, "credentials", "K1");
  // K1 still exists from the step above. Its log now lacks name, cred_type and created_at, so it
  // is deleted, and the valid secret in the operation is not stored.
  EXPECT_EQ(db.scalar("SELECT is_deleted FROM credentials WHERE id = 'K1'"), 1);
  EXPECT_EQ(db.scalar("SELECT encrypted_secret IS NULL FROM credentials WHERE id = 'K1'"), 1);

  // team_keys: rebuilt from its fields, and removed outright when incomplete.
  const json key = {{"key_version", 7},
                    {"recipient_user_id", "UX"},
                    {"wrapped_key", std::string(160, 'a')},
                    {"created_by", "UF"},
                    {"created_at", 1}};
  // The record id joins key_version and recipient_user_id with a colon.
  rebuild_from({op("E", "team_keys", "7:UX", key, 100, "INSERT")}, "team_keys", "7:UX");
  // 160 hex digits decode to 80 bytes, and length() counts bytes for a blob.
  EXPECT_EQ(db.scalar("SELECT length(wrapped_key) FROM team_keys WHERE key_version = 7 AND recipient_user_id = 'UX'"),
            80);
  rebuild_from({op("F", "team_keys", "7:UX", {{"created_by", "UF"}}, 200)}, "team_keys", "7:UX");
  // Counts without an is_deleted condition, so zero means the row itself is gone.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM team_keys WHERE recipient_user_id = 'UX'"), 0);
}

TEST_F(RebuildTest, NeverMovesARecordIntoAnotherWorkspace) {
  auto c = db.conn();
  ASSERT_TRUE(c->run("INSERT INTO teams (team_id, name, created_at, updated_at) VALUES ('OTHER', 'o', 1, 1)"));
  ASSERT_TRUE(c->run("INSERT INTO connections (id, team_id, name, host, created_at, updated_at) "
                     "VALUES ('C1', 'OTHER', 'theirs', 'h', 1, 1)"));
  const auto before = row_dump(*c, kConnRow, "C1");
  // The operation is complete and would create C1 if the id were free. The helper also asserts
  // success, so leaving the other workspace's row alone is not reported as an error.
  rebuild_from({op("A", "connections", "C1", {{"name", "mine"}, {"host", "h"}, {"created_at", 1}}, 100, "INSERT")},
               "connections", "C1");
  EXPECT_EQ(row_dump(*c, kConnRow, "C1"), before);
}

TEST_F(RebuildTest, ApplyRecordNotesBrokenConstraintsAndPassesOtherErrors) {
  auto c = db.conn();
  // A uniqueness rule the registry's upsert does not target.
  ASSERT_TRUE(c->exec("CREATE UNIQUE INDEX test_unique_host ON connections (host)"));
  ASSERT_TRUE(c->run("INSERT INTO connections (id, team_id, name, host, created_at, updated_at) "
                     "VALUES ('C1', ?, 'a', 'same.example', 1, 1)",
                     personal));
  ASSERT_TRUE(c->exec("DELETE FROM operations_log"));
  // Each operation breaks a different constraint: C2 repeats the host of C1, C3 has a float
  // created_at, and K1 has a cred_type that the CHECK rejects.
  store({op("A", "connections", "C2", {{"name", "b"}, {"host", "same.example"}, {"created_at", 1}}, 100, "INSERT"),
         op("B", "connections", "C3", {{"name", "c"}, {"host", "h"}, {"created_at", 1.5}}, 100, "INSERT"),
         op("D", "credentials", "K1", {{"name", "k"}, {"cred_type", "SSH"}, {"created_at", 1}}, 100, "INSERT")},
        *c);
  // Shared by the calls below, which append pairs of record id and database message; the indexes
  // therefore follow call order.
  oplog::Conflicts conflicts;
  // Success here means the violation was noted in conflicts. rebuild_record, by contrast, returns
  // such a failure as a Db error.
  ASSERT_TRUE(oplog::apply_record(*c, *oplog::tables::get("connections"), "C2", personal, conflicts));
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].first, "C2");
  EXPECT_NE(conflicts[0].second.find("UNIQUE"), std::string::npos) << conflicts[0].second;
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM connections WHERE id = 'C2'"), 0);
  // NOT NULL (a float created_at binds NULL) and CHECK are conflicts too: one poisoned record must
  // not fail every batch that touches it.
  ASSERT_TRUE(oplog::apply_record(*c, *oplog::tables::get("connections"), "C3", personal, conflicts));
  ASSERT_TRUE(oplog::apply_record(*c, *oplog::tables::get("credentials"), "K1", personal, conflicts));
  ASSERT_EQ(conflicts.size(), 3u);
  EXPECT_EQ(conflicts[1].first, "C3");
  EXPECT_NE(conflicts[1].second.find("NOT NULL"), std::string::npos) << conflicts[1].second;
  EXPECT_EQ(conflicts[2].first, "K1");
  EXPECT_NE(conflicts[2].second.find("CHECK"), std::string::npos) << conflicts[2].second;
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM connections WHERE id = 'C3'"), 0);
  // Any other failure passes through.
  ASSERT_TRUE(c->exec("DROP INDEX test_unique_host"));
  // Statements that name connections now fail for lack of the table. That is no constraint
  // violation, so the error is returned and conflicts stays at three.
  ASSERT_TRUE(c->exec("ALTER TABLE connections RENAME TO connections_gone"));
  auto r = oplog::apply_record(*c, *oplog::tables::get("connections"), "C2", personal, conflicts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Db);
  EXPECT_EQ(conflicts.size(), 3u);
}
