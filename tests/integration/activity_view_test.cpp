// The activity view: newest first, the limit's bounds, a record's own operations with those of its
// tag links, masked secrets and keys, labels, author names and signature checks.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "commands/table.hpp"
#include "oplog/activity.hpp"
#include "support/oplog_fixture.hpp"
#include "util/runtime.hpp"

using namespace bc;
using namespace bc::test;
using json = nlohmann::json;

// Fills the Personal workspace with plain SQL and then turns those changes into signed operations
// of the local user. The rows are picked so that each label rule and each mask has a record to
// show it.
class ActivityTest : public OplogTest {
protected:
  ActivityTest() : personal(db.personal_team_id()) {
    auto c = db.conn();
    expect_ok(c->run("INSERT INTO connections (id, team_id, name, host, created_at, updated_at) "
                     "VALUES ('C1', ?, 'web', 'h', 1, 1)",
                     personal));
    // T2 has an empty key, so its label must be the bare value "db", without a leading colon.
    expect_ok(c->run("INSERT INTO tags (id, team_id, key, value, created_at, updated_at) "
                     "VALUES ('T1', ?, 'env', 'prod', 1, 1), ('T2', ?, '', 'db', 1, 1)",
                     personal, personal));
    expect_ok(c->run("INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) "
                     "VALUES ('C1', 'T1', ?, 1), ('C1', 'T2', ?, 1)",
                     personal, personal));
    // K1 has a secret and K2 has none, to tell a masked value apart from one that was never set.
    expect_ok(c->run("INSERT INTO credentials (id, team_id, name, cred_type, encrypted_secret, created_at, updated_at) "
                     "VALUES ('K1', ?, 'root pw', 'PASSWORD', x'0102', 1, 1), ('K2', ?, 'agent', 'AGENT', NULL, 1, 1)",
                     personal, personal));
    // K1 has to exist before C1 can point to it. The separate update also gives C1 a second
    // operation, which the record filter case counts.
    expect_ok(c->run("UPDATE connections SET credential_id = 'K1' WHERE id = 'C1'"));
    // One host for each label form: port 22 is left out, 2222 is shown, and a certificate
    // authority gets "CA for" before its pattern.
    expect_ok(c->run("INSERT INTO known_hosts (id, team_id, host, port, key_type, public_key, fingerprint, "
                     "is_cert_authority, created_at, updated_at) VALUES "
                     "('H1', ?, 'a.example', 22, 't', 'k', 'f', 0, 1, 1), ('H2', ?, 'b.example', 2222, 't', 'k', 'f', "
                     "0, 1, 1), ('H3', ?, '*.example', 0, 't', 'k', 'f', 1, 1, 1)",
                     personal, personal, personal));
    // Has to come last: the statements above become log entries of the local user here, and those
    // are what the tests list.
    flush();
  }

  // On an error it records the failure and returns an empty list, so callers check the size or the
  // pointer before they read an entry.
  std::vector<oplog::ActivityEntry> list(std::optional<std::string> record = std::nullopt,
                                         std::optional<std::int64_t> limit = std::nullopt) {
    auto r = oplog::list_activity(db.pool, record, limit);
    if (!r) {
      ADD_FAILURE() << r.error().display();
      return {};
    }
    return *r;
  }

  // Returns the first match, which is the newest operation of that record as the list runs newest
  // first. The pointer leads into `all`, so the vector has to outlive it.
  const oplog::ActivityEntry* find(const std::vector<oplog::ActivityEntry>& all, const std::string& table,
                                   const std::string& record) {
    for (const auto& e : all)
      if (e.target_table == table && e.record_id == record) return &e;
    return nullptr;
  }

  std::string personal;
};

TEST_F(ActivityTest, LabelsMasksAndAuthors) {
  const auto all = list();
  // The setup inserts ten rows and updates one of them, so fewer than ten entries would mean lost
  // operations.
  ASSERT_GE(all.size(), 10u);
  // Not strictly greater, since operations made within the same millisecond show the same time.
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].time, all[i].time);

  struct Case {
    const char* table;
    const char* record;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"connections", "C1", "web"},
      {"tags", "T1", "env:prod"},
      {"tags", "T2", "db"},
      {"connection_tags", "C1:T1", "web \u00b7 env:prod"},
      {"credentials", "K1", "root pw"},
      {"known_hosts", "H1", "a.example"},
      {"known_hosts", "H2", "b.example:2222"},
      {"known_hosts", "H3", "CA for *.example"},
      {"teams", "", "Personal"},
  };
  for (const auto& c : cases) {
    // The Personal workspace's id is known only at run time, so its row in the table leaves the
    // record empty and it is filled in here.
    const std::string record = std::string(c.table) == "teams" ? personal : c.record;
    const auto* e = find(all, c.table, record);
    ASSERT_NE(e, nullptr) << c.table << " " << record;
    EXPECT_EQ(e->label, c.label);
    EXPECT_TRUE(e->verified);
    EXPECT_EQ(e->author_name, "Local User");
    EXPECT_EQ(e->author_user_id, local.user_id());
    EXPECT_EQ(e->author_device_id, local.device_id());
    // A bound that tells milliseconds from seconds: a present-day time in seconds is about 1.7
    // billion and would fail.
    EXPECT_GT(e->time, 1'600'000'000'000);
  }
  EXPECT_EQ(find(all, "credentials", "K1")->changes["encrypted_secret"], "(encrypted)");
  // A secret that is NULL stays null. Masking it as well would claim a secret where there is none.
  EXPECT_EQ(find(all, "credentials", "K2")->changes["encrypted_secret"], nullptr);

  // The order of the keys is part of the check, so to_json has to return an ordered object; a
  // plain nlohmann::json would sort them and put "action" first.
  const auto j = find(all, "tags", "T1")->to_json();
  std::vector<std::string> names;
  for (auto it = j.begin(); it != j.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"opId", "teamId", "targetTable", "recordId", "action", "label", "changes",
                                             "time", "authorName", "authorUserId", "authorDeviceId", "verified"}));
}

TEST_F(ActivityTest, ForeignUnknownAndBrokenOperations) {
  const auto x = make_keys("X", 9);
  const auto member = make_keys("MEMBER", 8);
  auto c = db.conn();
  // Claims the local user as author but is signed by X.
  auto forged = make_op(local, "OPF", personal, "connections", "C1", "UPDATE", {{"name", "forged"}}, 4'000'000'000'000);
  // The wall times from 4'000'000'000'000 up lie far beyond the present, so these operations sort
  // ahead of those from the setup, with the last digits giving OPK, OPU, OPF.
  const auto sig = x.sign(forged.signing_bytes());
  forged.signature.assign(sig.begin(), sig.end());
  // X was never added to the known users, so there is neither a name to show nor a key to check
  // the signature with.
  auto unknown = make_op(x, "OPU", personal, "connections", "GONE", "UPDATE", {{"name", "n"}}, 4'000'000'000'001);
  auto keys_op = make_op(x, "OPK", personal, "team_members", member.user_id(), "INSERT",
                         member_payload(member, "EDITOR", x.user_id()), 4'000'000'000'002);
  auto broken = make_op(x, "OPB", personal, "connections", "C1", "UPDATE", {{"name", "n"}}, 0);
  broken.payload_json = "[1,2]";
  broken.hlc = "";  // does not parse; sorts last
  store({forged, unknown, keys_op, broken}, *c);

  const auto all = list();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0].op_id, "OPK");  // greatest hlc first
  EXPECT_EQ(all[0].changes["ed25519_pubkey"], "(public key)");
  EXPECT_EQ(all[0].changes["x25519_pubkey"], "(public key)");
  EXPECT_EQ(all[0].changes["role"], "EDITOR");
  EXPECT_EQ(all[0].label, member.user_id());  // no member row: the record id
  EXPECT_EQ(all[1].op_id, "OPU");
  EXPECT_EQ(all[1].label, "GONE");
  EXPECT_EQ(all[1].author_name, std::nullopt);
  EXPECT_FALSE(all[1].verified);
  // An unknown author appears in the JSON as null; the key isn't left out.
  EXPECT_EQ(all[1].to_json()["authorName"], nullptr);
  EXPECT_EQ(all[2].op_id, "OPF");
  EXPECT_EQ(all[2].author_name, "Local User");
  EXPECT_FALSE(all[2].verified);
  const auto* b = &all.back();
  ASSERT_EQ(b->op_id, "OPB");
  // A clock text that can't be read gives time 0, and a payload that isn't an object gives empty
  // changes. The entry is still listed, and one bad row doesn't fail the whole view.
  EXPECT_EQ(b->time, 0);
  EXPECT_EQ(b->changes, nlohmann::ordered_json::object());
}

TEST_F(ActivityTest, RecordFilterAndLimits) {
  const auto mine = list(std::string("C1"));
  std::set<std::string> records;
  for (const auto& e : mine) records.insert(e.record_id);
  EXPECT_EQ(records, (std::set<std::string>{"C1", "C1:T1", "C1:T2"}));  // not its credential
  EXPECT_EQ(mine.size(), 4u);                                           // insert, credential update, two links

  // A limit of 0 is raised to 1 and doesn't mean an empty list or no limit.
  EXPECT_EQ(list(std::nullopt, 0).size(), 1u);
  EXPECT_EQ(list(std::nullopt, 3).size(), 3u);
  auto c = db.conn();
  // More operations than the largest page holds, so the default of 200 and the cap of 1000 both
  // show.
  for (int i = 0; i < 1100; ++i)
    ASSERT_TRUE(c->run("UPDATE connections SET notes = ? WHERE id = 'C1'", std::to_string(i)));
  flush();
  EXPECT_EQ(list().size(), 200u);
  EXPECT_EQ(list(std::nullopt, 5000).size(), 1000u);
}

// The rename is deliberately not flushed here: the command itself has to sign it before it reads
// the log, or the newest change would be absent from the view.
TEST_F(ActivityTest, CommandSignsPendingChangesFirst) {
  auto c = db.conn();
  ASSERT_TRUE(c->run("UPDATE connections SET name = 'renamed' WHERE id = 'C1'"));
  auto state = std::make_shared<AppState>();
  state->db = db.pool;
  state->vault = vault;
  const auto* cmd = commands::CommandTable::instance().find("list_activity");
  ASSERT_NE(cmd, nullptr);
  // With the program's runtime the listing runs on its blocking pool.
  state->runtime = std::make_shared<Runtime>(1, 1);
  auto out =
      state->runtime->block_on(cmd->task(state, commands::Args("list_activity", {{"recordId", "C1"}, {"limit", 1}})));
  // Leaves the state without a runtime for the next call, which runs on a plain io_context.
  state->runtime.reset();
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0]["changes"], json({{"name", "renamed"}}));
  EXPECT_EQ((*out)[0]["label"], "renamed");

  asio::io_context io;
  auto bad = asio::co_spawn(io, cmd->task(state, commands::Args("list_activity", {{"limit", "x"}})), asio::use_future);
  // Has to run before get(): the coroutine makes progress only inside run(), and get() would
  // otherwise wait forever. The bad limit comes back as an error result, not as an exception.
  io.run();
  EXPECT_FALSE(bad.get());
}
