// Applying received operations against a real database: one case per refusal, the one-day bound,
// duplicates, the Personal workspace and teams (members added late, removed members, forged
// signatures), squatted op ids, values the schema cannot hold, and the duplicate-tag merge.
#include <nlohmann/json.hpp>

#include <random>

#include "membership/remote_ops.hpp"
#include "membership/team_keys.hpp"
#include "oplog/apply.hpp"
#include "oplog/rebuild.hpp"
#include "oplog/tables.hpp"
#include "support/oplog_fixture.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"

using namespace bc;
using namespace bc::test;
using json = nlohmann::json;

namespace {

// row_dump prints the columns in this order as name='value'; pairs, so the texts expected below
// depend on the order of the columns here.
constexpr const char* kConnRow = "SELECT name, host, notes, is_deleted FROM connections WHERE id = ?";

// Takes a copy and replaces the signature alone. The author named in the operation stays, which
// makes it a forgery under that name and not an operation by the signer.
oplog::Op with_signature_of(oplog::Op op, const vault::KeySet& signer) {
  const auto sig = signer.sign(op.signing_bytes());
  op.signature.assign(sig.begin(), sig.end());
  return op;
}

// An operation with a hand-made clock text, signed by `author`.
oplog::Op op_with_hlc(const vault::KeySet& author, const std::string& id, const std::string& team,
                      const std::string& hlc) {
  // Filled in by hand because make_op takes a wall time and forms the clock text itself, which
  // leaves no way to pass a malformed or foreign one.
  oplog::Op op;
  op.op_id = id;
  op.team_id = team;
  op.target_table = "connections";
  op.record_id = "C1";
  op.action = "UPDATE";
  op.payload_json = R"({"notes":"n"})";
  op.hlc = hlc;
  // Comes last, since the signature covers the fields set above; a field changed afterwards would
  // give "bad signature" and hide the clock errors these operations are for.
  op.sign_with(author);
  return op;
}

}  // namespace

// Gives the tests a Personal workspace that the local user can write from a second device, and a
// team id derived from f. Operations are built and signed here, handed over as if a peer had sent
// them, and judged by the outcome counters, the stored flags and the rebuilt rows.
class ApplyTest : public OplogTest {
protected:
  // `phone` has the local user's id but its own device id and secret, so its operations come from
  // the same person on another device.
  ApplyTest()
      : phone(vault::KeySet::from_secret(local.user_id(), "DPHONE", std::vector<std::uint8_t>(64, 0x11))),
        f(make_keys("F", 1)),
        e(make_keys("E", 2)),
        x(make_keys("X", 3)),
        team(team_id_for(f)) {
    personal = db.personal_team_id();
    // The local user holds the Personal workspace's key, as after the first unlock.
    auto c = db.conn();
    std::vector<std::uint8_t> key(32, 7);
    // Holding a wrapped key is what makes a user a member of the Personal workspace: the same edit
    // by X, who is known but has no key, is refused in case R11b.
    expect_ok(membership::wrap_for_member(*c, personal, 1, key, local.user_id(), local.encryption_public(),
                                          local.user_id(), 1));
    // Signs the rows the setup wrote, so the outbox starts empty and a later count of 0 speaks
    // only about what applying did.
    flush();
  }
  // Stops the worker threads while the other members still exist; the members are destroyed only
  // after this body has run.
  ~ApplyTest() override { runtime.stop(); }

  // One batch inside its own write transaction, as the apply path runs it.
  oplog::ApplyOutcome apply(const std::vector<oplog::Op>& ops, std::optional<std::int64_t> now = std::nullopt) {
    auto c = db.conn();
    auto tx = db::Transaction::begin(*c, db::Transaction::Mode::Immediate);
    // Passing `now` pins the one-day bound to a known time. Without it the overload that takes no
    // time is used.
    auto out = now ? oplog::apply_ops(*c, *vault, ops, "peer", *now) : oplog::apply_ops(*c, *vault, ops, "peer");
    if (!out) {
      ADD_FAILURE() << out.error().display();
      return {};
    }
    // Reached only on success. On an error the transaction goes out of scope uncommitted and the
    // caller gets an empty outcome along with the recorded failure.
    expect_ok(tx->commit());
    return std::move(*out);
  }

  // The outer entry point, which takes the pool and the vault and needs no transaction from the
  // caller. The tag merge cases go through it because they look at what follows the apply itself.
  oplog::ApplyOutcome apply_remote(const std::vector<oplog::Op>& ops) {
    auto out = runtime.block_on(oplog::apply_remote(db.pool, vault, ops, "peer"));
    if (!out) {
      ADD_FAILURE() << out.error().display();
      return {};
    }
    return std::move(*out);
  }

  // A Personal operation signed by the phone. The default wall time of 5000 is 1388 in hex, the
  // same time that the hand-made clock text in case R07 carries.
  oplog::Op pop(const std::string& id, const std::string& table, const std::string& record, json payload,
                std::uint64_t wall = 5000, const std::string& action = "UPDATE") {
    return make_op(phone, id, personal, table, record, action, payload, wall);
  }
  oplog::Op top(const vault::KeySet& who, const std::string& id, const std::string& table, const std::string& record,
                json payload, std::uint64_t wall, const std::string& action = "UPDATE") {
    return make_op(who, id, team, table, record, action, payload, wall);
  }
  // The least a team needs: its row, then the founder's own membership one millisecond later. The
  // first counts although it is older than the second.
  std::vector<oplog::Op> founding(std::uint64_t wall = 100) {
    return {top(f, "T-team", "teams", team, {{"name", "Ops"}, {"created_at", 1}, {"is_personal", 0}}, wall, "INSERT"),
            top(f, "T-f", "team_members", f.user_id(), member_payload(f, "ADMIN", f.user_id()), wall + 1, "INSERT")};
  }
  // Signed by f whoever is added, so it counts only in a log where f's founding operations count.
  oplog::Op add(const vault::KeySet& who, const std::string& role, const std::string& id, std::uint64_t wall) {
    return top(f, id, "team_members", who.user_id(), member_payload(who, role, f.user_id()), wall, "INSERT");
  }
  oplog::Op conn_insert(const vault::KeySet& who, const std::string& id, const std::string& record,
                        const std::string& name, std::uint64_t wall) {
    return top(who, id, "connections", record, {{"name", name}, {"host", "h"}, {"created_at", 1}}, wall, "INSERT");
  }

  std::string conn_row(const std::string& id) {
    auto c = db.conn();
    return row_dump(*c, kConnRow, id);
  }
  // Tells refused from denied: a refused operation leaves no row, while a denied one is stored and
  // merely doesn't count.
  std::int64_t stored(const std::string& op_id) {
    auto c = db.conn();
    auto st = c->prepare("SELECT COUNT(*) FROM operations_log WHERE op_id = ?");
    st->bind(1, op_id);
    (void)st->step();
    return st->int64(0);
  }
  // Returns -1 when the operation isn't stored, so that a missing row can't be taken for one with
  // flag 0.
  std::int64_t valid(const std::string& op_id) {
    auto c = db.conn();
    auto st = c->prepare("SELECT valid FROM operations_log WHERE op_id = ?");
    st->bind(1, op_id);
    return *st->step() ? st->int64(0) : -1;
  }

  Runtime runtime{2, 1};
  vault::KeySet phone;  // another device of the local user
  vault::KeySet f, e, x;
  std::string team;
  std::string personal;
};

// Each operation is built to pass the checks that come before the one it is meant for, so the
// reason text shows which check stopped it.
TEST_F(ApplyTest, EachRefusalHasItsReasonAndStoresNothing) {
  const auto stranger = make_keys("S", 9);
  auto c = db.conn();
  // Being a known user takes X past "unknown author" and on to the membership check. The stranger
  // isn't added and stops at the author.
  add_user(*c, x, "X, known but holding no key");
  const json conn = {{"name", "web"}, {"host", "h"}, {"created_at", 1}};

  auto forged = with_signature_of(pop("R05b", "connections", "C1", conn), stranger);
  // The payload is changed after signing and not signed again, so the author is right and the
  // signature no longer fits.
  auto tampered = pop("R05c", "connections", "C1", conn);
  tampered.payload_json = R"({"created_at":1,"host":"evil","name":"web"})";
  auto not_object = pop("R08a", "connections", "C1", conn);
  not_object.payload_json = "[1]";
  // Signed again after the change, so that the signature holds and the payload check is reached.
  // The broken JSON and the empty team id below need the same.
  not_object.sign_with(phone);
  auto broken_json = pop("R08b", "connections", "C1", conn);
  broken_json.payload_json = R"({"name":)";
  broken_json.sign_with(phone);
  auto no_record = pop("R04b", "connections", "", conn);
  auto no_team = pop("R04c", "connections", "C1", conn);
  no_team.team_id = "";
  no_team.sign_with(phone);
  // An op id that is too long gets the same reason as an empty id.
  const std::string long_id(65, 'A');
  const std::int64_t now = now_ms();  // the bound is measured from a fixed time
  // One millisecond past the bound. It is measured from the same `now` that is passed to apply, so
  // time spent running the cases can't make this operation acceptable.
  const auto ahead = now + oplog::kMaxAheadMs + 1;
  const auto ahead_op = pop("R12", "connections", "C1", conn, static_cast<std::uint64_t>(ahead));

  struct Case {
    oplog::Op op;
    std::string reason;
  };
  // R06 has one part too many after the device id. R07 is well formed but names a device other
  // than the phone that signed it. The port in R09b is 2^63, one above the largest signed 64-bit
  // integer. The R10 cases set a record id against the payload: "C1:T2" doesn't fit tag T1, and
  // "5:U" doesn't fit key version 6.
  const std::vector<Case> cases = {
      {pop("R02", "smart_views", "S1", {{"name", "x"}}), "unknown table smart_views"},
      {pop("R03", "connections", "C1", conn, 5000, "MERGE"), "unknown action MERGE"},
      {pop(long_id, "connections", "C1", conn), "missing ids"},
      {no_record, "missing ids"},
      {no_team, "missing ids"},
      {make_op(stranger, "R05a", personal, "connections", "C1", "INSERT", conn, 5000), "unknown author"},
      {forged, "bad signature"},
      {tampered, "bad signature"},
      {op_with_hlc(phone, "R06", personal, "0000000013ff-0000-DPHONE-2"),
       "invalid HLC timestamp \"0000000013ff-0000-DPHONE-2\""},
      {op_with_hlc(phone, "R07", personal, "000000001388-0000-DLAPTOP"), "timestamp is from another device"},
      {not_object, "payload is not a JSON object"},
      {broken_json, "payload is not a JSON object"},
      {pop("R09", "connections", "C1", {{"name", "web"}, {"bogus", 1}}), "unknown field bogus"},
      {pop("R09a", "connections", "C1", {{"port", "22"}}), "wrong type for field port"},
      {pop("R09b", "connections", "C1", {{"port", 9223372036854775808ull}}), "wrong type for field port"},
      {pop("R09c", "connections", "C1", {{"port", 22.5}}), "wrong type for field port"},
      // The first failing member in ascending name order decides.
      {pop("R09d", "connections", "C1", {{"port", "x"}, {"name", nullptr}}), "wrong type for field name"},
      {pop("R09e", "connections", "C1", {{"notes", nullptr}}), "wrong type for field notes"},
      {pop("R09f", "credentials", "K1", {{"encrypted_secret", "+a"}}), "wrong type for field encrypted_secret"},
      {pop("R09g", "credentials", "K1", {{"encrypted_secret", "0g"}}), "wrong type for field encrypted_secret"},
      {pop("R09h", "credentials", "K1", {{"cred_type", "SSH"}}), "wrong type for field cred_type"},
      {pop("R10a", "teams", "ANOTHER", {{"name", "x"}}), "record id doesn't match the record"},
      {pop("R10b", "connection_tags", "C1:T1", {{"tag_id", "T1"}}), "record id doesn't match the record"},
      {pop("R10c", "connection_tags", "C1:T2", {{"connection_id", "C1"}, {"tag_id", "T1"}}),
       "record id doesn't match the record"},
      {pop("R10d", "connection_tags", "C1T1", {{"is_deleted", 1}}), "record id doesn't match the record"},
      {pop("R10e", "team_keys", "5:U", {{"key_version", 6}, {"recipient_user_id", "U"}}),
       "record id doesn't match the record"},
      {pop("R11a", "team_members", local.user_id(), member_payload(local, "ADMIN", local.user_id())),
       "a Personal workspace has no members"},
      {make_op(x, "R11b", personal, "connections", "C1", "INSERT", conn, 5000),
       "the author isn't a member of this workspace"},
      {ahead_op, "timestamp " + ahead_op.hlc + " is more than a day ahead of this device's clock"},
  };
  for (const auto& c : cases) {
    // One batch per case, so a refusal can't be influenced by another operation, and the counters
    // belong to this case alone.
    const auto out = apply({c.op}, now);
    ASSERT_EQ(out.rejected.size(), 1u) << c.reason;
    EXPECT_EQ(out.rejected[0].first, c.op.op_id);
    EXPECT_EQ(out.rejected[0].second, c.reason);
    EXPECT_EQ(out.applied + out.duplicates + out.denied, 0u) << c.reason;
    // Nothing of a refused operation is kept, so the same op id remains free for a correct copy
    // later.
    EXPECT_EQ(stored(c.op.op_id), 0) << c.reason;
  }
  // Most cases name C1 as their record; none of them may have created it, not even in part.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM connections WHERE id = 'C1'"), 0);

  // Shapes that pass: both members of a pair, a pair id alone, an integer as its digits.
  const auto ok = apply({pop("OK1", "team_keys", "5:U", {{"key_version", 5}, {"recipient_user_id", "U"}}),
                         pop("OK2", "connection_tags", "C1:T1", {{"is_deleted", 1}})});
  EXPECT_TRUE(ok.rejected.empty());
  EXPECT_EQ(ok.applied, 2u);
}

// The operation itself is in order and passes the author and signature checks, which need no open
// vault. It fails where the device clock has to take in the received timestamp. The failure is a
// refusal of that operation, and the call as a whole still succeeds.
TEST_F(ApplyTest, ALockedVaultRefusesAtTheClock) {
  auto locked = vault::Vault::create();
  auto c = db.conn();
  auto tx = db::Transaction::begin(*c, db::Transaction::Mode::Immediate);
  const std::vector<oplog::Op> ops = {pop("L1", "connections", "C1", {{"name", "a"}})};
  auto out = oplog::apply_ops(*c, *locked, ops, "peer");
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(out->rejected.size(), 1u);
  EXPECT_EQ(out->rejected[0].second, "crypto error: the vault is locked");
}

// Exactly kMaxAheadMs ahead is accepted, and one millisecond more is refused.
TEST_F(ApplyTest, OneDayAheadIsTheLastAcceptedTimestamp) {
  const std::int64_t now = now_ms();
  const auto edge = static_cast<std::uint64_t>(now + oplog::kMaxAheadMs);
  const auto over = pop("D2", "connections", "C1", {{"notes", "b"}}, edge + 1);
  // Both travel in one batch, so the refusal of D2 must not take D1 with it. The clock ends at
  // D1's time and not one millisecond later, which shows that a refused timestamp doesn't move it.
  auto out = apply({pop("D1", "connections", "C1", {{"notes", "a"}}, edge), over}, now);
  EXPECT_EQ(out.applied, 1u);
  ASSERT_EQ(out.rejected.size(), 1u);
  EXPECT_EQ(out.rejected[0].second, "timestamp " + over.hlc + " is more than a day ahead of this device's clock");
  // The accepted one raised the device clock: the next local tick is above it.
  EXPECT_EQ(vault->clock()->wall_ms, edge);
  // The two are compared as text, which works because the wall time comes first in the clock text
  // as hex of fixed width. The device's real time is still a day behind, so the tick has to build
  // on the raised clock.
  EXPECT_GT(vault->tick_clock()->to_string(), hlc_text(edge, phone));
}

TEST_F(ApplyTest, PersonalChangesFromAnotherDeviceAreRebuiltAndNotSignedAgain) {
  const auto insert =
      pop("P1", "connections", "C1", {{"name", "web"}, {"host", "h"}, {"created_at", 1}}, 5000, "INSERT");
  const auto rename = pop("P2", "connections", "C1", {{"name", "web2"}}, 6000);
  // The rename arrives before the insert it changes. The row is built from both in clock order, so
  // the name from 6000 wins over the one from 5000 whatever the order of arrival.
  auto out = apply({rename, insert, insert});
  EXPECT_EQ(out.applied, 2u);
  EXPECT_EQ(out.duplicates, 1u);  // the same new operation twice in one batch
  EXPECT_TRUE(out.rejected.empty());
  EXPECT_EQ(conn_row("C1"), "name='web2';host='h';notes='';is_deleted=0;");
  // Rows written by a rebuild must not enter the outbox, or this device would sign the phone's
  // changes again as its own and send them round.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM oplog_outbox"), 0);
  // Received operations keep the peer they came from; operations made on this device have NULL
  // here.
  EXPECT_EQ(db.scalar_text("SELECT source_node FROM operations_log WHERE op_id = 'P1'"), "peer");

  // Already stored: counted as a duplicate, not refused, nothing else happens.
  out = apply({insert});
  EXPECT_EQ(out.duplicates, 1u);
  EXPECT_EQ(out.applied, 0u);
  EXPECT_TRUE(out.rejected.empty());
}

// In a team, an operation by someone who isn't a member yet is stored and waits. Membership and
// edits may arrive in either order, so refusing it outright would lose the edit for good.
TEST_F(ApplyTest, ATeamOperationCountsOnceItsAuthorIsAMember) {
  auto ops = founding();
  // E writes at 300, but nothing in this batch makes E a member.
  ops.push_back(conn_insert(e, "E1", "C1", "from-e", 300));
  auto out = apply(ops);
  EXPECT_EQ(out.applied, 2u);
  // Denied, not refused: the row is kept with flag 0 and has no effect on the connections table.
  EXPECT_EQ(out.denied, 1u);
  EXPECT_EQ(valid("E1"), 0);
  EXPECT_EQ(conn_row("C1"), "<no row>");
  EXPECT_EQ(out.teams_to_maintain, std::set<std::string>{team});

  // The membership is stamped 200 and the edit 300, so E was a member when it wrote, even though
  // this device learns of it later.
  out = apply({add(e, "EDITOR", "T-e", 200)});
  // Counts newly stored operations only. E1 starts to count in this same call and its record is
  // rebuilt, but it isn't counted a second time.
  EXPECT_EQ(out.applied, 1u);
  EXPECT_EQ(out.denied, 0u);
  EXPECT_EQ(valid("E1"), 1);
  EXPECT_EQ(conn_row("C1"), "name='from-e';host='h';notes='';is_deleted=0;");
  EXPECT_EQ(out.teams_to_maintain, std::set<std::string>{team});
  // The new member became a known user.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM users WHERE user_id = 'UE'"), 1);
}

// Removal takes effect at its own clock position. E is a member from 200 to 400, so E1 at 300
// holds, while E2 at 500 and E3 at 600 don't.
TEST_F(ApplyTest, ARemovedMembersLaterOperationsNeverCountEarlierOnesStill) {
  // The team's founding operations come first, as in every log that holds the others.
  const auto first = founding();
  std::vector<oplog::Op> ops;
  ops.push_back(add(e, "EDITOR", "T-e", 200));
  ops.push_back(conn_insert(e, "E1", "C1", "before", 300));
  ops.push_back(top(f, "T-rm", "team_members", e.user_id(), {{"is_deleted", 1}}, 400));
  ops.push_back(conn_insert(e, "E2", "C2", "after", 500));
  ops.push_back(top(e, "E3", "connections", "C1", {{"name", "renamed-after"}}, 600));
  // The same operations in several orders and batch splits give the same outcome.
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    // A new database and vault in each round, so no flag or row of an earlier order carries over.
    // They lack the fixture's setup, which is why the user id and the unlock are supplied by hand.
    TestDb fresh;
    auto c = fresh.conn();
    expect_ok(c->run("INSERT INTO app_settings (key, value) VALUES ('identity.user_id', ?)", local.user_id()));
    auto v = vault::Vault::create();
    v->unlock(make_keys("LOCAL", 0x11));
    auto shuffled = ops;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    // Added after the shuffle, so the founding operations stay in front while the other five
    // change places.
    shuffled.insert(shuffled.begin(), first.begin(), first.end());
    for (std::size_t at = 0; at < shuffled.size();) {
      // Batches of one to three operations, cut short at the end of the list: with two left and a
      // draw of three, n is 2.
      const std::size_t n = std::min<std::size_t>(1 + rng() % 3, shuffled.size() - at);
      auto tx = db::Transaction::begin(*c, db::Transaction::Mode::Immediate);
      auto out = oplog::apply_ops(*c, *v, std::span(shuffled).subspan(at, n), "peer");
      ASSERT_TRUE(out) << out.error().display();
      expect_ok(tx->commit());
      at += n;
    }
    EXPECT_EQ(row_dump(*c, kConnRow, "C1"), "name='before';host='h';notes='';is_deleted=0;") << round;
    // Never live; where it counted for a while (its removal arrived later) it stays soft-deleted.
    const auto c2 = row_dump(*c, kConnRow, "C2");
    // If the removal is known before E2 arrives, C2 is never written. If E2 arrives between E's
    // addition and its removal, the row is created and later marked deleted, because a record left
    // without a counting operation isn't erased.
    EXPECT_TRUE(c2 == "<no row>" || c2 == "name='after';host='h';notes='';is_deleted=1;") << round << ": " << c2;
  }
}

// The two workspaces differ: Personal refuses a forgery outright, whereas a team stores it with
// flag 0.
TEST_F(ApplyTest, AForgedSignatureIsRefusedInPersonalAndNeverCountsInATeam) {
  const auto personal_forgery =
      with_signature_of(pop("F1", "connections", "C1", {{"name", "x"}, {"host", "h"}, {"created_at", 1}}), x);
  auto out = apply({personal_forgery});
  ASSERT_EQ(out.rejected.size(), 1u);
  EXPECT_EQ(out.rejected[0].second, "bad signature");

  auto ops = founding();
  ops.push_back(add(e, "EDITOR", "T-e", 200));
  // E may write at 300 and X did the signing, so the signature is the only thing wrong with this
  // operation.
  ops.push_back(with_signature_of(conn_insert(e, "F2", "C1", "forged", 300), x));
  out = apply(ops);
  EXPECT_EQ(out.denied, 1u);
  EXPECT_EQ(valid("F2"), 0);
  // Membership replayed again (another member added): still not counting.
  out = apply({add(x, "ADMIN", "T-x", 250)});
  // X, who really signed F2, is now an ADMIN from 250 on, before the 300 of F2. That doesn't help,
  // since the signature has to match the author the operation names, and that is E.
  EXPECT_EQ(valid("F2"), 0);
  EXPECT_EQ(conn_row("C1"), "<no row>");
}

// An op id isn't proof of content: whoever passes an operation on can send a changed copy first. A
// stored copy that doesn't count must therefore give way to the genuine one, or the real change
// would be shut out as a duplicate.
TEST_F(ApplyTest, ASquattedOpIdIsTakenBackByTheGenuineCopy) {
  auto base = founding();
  base.push_back(add(e, "EDITOR", "T-e", 200));
  // Applied on its own, so E is already an editor when the copies arrive and only their content
  // decides.
  apply(base);
  const auto genuine = conn_insert(e, "G1", "C1", "genuine", 300);

  // A relay changed the payload and kept the signature: stored, never counting.
  auto tampered = genuine;
  tampered.payload_json = R"({"created_at":1,"host":"evil","name":"tampered"})";
  auto out = apply({tampered});
  EXPECT_EQ(out.denied, 1u);
  // The genuine copy takes the op id.
  out = apply({genuine});
  // A takeover is reported as applied and not as a duplicate. The log still holds one row for the
  // id, now with the genuine payload.
  EXPECT_EQ(out.applied, 1u);
  EXPECT_EQ(out.duplicates, 0u);
  EXPECT_EQ(conn_row("C1"), "name='genuine';host='h';notes='';is_deleted=0;");
  EXPECT_EQ(stored("G1"), 1);
  EXPECT_EQ(db.scalar_text("SELECT payload_json FROM operations_log WHERE op_id = 'G1'"), genuine.payload_json);
  // Once the genuine copy counts, no other copy displaces it.
  out = apply({tampered, with_signature_of(tampered, x)});
  // Neither copy verifies under E's key, so the counting row stays and both are dismissed as
  // duplicates.
  EXPECT_EQ(out.duplicates, 2u);
  EXPECT_EQ(conn_row("C1"), "name='genuine';host='h';notes='';is_deleted=0;");

  // A copy re-signed by a non-member does not displace a genuine copy that does not count yet.
  const auto early = conn_insert(x, "G2", "C2", "genuine-x", 310);
  // X isn't a member yet, so this genuine operation has flag 0, just like the tampered one above.
  // The flag alone can't tell which copy deserves the op id.
  apply({early});
  EXPECT_EQ(valid("G2"), 0);
  const auto stranger = make_keys("Y", 8);
  auto resigned = early;
  resigned.payload_json = R"({"created_at":1,"host":"h","name":"squatter"})";
  // The clock text has to name the stranger's device as well, or the copy would be refused for its
  // timestamp before the two copies are compared.
  resigned.hlc = hlc_text(300, stranger);
  resigned.sign_with(stranger);
  out = apply({resigned});
  EXPECT_EQ(out.duplicates, 1u);
  // X becomes a member at 250, before its edit at 310, so the waiting genuine copy counts. Had the
  // stranger's copy taken its place, C2 would not appear.
  apply({add(x, "EDITOR", "T-x", 250)});
  EXPECT_EQ(conn_row("C2"), "name='genuine-x';host='h';notes='';is_deleted=0;");

  // Personal: a stored copy that does not verify (left by an older relay path) is replaced.
  const auto mine =
      pop("G3", "connections", "C3", {{"name", "mine"}, {"host", "h"}, {"created_at", 1}}, 5000, "INSERT");
  auto bad = mine;
  bad.payload_json = R"({"created_at":1,"host":"h","name":"bad"})";
  {
    auto c = db.conn();
    // Written straight into the log because apply would refuse a bad signature in Personal and
    // never store it.
    store({bad}, *c);
  }
  out = apply({mine});
  EXPECT_EQ(out.applied, 1u);
  EXPECT_EQ(conn_row("C3"), "name='mine';host='h';notes='';is_deleted=0;");
}

// A team's operations are decided as they are stored when the batch changes no membership, and
// after the batch when it does; either way a batch gives the same outcome: within the batch a
// stored copy is undecided, so a second copy of it is checked (and refused) on its own, and every
// rule of the access check holds.
TEST_F(ApplyTest, ATeamBatchIsDecidedTheSameWithAndWithoutMembershipChanges) {
  // Applied as a first page of its own, so that the batch under test holds no membership change of
  // this team.
  auto base = founding();
  base.push_back(add(e, "EDITOR", "T-e", 200));
  apply(base);
  const auto genuine = conn_insert(e, "G1", "C1", "genuine", 300);
  auto elsewhere = genuine;  // the same op id, stamped by another device's clock
  // Signed again by E, so the signature is good and the device in the clock text is the only
  // fault.
  elsewhere.hlc = hlc_text(300, x);
  elsewhere.sign_with(e);
  // G1 comes three times: the first copy is stored, the second is refused for its clock, and the
  // third is a duplicate. The stranger's edit, the editor's rename of the team and the key for a
  // non-member are stored without counting, and F-conn counts.
  const std::vector<oplog::Op> batch = {
      genuine,
      elsewhere,
      genuine,
      conn_insert(x, "X1", "C2", "stranger", 310),                                     // not a member
      top(e, "E-team", "teams", team, {{"name", "renamed"}}, 320),                     // an editor's rename
      top(f, "F-key", "team_keys", "1:" + x.user_id(), {{"wrapped_key", "00"}}, 330),  // for a non-member
      top(f, "F-conn", "connections", "C3", {{"name", "by-f"}, {"host", "h"}, {"created_at", 1}}, 340, "INSERT"),
  };
  // Another team founded by x in the same batch: membership changes, so the batch is decided after.
  const std::string other_team = team_id_for(x, "01HZXOTHER0000000000000000");
  // Runs the same batch twice on fresh databases. The second time it also founds another team,
  // which adds one applied operation and must change nothing else about this team.
  for (const bool membership : {false, true}) {
    TestDb fresh;
    auto c = fresh.conn();
    expect_ok(c->run("INSERT INTO app_settings (key, value) VALUES ('identity.user_id', ?)", local.user_id()));
    auto v = vault::Vault::create();
    v->unlock(make_keys("LOCAL", 0x11));
    auto ops = batch;
    if (membership)
      ops.push_back(make_op(x, "O-x", other_team, "team_members", x.user_id(), "INSERT",
                            member_payload(x, "ADMIN", x.user_id()), 350));
    // Each page gets its own transaction. The outcome of the first one is only preparation, so its
    // counters aren't checked.
    for (const auto* page : {&base, &ops}) {
      auto tx = db::Transaction::begin(*c, db::Transaction::Mode::Immediate);
      auto out = oplog::apply_ops(*c, *v, *page, "peer");
      ASSERT_TRUE(out) << out.error().display();
      expect_ok(tx->commit());
      if (page == &base) continue;
      ASSERT_EQ(out->rejected.size(), 1u) << membership;
      EXPECT_EQ(out->rejected[0], std::make_pair(std::string("G1"), std::string("timestamp is from another device")));
      EXPECT_EQ(out->duplicates, 1u) << membership;
      EXPECT_EQ(out->applied, membership ? 3u : 2u) << membership;  // G1, F-conn (and the other team's founder)
      EXPECT_EQ(out->denied, 3u) << membership;                     // X1, E-team, F-key
      // A team is named for maintenance when its membership changes. The edits to the first team
      // don't list it, since its members were settled by the earlier page.
      EXPECT_EQ(out->teams_to_maintain, membership ? std::set<std::string>{other_team} : std::set<std::string>{})
          << membership;
    }
    // The column has no alias, so the dump shows the whole expression as its name. The rows come
    // in rowid order, and G1 appears once, with the refused copy leaving no trace.
    EXPECT_EQ(row_dump(*c,
                       "SELECT group_concat(op_id || '=' || valid, ' ') FROM (SELECT op_id, valid FROM operations_log "
                       "WHERE team_id = ? AND op_id NOT IN ('T-team', 'T-f', 'T-e') ORDER BY rowid)",
                       team),
              "group_concat(op_id || '=' || valid, ' ')='G1=1 X1=0 E-team=0 F-key=0 F-conn=1';")
        << membership;
    EXPECT_EQ(row_dump(*c, kConnRow, "C3"), "name='by-f';host='h';notes='';is_deleted=0;") << membership;
  }
}

// One record that can't be written must not hold up the others: its operation stays in the log and
// the record is reported as a conflict.
TEST_F(ApplyTest, ARecordThatBreaksAConstraintIsAConflictNotAFailedBatch) {
  // A stored operation the schema cannot hold (written by an older version): the rebuild of its
  // record breaks NOT NULL.
  {
    auto c = db.conn();
    // Stored directly, since apply refuses a null name with "wrong type for field name".
    store({pop("N1", "connections", "C1", {{"name", nullptr}, {"host", "h"}, {"created_at", 1}}, 5000, "INSERT")}, *c);
  }
  // N2 is harmless by itself. It makes C1 be rebuilt from all its operations, and that brings in
  // the null name from N1.
  const auto out = apply({pop("N2", "connections", "C1", {{"notes", "x"}}, 6000)});
  EXPECT_EQ(out.applied, 1u);
  ASSERT_EQ(out.conflicts.size(), 1u);
  EXPECT_EQ(out.conflicts[0].first, "C1");
  EXPECT_NE(out.conflicts[0].second.find("NOT NULL"), std::string::npos) << out.conflicts[0].second;
  // The log keeps the operation although the row couldn't be written, so a later rebuild still has
  // it to work from.
  EXPECT_EQ(stored("N2"), 1);
}

TEST_F(ApplyTest, AReferenceToARecordThatNeverCountsDoesNotFailTheBatch) {
  // E is removed before it writes a credential and a tag; X, a member who may write, refers to
  // them. Neither record ever exists here, so the references wait: the credential field stays
  // NULL and the tag link is not written, in whatever order and batch split the operations come.
  std::vector<oplog::Op> first = founding();
  first.push_back(add(e, "EDITOR", "T-e", 200));
  first.push_back(add(x, "EDITOR", "T-x", 210));
  // The removal at 300 comes before E's writes at 400 and 410, so K1 and T1 never count.
  first.push_back(top(f, "T-rm", "team_members", e.user_id(), {{"is_deleted", 1}}, 300));
  std::vector<oplog::Op> ops;
  ops.push_back(
      top(e, "E-k", "credentials", "K1", {{"name", "k"}, {"cred_type", "PASSWORD"}, {"created_at", 1}}, 400, "INSERT"));
  ops.push_back(top(e, "E-t", "tags", "T1", {{"value", "web"}, {"created_at", 1}}, 410, "INSERT"));
  ops.push_back(top(x, "X-c", "connections", "C1",
                    {{"name", "web"}, {"host", "h"}, {"created_at", 1}, {"credential_id", "K1"}}, 500, "INSERT"));
  ops.push_back(top(x, "X-l", "connection_tags", "C1:T1", {{"connection_id", "C1"}, {"tag_id", "T1"}}, 510, "INSERT"));
  // A later change to the same connection shows that the waiting credential doesn't block the rest
  // of the record.
  ops.push_back(top(x, "X-u", "connections", "C1", {{"notes", "still here"}}, 520));
  std::mt19937 rng(11);
  for (int round = 0; round < 4; ++round) {
    TestDb fresh;
    auto c = fresh.conn();
    expect_ok(c->run("INSERT INTO app_settings (key, value) VALUES ('identity.user_id', ?)", local.user_id()));
    auto v = vault::Vault::create();
    v->unlock(make_keys("LOCAL", 0x11));
    auto shuffled = ops;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    // The removal is part of this fixed front, so E's records don't count even for a while. With
    // it among the shuffled ones, soft-deleted rows could appear and the counts of 0 below would
    // not hold.
    shuffled.insert(shuffled.begin(), first.begin(), first.end());
    for (std::size_t at = 0; at < shuffled.size();) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % 3, shuffled.size() - at);
      auto tx = db::Transaction::begin(*c, db::Transaction::Mode::Immediate);
      auto out = oplog::apply_ops(*c, *v, std::span(shuffled).subspan(at, n), "peer");
      ASSERT_TRUE(out) << out.error().display();
      // The commit is checked too, since SQLite can hold back a foreign key check until then.
      ASSERT_TRUE(tx->commit()) << round;
      at += n;
    }
    // The name and the notes are there while the credential is NULL: only the field that refers to
    // the absent record is held back.
    EXPECT_EQ(row_dump(*c, "SELECT name, credential_id, notes FROM connections WHERE id = ?", "C1"),
              "name='web';credential_id=NULL;notes='still here';")
        << round;
    // A link is nothing but its two references, so with the tag absent the whole row is left out,
    // unlike the connection above.
    EXPECT_EQ(row_dump(*c, "SELECT COUNT(*) FROM connection_tags WHERE connection_id = ?", "C1"), "COUNT(*)=0;");
    EXPECT_EQ(row_dump(*c, "SELECT COUNT(*) FROM credentials WHERE id = ?", "K1"), "COUNT(*)=0;");
  }
}

TEST_F(ApplyTest, AReferenceThatArrivesBeforeItsRecordIsCompletedWhenTheRecordComes) {
  const json conn = {
      {"name", "web"}, {"host", "h"}, {"created_at", 1}, {"credential_id", "K1"}, {"jump_host_id", "J1"}};
  // The parents carry the earlier times, 4000 to 4002, so only the order of arrival is reversed,
  // not the order in which the changes were made.
  const std::vector<oplog::Op> children = {
      pop("P-c", "connections", "C1", conn, 5000, "INSERT"),
      pop("P-l", "connection_tags", "C1:T1", {{"connection_id", "C1"}, {"tag_id", "T1"}}, 5001, "INSERT"),
  };
  const std::vector<oplog::Op> parents = {
      pop("P-k", "credentials", "K1", {{"name", "k"}, {"cred_type", "PASSWORD"}, {"created_at", 1}}, 4000, "INSERT"),
      pop("P-j", "connections", "J1", {{"name", "jump"}, {"host", "j"}, {"created_at", 1}}, 4001, "INSERT"),
      pop("P-t", "tags", "T1", {{"value", "web"}, {"created_at", 1}}, 4002, "INSERT"),
  };
  // Includes field_clocks, so the comparison with a fresh rebuild further down covers the stored
  // clocks as well as the values.
  constexpr const char* kRefs = "SELECT credential_id, jump_host_id, field_clocks FROM connections WHERE id = ?";
  constexpr const char* kLinks = "SELECT COUNT(*) FROM connection_tags WHERE connection_id = ? AND is_deleted = 0";

  auto out = apply(children);
  EXPECT_EQ(out.applied, 2u);
  // An absent record isn't a conflict, as it may still come. Conflicts are for rows that the
  // schema turns down.
  EXPECT_TRUE(out.conflicts.empty());
  {
    auto c = db.conn();
    EXPECT_EQ(row_dump(*c, "SELECT credential_id, jump_host_id FROM connections WHERE id = ?", "C1"),
              "credential_id=NULL;jump_host_id=NULL;");
    EXPECT_EQ(row_dump(*c, kLinks, "C1"), "COUNT(*)=0;");
  }
  // None of these operations touches C1 or its link, so storing a parent has to bring the records
  // that refer to it up to date.
  out = apply(parents);
  EXPECT_EQ(out.applied, 3u);
  auto c = db.conn();
  const std::string after = row_dump(*c, kRefs, "C1") + row_dump(*c, kLinks, "C1");
  EXPECT_NE(after.find("credential_id='K1';jump_host_id='J1';"), std::string::npos) << after;
  EXPECT_NE(after.find("COUNT(*)=1;"), std::string::npos) << after;
  // The same rows as a rebuild now, with every record present, writes.
  {
    // The transaction is never committed. The rebuilt rows are read back on the same connection,
    // which sees its own uncommitted writes.
    auto tx = db::Transaction::begin(*c, db::Transaction::Mode::Immediate);
    expect_ok(oplog::rebuild_record(*c, *oplog::tables::get("connections"), "C1", personal));
    expect_ok(oplog::rebuild_record(*c, *oplog::tables::get("connection_tags"), "C1:T1", personal));
    EXPECT_EQ(row_dump(*c, kRefs, "C1") + row_dump(*c, kLinks, "C1"), after);
  }
  // Nothing of the received records was signed again as a local change.
  EXPECT_EQ(row_dump(*c, "SELECT COUNT(*) FROM oplog_outbox WHERE ?1 = ?1", "x"), "COUNT(*)=0;");
}

// Two devices may create the same tag independently. The smallest id wins, not the oldest tag,
// because every device can reach that choice by itself, whatever order the tags came in.
TEST_F(ApplyTest, DuplicateTagsAreMergedIntoTheSmallestIdAndTheMergeIsSigned) {
  const json conn = {{"name", "web"}, {"host", "h"}, {"created_at", 1}};
  // "env" with "prod" and "Env" with "Prod" are the same tag when case is ignored. TB is older and
  // is the one in use on C1, yet TA sorts first and is kept.
  const auto out = apply_remote({
      pop("M1", "connections", "C1", conn, 5000, "INSERT"),
      pop("M2", "tags", "TB", {{"key", "env"}, {"value", "prod"}, {"color", "#f00"}, {"created_at", 1}}, 5001,
          "INSERT"),
      pop("M3", "connection_tags", "C1:TB", {{"connection_id", "C1"}, {"tag_id", "TB"}, {"is_deleted", 0}}, 5002,
          "INSERT"),
      pop("M4", "tags", "TA", {{"key", "Env"}, {"value", "Prod"}, {"created_at", 1}}, 5003, "INSERT"),
  });
  EXPECT_EQ(out.applied, 4u);
  EXPECT_EQ(out.merged_tags, 1u);
  auto c = db.conn();
  // TA keeps its own spelling and takes over the colour that only TB had.
  EXPECT_EQ(row_dump(*c, "SELECT key, value, color, is_deleted FROM tags WHERE id = ?", "TA"),
            "key='Env';value='Prod';color='#f00';is_deleted=0;");
  EXPECT_EQ(row_dump(*c, "SELECT is_deleted FROM tags WHERE id = ?", "TB"), "is_deleted=1;");
  // C1 was linked to TB alone. The merge gives it a live link to TA and marks the old one deleted,
  // so the connection doesn't lose its tag.
  EXPECT_EQ(row_dump(*c, "SELECT is_deleted FROM connection_tags WHERE tag_id = ?", "TA"), "is_deleted=0;");
  EXPECT_EQ(row_dump(*c, "SELECT is_deleted FROM connection_tags WHERE tag_id = ?", "TB"), "is_deleted=1;");
  // The merge became local operations and left nothing unsigned.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM oplog_outbox"), 0);
  // One operation at least for each tag: TA gets a colour and TB is deleted. NULL in source_node
  // marks them as made on this device, so other devices can receive the merge.
  EXPECT_GE(db.scalar("SELECT COUNT(*) FROM operations_log WHERE source_node IS NULL AND target_table = 'tags'"), 2);
}

TEST_F(ApplyTest, DuplicateTagsStayWhereTheLocalUserMayNotWrite) {
  // The local user is no member of the team: its merge would not count, so none is made.
  auto ops = founding();
  ops.push_back(add(e, "EDITOR", "T-e", 200));
  // The same kind of pair as in the Personal case, written by an editor of the team, so both tags
  // count and are live.
  ops.push_back(top(e, "D1", "tags", "TB", {{"key", "env"}, {"value", "prod"}, {"created_at", 1}}, 300, "INSERT"));
  ops.push_back(top(e, "D2", "tags", "TA", {{"key", "ENV"}, {"value", "PROD"}, {"created_at", 1}}, 301, "INSERT"));
  const auto out = apply_remote(ops);
  // All five operations count: two founding ones, E's membership and the two tags. Their being
  // accepted doesn't depend on whether the local user may write here.
  EXPECT_EQ(out.applied, 5u);
  EXPECT_EQ(out.merged_tags, 0u);
  // Both stay live. Merging them only in the local tables would make this device differ from the
  // others, as no operation that counts could carry the change.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM tags WHERE team_id LIKE '01HZXTEAM%' AND is_deleted = 0"), 2);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM operations_log WHERE source_node IS NULL AND team_id LIKE '01HZXTEAM%'"),
            0);
}
