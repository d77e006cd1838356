// Access rules: one team log covering the membership and table rules, with the flag each operation
// must end with; the same log stored in shuffled orders gives the same flags. Further cases: no
// founder yet, false founders, the mark, and workspaces without a founder digest.
#include <algorithm>
#include <map>
#include <random>

#include "support/oplog_fixture.hpp"

using namespace bc;
using namespace bc::test;
using json = nlohmann::json;
using oplog::access::validate;

namespace {

// One entry of the scenario: `what` labels a failed expectation, `op` is stored in the log, and
// `counts` is the valid flag the row must have after validate has run.
struct Step {
  const char* what;
  oplog::Op op;
  bool counts;
};

// Reads the flags back keyed by op id, so expectations don't depend on the order in which the rows
// were stored. Callers that use at() on the result also fail when an operation is missing from the
// log.
std::map<std::string, bool> flags(db::Connection& c, const std::string& team) {
  std::map<std::string, bool> out;
  auto st = c.prepare("SELECT op_id, valid FROM operations_log WHERE team_id = ?");
  st->bind(1, team);
  while (*st->step()) out[st->text(0)] = st->int64(1) == 1;
  return out;
}

}  // namespace

// Six key sets with fixed seeds, and a team whose id is derived from f. That derivation is what
// makes f the founder: y also adds itself as ADMIN, and earlier than f does, yet its operation
// must not count.
class AccessTest : public OplogTest {
protected:
  AccessTest()
      : f(make_keys("F", 1)),
        e(make_keys("E", 2)),
        r(make_keys("R", 3)),
        m(make_keys("M", 4)),
        x(make_keys("X", 5)),
        y(make_keys("Y", 6)),
        team(team_id_for(f)) {}

  // Every operation goes out as "UPDATE", first additions included, so these cases are decided by
  // author, table, record, payload and time and not by a difference in action.
  oplog::Op op(const vault::KeySet& who, const std::string& id, const std::string& table, const std::string& record,
               json payload, std::uint64_t wall) {
    return make_op(who, id, team, table, record, "UPDATE", payload, wall);
  }

  json with(json base, const std::string& key, json value) {
    base[key] = std::move(value);
    return base;
  }

  // Op ids are given in an order unrelated to time, so ties and shuffles are meaningful.
  std::vector<Step> scenario() {
    auto mem = [&](const vault::KeySet& k, const char* role) { return member_payload(k, role, f.user_id()); };
    // Made and stamped as E's operation, then given X's signature over the same bytes. E is still
    // an EDITOR at wall 3000 and may edit connections, so only the signature can make this one
    // fail.
    auto forged = op(e, "P30", "connections", "C1", {{"name", "forged"}}, 3000);
    const auto sig = x.sign(forged.signing_bytes());
    forged.signature.assign(sig.begin(), sig.end());
    // Well-formed hex for a real key, but X's instead of E's. The step that uses it is about
    // changing a member's key, not about a malformed value.
    auto wrong_key = mem(e, "EDITOR");
    wrong_key["ed25519_pubkey"] = hex_encode(x.signing_public());
    // Each of the next three payloads is complete except for one field: a key of two bytes, no
    // role, no display name. One defect each means that each failing step has a single cause.
    auto bad_x = mem(x, "EDITOR");
    bad_x["x25519_pubkey"] = "00ff";
    auto no_role = mem(x, "EDITOR");
    no_role.erase("role");
    auto no_name = mem(x, "EDITOR");
    no_name.erase("display_name");

    // Steps run by wall time, except the forged one at 3000. The founder's write at 150 counts
    // although its own membership comes at 200. A member may change its own name (P07) or leave
    // (P33), but not raise its role (P08) or undelete itself (P10). P31 carries only is_deleted 0,
    // so M gets back the EDITOR role from P06 and P32 counts. R leaves at 700, so the key wrapped
    // for it at 701 doesn't count, while P34, also at 700, does because E is unaffected.
    return {
        {"impostor adds itself first", op(y, "P01", "team_members", y.user_id(), mem(y, "ADMIN"), 100), false},
        {"founder writes before its own membership", op(f, "P02", "connections", "C1", {{"name", "a"}}, 150), true},
        {"founder adds itself", op(f, "P03", "team_members", f.user_id(), mem(f, "ADMIN"), 200), true},
        {"founder adds E as EDITOR", op(f, "P04", "team_members", e.user_id(), mem(e, "EDITOR"), 300), true},
        {"founder adds R as READER", op(f, "P05", "team_members", r.user_id(), mem(r, "READER"), 310), true},
        {"founder adds M as EDITOR", op(f, "P06", "team_members", m.user_id(), mem(m, "EDITOR"), 320), true},
        {"E renames itself", op(e, "P07", "team_members", e.user_id(), {{"display_name", "Eve"}}, 400), true},
        {"E raises its own role", op(e, "P08", "team_members", e.user_id(), {{"role", "ADMIN"}}, 410), false},
        {"E renames R", op(e, "P09", "team_members", r.user_id(), {{"display_name", "Bob"}}, 420), false},
        {"R un-deletes itself", op(r, "P10", "team_members", r.user_id(), {{"is_deleted", 0}}, 430), false},
        {"R edits a connection", op(r, "P11", "connections", "C1", {{"name", "r"}}, 440), false},
        {"E edits a connection", op(e, "P12", "connections", "C1", {{"name", "e"}}, 450), true},
        {"admin changes E's key", op(f, "P13", "team_members", e.user_id(), wrong_key, 460), false},
        {"admin sets a lower-case role", op(f, "P14", "team_members", r.user_id(), {{"role", "editor"}}, 461), false},
        {"admin sets is_deleted 2", op(f, "P15", "team_members", r.user_id(), {{"is_deleted", 2}}, 462), false},
        {"M writes before removal", op(m, "P16", "connections", "C2", {{"name", "m1"}}, 490), true},
        {"admin removes M", op(f, "P17", "team_members", m.user_id(), {{"is_deleted", 1}}, 500), true},
        {"M writes after removal", op(m, "P18", "connections", "C2", {{"name", "m2"}}, 510), false},
        {"M renames itself after removal", op(m, "P19", "team_members", m.user_id(), {{"display_name", "m"}}, 511),
         false},
        {"admin adds X without role", op(f, "P20", "team_members", x.user_id(), no_role, 520), false},
        {"admin adds X without name", op(f, "P21", "team_members", x.user_id(), no_name, 521), false},
        {"admin adds X with a short key", op(f, "P22", "team_members", x.user_id(), bad_x, 522), false},
        {"X, never a member, writes", op(x, "P23", "connections", "C1", {{"name", "x"}}, 530), false},
        {"EDITOR edits the team", op(e, "P24", "teams", team, {{"name", "by E"}}, 540), false},
        {"ADMIN makes the team personal", op(f, "P25", "teams", team, {{"is_personal", 1}}, 541), false},
        {"ADMIN renames the team", op(f, "P26", "teams", team, {{"name", "Ops"}, {"is_personal", 0}}, 542), true},
        {"ADMIN wraps a key for E", op(f, "P27", "team_keys", "1:" + e.user_id(), {{"key_version", 1}}, 550), true},
        {"ADMIN wraps a key for a non-member", op(f, "P28", "team_keys", "1:" + x.user_id(), {{"key_version", 1}}, 551),
         false},
        {"team key without a colon", op(f, "P29", "team_keys", "1" + e.user_id(), {{"key_version", 1}}, 552), false},
        {"E's name, X's signature", forged, false},
        {"admin makes M live again", op(f, "P31", "team_members", m.user_id(), {{"is_deleted", 0}}, 600), true},
        {"M writes again with its old role", op(m, "P32", "connections", "C2", {{"name", "m3"}}, 610), true},
        {"R leaves", op(r, "P33", "team_members", r.user_id(), {{"is_deleted", 1}}, 700), true},
        {"EDITOR edits a connection at an equal hlc", op(e, "P34", "connections", "C3", {{"name", "t"}}, 700), true},
        {"wraps a key for R, who left", op(f, "P35", "team_keys", "1:" + r.user_id(), {{"key_version", 1}}, 701),
         false},
    };
  }

  // The key sets must stay declared before `team`: members are initialised in declaration order,
  // and the team id is computed from f.
  vault::KeySet f, e, r, m, x, y;
  std::string team;
};

// Whether an operation counts must follow from its clock and op id alone, never from its rowid.
// Four rounds store the same 35 operations and expect the same 15 to count.
TEST_F(AccessTest, ScenarioFlagsWhateverTheStorageOrder) {
  const auto steps = scenario();
  // A fixed seed keeps the shuffles repeatable, so the round number in a failure message is enough
  // to find the failing order.
  std::mt19937 rng(42);
  for (int round = 0; round < 4; ++round) {
    auto order = steps;
    // Round 0 keeps the order of the list; rounds 1 to 3 continue with the same generator and so
    // draw further orders.
    if (round > 0) std::shuffle(order.begin(), order.end(), rng);
    auto c = db.conn();
    // The op ids are the same in every round, so the log is emptied first. This also drops the
    // flags of the previous round, which could otherwise hide a wrong decision.
    ASSERT_TRUE(c->exec("DELETE FROM operations_log"));
    std::vector<oplog::Op> ops;
    for (const auto& s : order) ops.push_back(s.op);
    store(ops, *c);
    auto check = validate(*c, team, 0, true);
    ASSERT_TRUE(check) << check.error().display();
    const auto got = flags(*c, team);
    // Goes through the unshuffled steps and looks each one up by id, so the expected flag stays
    // with its operation in every round.
    for (const auto& s : steps) EXPECT_EQ(got.at(s.op.op_id), s.counts) << "round " << round << ": " << s.what;
    // Every non-counting operation above the mark (0: all of them) is listed, in rowid order.
    std::size_t expected_rejected = 0;
    // Twenty of the 35 steps don't count, and with a mark of 0 all twenty have to be listed.
    for (const auto& s : steps) expected_rejected += s.counts ? 0 : 1;
    EXPECT_EQ(check->rejected.size(), expected_rejected);
    EXPECT_TRUE(std::is_sorted(check->rejected.begin(), check->rejected.end(),
                               [](const auto& a, const auto& b) { return a.rowid < b.rowid; }));
  }
}

// A history entry is a clock text, an op id and the role that holds after that position. An
// operation is judged by the role its author had before it, so it can't grant itself the right it
// needs.
TEST_F(AccessTest, RoleAtIsStrictlyBeforeThePosition) {
  oplog::access::MemberMap members;
  auto& s = members[e.user_id()];
  // The first entry, at the empty position, sorts before every real one and gives Admin from the
  // start. A nullopt role means no longer a member from that position on.
  s.history = {
      {"", "", oplog::access::Role::Admin}, {"h5", "b", oplog::access::Role::Reader}, {"h7", "a", std::nullopt}};
  // The position ("h5", "b") is that of the Reader entry itself, so the entry isn't strictly
  // before it and Admin still holds. With "c" the clock ties, the op id decides, and Reader
  // applies.
  EXPECT_EQ(oplog::access::role_at(members, e.user_id(), "h5", "b"), oplog::access::Role::Admin);
  EXPECT_EQ(oplog::access::role_at(members, e.user_id(), "h5", "c"), oplog::access::Role::Reader);
  // "h8" lies after the nullopt entry at "h7", so the member is gone. An unknown user and an empty
  // map give the same answer as a removed member.
  EXPECT_EQ(oplog::access::role_at(members, e.user_id(), "h8", ""), std::nullopt);
  EXPECT_EQ(oplog::access::role_at(members, "nobody", "h8", ""), std::nullopt);
  EXPECT_EQ(oplog::access::role_at({}, e.user_id(), "h8", ""), std::nullopt);
}

// Operations that arrive before the founder's own membership are kept with flag 0 and start to
// count once it is there, even though they lie below the mark.
TEST_F(AccessTest, NoFounderYetThenTheFounderArrives) {
  auto c = db.conn();
  const auto add_e = op(f, "Q2", "team_members", e.user_id(), member_payload(e, "EDITOR", f.user_id()), 300);
  const auto e_edit = op(e, "Q3", "connections", "C1", {{"name", "e"}}, 400);
  store({add_e, e_edit}, *c);
  auto first = validate(*c, team, 0, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(flags(*c, team), (std::map<std::string, bool>{{"Q2", false}, {"Q3", false}}));
  EXPECT_TRUE(first->changed.empty());  // stored with 0, still 0

  // Taken after Q2 and Q3 are stored, so Q1 alone is above the mark in the second call. The last
  // argument, true, is what makes validate decide the two older rows again.
  const auto mark = *oplog::max_rowid(*c);
  store({op(f, "Q1", "team_members", f.user_id(), member_payload(f, "ADMIN", f.user_id()), 200)}, *c);
  auto second = validate(*c, team, mark, true);
  ASSERT_TRUE(second);
  EXPECT_EQ(flags(*c, team), (std::map<std::string, bool>{{"Q1", true}, {"Q2", true}, {"Q3", true}}));
  // All three flags went from 0 to 1, so all three records are reported as changed, not just the
  // one whose row is above the mark.
  EXPECT_EQ(second->changed, (std::set<std::pair<std::string, std::string>>{
                                 {"connections", "C1"}, {"team_members", e.user_id()}, {"team_members", f.user_id()}}));
  EXPECT_TRUE(second->rejected.empty());
}

// An operation that fails a founder rule neither founds the team nor stands in the way of a later,
// correct one.
TEST_F(AccessTest, FalseFoundersAreSkipped) {
  auto c = db.conn();
  // Signed by someone else.
  auto bad_sig = op(f, "Q1", "team_members", f.user_id(), member_payload(f, "ADMIN", f.user_id()), 100);
  // One flipped bit is enough to break the signature while author, record and payload stay those
  // of a real founding operation.
  bad_sig.signature[0] ^= 1;
  // Adds another user rather than itself.
  auto not_self = op(f, "Q2", "team_members", e.user_id(), member_payload(f, "ADMIN", f.user_id()), 110);
  store({bad_sig, not_self, op(e, "Q3", "connections", "C1", {{"name", "x"}}, 120)}, *c);
  ASSERT_TRUE(validate(*c, team, 0, true));
  // Q3 is in the loop too: with no founder there are no members, so E's edit can't count either.
  for (const auto& [id, valid] : flags(*c, team)) EXPECT_FALSE(valid) << id;

  // A later self-add that passes every rule is the founder.
  store({op(f, "Q4", "team_members", f.user_id(), member_payload(f, "ADMIN", f.user_id()), 130)}, *c);
  ASSERT_TRUE(validate(*c, team, 0, true));
  EXPECT_TRUE(flags(*c, team).at("Q4"));

  // The founder's key in the known users differs from the payload's: nobody is the founder.
  ASSERT_TRUE(c->run("INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, "
                     "updated_at) VALUES (?, 'f', zeroblob(32), zeroblob(32), 1, 1)",
                     f.user_id()));
  // Q4 counted a moment ago and loses its flag here. A full check works the flags out anew and
  // doesn't keep an earlier yes.
  ASSERT_TRUE(validate(*c, team, 0, true));
  EXPECT_FALSE(flags(*c, team).at("Q4"));
}

// With the last argument false, validate leaves the rows up to the mark alone and decides the
// newer ones.
TEST_F(AccessTest, OnlyRowsAboveTheMarkAreDecidedWithoutMembershipChanges) {
  auto c = db.conn();
  store({op(f, "Q1", "team_members", f.user_id(), member_payload(f, "ADMIN", f.user_id()), 100)}, *c);
  ASSERT_TRUE(validate(*c, team, 0, true));
  // An old row whose flag is wrong stays as it is when only newer rows are decided.
  store({op(x, "Q2", "connections", "C1", {{"name", "x"}}, 200)}, *c);
  // X is no member, so any decision about Q2 would give 0. Forcing it to 1 makes a row that was
  // wrongly visited show itself.
  ASSERT_TRUE(c->exec("UPDATE operations_log SET valid = 1 WHERE op_id = 'Q2'"));
  const auto mark = *oplog::max_rowid(*c);
  store({op(f, "Q3", "connections", "C1", {{"name", "f"}}, 300),
         op(x, "Q4", "connections", "C1", {{"name", "y"}}, 301)},
        *c);
  auto check = validate(*c, team, mark, false);
  ASSERT_TRUE(check);
  EXPECT_EQ(flags(*c, team), (std::map<std::string, bool>{{"Q1", true}, {"Q2", true}, {"Q3", true}, {"Q4", false}}));
  // Q2 isn't listed although X wrote it: it lies below the mark, and so only Q4 is reported.
  ASSERT_EQ(check->rejected.size(), 1u);
  EXPECT_EQ(check->rejected[0].record_id, "C1");
  // C1 is here because of Q3, which went from 0 to 1. Q4 was stored with 0 and stayed so, which is
  // no change.
  EXPECT_EQ(check->changed, (std::set<std::pair<std::string, std::string>>{{"connections", "C1"}}));

  // A check that decides nothing differently writes nothing but still lists the rejected rows.
  auto again = validate(*c, team, mark, false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->changed.empty());
  EXPECT_EQ(again->rejected.size(), 1u);
}

// Three ids that name no founder: the Personal workspace, one with 31 characters after the dot,
// and one with 32 upper-case ones. The last two only look like a team id with a founder.
TEST_F(AccessTest, WorkspacesWithoutAFounderDigestAreNeverChecked) {
  auto c = db.conn();
  for (const std::string& id :
       {db.personal_team_id(), std::string("01HZXTEAM00000000000000000.") + std::string(31, 'a'),
        std::string("01HZXTEAM00000000000000000.") + std::string(32, 'A')}) {
    // X belongs to none of these workspaces, so a check would turn its edit down. The workspace id
    // inside the op id keeps the three operations apart in the log.
    auto o = make_op(x, "Z" + id, id, "connections", "C1", "UPDATE", {{"name", "x"}}, 100);
    store({o}, *c);
    auto check = validate(*c, id, 0, true);
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->rejected.empty());
    EXPECT_EQ(db.scalar("SELECT valid FROM operations_log WHERE op_id = 'Z" + id + "'"), 1);
  }
}
