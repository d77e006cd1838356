// The outbox flush against a real migrated database: operations stored from the triggers' images,
// their payloads and actions, field clocks, a locked vault, all-or-nothing failure, and a local
// edit by a READER that the access rules reject and the rebuild undoes.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "oplog/rebuild.hpp"
#include "oplog/tables.hpp"
#include "support/oplog_fixture.hpp"

using namespace bc;
using namespace bc::test;
using json = nlohmann::json;

namespace {

struct StoredOp {
  std::string action, payload, hlc, author, device, record;
  bool valid;
};

std::vector<StoredOp> ops_for(db::Connection& c, const std::string& record_id) {
  auto st = c.prepare("SELECT action, payload_json, hlc, author_user_id, author_device_id, record_id, valid "
                      "FROM operations_log WHERE record_id = ? ORDER BY rowid");
  std::vector<StoredOp> out;
  st->bind(1, record_id);
  while (*st->step())
    out.push_back({st->text(0), st->text(1), st->text(2), st->text(3), st->text(4), st->text(5), st->int64(6) == 1});
  return out;
}

constexpr const char* kInsertConn =
    "INSERT INTO connections (id, team_id, name, host, port, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 5, 5)";

}  // namespace

class FlushTest : public OplogTest {
protected:
  FlushTest() {
    // The seeded Personal workspace's entry is signed first, so each test starts from an empty outbox.
    flush();
    personal = db.personal_team_id();
  }
  std::string personal;
};

TEST_F(FlushTest, InsertUpdateDeleteRestore) {
  auto c = db.conn();
  ASSERT_TRUE(c->run(kInsertConn, "C1", personal, "web", "example.org", 22));
  EXPECT_EQ(flush(), 1u);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM oplog_outbox"), 0);

  // Same value assigned: an entry with equal images, removed without an operation.
  ASSERT_TRUE(c->run("UPDATE connections SET name = 'web' WHERE id = 'C1'"));
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM oplog_outbox"), 1);
  EXPECT_EQ(flush(), 0u);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM oplog_outbox"), 0);

  ASSERT_TRUE(c->run("UPDATE connections SET name = 'web2', port = 2222 WHERE id = 'C1'"));
  ASSERT_TRUE(c->run("UPDATE connections SET is_deleted = 1, notes = 'gone' WHERE id = 'C1'"));
  ASSERT_TRUE(c->run("UPDATE connections SET is_deleted = 0 WHERE id = 'C1'"));
  EXPECT_EQ(flush(), 3u);

  const auto ops = ops_for(*c, "C1");
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0].action, "INSERT");
  EXPECT_EQ(ops[0].payload,
            R"({"created_at":5,"credential_id":null,"host":"example.org","is_deleted":0,"jump_host_id":null,)"
            R"("name":"web","notes":"","port":22,"port_forwards":"[]","username":null})");
  EXPECT_EQ(ops[1].action, "UPDATE");
  EXPECT_EQ(ops[1].payload, R"({"name":"web2","port":2222})");
  EXPECT_EQ(ops[2].action, "DELETE");
  EXPECT_EQ(ops[2].payload, R"({"is_deleted":1,"notes":"gone"})");
  EXPECT_EQ(ops[3].action, "UPDATE");
  EXPECT_EQ(ops[3].payload, R"({"is_deleted":0})");
  for (std::size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i].author, local.user_id());
    EXPECT_EQ(ops[i].device, local.device_id());
    EXPECT_TRUE(ops[i].valid);
    EXPECT_EQ(oplog::Hlc::parse(ops[i].hlc)->node, local.device_id());
    if (i > 0) {
      EXPECT_LT(ops[i - 1].hlc, ops[i].hlc);
    }
  }

  // Every stored operation verifies with the local key; field clocks carry each field's last op.
  auto st = c->prepare("SELECT " + std::string(oplog::kOpColumns) + " FROM operations_log WHERE record_id = 'C1'");
  while (*st->step()) EXPECT_TRUE(oplog::read_op(*st)->verify(local.signing_public()));
  const auto clocks = json::parse(db.scalar_text("SELECT field_clocks FROM connections WHERE id = 'C1'"));
  EXPECT_EQ(clocks["host"], ops[0].hlc);
  EXPECT_EQ(clocks["name"], ops[1].hlc);
  EXPECT_EQ(clocks["port"], ops[1].hlc);
  EXPECT_EQ(clocks["notes"], ops[2].hlc);
  EXPECT_EQ(clocks["is_deleted"], ops[3].hlc);
}

TEST_F(FlushTest, BlobsTravelAsHexAndUnknownTablesAreDropped) {
  auto c = db.conn();
  ASSERT_TRUE(c->run("INSERT INTO credentials (id, team_id, name, cred_type, encrypted_secret, created_at, updated_at) "
                     "VALUES ('K1', ?, 'key', 'PASSWORD', x'01ab', 1, 1)",
                     personal));
  ASSERT_TRUE(c->run("INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row) "
                     "VALUES ('smart_views', 'S1', ?, NULL, '{\"name\":\"x\"}')",
                     personal));
  EXPECT_EQ(flush(), 1u);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM oplog_outbox"), 0);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM operations_log WHERE target_table = 'smart_views'"), 0);
  const auto ops = ops_for(*c, "K1");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(json::parse(ops[0].payload)["encrypted_secret"], "01AB");
}

TEST_F(FlushTest, LockedVaultKeepsTheOutboxUntilUnlock) {
  auto locked = vault::Vault::create();
  auto c = db.conn();
  ASSERT_TRUE(c->run(kInsertConn, "C1", personal, "web", "example.org", 22));
  auto n = oplog::flush_outbox(db.pool, *locked);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM oplog_outbox"), 1);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM operations_log WHERE record_id = 'C1'"), 0);

  locked->unlock(make_keys("LOCAL", 0x11));
  n = oplog::flush_outbox(db.pool, *locked);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM oplog_outbox"), 0);
}

TEST_F(FlushTest, ABadEntryRollsBackTheWholeFlush) {
  auto c = db.conn();
  ASSERT_TRUE(c->run(kInsertConn, "C1", personal, "web", "example.org", 22));
  ASSERT_TRUE(c->run("INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row) "
                     "VALUES ('connections', 'C1', ?, NULL, 'not json')",
                     personal));
  const auto log_before = db.scalar("SELECT COUNT(*) FROM operations_log");
  auto n = oplog::flush_outbox(db.pool, *vault);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), AppError::Kind::Json);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM oplog_outbox"), 2);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM operations_log"), log_before);
  EXPECT_EQ(db.scalar_text("SELECT field_clocks FROM connections WHERE id = 'C1'"), "{}");
}

TEST_F(FlushTest, TheAsyncFlushTakesTheChangeLogLock) {
  auto c = db.conn();
  ASSERT_TRUE(c->run(kInsertConn, "C1", personal, "web", "example.org", 22));
  asio::io_context io;
  auto held = vault->oplog_lock().try_lock();
  ASSERT_TRUE(held.owns());
  auto fut = asio::co_spawn(io, oplog::flush(db.pool, vault), asio::use_future);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM oplog_outbox"), 1);
  held.unlock();
  io.restart();
  io.run();
  auto n = fut.get();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
}

// A team founded by F, in which the local user is a READER: a local edit is signed, rejected by the
// access rules, deleted again and undone by the rebuild; it is not counted.
TEST_F(FlushTest, AReadersLocalEditIsRejectedAndUndone) {
  const auto f = make_keys("FOUNDER", 0x22);
  const auto team = team_id_for(f);
  const std::vector<oplog::Op> ops = {
      make_op(f, "OP1", team, "team_members", f.user_id(), "INSERT", member_payload(f, "ADMIN", f.user_id()), 1000),
      make_op(f, "OP2", team, "teams", team, "INSERT",
              {{"name", "Ops"},
               {"description", ""},
               {"is_personal", 0},
               {"key_version", 0},
               {"created_by", f.user_id()},
               {"created_at", 1},
               {"is_deleted", 0}},
              1001),
      make_op(f, "OP3", team, "team_members", local.user_id(), "INSERT", member_payload(local, "READER", f.user_id()),
              1002),
      make_op(f, "OP4", team, "connections", "C9", "INSERT",
              {{"name", "db"}, {"host", "db.example"}, {"port", 22}, {"created_at", 1}, {"is_deleted", 0}}, 1003),
  };
  {
    auto c = db.conn();
    auto tx = db::Transaction::begin(*c, db::Transaction::Mode::Immediate);
    store(ops, *c);
    auto check = oplog::access::validate(*c, team, 0, true);
    ASSERT_TRUE(check) << check.error().display();
    EXPECT_TRUE(check->rejected.empty());
    for (const char* table : {"teams", "team_members", "connections"})
      for (const auto& [t, rec] : check->changed) {
        if (t == table) {
          ASSERT_TRUE(oplog::rebuild_record(*c, *oplog::tables::get(t), rec, team));
        }
      }
    ASSERT_TRUE(c->exec("DELETE FROM oplog_outbox"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(db.scalar_text("SELECT name FROM connections WHERE id = 'C9'"), "db");
  const auto log_before = db.scalar("SELECT COUNT(*) FROM operations_log");

  auto c = db.conn();
  ASSERT_TRUE(c->run("UPDATE connections SET name = 'mine' WHERE id = 'C9'"));
  EXPECT_EQ(flush(), 0u);
  EXPECT_EQ(db.scalar_text("SELECT name FROM connections WHERE id = 'C9'"), "db");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM operations_log"), log_before);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM oplog_outbox"), 0);

  // The same kind of edit in the Personal workspace counts and stays.
  ASSERT_TRUE(c->run(kInsertConn, "C1", personal, "web", "example.org", 22));
  EXPECT_EQ(flush(), 1u);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM operations_log"), log_before + 1);
}

// The local user founds a team: its own membership makes it ADMIN, a member it adds counts, and the
// members become known users (renames follow the member row, never for the local user).
TEST_F(FlushTest, FoundingATeamAndAddingAMember) {
  const auto team = team_id_for(local);
  const auto x = make_keys("X", 0x44);
  auto c = db.conn();
  auto add_member = [&](const vault::KeySet& k, const char* name, const char* role) {
    return c->run("INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, "
                  "added_by, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 1, 1)",
                  team, k.user_id(), name, role, std::span<const std::uint8_t>(k.signing_public()),
                  std::span<const std::uint8_t>(k.encryption_public()), local.user_id());
  };
  ASSERT_TRUE(c->run("INSERT INTO teams (team_id, name, created_by, created_at, updated_at) VALUES (?, 'Ops', ?, 1, 1)",
                     team, local.user_id()));
  ASSERT_TRUE(add_member(local, "Me in Ops", "ADMIN"));
  EXPECT_EQ(flush(), 2u);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM operations_log WHERE team_id = '" + team + "' AND valid = 1"), 2);

  ASSERT_TRUE(add_member(x, "Xavier", "EDITOR"));
  EXPECT_EQ(flush(), 1u);
  EXPECT_EQ(db.scalar_text("SELECT display_name FROM users WHERE user_id = '" + x.user_id() + "'"), "Xavier");
  EXPECT_EQ(db.scalar_text("SELECT display_name FROM users WHERE user_id = '" + local.user_id() + "'"), "Local User");

  ASSERT_TRUE(c->run("UPDATE team_members SET display_name = 'Xena' WHERE user_id = ?", x.user_id()));
  ASSERT_TRUE(c->run("UPDATE team_members SET display_name = 'Boss' WHERE user_id = ?", local.user_id()));
  EXPECT_EQ(flush(), 2u);
  EXPECT_EQ(db.scalar_text("SELECT display_name FROM users WHERE user_id = '" + x.user_id() + "'"), "Xena");
  EXPECT_EQ(db.scalar_text("SELECT display_name FROM users WHERE user_id = '" + local.user_id() + "'"), "Local User");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM operations_log WHERE team_id = '" + team + "' AND valid = 0"), 0);
}

namespace {

// One side of a comparison: a database and an unlocked vault whose clock stands still (far in the
// future), so that two flushes of the same outbox tick the same timestamps.
struct FixedSide {
  FixedSide() : vault(vault::Vault::create()) {
    vault->unlock(make_keys("LOCAL", 0x11));
    // The seeded entries (the Personal workspace) are signed with the real clock first.
    EXPECT_TRUE(oplog::flush_outbox(db.pool, *vault));
    EXPECT_TRUE(vault->observe_clock(0xf00000000000, 0));
    mark = db.scalar("SELECT MAX(rowid) FROM operations_log");
  }

  // A workspace with a fixed id and `n` connections written, renamed (every third with its own
  // name again, which gives no operation), soft-deleted (every fifth), plus an entry of a table
  // that is not synced.
  void write_changes(int n) {
    auto c = db.conn();
    auto tx = db::Transaction::begin(*c, db::Transaction::Mode::Immediate);
    ASSERT_TRUE(c->run("INSERT INTO teams (team_id, name, created_at, updated_at) VALUES ('WS1', 'Work', 1, 1)"));
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(c->run(kInsertConn, "C" + std::to_string(i), "WS1", "n" + std::to_string(i), "h.example", 22));
    ASSERT_TRUE(c->run("INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row) "
                       "VALUES ('smart_views', 'S1', 'WS1', NULL, '{\"name\":\"x\"}')"));
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(c->run("UPDATE connections SET name = ? WHERE id = ?",
                         i % 3 ? "renamed " + std::to_string(i) : "n" + std::to_string(i), "C" + std::to_string(i)));
    ASSERT_TRUE(c->run("UPDATE connections SET is_deleted = 1 WHERE CAST(substr(id, 2) AS INTEGER) % 5 = 0"));
    ASSERT_TRUE(tx->commit());
  }

  // The operations stored after the mark, every column but the local arrival time, and the clocks
  // stamped on the records.
  std::vector<std::string> log() {
    std::vector<std::string> out;
    auto c = db.conn();
    auto st = c->prepare(
        "SELECT rowid - ?, op_id, team_id, target_table, record_id, action, payload_json, hlc, author_user_id, "
        "author_device_id, hex(signature), source_node IS NULL, valid FROM operations_log WHERE rowid > ? "
        "ORDER BY rowid");
    st->bind_all(mark, mark);
    while (*st->step()) {
      std::string row;
      for (int i = 0; i < st->columns(); ++i) row += st->text(i) + "|";
      out.push_back(row);
    }
    auto clocks = c->prepare("SELECT id, field_clocks FROM connections WHERE team_id = 'WS1' ORDER BY id");
    while (*clocks->step()) out.push_back(clocks->text(0) + " " + clocks->text(1));
    return out;
  }

  TestDb db;
  std::shared_ptr<vault::Vault> vault;
  std::int64_t mark = 0;
};

// Ids "OP00000", "OP00001", ... in the order asked for; `repeat_at` gives the id before it again.
std::function<std::string()> numbered_ids(int repeat_at = -1) {
  return [n = 0, repeat_at]() mutable {
    if (n == repeat_at) --n;
    char id[16];
    std::snprintf(id, sizeof id, "OP%05d", n++);
    return std::string(id);
  };
}

}  // namespace

// The signing pool changes where signatures are computed, never what is stored: over several
// batches, with entries that give no operation in between, the log holds the same operations with
// the same signatures in the same order as a flush on the calling thread alone.
TEST(FlushSigningPool, StoresTheSameLogAsTheCallingThreadAlone) {
  FixedSide alone, pooled;
  alone.write_changes(700);
  pooled.write_changes(700);
  asio::thread_pool signers(4);

  oplog::FlushOptions one_thread;
  one_thread.new_op_id = numbered_ids();
  auto n = oplog::flush_outbox(alone.db.pool, *alone.vault, one_thread);
  ASSERT_TRUE(n) << n.error().display();

  oplog::FlushOptions with_pool;
  with_pool.new_op_id = numbered_ids();
  with_pool.signers = signers.get_executor();
  auto m = oplog::flush_outbox(pooled.db.pool, *pooled.vault, with_pool);
  ASSERT_TRUE(m) << m.error().display();

  // 1 workspace + 700 inserts + 466 renames + 140 deletes.
  EXPECT_EQ(*n, 1307u);
  EXPECT_EQ(*m, *n);
  const auto expected = alone.log();
  const auto got = pooled.log();
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "row " << i;
  // And the signatures are good ones.
  auto c = pooled.db.conn();
  auto st = c->prepare("SELECT " + std::string(oplog::kOpColumns) + " FROM operations_log WHERE rowid > ?");
  st->bind(1, pooled.mark);
  const auto keys = make_keys("LOCAL", 0x11);
  while (*st->step()) ASSERT_TRUE(oplog::read_op(*st)->verify(keys.signing_public()));
}

// A store that fails while the next batch is being signed rolls the whole flush back, and the
// batch in the pool's hands is waited for before the flush returns.
TEST(FlushSigningPool, AFailureWhileTheNextBatchIsSignedRollsEverythingBack) {
  FixedSide side;
  side.write_changes(700);
  asio::thread_pool signers(4);
  oplog::FlushOptions options;
  options.new_op_id = numbered_ids(600);  // a duplicate id: its insert fails in the second batch
  options.signers = signers.get_executor();
  const auto outbox = side.db.scalar("SELECT COUNT(*) FROM oplog_outbox");
  auto n = oplog::flush_outbox(side.db.pool, *side.vault, options);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), AppError::Kind::Db);
  EXPECT_EQ(side.db.scalar("SELECT COUNT(*) FROM oplog_outbox"), outbox);
  EXPECT_EQ(side.db.scalar("SELECT MAX(rowid) FROM operations_log"), side.mark);
  EXPECT_EQ(side.db.scalar("SELECT COUNT(*) FROM connections WHERE field_clocks <> '{}'"), 0);
}
