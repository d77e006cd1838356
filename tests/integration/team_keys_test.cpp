// Team vault keys against a real database: team ids and versions, the wrapped-key vector, rows
// for members, opening the local user's rows, rotation, and the maintenance after membership
// changes (missing copies, a leaver who held the current key, on an admin's device only).
#include <nlohmann/json.hpp>

#include <deque>

#include "membership/remote_ops.hpp"
#include "membership/team_keys.hpp"
#include "support/log_capture.hpp"
#include "support/oplog_fixture.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"

using namespace bc;
using namespace bc::test;
using json = nlohmann::json;

namespace {

// Fills all 32 bytes with one value, so a key that comes back shows which call it was wrapped in:
// key_bytes(1) is the founding key, key_bytes(2) a later one.
std::vector<std::uint8_t> key_bytes(std::uint8_t fill) { return std::vector<std::uint8_t>(32, fill); }

}  // namespace

// Covers the pure helpers, which need no database: the layout of a team id, the choice of a
// version number and the text of the wrap label.
TEST(TeamIds, FounderDigestAndFreshVersions) {
  const auto founder = make_keys("F", 1);
  const auto id = membership::new_team_id(founder.signing_public());
  // 26 characters, a dot at index 26 and 32 more characters make 59. The founder's digest is read
  // back from the id, so the id alone ties a team to its founder's signing key.
  ASSERT_EQ(id.size(), 26u + 1 + 32);
  EXPECT_EQ(id[26], '.');
  EXPECT_EQ(oplog::team_founder_digest(id), oplog::access::founder_digest(founder.signing_public()));
  // The same founder gets a different id for each team, although the digest read back depends on
  // the signing key alone.
  EXPECT_NE(membership::new_team_id(founder.signing_public()), id);

  // Zero and used versions are drawn again, however often they come.
  const std::vector<std::uint32_t> used = {5, 7};
  // Traced: 0, 5, 7, 0 and 7 are rejected in turn and 9 is accepted. A further draw would call
  // front() on an empty deque, so the function has to stop at the first usable value.
  std::deque<std::uint32_t> draws = {0, 5, 7, 0, 7, 9};
  EXPECT_EQ(membership::new_key_version(used,
                                        [&] {
                                          const auto v = draws.front();
                                          draws.pop_front();
                                          return v;
                                        }),
            9u);
  // An empty queue proves that all six draws were taken, so no rejected value was skipped or
  // accepted early.
  EXPECT_TRUE(draws.empty());
  // Without a passed-in source the function draws its own numbers. The result is not fixed, so the
  // loop can assert just the excluded values.
  for (int i = 0; i < 1000; ++i) {
    const auto v = membership::new_key_version(used);
    EXPECT_NE(v, 0u);
    EXPECT_NE(v, 5u);
    EXPECT_NE(v, 7u);
  }
  // The label is the id, a slash and the version in decimal. 4294967295 is the largest 32-bit
  // unsigned value; formatted as a signed 32-bit number it would come out as -1 and give a
  // different label.
  EXPECT_EQ(membership::wrap_label("01HZXW7Q0000000000000000AB.00", 4294967295u),
            "01HZXW7Q0000000000000000AB.00/4294967295");
}

// Opens a wrapped key stored as fixed bytes. A test that wraps and unwraps in one run would still
// pass if both sides changed together; this one fails as soon as stored keys can no longer be
// opened.
TEST(TeamKeyWrap, CommittedVectorOpensWithTheLocalKeySet) {
  // The recipient's X25519 secret is RFC 7748 Bob's (identity secret bytes 32..63).
  std::vector<std::uint8_t> secret(64, 0);
  const auto bob = *hex_decode("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  // The X25519 secret has to go into the second half. At offset 0 it would land in the other half
  // of the identity secret and the vector would not open.
  std::copy(bob.begin(), bob.end(), secret.begin() + 32);
  const auto keys = vault::KeySet::from_secret("U", "D", secret);
  const auto wrapped =
      *hex_decode("795089a8fbac31d2198730b2b4c1f5d7a1a9a788cf2e40e33c1600fb23d32229a32a0dfa132f6ba1e53458ef41d14753ea"
                  "0552f6e6ddf45a48ff6df41a94e7e9a0d135bd44059747e63c45549155aeca");
  const auto label = membership::wrap_label("01HZXW7Q0000000000000000AB", 1);
  auto key = membership::unwrap_team_key(keys, wrapped, label);
  ASSERT_TRUE(key) << key.error().display();
  std::vector<std::uint8_t> want;
  // The expected key is the bytes 0x20 to 0x3f with both ends included, which makes 32. All bytes
  // differ, so a shifted or reordered key would show too.
  for (int b = 0x20; b <= 0x3f; ++b) want.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(hex_encode(key->span()), hex_encode(want));

  // A changed byte, another version and another team all give this one error. A too short input is
  // the case that is told apart.
  const auto unwrap_failed = AppError::crypto("could not unwrap the workspace key");
  // 31 bytes is one short of 32, and the length is reported as such instead of as a failed unwrap.
  EXPECT_EQ(membership::unwrap_team_key(keys, std::span(wrapped).first(31), label).error(),
            AppError::crypto("wrapped key is too short"));
  auto changed = wrapped;
  // Flips a single bit beyond the first 32 bytes. The unwrap must fail as a whole and not return a
  // slightly different key.
  changed[40] ^= 1;
  EXPECT_EQ(membership::unwrap_team_key(keys, changed, label).error(), unwrap_failed);
  // The bytes are intact here and just the label differs. Version and team id are bound into the
  // wrapped key, so a row copied to another version or another team does not open.
  EXPECT_EQ(membership::unwrap_team_key(keys, wrapped, membership::wrap_label("01HZXW7Q0000000000000000AB", 2)).error(),
            unwrap_failed);
  EXPECT_EQ(membership::unwrap_team_key(keys, wrapped, membership::wrap_label("01HZXW7Q0000000000000000AC", 1)).error(),
            unwrap_failed);
}

// The local user, with the vault, plays the device under test. m1, m2 and m3 are other users whose
// secret keys the fixture also holds, which lets a test open their copies and sign operations in
// their name.
class TeamKeysTest : public OplogTest {
protected:
  // The flush signs whatever the base fixture left pending, so that later outbox counts start from
  // zero.
  TeamKeysTest() : m1(make_keys("M1", 21)), m2(make_keys("M2", 22)), m3(make_keys("M3", 23)) { flush(); }
  // A destructor body runs before the members and the base fixture are destroyed, so the runtime
  // stops while the database and the vault still exist.
  ~TeamKeysTest() override { runtime.stop(); }

  // The local user founds a team with its first key version, as the team commands do.
  std::string found_team(std::uint32_t version = 100) {
    const auto team = membership::new_team_id(local.signing_public());
    auto c = db.conn();
    // The team, its first member and that member's wrapped key are written in one transaction, so
    // a team without a key for its founder is not visible to others. Immediate mode takes SQLite's
    // write lock at the start, not at the first insert.
    auto tx = db::Transaction::begin(*c, db::Transaction::Mode::Immediate);
    expect_ok(c->run("INSERT INTO teams (team_id, name, is_personal, key_version, created_by, created_at, updated_at) "
                     "VALUES (?, 'Ops', 0, ?, ?, 1, 1)",
                     team, std::int64_t{version}, local.user_id()));
    expect_ok(c->run(kInsertMember, team, local.user_id(), "ADMIN",
                     std::span<const std::uint8_t>(local.signing_public()),
                     std::span<const std::uint8_t>(local.encryption_public())));
    expect_ok(membership::wrap_for_member(*c, team, version, key_bytes(1), local.user_id(), local.encryption_public(),
                                          local.user_id(), 1));
    expect_ok(tx->commit());
    flush();
    // The vault is filled after the commit, so memory does not hold a key that the database lacks.
    // The key goes in before the version is made current.
    expect_ok(vault->insert_team_key(team, version, key_bytes(1)));
    expect_ok(vault->set_current_key_version(team, version));
    return team;
  }
  // Adds the membership row alone and wraps no key. A new member therefore holds no version until
  // maintenance or a rotation writes one, which is the state several tests start from.
  void add_member(const std::string& team, const vault::KeySet& k, const std::string& role) {
    auto c = db.conn();
    expect_ok(c->run(kInsertMember, team, k.user_id(), role, std::span<const std::uint8_t>(k.signing_public()),
                     std::span<const std::uint8_t>(k.encryption_public())));
    flush();
  }
  // Marks the member row as deleted and leaves it in place. Code that looks for live members has
  // to check the flag; the mere presence of a row proves nothing.
  void remove_member(const std::string& team, const vault::KeySet& k) {
    auto c = db.conn();
    expect_ok(c->run("UPDATE team_members SET is_deleted = 1 WHERE team_id = ? AND user_id = ?", team, k.user_id()));
    flush();
  }
  // Runs one maintenance pass for a single team and blocks until the coroutine is done, so a test
  // can read the database right after it.
  Status maintain(const std::string& team) {
    std::set<std::string> teams{team};
    return runtime.block_on(membership::maintain_keys(db.pool, vault, teams));
  }
  // Sorted by user id, so a test can compare the whole list at once and also notice a recipient
  // too many.
  std::vector<std::string> recipients(const std::string& team, std::int64_t version) {
    auto c = db.conn();
    auto st = c->prepare("SELECT recipient_user_id FROM team_keys WHERE team_id = ? AND key_version = ? "
                         "ORDER BY recipient_user_id");
    st->bind_all(team, version);
    std::vector<std::string> out;
    while (*st->step()) out.push_back(st->text(0));
    return out;
  }
  // Returns -1 for a team that does not exist. Versions are unsigned, so this cannot be confused
  // with a real one.
  std::int64_t current_version(const std::string& team) {
    auto c = db.conn();
    auto st = c->prepare("SELECT key_version FROM teams WHERE team_id = ?");
    st->bind(1, team);
    return *st->step() ? st->int64(0) : -1;
  }
  // The member's copy of one version, opened with the member's own keys.
  std::string opened_by(const vault::KeySet& k, const std::string& team, std::int64_t version) {
    auto c = db.conn();
    auto st = c->prepare("SELECT wrapped_key FROM team_keys WHERE team_id = ? AND key_version = ? "
                         "AND recipient_user_id = ?");
    st->bind_all(team, version, k.user_id());
    // A missing row and a failed unwrap are returned as text instead of ending the test, so a
    // caller compares one string with a hex key, with "<no row>" or with an error.
    if (!*st->step()) return "<no row>";
    // The label is rebuilt from the team and version asked for, so a copy wrapped under another
    // label shows up as an error text.
    auto key =
        membership::unwrap_team_key(k, st->blob(0), membership::wrap_label(team, static_cast<std::uint32_t>(version)));
    return key ? hex_encode(key->span()) : key.error().display();
  }

  // Callers bind team, user, role, signing key and encryption key in this order. The two keys are
  // both blobs, so swapping them would not be noticed by SQL.
  static constexpr const char* kInsertMember =
      "INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, added_by, "
      "created_at, updated_at) VALUES (?, ?, 'name', ?, ?, ?, 'ULOCAL', 1, 1)";

  Runtime runtime{2, 1};
  vault::KeySet m1, m2, m3;
};

// Checks that a wrapped key is written at most once for a team, version and recipient, and that a
// refused key leaves no trace.
TEST_F(TeamKeysTest, WrapForMemberWritesOneRowOnce) {
  const auto team = found_team();
  add_member(team, m1, "EDITOR");
  // Founding the team has already logged a key row for the local user, so the test compares with
  // this count and not with zero.
  const auto ops_before = db.scalar("SELECT COUNT(*) FROM operations_log WHERE target_table = 'team_keys'");
  auto c = db.conn();
  // One byte below and one byte above the 32 bytes of an X25519 public key. Both are refused
  // before a row is written, as the empty outbox shows afterwards.
  for (const std::size_t size : {31u, 33u}) {
    const std::vector<std::uint8_t> bad(size, 9);
    EXPECT_EQ(membership::wrap_for_member(*c, team, 7, key_bytes(2), m1.user_id(), bad, local.user_id(), 5).error(),
              AppError::crypto("a member's encryption key is malformed"));
  }
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM oplog_outbox"), 0);

  // The team's current version is 100, yet a copy for version 7 is accepted: the function wraps
  // the version it is given and leaves the choice to its caller.
  ASSERT_TRUE(
      membership::wrap_for_member(*c, team, 7, key_bytes(2), m1.user_id(), m1.encryption_public(), local.user_id(), 5));
  // Dumps the whole row, so that a change to any column by the second call would show, the
  // timestamps included.
  const auto first = row_dump(*c, "SELECT * FROM team_keys WHERE recipient_user_id = ?", m1.user_id());
  EXPECT_NE(first.find("created_by='ULOCAL';created_at=5;updated_at=5;"), std::string::npos) << first;
  // The second call brings another key and another time. It succeeds but changes nothing: the
  // first copy stays, since replacing it would leave this member with a different key under the
  // same version number.
  ASSERT_TRUE(
      membership::wrap_for_member(*c, team, 7, key_bytes(3), m1.user_id(), m1.encryption_public(), local.user_id(), 6));
  EXPECT_EQ(row_dump(*c, "SELECT * FROM team_keys WHERE recipient_user_id = ?", m1.user_id()), first);
  // Two successful calls, one pending change: the repeated call queued nothing to be signed.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM oplog_outbox"), 1);
  EXPECT_EQ(opened_by(m1, team, 7), hex_encode(key_bytes(2)));
  flush();
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM operations_log WHERE target_table = 'team_keys'"), ops_before + 1);
}

// Compares two ways of reading the local user's rows: my_wrapped_keys returns all keys of a team
// or an error, while open_team_keys puts what it can open into the vault.
TEST_F(TeamKeysTest, MyKeysAndOpeningThemIntoTheVault) {
  const auto team = found_team(100);
  auto c = db.conn();
  // Version 200 is stored in the database alone; neither the vault nor the teams row is told of
  // it.
  ASSERT_TRUE(membership::wrap_for_member(*c, team, 200, key_bytes(2), local.user_id(), local.encryption_public(),
                                          local.user_id(), 1));
  auto mine = membership::my_wrapped_keys(db.pool, *vault, team);
  ASSERT_TRUE(mine) << mine.error().display();
  ASSERT_EQ(mine->size(), 2u);
  // Collected by version, so the test does not depend on the order in which the rows come back.
  std::map<std::uint32_t, std::string> got;
  for (const auto& k : *mine) got[k.version] = hex_encode(k.key.span());
  EXPECT_EQ(got,
            (std::map<std::uint32_t, std::string>{{100, hex_encode(key_bytes(1))}, {200, hex_encode(key_bytes(2))}}));

  // A row that does not open: my_wrapped_keys fails, open_team_keys logs it and goes on.
  ASSERT_TRUE(c->run("INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, "
                     "created_at) VALUES (?, 300, ?, randomblob(80), 'X', 1)",
                     team, local.user_id()));
  // The random blob is 80 bytes long like the committed vector, so it gets past the length check
  // and fails in the unwrap itself. Versions 100 and 200 still open, but the call returns none of
  // them.
  EXPECT_EQ(membership::my_wrapped_keys(db.pool, *vault, team).error(),
            AppError::crypto("could not unwrap the workspace key"));
  // A newly created vault has not been unlocked and has no secret to unwrap with. That is reported
  // as an error, not as an empty list.
  EXPECT_FALSE(membership::my_wrapped_keys(db.pool, *vault::Vault::create(), team));

  // Same identity, but a vault without team keys, as after a restart. Every key found in it below
  // must have come from the database.
  auto fresh = vault::Vault::create();
  fresh->unlock(make_keys("LOCAL", 0x11));
  // Must exist before the call whose log lines it is to collect.
  LogCapture log;
  ASSERT_TRUE(membership::open_team_keys(db.pool, *fresh));
  EXPECT_EQ(hex_encode(fresh->team_key(team, 100)->span()), hex_encode(key_bytes(1)));
  EXPECT_EQ(hex_encode(fresh->team_key(team, 200)->span()), hex_encode(key_bytes(2)));
  EXPECT_FALSE(fresh->team_key(team, 300));
  // Version 200 was opened as well, but the current one is 100, as in the teams row. The highest
  // number does not win.
  EXPECT_EQ(fresh->current_key_version(team), 100u);
  const auto lines = log.lines("brindlecrest_lib::membership");
  // One line for the bad row and none for the two that opened.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "brindlecrest_lib::membership|warning|could not open workspace key 300 of team " + team +
                          ": crypto error: could not unwrap the workspace key");
}

// Three members join and one is removed again, so the new key must reach the local user, m1 and m2
// but not m3.
TEST_F(TeamKeysTest, RotationWrapsForLiveMembersOnly) {
  const auto team = found_team(100);
  add_member(team, m1, "EDITOR");
  add_member(team, m2, "READER");
  add_member(team, m3, "EDITOR");
  remove_member(team, m3);
  // Rotation leaves its changes in the outbox: three wrapped copies plus the teams row with the
  // new version make the four operations signed by the flush at the end.
  ASSERT_TRUE(membership::rotate_key(db.pool, *vault, team));
  const auto version = current_version(team);
  EXPECT_NE(version, 100);
  EXPECT_EQ(recipients(team, version), (std::vector<std::string>{local.user_id(), m1.user_id(), m2.user_id()}));
  // The vault's key is the reference value. A member's copy that opened to something else would
  // leave that member unable to read what others encrypt.
  const auto key = hex_encode(vault->team_key(team, static_cast<std::uint32_t>(version))->span());
  EXPECT_EQ(vault->current_key_version(team), static_cast<std::uint32_t>(version));
  EXPECT_EQ(opened_by(m1, team, version), key);
  EXPECT_EQ(opened_by(m2, team, version), key);
  EXPECT_EQ(opened_by(m3, team, version), "<no row>");
  // The caller's flush signs the rows and the new version.
  EXPECT_EQ(flush(), 4u);
}

// A member who joins late needs the old versions too, or older data would stay closed to them.
// Maintenance fills these gaps when the local user is an admin.
TEST_F(TeamKeysTest, ALaterMemberReceivesEveryVersionOnlyFromAnAdmin) {
  const auto team = found_team(100);
  // Gives the team two versions before m1 joins, so the pass has to supply more than the current
  // one.
  ASSERT_TRUE(membership::rotate_key(db.pool, *vault, team));
  flush();
  const auto second = current_version(team);
  add_member(team, m1, "EDITOR");
  const auto ops_before = db.scalar("SELECT COUNT(*) FROM operations_log");
  ASSERT_TRUE(maintain(team));
  EXPECT_EQ(opened_by(m1, team, 100), hex_encode(key_bytes(1)));
  // Version 100 has known bytes, but the rotated key is random, so the expected value comes from
  // the vault.
  EXPECT_EQ(opened_by(m1, team, second), hex_encode(vault->team_key(team, static_cast<std::uint32_t>(second))->span()));
  // Flushed at once: two new signed rows, nothing left in the outbox.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM operations_log"), ops_before + 2);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM oplog_outbox"), 0);

  // A pass that changes nothing does not flush: a pending local change stays in the outbox.
  auto c = db.conn();
  // Leaves exactly one pending change. If the pass flushed without having changed anything, the
  // count below would drop to zero.
  ASSERT_TRUE(c->run("UPDATE teams SET description = 'pending' WHERE team_id = ?", team));
  ASSERT_TRUE(maintain(team));
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM oplog_outbox"), 1);
  flush();

  // On a device where the local user is an EDITOR nothing happens.
  add_member(team, m2, "EDITOR");
  ASSERT_TRUE(
      c->run("UPDATE team_members SET role = 'EDITOR' WHERE team_id = ? AND user_id = ?", team, local.user_id()));
  // m2 has no copies yet, so an admin's device would have work to do here. The missing row
  // therefore shows the effect of the role and not an idle pass.
  ASSERT_TRUE(maintain(team));
  EXPECT_EQ(opened_by(m2, team, 100), "<no row>");
}

// Follows a departure that arrives as a remote operation: the member row changes, the team is
// marked for maintenance and the key is rotated, all inside one apply_remote call.
TEST_F(TeamKeysTest, ALeaverWhoHeldTheKeyMakesAnAdminDeviceRotate) {
  const auto team = found_team(100);
  add_member(team, m1, "EDITOR");
  add_member(team, m2, "EDITOR");
  ASSERT_TRUE(maintain(team));  // both now hold version 100
  // The local user, m1 and m2. Without m1's copy of the current version, the departure would give
  // no cause to rotate.
  ASSERT_EQ(recipients(team, 100).size(), 3u);

  // m1 leaves on its own device; the admin's device applies the operation.
  LogCapture log;
  // Signed with m1's own keys for m1's own row. The time lies a second ahead of the local clock,
  // so the operation is later than the writes already made to that row.
  const auto leave = make_op(m1, "LEAVE1", team, "team_members", m1.user_id(), "UPDATE", {{"is_deleted", 1}},
                             static_cast<std::uint64_t>(now_ms() + 1000));
  // No separate maintenance call follows. The new version, its copies and the empty outbox checked
  // below are all results of this call.
  auto out = runtime.block_on(oplog::apply_remote(db.pool, vault, {leave}, "peer"));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->applied, 1u);
  EXPECT_EQ(out->teams_to_maintain, std::set<std::string>{team});
  const auto version = current_version(team);
  EXPECT_NE(version, 100);
  // m2 gets the new version and m1 does not, although m1 held the old one.
  EXPECT_EQ(recipients(team, version), (std::vector<std::string>{local.user_id(), m2.user_id()}));
  EXPECT_EQ(log.lines("brindlecrest_lib::membership"),
            std::vector<std::string>{"brindlecrest_lib::membership|info|team " + team +
                                     ": the current key reached someone who left; rotating"});
  // The rotation was signed at once.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM oplog_outbox"), 0);

  // A member removed before receiving the current key causes no rotation.
  add_member(team, m3, "EDITOR");
  remove_member(team, m3);
  // m3 never received a copy, so the current key has not left the team. m1 did hold version 100,
  // but that is no longer the current version and causes no second rotation either.
  ASSERT_TRUE(maintain(team));
  EXPECT_EQ(current_version(team), version);
}
