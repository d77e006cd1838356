// Copying connections into another workspace through the command table: the jump-host closure,
// shared credentials re-sealed for the target, tag matching, and what survives a failure.
#include <gtest/gtest.h>

#include "db/connections.hpp"
#include "db/credentials.hpp"
#include "support/app_fixture.hpp"

namespace bc::test {
namespace {

// Each test builds a source workspace, copies connections into another one and compares the counts
// in the answer with the rows that arrived. connection(), credential() and tag() create records
// and return their ids, which later records refer to and copy() takes as input. The vault ties the
// steps together: a password is sealed for its workspace and credential id, so a copy has to open
// it and seal it again for the new pair. Failure tests look at what stayed in the target as well
// as at the message.
class CopyCommands : public AppTest {
protected:
  // Tests start with an open vault and a writable target that has a key. A test that needs a
  // locked vault must replace it after its credentials are sealed.
  void SetUp() override {
    unlock();
    team = add_team("EDITOR");
    give_key(team);
  }

  // Fields in extra replace the defaults of the same name, so {"name", "j1"} overrides "c" and
  // other fields are added.
  std::string connection(const std::string& ws, json extra = json::object()) {
    json input = {{"teamId", ws}, {"name", "c"}, {"host", "h"}};
    input.update(extra);
    auto r = call("create_connection", {{"input", input}});
    EXPECT_TRUE(r) << error_text(r);
    return r ? (*r)["id"].get<std::string>() : std::string();
  }

  // A credential row of `ws`, with a password sealed for it when one is given.
  std::string credential(const std::string& ws, const char* type, std::optional<std::string> password) {
    // The id is made before sealing because the secret is bound to it as well as to the workspace;
    // a row stored under another id could not be opened.
    const std::string id = new_ulid();
    std::optional<std::vector<std::uint8_t>> sealed;
    // Without a password the secret column stays NULL, the form used here for AGENT credentials.
    if (password) {
      db::credentials::CredentialSecret s;
      s.password = SecretString::from(*password);
      auto r = db::credentials::seal_secret(*state->vault, ws, id, std::move(s));
      EXPECT_TRUE(r) << r.error().display();
      sealed = *r;
    }
    // The fixed fingerprint and passphrase flag are there to be found again on the copy. The time
    // of 1 would stand out if the copy kept the source's times.
    exec("INSERT INTO credentials (id, team_id, name, cred_type, username, encrypted_secret, fingerprint, "
         "has_passphrase, created_at, updated_at) VALUES (?, ?, 'cred', ?, 'root', ?, 'SHA256:x', 1, 1, 1)",
         id, ws, type, sealed);
    return id;
  }

  std::string tag(const std::string& ws, const std::string& key, const std::string& value,
                  std::optional<std::string> color = std::nullopt) {
    json input = {{"teamId", ws}, {"key", key}, {"value", value}, {"color", color ? json(*color) : json(nullptr)}};
    auto r = call("create_tag", {{"input", input}});
    EXPECT_TRUE(r) << error_text(r);
    return r ? (*r)["id"].get<std::string>() : std::string();
  }

  // Hands back the raw result, so a test can check a refusal as easily as a success.
  Result<json> copy(std::vector<std::string> ids, const std::string& target) {
    return call("copy_connections", {{"ids", ids}, {"teamId", target}});
  }

  std::string team;
};

TEST_F(CopyCommands, ChainWithSharedCredentialArrivesWhole) {
  const auto cred = credential(personal, "PASSWORD", "s3cret \"quoted\"");
  const auto env = tag(personal, "env", "prod", "red");
  // The chain is built from its far end, since a jump host must exist before another connection
  // can name it.
  const auto j2 = connection(personal, {{"name", "j2"}});
  const auto j1 = connection(personal, {{"name", "j1"}, {"jumpHostId", j2}, {"credentialId", cred}});
  const auto a = connection(
      personal, {{"name", "a"},
                 {"jumpHostId", j1},
                 {"credentialId", cred},
                 {"tagIds", {env}},
                 {"portForwards", {{{"kind", "local"}, {"bindPort", 8080}, {"destHost", "web"}, {"destPort", 80}}}}});
  // Gives the source a favourite mark and 7 uses, so false and 0 on the copy mean something.
  exec("INSERT INTO connection_local_state (connection_id, is_favorite, connect_count) VALUES (?, 1, 7)", a);

  auto r = copy({a}, team);
  ASSERT_TRUE(r) << error_text(r);
  // Only a was asked for, but its chain a, j1, j2 makes three connections. The credential that a
  // and j1 share is copied once.
  EXPECT_EQ(*r, (json{{"connections", 3}, {"credentials", 1}, {"tags", 1}}));

  auto listed = call("list_connections", {{"teamId", team}});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  std::map<std::string, json> by_name;
  // The copies have new ids, so their names are the way to find them.
  for (const auto& c : *listed) by_name[c["name"]] = c;
  const auto& ca = by_name["a"];
  const auto& cj1 = by_name["j1"];
  const auto& cj2 = by_name["j2"];
  // References must lead to the copied jump hosts, not back to the source workspace.
  EXPECT_EQ(ca["jumpHostId"], cj1["id"]);
  EXPECT_EQ(cj1["jumpHostId"], cj2["id"]);
  EXPECT_TRUE(cj2["jumpHostId"].is_null());
  EXPECT_EQ(ca["credentialId"], cj1["credentialId"]);
  EXPECT_TRUE(cj2["credentialId"].is_null());
  EXPECT_EQ(ca["portForwards"][0]["destHost"], "web");
  EXPECT_EQ(ca["isFavorite"], false);  // device-local state stays with the source
  EXPECT_EQ(ca["connectCount"], 0);
  EXPECT_EQ(ca["tagIds"].size(), 1u);
  EXPECT_NE(ca["tagIds"][0], env);
  // All copied rows carry one time, for creation and update alike, so the count of distinct values
  // is 1. The numbered parameter lets one bound id serve all four parts.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT created_at) FROM (SELECT created_at FROM connections WHERE team_id = ?1 "
                  "UNION ALL SELECT updated_at FROM connections WHERE team_id = ?1 "
                  "UNION ALL SELECT created_at FROM credentials WHERE team_id = ?1 "
                  "UNION ALL SELECT updated_at FROM connection_tags WHERE team_id = ?1)",
                  team),
            1);

  // The copied secret opens for the target workspace and the new id, and only there.
  const std::string new_cred = ca["credentialId"];
  auto secret = db::credentials::read_secret(db.pool, *state->vault, new_cred);
  ASSERT_TRUE(secret) << secret.error().display();
  EXPECT_EQ(secret->password->view(), "s3cret \"quoted\"");
  auto c = db::credentials::get_credential(db.pool, new_cred);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->team_id, team);
  EXPECT_EQ(c->fingerprint, "SHA256:x");
  EXPECT_TRUE(c->has_passphrase);
  auto conn = db.conn();
  auto sealed = conn->prepare("SELECT encrypted_secret FROM credentials WHERE id = ?");
  ASSERT_TRUE(sealed);
  sealed->bind_all(new_cred);
  ASSERT_TRUE(*sealed->step());
  // Each check changes one half of the pair: first the old workspace with the new id, then the new
  // workspace with the old id. Both must fail, which shows that the secret is bound to both.
  EXPECT_FALSE(state->vault->open(personal, new_cred, sealed->blob(0)));
  EXPECT_FALSE(state->vault->open(team, cred, sealed->blob(0)));

  // The source is unchanged; copying A and J1 together takes J1 once.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections WHERE team_id = ?", personal), 3);
  // j1 is both requested and reached through a, yet it counts once. Earlier copies are not reused,
  // so three more connections are made, while the tag already matches and adds 0.
  auto again = copy({a, j1}, team);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["connections"], 3);
  EXPECT_EQ((*again)["tags"], 0);
}

TEST_F(CopyCommands, LockedVaultCopiesAgentsAndKeepsTagsMadeBeforeAFailure) {
  const auto agent = credential(personal, "AGENT", std::nullopt);
  const auto password = credential(personal, "PASSWORD", "pw");
  const auto t1 = tag(personal, "", "first");
  const auto t2 = tag(personal, "", "second");
  const auto with_agent = connection(personal, {{"credentialId", agent}, {"tagIds", {t1}}});
  const auto with_password = connection(personal, {{"credentialId", password}, {"tagIds", {t2}}});
  // Swapped in only now, because sealing the password above needed the open vault.
  state->vault = vault::Vault::create();  // locked

  // An AGENT credential holds no secret to open or seal, so a locked vault does not stop this
  // copy.
  auto ok = copy({with_agent}, team);
  ASSERT_TRUE(ok) << error_text(ok);
  EXPECT_EQ(*ok, (json{{"connections", 1}, {"credentials", 1}, {"tags", 1}}));

  EXPECT_EQ(error_text(copy({with_password}, team)), "crypto error: the vault is locked");
  // The tag stays although the copy failed: tags are written before the step that needs the vault
  // and are not undone. The connection and credential counts remain at 1, from the first copy.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE team_id = ? AND value = 'second' AND is_deleted = 0", team), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections WHERE team_id = ?", team), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM credentials WHERE team_id = ?", team), 1);
}

TEST_F(CopyCommands, TagsMatchByNameInTheTarget) {
  const auto other = add_team("READER");  // copying out of a workspace needs no write right there
  // Differs from the source tag in case and has no colour, so both the matching and the filling in
  // of a colour can be seen.
  const auto existing = tag(team, "ENV", "Prod");
  const auto revivable = tag(team, "", "old");
  ASSERT_TRUE(call("delete_tag", {{"id", revivable}}));
  const auto src_prod = tag(personal, "env", "prod", "red");
  const auto src_old = tag(personal, "", "OLD");
  const auto src_new = tag(personal, "new", "one");
  // Inserted directly because commands refuse writes in a workspace where the user is a Reader.
  exec("INSERT INTO tags (id, team_id, key, value, created_at, updated_at) VALUES ('other-tag', ?, 'NEW', 'ONE', 1, 1)",
       other);
  const auto c1 = connection(personal, {{"tagIds", {src_prod, src_old, src_new}}});
  exec(
      "INSERT INTO connections (id, team_id, name, host, created_at, updated_at) VALUES ('in-other', ?, 'o', 'o', 1, 1)",
      other);
  exec(
      "INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES ('in-other', 'other-tag', ?, 1)",
      other);

  auto r = copy({c1, "in-other"}, team);
  ASSERT_TRUE(r) << error_text(r);
  // env:prod matched the live ENV:Prod; OLD revived the deleted old; new:one and NEW:ONE made one tag.
  EXPECT_EQ(*r, (json{{"connections", 2}, {"credentials", 0}, {"tags", 3}}));
  // Three live tags for four source tags. The count in the answer also covers the matched tag, as
  // it was given a colour; a match that needs no change counts 0.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE team_id = ? AND is_deleted = 0", team), 3);
  // The missing colour is taken from the source, while the target keeps its own spelling of key
  // and value.
  EXPECT_EQ(text("SELECT color FROM tags WHERE id = ?", existing), "red");
  EXPECT_EQ(text("SELECT key || ':' || value FROM tags WHERE id = ?", existing), "ENV:Prod");
  // The deleted tag comes back under its old id instead of a second one being made.
  EXPECT_EQ(count("SELECT is_deleted FROM tags WHERE id = ?", revivable), 0);
  // Three links for the first connection and one for the second, which shares the new tag.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connection_tags WHERE team_id = ? AND is_deleted = 0", team), 4);
}

TEST_F(CopyCommands, RefusalsAndWhatIsLeftBehind) {
  const auto reader = add_team("READER");
  const auto in_team = connection(team);
  const auto mine = connection(personal);
  // Connections already in the target and unknown ids drop out, leaving nothing to copy. An empty
  // list ends in the same message.
  EXPECT_EQ(error_text(copy({in_team, "unknown", in_team}, team)), "Those connections are already in that workspace");
  EXPECT_EQ(error_text(copy({}, team)), "Those connections are already in that workspace");
  EXPECT_EQ(error_text(copy({mine}, reader)), "You're a Reader in this team, so you can't change it");
  EXPECT_EQ(error_text(copy({mine}, "nope")), "workspace not found");
  EXPECT_EQ(error_text(call("copy_connections", {{"ids", {mine}}})),
            "command copy_connections missing required key teamId");

  // A deleted jump host and a deleted credential are left out.
  const auto cred = credential(personal, "AGENT", std::nullopt);
  const auto jump = connection(personal);
  const auto c = connection(personal, {{"jumpHostId", jump}, {"credentialId", cred}});
  // The connection still names the deleted jump host and credential, so the copy has to check that
  // each is live before following it.
  ASSERT_TRUE(call("delete_connections", {{"ids", {jump}}}));
  exec("UPDATE credentials SET is_deleted = 1 WHERE id = ?", cred);
  auto r = copy({c}, team);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, (json{{"connections", 1}, {"credentials", 0}, {"tags", 0}}));
  // The connection created in the team at the start also has no references, so it is excluded to
  // count the copy alone.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM connections WHERE team_id = ? AND jump_host_id IS NULL AND credential_id IS NULL "
            "AND id != ?",
            team, in_team),
      1);
}

}  // namespace
}  // namespace bc::test
