// The teams store: listing order and roles, the write and admin checks, workspace resolution and
// the current-key question, against a migrated database.
#include "db/teams.hpp"
#include "support/oplog_fixture.hpp"

using namespace bc;
using namespace bc::test;
using db::teams::Role;

// Sets up one team for each situation: TA with the local user as admin, TB as reader, TA2 with the
// membership removed, and TDEL, a deleted team whose admin row is still live.
class TeamsStoreTest : public OplogTest {
protected:
  TeamsStoreTest() : personal(db.personal_team_id()) {
    auto c = db.conn();
    // Inserted out of name order, so a listing that merely followed insertion would fail. All four
    // teams get key version 3, which the current-key test relies on.
    for (auto [id, name] : {std::pair{"TB", "beta"}, {"TA", "Alpha"}, {"TA2", "alpha2"}, {"TDEL", "deleted"}})
      expect_ok(c->run("INSERT INTO teams (team_id, name, key_version, created_at, updated_at) VALUES (?, ?, 3, 1, 1)",
                       id, name));
    expect_ok(c->run("UPDATE teams SET is_deleted = 1 WHERE team_id = 'TDEL'"));
    member(*c, "TA", local.user_id(), "ADMIN", 0);
    member(*c, "TA", "OTHER", "READER", 0);
    member(*c, "TA", "GONE", "EDITOR", 1);
    member(*c, "TB", local.user_id(), "READER", 0);
    member(*c, "TA2", local.user_id(), "EDITOR", 1);  // removed
    member(*c, "TDEL", local.user_id(), "ADMIN", 0);
  }
  // The key columns get 32 zero bytes, since these tests look at roles and counts and use no key.
  void member(db::Connection& c, const char* team, const std::string& user, const char* role, int deleted) {
    expect_ok(c.run("INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, "
                    "created_at, updated_at, is_deleted) VALUES (?, ?, 'n', ?, zeroblob(32), zeroblob(32), 1, 1, ?)",
                    team, user, role, deleted));
  }
  std::string personal;
};

TEST_F(TeamsStoreTest, ListsPersonalFirstThenByNameWithRoles) {
  auto teams = db::teams::list_teams(db.pool);
  ASSERT_TRUE(teams) << teams.error().display();
  std::vector<std::string> ids;
  for (const auto& t : *teams) ids.push_back(t.team_id);
  // TDEL is gone. TA2 stays in the list although the local user was removed from it, and shows up
  // without a role.
  EXPECT_EQ(ids, (std::vector<std::string>{personal, "TA", "TA2", "TB"}));
  // Comparing the dumped text also fixes the order of the fields, not just their values.
  EXPECT_EQ((*teams)[0].to_json().dump(),
            R"({"teamId":")" + personal +
                R"(","name":"Personal","description":"Your private vault","isPersonal":true,)"
                R"("role":"ADMIN","members":1})");
  EXPECT_EQ((*teams)[1].role, Role::Admin);
  // Three rows were inserted for TA; the deleted one, GONE, is not counted.
  EXPECT_EQ((*teams)[1].members, 2);
  EXPECT_EQ((*teams)[2].role, std::nullopt);  // the local member row was removed
  EXPECT_EQ((*teams)[2].members, 0);
  EXPECT_EQ((*teams)[2].to_json()["role"], nullptr);
  EXPECT_EQ((*teams)[3].role, Role::Reader);

  EXPECT_EQ(db::teams::get_team(db.pool, "TB")->name, "beta");
  // A deleted team gives the same error as one that cannot be found.
  EXPECT_EQ(db::teams::get_team(db.pool, "TDEL").error(), AppError::not_found("workspace"));
}

TEST_F(TeamsStoreTest, WriteAndAdminChecks) {
  const auto not_member = AppError::validation("You're no longer a member of this team");
  const auto reader = AppError::validation("You're a Reader in this team, so you can't change it");
  const auto admins = AppError::validation("Only a team's admins can do that");
  // An empty write or admin field means the check must pass; otherwise it holds the exact error
  // expected.
  struct Case {
    std::string team;
    std::optional<Role> role;
    std::optional<AppError> write, admin;
  };
  // TDEL has a live ADMIN row, but the team's own deleted flag outweighs it, so it behaves like
  // NOPE, which does not exist.
  const std::vector<Case> cases = {
      {personal, Role::Admin, std::nullopt, std::nullopt},
      {"TA", Role::Admin, std::nullopt, std::nullopt},
      {"TB", Role::Reader, reader, admins},
      {"TA2", std::nullopt, not_member, admins},
      {"TDEL", std::nullopt, not_member, admins},
      {"NOPE", std::nullopt, not_member, admins},
  };
  for (const auto& c : cases) {
    // Having no role is a successful answer with an empty value, which is why the result is
    // dereferenced even for NOPE.
    EXPECT_EQ(*db::teams::my_role(db.pool, c.team), c.role) << c.team;
    auto w = db::teams::require_write_access(db.pool, c.team);
    EXPECT_EQ(w.has_value(), !c.write) << c.team;
    // The EXPECT before this does not stop the test, so the guard keeps error() from being read on
    // a check that passed unexpectedly.
    if (c.write && !w) {
      EXPECT_EQ(w.error(), *c.write) << c.team;
    }
    auto a = db::teams::require_admin(db.pool, c.team);
    EXPECT_EQ(a.has_value(), !c.admin) << c.team;
    if (c.admin && !a) {
      EXPECT_EQ(a.error(), *c.admin) << c.team;
    }
  }
  // An EDITOR may write but not administer; roles are case-sensitive.
  auto c = db.conn();
  ASSERT_TRUE(c->run("UPDATE team_members SET role = 'EDITOR' WHERE team_id = 'TB' AND user_id = ?", local.user_id()));
  EXPECT_TRUE(db::teams::require_write_access(db.pool, "TB"));
  EXPECT_EQ(db::teams::require_admin(db.pool, "TB").error(), admins);
  // A role must match exactly: other casing or a trailing space yields no role instead of being
  // tidied up.
  EXPECT_EQ(db::teams::parse_role("Admin"), std::nullopt);
  EXPECT_EQ(db::teams::parse_role("ADMIN "), std::nullopt);
  EXPECT_EQ(db::teams::parse_role("READER"), Role::Reader);
}

TEST_F(TeamsStoreTest, ResolveWorkspaceAndCurrentKey) {
  // No team given means the personal one. An id that is given must name a live team and is not
  // trimmed, so " TB" is not found.
  EXPECT_EQ(*db::teams::resolve_team(db.pool, std::nullopt), personal);
  EXPECT_EQ(*db::teams::resolve_team(db.pool, std::string("TB")), "TB");
  EXPECT_EQ(db::teams::resolve_team(db.pool, std::string("TDEL")).error(), AppError::not_found("workspace"));
  EXPECT_EQ(db::teams::resolve_team(db.pool, std::string(" TB")).error(), AppError::not_found("workspace"));

  auto c = db.conn();
  // One zero byte is no usable wrapped key, yet it is enough here: the question is answered by the
  // row's presence, and nothing is unwrapped. TA is at version 3, so U holds the current key and
  // OTHER does not.
  ASSERT_TRUE(c->run("INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, "
                     "created_at) VALUES ('TA', 2, 'OTHER', x'00', 'U', 1), ('TA', 3, 'U', x'00', 'U', 1)"));
  EXPECT_TRUE(*db::teams::holds_current_key(db.pool, "TA", "U"));
  EXPECT_FALSE(*db::teams::holds_current_key(db.pool, "TA", "OTHER"));  // only an older version
  EXPECT_FALSE(*db::teams::holds_current_key(db.pool, "TB", "U"));

  // Comes last because it removes the default that resolve_team falls back on. The error then
  // names the personal workspace, unlike the one for an unknown id.
  ASSERT_TRUE(c->exec("UPDATE teams SET is_deleted = 1 WHERE is_personal = 1"));
  EXPECT_EQ(db::teams::resolve_team(db.pool, std::nullopt).error(), AppError::not_found("personal workspace"));
  EXPECT_EQ(*db::teams::my_role(db.pool, personal), std::nullopt);
}
