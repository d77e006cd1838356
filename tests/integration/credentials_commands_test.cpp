// The credential commands through the command table on a real database and vault.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "db/credentials.hpp"
#include "support/app_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using bc::test::json;

namespace {

// An OpenSSH key made by ssh-keygen for this test run.
std::string make_key(const fs::path& dir, const char* type, const char* pass) {
  // The file is named after the key type, so two calls with the same type need different
  // directories: ssh-keygen asks before it overwrites a file, and that would stall the test.
  const fs::path key = dir / type;
  // The single quotes keep an empty passphrase as an argument of its own: -N '' asks for an
  // unencrypted key, while a bare -N would swallow the next option. Type, passphrase and path
  // reach a shell, so none of them may hold a single quote.
  const std::string cmd =
      std::string("ssh-keygen -q -t ") + type + " -N '" + pass + "' -C 'k' -f '" + key.string() + "'";
  // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value. After a
  // failure the code runs on, and a file that can't be opened yields an empty string.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(key);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fixture of the credential tests. Its members are built before SetUp runs, so the log capture is
// already in place when the vault is unlocked and the key is made. Tests act through the command
// helpers and use sealed_of, count and text to look at the rows beneath.
class Credentials : public bc::test::AppTest {
protected:
  // Tests start with an open vault. Those that need a locked one put a new Vault in state->vault
  // later, after the secrets have been stored.
  void SetUp() override {
    unlock();
    key = make_key(keys_dir.path(), "ed25519", "");
  }
  // Runs after each test body, also when an ASSERT ended it early, so every test in this fixture
  // checks the log for leaks as well.
  void TearDown() override {
    // Neither the typed secrets nor the key body may appear in the log.
    const std::string body = key.substr(key.find('\n') + 1, 40);
    // The body begins after the first line feed, which skips the BEGIN line that other keys share.
    // The key must not be empty: find("") matches at position 0 of any text, so every log line
    // would then count as a leak.
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
      EXPECT_EQ(line.find("key-pass"), std::string::npos) << line;
      EXPECT_EQ(line.find(body), std::string::npos) << line;
    }
  }

  // Both helpers wrap the fields in an "input" member, because the commands take their fields
  // there. The id of an update stays outside it.
  bc::Result<json> create(json input) { return call("create_credential", {{"input", std::move(input)}}); }
  bc::Result<json> update(const std::string& id, json input) {
    return call("update_credential", {{"id", id}, {"input", std::move(input)}});
  }
  // Folds success and failure into one string, so one comparison covers either: compact JSON such
  // as {"password":"x"}, or the error's display text. Comparing dumps also fixes the order of the
  // members.
  std::string reveal(const std::string& id) {
    auto r = call("reveal_credential", {{"id", id}});
    return r ? r->dump() : r.error().display();
  }
  // Reads the stored bytes past the commands. A NULL column comes back as an empty vector, and the
  // row itself must exist. The bytes are sealed, so tests compare them only for being equal or
  // different.
  std::vector<std::uint8_t> sealed_of(const std::string& id) {
    auto c = db.conn();
    auto st = c->prepare("SELECT encrypted_secret FROM credentials WHERE id = ?");
    st->bind_all(id);
    EXPECT_TRUE(*st->step());
    return st->is_null(0) ? std::vector<std::uint8_t>{} : st->blob(0);
  }
  // Writes the row directly with both times set to 1, so a later updated_at above 1 shows that a
  // command touched it. A row made with deleted set still carries its credential_id.
  std::string add_connection(const std::string& team, const std::string& cred, bool deleted) {
    const std::string id = bc::new_ulid();
    exec("INSERT INTO connections (id, team_id, name, host, credential_id, created_at, updated_at, is_deleted) "
         "VALUES (?, ?, 'c', 'h', ?, 1, 1, ?)",
         id, team, cred, deleted);
    return id;
  }

  bc::test::TempDir keys_dir;
  // The unencrypted ed25519 key as ssh-keygen wrote it, ending in one line feed. It serves both as
  // input and as the expected text.
  std::string key;
  bc::test::LogCapture log;
};

}  // namespace

// Walks one password row and one key row through several updates, so later steps rely on what
// earlier ones left behind. The rule under test: a secret left out of an update is kept, an empty
// password is refused, and an empty passphrase removes the stored one.
TEST_F(Credentials, SecretsFollowTheMergeRules) {
  // AGENT keeps nothing, whatever the input holds.
  auto agent = create({{"name", " Agent "}, {"credType", "AGENT"}, {"password", "hunter2"}, {"username", "  "}});
  // ASSERT, because the lines below dereference the result, which holds no value after an error.
  ASSERT_TRUE(agent) << error_text(agent);
  EXPECT_EQ((*agent)["name"], "Agent");
  EXPECT_EQ((*agent)["hasSecret"], false);
  EXPECT_EQ((*agent)["hasPassphrase"], false);
  // The username of two blanks is trimmed to nothing and stored as null, not as empty text.
  EXPECT_TRUE((*agent)["username"].is_null());
  // Revealing a credential without a secret succeeds with an empty object; it isn't an error.
  EXPECT_EQ(reveal((*agent)["id"]), "{}");

  // A password must be given on create, and the empty text never counts.
  EXPECT_EQ(error_text(create({{"name", "p"}, {"credType", "PASSWORD"}})), "Password is required");
  EXPECT_EQ(error_text(create({{"name", "p"}, {"credType", "PASSWORD"}, {"password", ""}})), "Password is required");
  // The password is given here, so the blank name is the one thing left to refuse.
  EXPECT_EQ(error_text(create({{"name", "  "}, {"credType", "PASSWORD"}, {"password", "x"}})), "Name is required");
  // A missing credType fails while the arguments are parsed, before the rules for names and
  // secrets, so the message names the command and its argument.
  EXPECT_EQ(error_text(create({{"name", "p"}})),
            "invalid args `input` for command `create_credential`: missing field `credType`");
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog_outbox"), 0);  // failed creates still sign; nothing waits

  // Password and username both have blanks around them, to show that just the username loses them.
  auto pw = create({{"name", "pw"}, {"credType", "PASSWORD"}, {"password", " hunter2 "}, {"username", " root "}});
  ASSERT_TRUE(pw) << error_text(pw);
  const std::string pw_id = (*pw)["id"];
  EXPECT_EQ((*pw)["username"], "root");
  EXPECT_EQ(reveal(pw_id), R"({"password":" hunter2 "})");  // passwords are never trimmed
  // Present but empty is refused, while the update below leaves the member out and keeps the
  // stored password.
  EXPECT_EQ(error_text(update(pw_id, {{"name", "pw"}, {"credType", "PASSWORD"}, {"password", ""}})),
            "Password is required");
  auto kept = update(pw_id, {{"name", "pw2"}, {"credType", "PASSWORD"}});
  ASSERT_TRUE(kept) << error_text(kept);
  EXPECT_EQ(reveal(pw_id), R"({"password":" hunter2 "})");

  // PASSWORD to KEY needs the key in full and changes nothing when it is missing.
  const auto before = sealed_of(pw_id);
  EXPECT_EQ(error_text(update(pw_id, {{"name", "pw"}, {"credType", "KEY"}})), "Private key is required");
  // A successful update seals the secret afresh and so changes these bytes even if the secret
  // stays the same. Equal bytes therefore show that the refused update didn't rewrite the secret.
  EXPECT_EQ(sealed_of(pw_id), before);

  // KEY: trimmed text plus one line feed; passphrase kept, replaced or removed.
  auto k = create(
      {{"name", "key"}, {"credType", "KEY"}, {"privateKey", "\n\n  " + key + "\n\n"}, {"passphrase", "key-pass"}});
  ASSERT_TRUE(k) << error_text(k);
  const std::string key_id = (*k)["id"];
  // Builds the expected text: cut behind the last character that isn't a line feed, then add one.
  // "ab\n\n" has that character at index 1, so two characters are kept and the result is "ab\n".
  // The line feeds and blanks put in front of the key on input must be gone too.
  const std::string trimmed = key.substr(0, key.find_last_not_of("\n") + 1) + "\n";
  // The key itself is unencrypted, yet the passphrase is stored as typed: create doesn't demand
  // that the two fit together.
  EXPECT_EQ(reveal(key_id), json({{"privateKey", trimmed}, {"passphrase", "key-pass"}}).dump());
  EXPECT_EQ((*k)["hasPassphrase"], true);
  ASSERT_TRUE((*k)["fingerprint"].is_string());
  ASSERT_TRUE((*k)["publicKey"].is_string());

  const auto sealed_before = sealed_of(key_id);
  // Neither privateKey nor passphrase is given, so both stay, and with them the fingerprint and
  // public key.
  auto renamed = update(key_id, {{"name", "renamed"}, {"credType", "KEY"}});
  ASSERT_TRUE(renamed) << error_text(renamed);
  EXPECT_EQ((*renamed)["fingerprint"], (*k)["fingerprint"]);
  EXPECT_EQ((*renamed)["publicKey"], (*k)["publicKey"]);
  EXPECT_EQ((*renamed)["hasPassphrase"], true);
  EXPECT_NE(sealed_of(key_id), sealed_before);  // sealed afresh on every update
  EXPECT_EQ(reveal(key_id), json({{"privateKey", trimmed}, {"passphrase", "key-pass"}}).dump());

  // An empty passphrase is an order to remove it, unlike one left out. The private key isn't
  // mentioned and stays.
  auto no_pass = update(key_id, {{"name", "renamed"}, {"credType", "KEY"}, {"passphrase", ""}});
  ASSERT_TRUE(no_pass);
  EXPECT_EQ((*no_pass)["hasPassphrase"], false);
  EXPECT_EQ(reveal(key_id), json({{"privateKey", trimmed}}).dump());

  // KEY to AGENT clears every secret column.
  auto to_agent = update(key_id, {{"name", "renamed"}, {"credType", "AGENT"}});
  ASSERT_TRUE(to_agent);
  EXPECT_EQ((*to_agent)["hasSecret"], false);
  EXPECT_TRUE((*to_agent)["publicKey"].is_null());
  EXPECT_TRUE((*to_agent)["fingerprint"].is_null());
  // Looks at the columns themselves, as the command's answer doesn't show whether the sealed bytes
  // are gone. The passphrase flag goes to 0, not to NULL.
  EXPECT_EQ(count("SELECT COUNT(*) FROM credentials WHERE id = ? AND encrypted_secret IS NULL AND public_key IS NULL "
                  "AND fingerprint IS NULL AND has_passphrase = 0",
                  key_id),
            1);

  // Every successful write was signed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog_outbox"), 0);
  // Seven writes succeeded above: three creates (agent, password, key) and four updates (one on
  // the password row, three on the key row).
  EXPECT_GE(count("SELECT COUNT(*) FROM operations_log WHERE target_table = 'credentials'"), 6);

  // Checks come in order: empty name before a missing credential.
  EXPECT_EQ(error_text(update("nope", {{"name", " "}, {"credType", "AGENT"}})), "Name is required");
  EXPECT_EQ(error_text(update("nope", {{"name", "n"}, {"credType", "AGENT"}})), "credential not found");
}

// Calls update_secret in the store directly, below the command table. It takes one text and picks
// the member by credential type: the password of a PASSWORD row, the passphrase of a KEY row.
TEST_F(Credentials, TypedSecretsReplaceOnlyTheirOwnMember) {
  auto pw = create({{"name", "pw"}, {"credType", "PASSWORD"}, {"password", "hunter2"}});
  auto k = create({{"name", "k"}, {"credType", "KEY"}, {"privateKey", key}, {"passphrase", "key-pass"}});
  auto a = create({{"name", "a"}, {"credType", "AGENT"}});
  ASSERT_TRUE(pw && k && a);
  namespace cred = bc::db::credentials;
  // Empty text is stored as the password here, whereas the update command refuses it.
  ASSERT_TRUE(cred::update_secret(db.pool, *state->vault, (*pw)["id"].get<std::string>(), ""));
  EXPECT_EQ(reveal((*pw)["id"]), R"({"password":""})");
  // For a key the same empty text removes the passphrase and its flag but leaves the private key
  // alone.
  ASSERT_TRUE(cred::update_secret(db.pool, *state->vault, (*k)["id"].get<std::string>(), ""));
  auto after = cred::get_credential(db.pool, (*k)["id"].get<std::string>());
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_passphrase);
  // The untrimmed key can be compared directly, since it already ends in exactly one line feed.
  EXPECT_EQ(reveal((*k)["id"]), json({{"privateKey", key}}).dump());
  auto agent = cred::update_secret(db.pool, *state->vault, (*a)["id"].get<std::string>(), "x");
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().display(), "Agent credentials don't store secrets");
}

TEST_F(Credentials, DeleteUnlinksLiveConnectionsOnly) {
  auto c = create({{"name", "shared"}, {"credType", "PASSWORD"}, {"password", "hunter2"}});
  ASSERT_TRUE(c);
  const std::string id = (*c)["id"];
  const std::string team = add_team("EDITOR");
  const std::string live1 = add_connection(personal, id, false);
  // This connection lives in another workspace than the credential, so the unlinking must not stop
  // at the credential's own workspace.
  const std::string live2 = add_connection(team, id, false);
  const std::string dead = add_connection(personal, id, true);

  auto listed = call("list_credentials");
  ASSERT_TRUE(listed);
  // Three connections point at the credential, but the deleted one doesn't count.
  EXPECT_EQ((*listed)[0]["usageCount"], 2);

  // Deleting needs no open vault.
  state->vault = bc::vault::Vault::create();
  auto deleted = call("delete_credential", {{"id", id}});
  ASSERT_TRUE(deleted) << error_text(deleted);
  EXPECT_TRUE(deleted->is_null());
  // Exactly the two live rows match: they lost their link and got a new time. The deleted row
  // keeps its link and its time of 1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections WHERE credential_id IS NULL AND updated_at > 1"), 2);
  EXPECT_EQ(text("SELECT credential_id FROM connections WHERE id = ?", dead), id);
  // The connection and the credential carry the same time, so one delete must use one timestamp
  // for the rows it changes.
  EXPECT_EQ(count("SELECT updated_at FROM connections WHERE id = ?", live1),
            count("SELECT updated_at FROM credentials WHERE id = ?", id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections WHERE id = ? AND credential_id IS NULL", live2), 1);
  // The row stays behind, marked as deleted, but both secret columns are emptied.
  EXPECT_EQ(count("SELECT COUNT(*) FROM credentials WHERE id = ? AND is_deleted = 1 AND encrypted_secret IS NULL "
                  "AND legacy_secret IS NULL",
                  id),
            1);
  EXPECT_EQ(call("list_credentials")->size(), 0u);
  // The vault is locked here, yet the answer is "not found": the lookup comes before any attempt
  // to open the secret.
  EXPECT_EQ(reveal(id), "credential not found");
  // A second delete is an error, not a silent success.
  EXPECT_EQ(error_text(call("delete_credential", {{"id", id}})), "credential not found");
  // The vault is locked, so the changes wait in the outbox for the next signing.
  EXPECT_GE(count("SELECT COUNT(*) FROM oplog_outbox"), 3);
}

TEST_F(Credentials, ListingOrderScopeAndRights) {
  const std::string team = add_team("EDITOR");
  give_key(team);
  const std::string reader = add_team("READER");
  // Created out of alphabetical order and in mixed case, so the list can't pass by keeping the
  // order of creation.
  for (const char* name : {"beta", "Alpha", "gamma"}) ASSERT_TRUE(create({{"name", name}, {"credType", "AGENT"}}));
  ASSERT_TRUE(create({{"name", "Team cred"}, {"credType", "PASSWORD"}, {"password", "hunter2"}, {"teamId", team}}));
  EXPECT_EQ(error_text(create({{"name", "r"}, {"credType", "AGENT"}, {"teamId", reader}})),
            "You're a Reader in this team, so you can't change it");
  EXPECT_EQ(error_text(create({{"name", "r"}, {"credType", "AGENT"}, {"teamId", "missing"}})), "workspace not found");

  // A null teamId means no filter: personal and team credentials come back together.
  auto all = call("list_credentials", {{"teamId", nullptr}});
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (auto& c : *all) names.push_back(c["name"]);
  // Plain byte order would fail here: capitals sort before small letters, which would put "Team
  // cred" ahead of "beta".
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma", "Team cred"}));
  auto only = call("list_credentials", {{"teamId", team}});
  ASSERT_TRUE(only);
  ASSERT_EQ(only->size(), 1u);
  std::vector<std::string> members;
  // Collects the names in the order they were sent, so the check below covers the order of the
  // members as well as the set.
  for (auto& [k, v] : (*only)[0].items()) members.push_back(k);
  EXPECT_EQ(members,
            (std::vector<std::string>{"id", "teamId", "name", "credType", "username", "publicKey", "fingerprint",
                                      "hasSecret", "hasPassphrase", "usageCount", "createdAt", "updatedAt"}));

  // Listing needs no vault; revealing a stored secret does.
  state->vault = bc::vault::Vault::create();
  EXPECT_EQ(call("list_credentials")->size(), 4u);
  // The list was fetched while the vault was open; only the id is taken from it.
  EXPECT_EQ(reveal((*only)[0]["id"]), "crypto error: the vault is locked");
}

TEST_F(Credentials, LoadPrivateKeyFile) {
  bc::test::TempDir dir;
  // The stream is a temporary that is closed at the end of its statement, so the content is on
  // disk before the path is returned. Binary mode keeps the byte count exact for the size checks.
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir.file(name), std::ios::binary) << content;
    return dir.file(name);
  };
  auto load = [&](const std::string& path) { return call("load_private_key_file", {{"path", path}}); };

  auto ok = load(write("id", key));
  ASSERT_TRUE(ok) << error_text(ok);
  EXPECT_EQ(*ok, json(key));

  // Exactly at the limit is read and inspected (returned as read); one byte more is refused.
  std::string padded = key + std::string(65536 - key.size(), '\n');
  // The padding fills the key up to 65536 bytes with line feeds. The answer must have that same
  // size, so loading doesn't trim, unlike create.
  auto at_limit = load(write("limit", padded));
  ASSERT_TRUE(at_limit) << error_text(at_limit);
  EXPECT_EQ(at_limit->get<std::string>().size(), 65536u);
  EXPECT_EQ(error_text(load(write("big", padded + "\n"))), "File is too large to be a private key");

  EXPECT_EQ(error_text(load(write("pub", "ssh-ed25519 AAAA k"))),
            "Not a recognized private key (expected a \"-----BEGIN \u2026 PRIVATE KEY-----\" block)");
  // The byte 0xff can't occur in UTF-8, so the file is refused although it starts with a valid
  // key.
  EXPECT_EQ(error_text(load(write("latin1", key + "\xff"))), "io error: stream did not contain valid UTF-8");
  EXPECT_EQ(error_text(load(dir.file("missing"))), "io error: No such file or directory");
  EXPECT_EQ(error_text(load(dir.path().string())), "io error: not a regular file");
  // Opening a FIFO for reading normally blocks until a writer appears, and this one has none. The
  // loader must find out what kind of file it is without waiting on it.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(error_text(load(dir.file("fifo"))), "io error: not a regular file");  // and no hang
  // Links are followed: the target is the key file "id" written at the start of this test, so it
  // counts as a regular file.
  fs::create_symlink(dir.file("id"), dir.file("link"));
  EXPECT_TRUE(load(dir.file("link")));
}
