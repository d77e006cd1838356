// Team invites on a real database and vault: the link and the secret's hash, the invite commands,
// and redemption on the inviting device: its refusals in the order they are checked, what a
// successful redemption writes, and two redemptions of one invite racing each other.
//
// There is no peer node in this build, so invites are made through the store with a share address
// standing in for it; the command itself is checked for its first refusal.
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "support/log_capture.hpp"
#include "support/team_fixture.hpp"

namespace bc::test {
namespace {

using db::teams::Role;
using membership::Joined;
using membership::Refused;

TEST(InviteLink, GoldenTextAndSecretHash) {
  const std::string team = "01J9Z7Q4XK3M5N8P2R6T0V1W3Y.0123456789abcdef0123456789abcdef";
  const std::string secret = "00112233445566778899aabbccddeeff";
  // Free text is percent-encoded byte by byte: the apostrophe becomes %27, and ë becomes %C3%AB
  // because its two UTF-8 bytes are escaped separately. In the peer list, the separators and
  // brackets are escaped as well, so "@" turns into %40 and "," into %2C. The whole link is
  // compared, so the order of the fields is fixed too.
  EXPECT_EQ(membership::invite_link(team, "01J9Z7R0000000000000000000", secret, Role::Editor, 1700000000000,
                                    "Ops team's", "Zoë @home", "ab12@127.0.0.1:47474,[::1]:5"),
            "brindlecrest://invite?v=1&team=01J9Z7Q4XK3M5N8P2R6T0V1W3Y.0123456789abcdef0123456789abcdef"
            "&id=01J9Z7R0000000000000000000&secret=00112233445566778899aabbccddeeff&role=EDITOR&exp=1700000000000"
            "&name=Ops%20team%27s&from=Zo%C3%AB%20%40home&peer=ab12%40127.0.0.1%3A47474%2C%5B%3A%3A1%5D%3A5");
  // A missing role or expiry drops its field entirely, while an empty `from` keeps its key with
  // nothing after it. The characters "-._~" pass through unescaped, and the invite's id is encoded
  // like any other text.
  EXPECT_EQ(membership::invite_link(team, "i d", secret, std::nullopt, std::nullopt, "-._~", "", "p"),
            "brindlecrest://invite?v=1&team=" + team + "&id=i%20d&secret=" + secret + "&name=-._~&from=&peer=p");
  // The expected digest is written out because invites are stored by this hash: if the function
  // changed, links already handed out would no longer match their rows.
  EXPECT_EQ(hex_encode(membership::invite_secret_hash(secret)),
            "9165bf90a13e3ce22e0bf30ab9c325f9cb23403dafe9dd47b50e5ff4309287b6");
}

class Invites : public TeamTest {
protected:
  // The column name is spliced into the SQL because a name can't be bound as a parameter, so pass
  // only literals. COALESCE turns a null into the text 'NULL', which lets unset columns be
  // compared like the others.
  std::string invite_column(const std::string& id, const char* column) {
    return text(std::string("SELECT COALESCE(") + column + ", 'NULL') FROM team_invites WHERE id = ?", id);
  }
};

TEST_F(Invites, CreatingKeepsOnlyTheSecretsHash) {
  // The space in the name shows up as %20 in the link checked below.
  const auto team = found_team("Ops team");
  const auto reader_team = add_team("READER");

  // Without a peer node the command refuses first, whoever asks.
  for (const auto& t : {team, reader_team})
    EXPECT_EQ(error_text(call("create_invite", {{"teamId", t}, {"role", "EDITOR"}, {"hours", 0}})),
              "Turn on peer networking first: the invite tells the new member how to reach you");
  // Arguments are decoded before the command runs, so a bad one is reported instead of the
  // networking refusal. Role names are case-sensitive: "admin" is not "ADMIN".
  EXPECT_EQ(error_text(call("create_invite", {{"teamId", team}, {"role", "admin"}, {"hours", 1}})),
            "invalid args `role` for command `create_invite`: unknown variant, expected one of `READER`, `EDITOR`, "
            "`ADMIN`");
  // Hours are read as an unsigned integer, so a negative or fractional number fails at decoding
  // and never reaches the lifetime check.
  EXPECT_EQ(error_text(call("create_invite", {{"teamId", team}, {"role", "ADMIN"}, {"hours", -1}})),
            "invalid args `hours` for command `create_invite`: invalid value: integer, expected u64");
  EXPECT_EQ(error_text(call("create_invite", {{"teamId", team}, {"role", "ADMIN"}, {"hours", 1.5}})),
            "invalid args `hours` for command `create_invite`: invalid type: floating point, expected u64");

  // Then the admin check, then the lifetime.
  const struct {
    std::string team;
    std::int64_t hours;
    // An empty text means the invite must be created. The first row is wrong twice, a reader
    // asking for 0 hours, and so proves that the admin check comes first. The remaining rows sit
    // on the edges of the range: 0 and 169 fail, 1 and 168 (7 × 24) pass.
    std::string error;
  } cases[] = {
      {reader_team, 0, "Only a team's admins can do that"},
      {team, 0, "An invite lasts between 1 hour and 7 days"},
      {team, 169, "An invite lasts between 1 hour and 7 days"},
      {team, 1, ""},
      {team, 168, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hours);
    // The store function is called directly with a fixed share address, which gets past the
    // networking refusal that stops the command.
    auto r = membership::create_invite(db.pool, *state->vault, kTestShareAddress, c.team, Role::Reader, c.hours);
    EXPECT_EQ(r ? std::string() : r.error().display(), c.error);
    if (!r) continue;
    const auto& i = r->invite;
    // Times are in milliseconds: 1 hour adds 3,600,000 and 168 hours add 604,800,000.
    EXPECT_EQ(i.expires_at, i.created_at + c.hours * 3'600'000);
    // The secret differs for each invite, so it is read back from the link. Its form is checked
    // first, 32 lowercase hex digits or 16 bytes, and only then is it used to build the expected
    // link.
    const std::string secret = link_secret(r->token);
    ASSERT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_EQ(secret.size(), 32u);
    EXPECT_EQ(r->token, "brindlecrest://invite?v=1&team=" + team + "&id=" + i.id + "&secret=" + secret +
                            "&role=READER&exp=" + std::to_string(i.expires_at) + "&name=Ops%20team&from=Me&peer=" +
                            kTestShareAddress->substr(0, 64) + "%40127.0.0.1%3A47474");
    // The whole object is compared, so an extra field, such as the secret or its hash, would fail
    // here.
    EXPECT_EQ(r->to_json()["invite"], (json{{"id", i.id},
                                            {"teamId", team},
                                            {"role", "READER"},
                                            {"createdAt", i.created_at},
                                            {"expiresAt", i.expires_at},
                                            {"revoked", false},
                                            {"usedByName", nullptr},
                                            {"usedAt", nullptr}}));
    // Only the hash stays on the device.
    const auto hash = membership::invite_secret_hash(secret);
    EXPECT_EQ(count("SELECT COUNT(*) FROM team_invites WHERE id = ? AND secret_hash = ?", i.id,
                    std::span<const std::uint8_t>(hash)),
              1);
    // This looks for the secret's own bytes inside the stored column, which would be there if it
    // had been saved unhashed. SQLite's hex() writes capitals, so the lowercase secret has to be
    // raised to match.
    EXPECT_EQ(count("SELECT COUNT(*) FROM team_invites WHERE instr(hex(secret_hash), upper(?)) > 0", secret), 0);
  }
}

TEST_F(Invites, ListingAndRevoking) {
  const auto team = found_team();
  std::vector<std::string> ids;
  // Two more than the list returns, so that the cut-off shows.
  for (int i = 0; i < 52; ++i) ids.push_back(invite(team, Role::Reader).invite.id);
  auto listed = call("list_invites", {{"teamId", team}});
  ASSERT_TRUE(listed) << error_text(listed);
  ASSERT_EQ(listed->size(), 50u);
  // Newest first: ids[51] is at position 0, so position 49 holds ids[51 - 49] = ids[2], and the
  // two oldest are left out.
  EXPECT_EQ((*listed)[0]["id"], ids.back());
  EXPECT_EQ((*listed)[49]["id"], ids[2]);
  EXPECT_EQ(call("list_invites", {{"teamId", personal}})->size(), 0u);

  const auto used = invite(team, Role::Reader);
  // The invite has to be redeemed before the loop below tries to revoke it.
  auto answer = redeem(peer_of(make_keys("BOB", 0x22), "Bob"), {team, used.invite.id, link_secret(used.token)});
  ASSERT_TRUE(answer && std::holds_alternative<Joined>(*answer));

  // An open invite, a used one and an unknown id all get the same null answer; only the stored
  // rows tell them apart. The open one, ids[0], is too old to appear in the list but can still be
  // revoked.
  for (const auto& id : {ids[0], used.invite.id, std::string("01HNOSUCHINVITE00000000000")}) {
    auto r = call("revoke_invite", {{"id", id}});
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, json(nullptr));
  }
  EXPECT_EQ(invite_column(ids[0], "revoked"), "1");
  // Revoking a used invite leaves its row alone, so the record of who joined with it stays intact.
  EXPECT_EQ(invite_column(used.invite.id, "revoked"), "0");
  EXPECT_EQ(invite_column(used.invite.id, "used_by_name"), "Bob");
}

// Each case breaks its own check and some of the later ones: the earliest check answers, and a
// refusal writes nothing.
TEST_F(Invites, RedemptionRefusalsInCheckOrder) {
  const auto stranger = make_keys("STRANGER", 0x32);
  // What a breaker may change: the rows behind `team` and `invite`, or the peer and request about
  // to be sent. `invite` keeps the real id even when the request is given another one, so later
  // breakers still find the row.
  struct Setup {
    std::string team;
    std::string invite;
    membership::InvitePeer peer;
    membership::JoinRequest request;
  };
  using Breaker = std::function<void(Setup&)>;
  // The statement must have exactly one placeholder, which receives the invite's id.
  const auto sql_on_invite = [this](const char* sql) {
    return Breaker([this, sql](Setup& s) { exec(sql, s.invite); });
  };
  const Breaker own_device = [this](Setup& s) { s.peer = peer_of(*me, "Me"); };
  const Breaker unknown_invite = [](Setup& s) { s.request.invite_id = "01HNOSUCHINVITE00000000000"; };
  // The invite and the other team both exist; only the pairing is wrong.
  const Breaker other_team = [this](Setup& s) { s.request.team_id = found_team("Other"); };
  // Swapping one character for 'a' or 'b' guarantees a different secret that is still well-formed
  // hex of the same length.
  const Breaker wrong_secret = [](Setup& s) { s.request.secret[5] = s.request.secret[5] == 'a' ? 'b' : 'a'; };
  const Breaker used_by_other =
      sql_on_invite("UPDATE team_invites SET used_by = 'UOTHER', used_by_name = 'O', used_at = 1 WHERE id = ?");
  // The invite names this very peer, but there is no member row for them. Having used an invite
  // once is therefore not enough to get the repeat answer that a current member gets.
  const Breaker used_by_peer_who_left = [this](Setup& s) {
    exec("UPDATE team_invites SET used_by = ?, used_by_name = 'P', used_at = 1 WHERE id = ?", s.peer.user_id, s.invite);
  };
  const Breaker revoked = sql_on_invite("UPDATE team_invites SET revoked = 1 WHERE id = ?");
  // An expiry before the invite's own creation is in the past without waiting or changing the
  // clock.
  const Breaker expired = sql_on_invite("UPDATE team_invites SET expires_at = created_at - 1 WHERE id = ?");
  const Breaker inviter_not_admin = [this](Setup& s) {
    exec("UPDATE team_members SET role = 'EDITOR' WHERE team_id = ? AND user_id = ?", s.team, user_id);
  };
  // The schema's CHECK keeps unknown roles out; a damaged row is made with the check off.
  const Breaker unknown_role = [this](Setup& s) {
    auto c = db.conn();
    ASSERT_TRUE(c->exec("PRAGMA ignore_check_constraints = ON"));
    ASSERT_TRUE(c->run("UPDATE team_invites SET role = 'OWNER' WHERE id = ?", s.invite));
    ASSERT_TRUE(c->exec("PRAGMA ignore_check_constraints = OFF"));
  };
  // Only the encryption key gets a wrong length; the signing key stays as it was, so checking that
  // one alone would not be enough.
  const Breaker malformed_keys = [](Setup& s) { s.peer.encryption_key.resize(62); };
  // The peer's user id is already on record here, but with the stranger's keys.
  const Breaker user_known_with_other_key = [this, &stranger](Setup& s) {
    exec("INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at) "
         "VALUES (?, 'P', ?, ?, 1, 1)",
         s.peer.user_id, std::span<const std::uint8_t>(stranger.signing_public()),
         std::span<const std::uint8_t>(stranger.encryption_public()));
  };
  // `deleted` is captured by value because the breaker runs long after this call has returned.
  // With 1 the row is a removed member, whose keys must still match.
  const auto member_with_other_key = [this, &stranger](int deleted) {
    return Breaker([this, &stranger, deleted](Setup& s) {
      exec("INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, "
           "created_at, updated_at, is_deleted) VALUES (?, ?, 'P', 'READER', ?, ?, 1, 1, ?)",
           s.team, s.peer.user_id, std::span<const std::uint8_t>(stranger.signing_public()),
           std::span<const std::uint8_t>(stranger.encryption_public()), deleted);
    });
  };

  const struct {
    const char* name;
    // Breakers run in the order listed, and the first one names the check expected to answer. For
    // "expired", the demoted inviter and the damaged role are also in place, yet the expiry text
    // must win.
    std::vector<Breaker> breakers;
    std::string_view message;
  } cases[] = {
      {"own device", {own_device, revoked, expired, inviter_not_admin}, membership::kOwnDeviceText},
      {"unknown invite", {unknown_invite, revoked}, membership::kInvalidInviteText},
      {"invite of another team", {other_team, revoked}, membership::kInvalidInviteText},
      {"wrong secret", {wrong_secret, used_by_other, revoked, expired}, membership::kInvalidInviteText},
      {"used by someone else", {used_by_other, revoked, expired}, membership::kUsedInviteText},
      {"used by the peer, who left", {used_by_peer_who_left, revoked, expired}, membership::kUsedInviteText},
      {"revoked", {revoked, expired, inviter_not_admin}, membership::kRevokedInviteText},
      {"expired", {expired, inviter_not_admin, unknown_role}, membership::kExpiredInviteText},
      {"inviter no longer admin", {inviter_not_admin, unknown_role, malformed_keys}, membership::kInviterNotAdminText},
      {"unknown stored role", {unknown_role, malformed_keys, user_known_with_other_key}, membership::kUnknownRoleText},
      {"malformed keys", {malformed_keys, user_known_with_other_key}, membership::kMalformedKeysText},
      {"user known with another key", {user_known_with_other_key, member_with_other_key(0)}, membership::kOtherKeyText},
      {"removed member with another key", {member_with_other_key(1)}, membership::kOtherKeyText},
      {"live member with another key", {member_with_other_key(0)}, membership::kOtherKeyText},
  };
  LogCapture log;
  std::uint8_t seed = 0x40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Setup s;
    s.team = found_team();
    const auto created = invite(s.team, Role::Editor);
    s.invite = created.invite.id;
    // The seed rises before use, from 0x41 on, so rows one case leaves in `users` can't affect the
    // next.
    const auto peer_keys = make_keys(c.name, ++seed);  // a new person each time
    s.peer = peer_of(peer_keys, "Pat");
    s.request = {s.team, created.invite.id, link_secret(created.token)};
    // A failed ASSERT inside a breaker only leaves that lambda; this wrapper makes it stop the
    // test as well.
    for (const auto& b : c.breakers) ASSERT_NO_FATAL_FAILURE(b(s));
    // The snapshots are taken after the breakers, since those write rows themselves. Any later
    // difference comes from the redemption.
    const auto used_before = invite_column(s.invite, "used_at");
    const auto outbox = count("SELECT COUNT(*) FROM oplog_outbox");
    // Two counts packed into one number: 2 members and 3 keys give 2003. They stay distinct while
    // there are fewer than 1000 key rows.
    const auto rows = [&] {
      return count("SELECT (SELECT COUNT(*) FROM team_members WHERE team_id = ?1) * 1000 + "
                   "(SELECT COUNT(*) FROM team_keys WHERE team_id = ?1)",
                   s.team);
    };
    const auto rows_before = rows();

    auto answer = redeem(s.peer, s.request);
    // A refusal is a successful result holding `Refused`; the error side is for failures of the
    // redemption itself.
    ASSERT_TRUE(answer) << answer.error().display();
    ASSERT_TRUE(std::holds_alternative<Refused>(*answer));
    EXPECT_EQ(std::get<Refused>(*answer).message, c.message);
    EXPECT_EQ(invite_column(s.invite, "used_at"), used_before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM oplog_outbox"), outbox);
    EXPECT_EQ(rows(), rows_before);
  }
  // Every refusal but the first is logged, with the peer's name and user.
  const auto warnings = log.lines("brindlecrest_lib::membership");
  // With 14 cases, 13 warnings are expected: the own-device refusal leaves none.
  EXPECT_EQ(std::ranges::count_if(warnings, [](const std::string& l) { return l.find("refused: ") != l.npos; }),
            static_cast<std::ptrdiff_t>(std::size(cases) - 1));
}

TEST_F(Invites, RedemptionAddsTheMemberWithEveryKeyVersion) {
  const auto team = found_team();
  ASSERT_TRUE(call("rotate_team_key", {{"teamId", team}}));  // two versions to hand over
  const auto pat = make_keys("PAT", 0x31);
  const auto created = invite(team, Role::Editor);
  const membership::JoinRequest request{team, created.invite.id, link_secret(created.token)};
  // The secret is accepted in capitals too; the lowercase request is kept for the repeat below.
  auto upper = request;
  std::ranges::transform(upper.secret, upper.secret.begin(), [](char c) { return char(std::toupper(c)); });

  auto joined = redeem(peer_of(pat, "Pat"), upper);
  ASSERT_TRUE(joined) << joined.error().display();
  ASSERT_TRUE(std::holds_alternative<Joined>(*joined)) << std::get<Refused>(*joined).message;
  EXPECT_EQ(std::get<Joined>(*joined).team_id, team);
  EXPECT_EQ(std::get<Joined>(*joined).name, "Ops");
  EXPECT_EQ(text("SELECT role || ' ' || display_name || ' ' || added_by FROM team_members WHERE team_id = ? AND "
                 "user_id = ? AND is_deleted = 0",
                 team, pat.user_id()),
            "EDITOR Pat " + user_id);
  // One row per key version, so the new member can also read what was written before the rotation.
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_keys WHERE team_id = ? AND recipient_user_id = ?", team, pat.user_id()),
            2);
  EXPECT_EQ(invite_column(created.invite.id, "used_by"), pat.user_id());
  EXPECT_EQ(invite_column(created.invite.id, "used_by_name"), "Pat");
  const auto used_at = invite_column(created.invite.id, "used_at");
  // Signed at once, and counting: the member and both copies of the key.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations_log WHERE team_id = ? AND valid = 1 AND "
                  "(record_id = ? OR record_id LIKE ?)",
                  team, pat.user_id(), "%:" + pat.user_id()),
            3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog_outbox"), 0);

  // The same user again: the same answer, nothing written.
  const auto rows = count("SELECT COUNT(*) FROM operations_log");
  // This time the secret is in lowercase, so either spelling leads to the same invite.
  auto again = redeem(peer_of(pat, "Pat"), request);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<Joined>(*again).team_id, team);
  // The first time of use is kept, not refreshed by the repeat.
  EXPECT_EQ(invite_column(created.invite.id, "used_at"), used_at);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations_log"), rows);
  // Anyone else: spent.
  auto other = redeem(peer_of(make_keys("QUI", 0x32), "Qui"), request);
  ASSERT_TRUE(other);
  EXPECT_EQ(std::get<Refused>(*other).message, membership::kUsedInviteText);

  // A live member keeps its role; a removed one comes back with the new invite's role and name.
  const auto as_admin = invite(team, Role::Admin);
  // The ADMIN invite is spent although Pat remains an EDITOR: an invite can't raise the role of
  // someone already in the team.
  auto kept = redeem(peer_of(pat, "Pat"), {team, as_admin.invite.id, link_secret(as_admin.token)});
  ASSERT_TRUE(kept && std::holds_alternative<Joined>(*kept));
  EXPECT_EQ(invite_column(as_admin.invite.id, "used_by"), pat.user_id());
  EXPECT_EQ(text("SELECT role FROM team_members WHERE team_id = ? AND user_id = ?", team, pat.user_id()), "EDITOR");

  // Remembered to show that the return revives the old member row, creation time included, instead
  // of starting a new one.
  const auto created_at =
      text("SELECT created_at FROM team_members WHERE team_id = ? AND user_id = ?", team, pat.user_id());
  ASSERT_TRUE(call("remove_member", {{"teamId", team}, {"userId", pat.user_id()}}));
  const auto as_reader = invite(team, Role::Reader);
  auto back = redeem(peer_of(pat, "Pat again"), {team, as_reader.invite.id, link_secret(as_reader.token)});
  ASSERT_TRUE(back && std::holds_alternative<Joined>(*back));
  EXPECT_EQ(text("SELECT role || ' ' || display_name || ' ' || created_at FROM team_members WHERE team_id = ? AND "
                 "user_id = ? AND is_deleted = 0",
                 team, pat.user_id()),
            "READER Pat again " + created_at);
  // Back with the current key too (the removal rotated it).
  EXPECT_TRUE(*db::teams::holds_current_key(db.pool, team, pat.user_id()));
}

TEST_F(Invites, TwoRedemptionsOfOneInviteNeverBothSucceed) {
  const auto team = found_team();
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const auto created = invite(team, Role::Reader);
    const membership::JoinRequest request{team, created.invite.id, link_secret(created.token)};
    // Seeds run from 0x40 to 0x4B for one side and from 0x80 to 0x8B for the other, so no two
    // people share a seed in any round.
    const auto a = make_keys("A" + std::to_string(round), static_cast<std::uint8_t>(0x40 + round));
    const auto b = make_keys("B" + std::to_string(round), static_cast<std::uint8_t>(0x80 + round));
    auto ex = state->runtime->executor();
    // Both redemptions are started before either future is waited on; calling get() in between
    // would run them one after the other and there would be no race.
    auto first = asio::co_spawn(ex, membership::redeem_invite(db.pool, state->vault, peer_of(a, "A"), request),
                                asio::use_future);
    auto second = asio::co_spawn(ex, membership::redeem_invite(db.pool, state->vault, peer_of(b, "B"), request),
                                 asio::use_future);
    auto ra = first.get(), rb = second.get();
    ASSERT_TRUE(ra) << ra.error().display();
    ASSERT_TRUE(rb) << rb.error().display();
    const int joined = std::holds_alternative<Joined>(*ra) + std::holds_alternative<Joined>(*rb);
    EXPECT_EQ(joined, 1);
    // If both had joined, this would pick the second answer, and the assertion below would fail
    // cleanly instead of std::get throwing.
    const auto& refused = std::holds_alternative<Refused>(*ra) ? *ra : *rb;
    ASSERT_TRUE(std::holds_alternative<Refused>(refused));
    EXPECT_EQ(std::get<Refused>(refused).message, membership::kUsedInviteText);
  }
  // The founder plus one winner per round, 13 in all: no loser left a member row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_members WHERE team_id = ? AND is_deleted = 0", team), 1 + kRounds);
}

}  // namespace
}  // namespace bc::test
