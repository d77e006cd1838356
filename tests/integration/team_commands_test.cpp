// Teams and their members through the command table on a real database and vault: founding a
// team, renaming it, roles, removal with the exposure report, leaving, removing a left team from
// the device, key rotation, and copying into a new team as the user interface does it.
#include <gtest/gtest.h>

#include "membership/team_keys.hpp"
#include "oplog/access.hpp"
#include "oplog/op.hpp"
#include "support/team_fixture.hpp"
#include "util/hlc.hpp"

namespace bc::test {
namespace {

using db::teams::Role;

// Fixture for driving team commands as the local user, with other members built from key sets made
// in the test. Results are checked from three sides: the command's answer, the stored rows and the
// signed operations log.
class TeamCommands : public TeamTest {
protected:
  // The team's operations by table, each checked to be signed by the local user and to count.
  std::map<std::string, int> counted_ops(const std::string& team) {
    auto c = db.conn();
    // The valid flag is selected after the operation columns, so read_op finds those where it
    // expects them and the flag sits at index 10. A change in the number of operation columns
    // moves that index.
    auto st = c->prepare(std::string("SELECT ") + std::string(oplog::kOpColumns) +
                         ", valid FROM operations_log WHERE team_id = ? ORDER BY rowid");
    EXPECT_TRUE(st);
    st->bind_all(team);
    std::map<std::string, int> out;
    while (*st->step()) {
      auto op = oplog::read_op(*st);
      EXPECT_TRUE(op);
      // Checks against the local user's key alone, so the helper suits teams in which nobody else
      // has signed anything.
      EXPECT_TRUE(op->verify(me->signing_public())) << op->target_table;
      EXPECT_EQ(st->int64(10), 1) << op->target_table << " " << op->record_id;
      // Tables without operations have no entry, so the size of the result is the number of tables
      // written to.
      ++out[op->target_table];
    }
    return out;
  }

  // The version as the database has it; the vault keeps its own idea of the current version, which
  // tests compare with this one.
  std::int64_t key_version(const std::string& team) {
    return count("SELECT key_version FROM teams WHERE team_id = ?", team);
  }

  json members(const std::string& team) {
    auto r = call("list_team_members", {{"teamId", team}});
    EXPECT_TRUE(r) << error_text(r);
    return r ? *r : json();
  }

  // Keeps the order of the command's answer, so comparing with a list of "name:ROLE" strings
  // checks the sorting as well.
  std::vector<std::string> names_and_roles(const std::string& team) {
    std::vector<std::string> out;
    for (const auto& m : members(team))
      out.push_back(m["displayName"].get<std::string>() + ":" + m["role"].get<std::string>());
    return out;
  }
};

// Follows one founding through its answer, the shape of the id, the wrapped key, the vault and the
// log, which all have to agree on the team and its key version.
TEST_F(TeamCommands, FoundingMakesTheFounderAdminWithThreeSignedOperations) {
  auto r = call("create_team", {{"name", " \tOps team\t "}, {"description", "\t on call \n"}});
  ASSERT_TRUE(r) << error_text(r);
  const std::string team = (*r)["teamId"];
  EXPECT_EQ(*r, (json{{"teamId", team},
                      {"name", "Ops team"},
                      {"description", "on call"},
                      {"isPersonal", false},
                      {"role", "ADMIN"},
                      {"members", 1}}));

  // The id is a ULID and the digest of the founder's signing key.
  ASSERT_EQ(team.size(), 26u + 1 + 32);
  // The id has 59 characters: 26 of ULID, a dot at index 26, then 32 of digest starting at index
  // 27. Anyone holding the founder's signing key can therefore recompute the last part.
  EXPECT_EQ(team.substr(27), oplog::access::founder_digest(me->signing_public()));
  EXPECT_EQ(team[26], '.');

  // One wrapped key, for the founder, of the team's version; it opens to the vault's key.
  const auto version = key_version(team);
  EXPECT_NE(version, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_keys WHERE team_id = ?", team), 1);
  auto c = db.conn();
  auto st = c->prepare("SELECT wrapped_key FROM team_keys WHERE team_id = ? AND key_version = ? AND "
                       "recipient_user_id = ?");
  st->bind_all(team, version, user_id);
  ASSERT_TRUE(*st->step());
  // The database hands out 64-bit integers, while the vault and the label take the version as 32
  // bits.
  const auto v32 = static_cast<std::uint32_t>(version);
  // The label is built from the same team and version that selected the row, and opening needs the
  // founder's own keys.
  auto opened = membership::unwrap_team_key(*me, st->blob(0), membership::wrap_label(team, v32));
  ASSERT_TRUE(opened) << opened.error().display();
  auto held = state->vault->team_key(team, v32);
  ASSERT_TRUE(held);
  EXPECT_TRUE(opened->equals(*held));
  EXPECT_EQ(state->vault->current_key_version(team), v32);

  // Exactly one operation for the team, one for the founder's membership and one for the wrapped
  // key.
  EXPECT_EQ(counted_ops(team), (std::map<std::string, int>{{"team_keys", 1}, {"team_members", 1}, {"teams", 1}}));
  // An empty outbox means no change is still waiting once the founding is done.
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog_outbox"), 0);
  // The founder counts as having added themselves.
  EXPECT_EQ(text("SELECT added_by FROM team_members WHERE team_id = ?", team), user_id);
}

TEST_F(TeamCommands, TeamNamesAreTrimmedAndCountedInCharacters) {
  // Each of these letters takes two bytes in UTF-8, so the string has 64 characters in 128 bytes.
  // A limit counted in bytes would refuse it.
  std::string two_byte_64;
  for (int i = 0; i < 64; ++i) two_byte_64 += "é";
  // An empty error stands for success. The ideographic space is trimmed like a tab, which leaves
  // the second name empty.
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"", "Give the team a name"},
      {" \t\u3000 ", "Give the team a name"},
      {std::string(64, 'a'), ""},
      {two_byte_64, ""},
      {std::string(65, 'a'), "Team names are 64 characters at most"},
      {two_byte_64 + "é", "Team names are 64 characters at most"},
  };
  const auto team = found_team();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(call("create_team", {{"name", c.name}, {"description", ""}})), c.error);
    // The same name was just given to a new team in the passing cases, so this also shows that two
    // teams may share a name.
    EXPECT_EQ(error_text(call("update_team", {{"teamId", team}, {"name", c.name}, {"description", ""}})), c.error);
  }
}

TEST_F(TeamCommands, OnlyAdminsRenameAndThePersonalWorkspaceStaysAsItIs) {
  const auto team = found_team("Ops");
  auto renamed = call("update_team", {{"teamId", team}, {"name", " Night ops "}, {"description", " pager "}});
  ASSERT_TRUE(renamed) << error_text(renamed);
  EXPECT_EQ((*renamed)["name"], "Night ops");
  EXPECT_EQ((*renamed)["description"], "pager");
  // One operation from the founding and one from the rename.
  EXPECT_EQ(counted_ops(team)["teams"], 2);

  const auto editor_team = add_team("EDITOR");
  EXPECT_EQ(error_text(call("update_team", {{"teamId", editor_team}, {"name", "x"}, {"description", ""}})),
            "Only a team's admins can do that");
  EXPECT_EQ(text("SELECT name FROM teams WHERE team_id = ?", editor_team), "Team " + editor_team);
  // An unknown team gets the same answer as a team where the user is no admin, so the reply does
  // not tell the two apart.
  EXPECT_EQ(
      error_text(call("update_team", {{"teamId", "01HNOSUCHTEAM0000000000000"}, {"name", "x"}, {"description", ""}})),
      "Only a team's admins can do that");

  auto before = call("list_teams");
  auto personal_update = call("update_team", {{"teamId", personal}, {"name", "Mine"}, {"description", "d"}});
  ASSERT_TRUE(personal_update) << error_text(personal_update);
  // The call succeeds but changes nothing: its answer equals the first entry of the list read
  // beforehand, which is the personal workspace.
  EXPECT_EQ(*personal_update, (*before)[0]);
}

TEST_F(TeamCommands, RolesListingAndTheLastAdmin) {
  const auto team = found_team();
  // The members are added out of order, bob before ann before cid, so the sorted listing cannot
  // come from the order of insertion.
  const auto ann = make_keys("ANN", 0x21), bob = make_keys("BOB", 0x22), cid = make_keys("CID", 0x23);
  add_member(team, bob, "bob", Role::Reader);
  add_member(team, ann, "Ann", Role::Editor);
  add_member(team, cid, "cid", Role::Admin);
  // Against "cid" this name tests the comparison: a capital Z comes before a small c by byte
  // value, but after it once case is ignored.
  exec("UPDATE team_members SET display_name = 'Zed' WHERE team_id = ? AND user_id = ?", team, user_id);

  // Admins, editors, readers, each by name without regard to case; who added whom.
  EXPECT_EQ(names_and_roles(team), (std::vector<std::string>{"cid:ADMIN", "Zed:ADMIN", "Ann:EDITOR", "bob:READER"}));
  for (const auto& m : members(team)) {
    const bool mine = m["userId"] == user_id;
    EXPECT_EQ(m["isMe"], mine);
    // The local user's member row now says Zed, yet the others are still shown as added by Me, so
    // that name is not read from the row. One's own entry names nobody.
    EXPECT_EQ(m["addedByName"], mine ? json(nullptr) : json("Me")) << m;
    EXPECT_EQ(m["fingerprint"].get<std::string>().size(), 46u);
  }

  // A null pointer stands for the local user. The result is the error text, empty on success.
  const auto set_role = [&](const vault::KeySet* who, const char* role) {
    return error_text(
        call("set_member_role", {{"teamId", team}, {"userId", who ? who->user_id() : user_id}, {"role", role}}));
  };
  // Leaves the local user as the only admin, which the refusal a few steps below depends on.
  EXPECT_EQ(set_role(&cid, "READER"), "");
  // Taken after the real change, so a repeat that logged anything would raise the count.
  const auto ops = count("SELECT COUNT(*) FROM operations_log WHERE team_id = ?", team);
  EXPECT_EQ(set_role(&cid, "READER"), "");  // the role it has: no operation
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations_log WHERE team_id = ?", team), ops);
  EXPECT_EQ(set_role(nullptr, "EDITOR"), "A team needs at least one admin");
  // Must come before the local user steps down, because that step passes only while another admin
  // remains.
  EXPECT_EQ(set_role(&ann, "ADMIN"), "");
  EXPECT_EQ(set_role(nullptr, "READER"), "");  // another admin exists now
  EXPECT_EQ(names_and_roles(team), (std::vector<std::string>{"Ann:ADMIN", "bob:READER", "cid:READER", "Zed:READER"}));

  // Now a reader: no admin command passes, whatever its arguments.
  EXPECT_EQ(set_role(&ann, "EDITOR"), "Only a team's admins can do that");
  EXPECT_EQ(error_text(call("rotate_team_key", {{"teamId", team}})), "Only a team's admins can do that");
  // bob is a member here, so the refusal can only come from the caller's role.
  EXPECT_EQ(error_text(call("remove_member", {{"teamId", team}, {"userId", bob.user_id()}})),
            "Only a team's admins can do that");
  // The role is matched with its letter case, and arguments are parsed before permissions are
  // checked, so even a reader sees the argument error here.
  EXPECT_EQ(error_text(call("set_member_role", {{"teamId", team}, {"userId", "x"}, {"role", "admin"}})),
            "invalid args `role` for command `set_member_role`: unknown variant, expected one of `READER`, `EDITOR`, "
            "`ADMIN`");
  // Operations signed while the local user was an admin remain valid after the step down, and role
  // changes add no further table to the three from the founding.
  EXPECT_EQ(counted_ops(team).size(), 3u);  // every operation so far counts
}

TEST_F(TeamCommands, RemovingAMemberRotatesTheKeyAndAnswersTheExposureReport) {
  const auto team = found_team();
  const auto ann = make_keys("ANN", 0x21), bob = make_keys("BOB", 0x22);
  add_member(team, ann, "Ann");
  add_member(team, bob, "Bob");
  // Passes a password for any type, so the agent credential is left out of the report because of
  // its type and not for want of input.
  const auto credential = [&](const char* name, const char* type) {
    auto r = call("create_credential",
                  {{"input", {{"name", name}, {"credType", type}, {"password", "pw"}, {"teamId", team}}}});
    EXPECT_TRUE(r) << error_text(r);
    return r ? (*r)["id"].get<std::string>() : std::string();
  };
  const auto old_secret = credential("old", "PASSWORD");
  const auto rewritten = credential("Rewritten", "PASSWORD");
  credential("agent", "AGENT");  // holds no secret: never exposed
  const auto unclocked = credential("unclocked", "PASSWORD");
  // Without field clocks there is no record of when the secret was last written; the report must
  // still list this credential, as not rotated.
  exec("UPDATE credentials SET field_clocks = '{}' WHERE id = ?", unclocked);

  auto empty = call("team_exposure", {{"teamId", team}});
  ASSERT_TRUE(empty) << error_text(empty);
  EXPECT_EQ(
      *empty,
      (json{{"removed", json::array()}, {"since", nullptr}, {"credentials", json::array()}, {"dismissed", false}}));
  // With no departure to dismiss, the call succeeds but stores no setting, so a later departure
  // cannot start out dismissed.
  ASSERT_TRUE(call("dismiss_exposure", {{"teamId", team}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'teams.exposure_seen.%'"), 0);

  EXPECT_EQ(error_text(call("remove_member", {{"teamId", team}, {"userId", user_id}})),
            "To leave the team yourself, use Leave team");
  // Kept to show that a removal refused for an unknown member does not rotate the key either.
  const auto first_version = key_version(team);
  EXPECT_EQ(error_text(call("remove_member", {{"teamId", team}, {"userId", "UNOBODY"}})), "member not found");
  EXPECT_EQ(key_version(team), first_version);

  auto report = call("remove_member", {{"teamId", team}, {"userId", ann.user_id()}});
  ASSERT_TRUE(report) << error_text(report);
  // The moment of departure is the clock of the deletion flag on the member's row. Its wall time
  // in milliseconds is what the report must give as its start.
  const auto clock = oplog::Hlc::parse(
      text("SELECT json_extract(field_clocks, '$.is_deleted') FROM team_members WHERE team_id = ? AND user_id = ?",
           team, ann.user_id()));
  ASSERT_TRUE(clock);
  // Listed by name: the three that existed before the departure and hold a secret.
  const auto exposed = [&](bool rewritten_rotated) {
    const auto entry = [](const std::string& id, const char* name, bool rotated) {
      return json{{"id", id}, {"name", name}, {"credType", "PASSWORD"}, {"rotated", rotated}};
    };
    return json::array({entry(old_secret, "old", false), entry(rewritten, "Rewritten", rewritten_rotated),
                        entry(unclocked, "unclocked", false)});
  };
  EXPECT_EQ(
      *report,
      (json{{"removed", {"Ann"}}, {"since", clock->wall_ms}, {"credentials", exposed(false)}, {"dismissed", false}}));

  // The key was rotated for the members left: Ann holds no copy of the new version.
  const auto second_version = key_version(team);
  EXPECT_NE(second_version, first_version);
  // Two copies of the new version: one for the local user and one for bob.
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_keys WHERE team_id = ? AND key_version = ?", team, second_version), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_keys WHERE team_id = ? AND key_version = ? AND recipient_user_id = ?",
                  team, second_version, ann.user_id()),
            0);
  EXPECT_EQ(names_and_roles(team), (std::vector<std::string>{"Me:ADMIN", "Bob:EDITOR"}));

  // A secret written after the departure counts as rotated; a credential made after it is not exposed.
  ASSERT_TRUE(
      call("update_credential",
           {{"id", rewritten},
            {"input", {{"name", "Rewritten"}, {"credType", "PASSWORD"}, {"password", "new"}, {"teamId", team}}}}));
  credential("after", "PASSWORD");
  auto later = call("team_exposure", {{"teamId", team}});
  ASSERT_TRUE(later);
  // Only the rewritten credential has turned to rotated. The one without clocks stays as it was,
  // and the one made after the departure is absent.
  EXPECT_EQ((*later)["credentials"], exposed(true));

  // Dismissed until the next departure.
  ASSERT_TRUE(call("dismiss_exposure", {{"teamId", team}}));
  EXPECT_EQ((*call("team_exposure", {{"teamId", team}}))["dismissed"], true);
  ASSERT_TRUE(call("remove_member", {{"teamId", team}, {"userId", bob.user_id()}}));
  auto after_bob = call("team_exposure", {{"teamId", team}});
  // Departures add up, so both names are listed, and the newer one brings back a report that had
  // been dismissed.
  EXPECT_EQ((*after_bob)["removed"], (json{"Ann", "Bob"}));
  EXPECT_EQ((*after_bob)["dismissed"], false);
  EXPECT_EQ(error_text(call("remove_member", {{"teamId", team}, {"userId", bob.user_id()}})), "member not found");
  // Called for the checks inside it; the counts themselves are not needed.
  counted_ops(team);  // every operation of the team counts
}

TEST_F(TeamCommands, LeavingAndRemovingTheTeamFromTheDevice) {
  const auto team = found_team();
  const auto ann = make_keys("ANN", 0x21);
  add_member(team, ann, "Ann");
  // add_member without a role makes an editor, so the team has a second member but no second
  // admin.
  EXPECT_EQ(error_text(call("leave_team", {{"teamId", team}})),
            "You're the team's only admin. Make someone else an admin first.");
  EXPECT_EQ(error_text(call("remove_team_from_device", {{"teamId", team}})), "Leave the team first");
  EXPECT_EQ(error_text(call("remove_team_from_device", {{"teamId", personal}})),
            "The Personal workspace can't be removed");

  // Promoting ann first is what allows the local user to leave.
  ASSERT_TRUE(call("set_member_role", {{"teamId", team}, {"userId", ann.user_id()}, {"role", "ADMIN"}}));
  ASSERT_TRUE(call("leave_team", {{"teamId", team}})) << "another admin exists";
  EXPECT_EQ(error_text(call("leave_team", {{"teamId", team}})), "You're not a member of this team");
  auto listed = call("list_teams");
  // The personal workspace and the team just left: leaving keeps the team on the device, with no
  // role and ann as its one member.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1]["role"], nullptr);
  EXPECT_EQ((*listed)[1]["members"], 1);
  // The departure is itself a signed change to the member's record, and it must count even though
  // its author is no longer in the team afterwards.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations_log WHERE team_id = ? AND target_table = 'team_members' AND "
                  "record_id = ? AND valid = 1 AND json_extract(payload_json, '$.is_deleted') = 1",
                  team, user_id),
            1);

  // Only the local rows go, and the id is remembered once.
  set_setting("teams.forgotten", "{\"not\": \"an array\"}");
  // The setting holds valid JSON of the wrong kind, which is replaced by a fresh array. The second
  // call finds no rows left, still succeeds and does not add the id again.
  ASSERT_TRUE(call("remove_team_from_device", {{"teamId", team}}));
  ASSERT_TRUE(call("remove_team_from_device", {{"teamId", team}}));
  EXPECT_EQ(call("list_teams")->size(), 1u);
  for (const char* table : {"teams", "team_members", "team_keys", "team_invites", "operations_log", "oplog_outbox"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE team_id = ?", team), 0) << table;
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'teams.forgotten'"), json::array({team}).dump());

  // A well-formed id never seen here joins the set in order.
  const std::string unseen = "00000000000000000000000000." + std::string(32, 'a');
  // The id has the full form of 26 characters, a dot and 32 more. Its leading zeros sort it before
  // the real team, so it must be stored first although it came last.
  ASSERT_TRUE(call("remove_team_from_device", {{"teamId", unseen}}));
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'teams.forgotten'"), json::array({unseen, team}).dump());

  // The only member of a team may leave it.
  const auto alone = found_team("Alone");
  // The founder is again the only admin, but nobody else is left who would need one.
  EXPECT_EQ(error_text(call("leave_team", {{"teamId", alone}})), "");
}

TEST_F(TeamCommands, RotationWrapsTheNewKeyForLiveMembersOnly) {
  const auto team = found_team();
  const auto ann = make_keys("ANN", 0x21), bob = make_keys("BOB", 0x22);
  add_member(team, ann, "Ann", Role::Reader);
  add_member(team, bob, "Bob");
  // Marked as deleted directly in the table, because removing bob by command would rotate the key
  // before the rotation under test.
  exec("UPDATE team_members SET is_deleted = 1 WHERE team_id = ? AND user_id = ?", team, bob.user_id());
  const auto first = key_version(team);

  ASSERT_TRUE(call("rotate_team_key", {{"teamId", team}}));
  const auto second = key_version(team);
  EXPECT_NE(second, first);
  // The vault must move to the new version together with the database, since new secrets are
  // sealed with its current key.
  EXPECT_EQ(state->vault->current_key_version(team), static_cast<std::uint32_t>(second));
  auto c = db.conn();
  // Sorting by recipient gives a fixed order; the expected list relies on the local user's id
  // sorting before ann's.
  auto st = c->prepare("SELECT recipient_user_id FROM team_keys WHERE team_id = ? AND key_version = ? ORDER BY 1");
  st->bind_all(team, second);
  std::vector<std::string> recipients;
  while (*st->step()) recipients.push_back(st->text(0));
  EXPECT_EQ(recipients, (std::vector<std::string>{user_id, ann.user_id()}));
  // Three wrapped keys from before the rotation and two from it make five. The rotation leaves
  // bob's earlier operation in the log.
  EXPECT_EQ(counted_ops(team)["team_keys"], 5);  // founder, Ann, Bob, then the new version twice

  // Secrets of the team seal with the new version.
  auto cred = call("create_credential",
                   {{"input", {{"name", "pw"}, {"credType", "PASSWORD"}, {"password", "x"}, {"teamId", team}}}});
  ASSERT_TRUE(cred) << error_text(cred);
  auto c2 = db.conn();
  auto sealed = c2->prepare("SELECT encrypted_secret FROM credentials WHERE id = ?");
  sealed->bind_all((*cred)["id"].get<std::string>());
  ASSERT_TRUE(*sealed->step());
  // Reads the version from the sealed bytes themselves, which shows which key was used and not
  // merely which one is current.
  EXPECT_EQ(vault::SealedSecret::version_of(sealed->blob(0)), static_cast<std::uint32_t>(second));
}

TEST_F(TeamCommands, ARotationChecksTheRoleInsideItsOwnTransaction) {
  const auto team = found_team();
  const auto before = key_version(team);
  // Another writer demotes the local user while the rotation is asked for: the check waits for
  // it, as the writes do, and sees the demotion.
  auto other = db.conn();
  // Takes SQLite's write lock at once and holds it until the commit, so the demotion stays
  // invisible to others and no other writer can start.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(other->run("UPDATE team_members SET role = 'READER' WHERE team_id = ? AND user_id = ?", team, user_id));
  auto rotation = start("rotate_team_key", {{"teamId", team}});
  // Still unanswered after 300 milliseconds, so the rotation is waiting for the lock. A role read
  // before taking it would still have said admin.
  EXPECT_EQ(rotation.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_TRUE(other->exec("COMMIT"));
  EXPECT_EQ(error_text(rotation.get()), "Only a team's admins can do that");
  EXPECT_EQ(key_version(team), before);
  // The refused rotation leaves neither a new version on the team nor a wrapped key of one.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT key_version) FROM team_keys WHERE team_id = ?", team), 1);
}

// What the user interface does once a team exists: copy connections with their credential into it,
// make a credential there, and read both back after the change log has been signed.
TEST_F(TeamCommands, CopiesIntoANewTeamSurviveSigning) {
  const auto team = found_team();
  // Without a team id, so the credential and both connections start in the personal workspace and
  // have to be carried over.
  auto cred = call("create_credential", {{"input", {{"name", "db"}, {"credType", "PASSWORD"}, {"password", "s3"}}}});
  ASSERT_TRUE(cred) << error_text(cred);
  auto jump = call("create_connection", {{"input", {{"name", "jump"}, {"host", "j"}}}});
  ASSERT_TRUE(jump) << error_text(jump);
  auto conn = call(
      "create_connection",
      {{"input", {{"name", "db"}, {"host", "d"}, {"credentialId", (*cred)["id"]}, {"jumpHostId", (*jump)["id"]}}}});
  ASSERT_TRUE(conn) << error_text(conn);

  auto copied = call("copy_connections", {{"ids", {(*conn)["id"]}}, {"teamId", team}});
  ASSERT_TRUE(copied) << error_text(copied);
  // One connection was asked for, but its jump host comes along, which makes two, together with
  // the one credential they need.
  EXPECT_EQ(*copied, (json{{"connections", 2}, {"credentials", 1}, {"tags", 0}}));
  auto made = call("create_credential",
                   {{"input", {{"name", "made here"}, {"credType", "PASSWORD"}, {"password", "t"}, {"teamId", team}}}});
  ASSERT_TRUE(made) << error_text(made);

  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog_outbox"), 0);
  auto listed = call("list_connections", {{"teamId", team}});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // The listing order is not assumed: the copy is picked by name and the other entry must be the
  // jump host.
  const json& copy = (*listed)[0]["name"] == "db" ? (*listed)[0] : (*listed)[1];
  const json& jump_copy = (*listed)[0]["name"] == "db" ? (*listed)[1] : (*listed)[0];
  // The reference has to point at the copied jump host inside the team and not at the personal
  // original.
  EXPECT_EQ(copy["jumpHostId"], jump_copy["id"]);
  auto revealed = call("reveal_credential", {{"id", copy["credentialId"]}});
  ASSERT_TRUE(revealed) << error_text(revealed);
  // The copied secret has to open to the original password, which shows that it can be read under
  // its new workspace.
  EXPECT_EQ(*revealed, (json{{"password", "s3"}}));
  EXPECT_EQ(*call("reveal_credential", {{"id", (*made)["id"]}}), (json{{"password", "t"}}));
  EXPECT_EQ(call("list_credentials", {{"teamId", team}})->size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations_log WHERE team_id = ? AND valid = 0", team), 0);
  // Two connections and two credentials with one operation each make four.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations_log WHERE team_id = ? AND target_table IN ('connections', "
                  "'credentials')",
                  team),
            4);
}

}  // namespace
}  // namespace bc::test
