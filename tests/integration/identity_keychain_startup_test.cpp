// Start-up, restart and the master-password switches with a real Secret Service on the session bus.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "db/users.hpp"
#include "lib/config.hpp"
#include "security/identity/keychain.hpp"
#include "support/identity_app.hpp"
#include "support/log_capture.hpp"
#include "support/secret_service.hpp"

namespace fs = std::filesystem;
using bc::test::IdentityApp;
using json = nlohmann::ordered_json;

namespace {

// Takes an identity through creation, restart, loss, password switches and damaged settings, using
// the app's own commands while a keyring answers on the session bus. The bus is shared: a global
// environment creates it before the first test and deletes it after the last, and the fixture
// refuses to run a test without it. Tests act on a running app, then restart it, because a restart
// makes it read its stored state again. What they check is spread over three places: the settings
// rows, the identity.key file and the keychain entry.
bc::test::SessionBus* g_bus = nullptr;
class BusEnvironment : public ::testing::Environment {
public:
  void SetUp() override { g_bus = new bc::test::SessionBus(/*with_keyring=*/true); }
  void TearDown() override {
    delete g_bus;
    g_bus = nullptr;
  }
};
// Registered during static initialisation, so GoogleTest knows the environment before it runs any
// test. GoogleTest takes ownership of the object, hence the bare new.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

std::string setting(IdentityApp& app, std::string_view key) {
  auto v = bc::db::users::get_app_setting(app.state->db, key);
  return v && *v ? **v : std::string("<none>");
}

// Reads the first column of the first row, and gives -1 when the step fails or yields no row, so a
// real count of 0 stays distinct from that.
std::int64_t count(IdentityApp& app, std::string_view sql) {
  auto c = app.state->db.acquire();
  auto st = (*c)->prepare(sql);
  auto row = st->step();
  return row && *row ? st->int64(0) : -1;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Opened under the app's own identifier, which is what lets the tests see and delete the entries
// written by the app under test.
bc::security::OsKeychain keychain() { return bc::security::OsKeychain(std::string(bc::config::kAppIdentifier)); }

// True needs both a successful lookup and a stored value; a lookup error counts as absent.
bool keychain_has(const std::string& user_id) {
  auto r = keychain().load_identity_key(user_id);
  return r && r->has_value();
}

// The app is local to each test body, so it is already destroyed when TearDown runs and its
// shutdown lines are searched too. The captured log is a member and outlives that search.
class KeychainStartup : public ::testing::Test {
protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test talks to a bus that
  // did not start.
  void SetUp() override { ASSERT_TRUE(g_bus && g_bus->ok()); }
  void TearDown() override {
    // Nothing secret may reach the log: no password typed here and no stored secret.
    for (const auto& line : log.lines())
      for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  bc::test::LogCapture log;
  // The strings TearDown looks for. A test that uses a new distinctive password has to add it
  // here. The search is by plain substring, so something like "x" cannot be listed: it would match
  // ordinary log words.
  std::vector<std::string> secrets = {"correct horse battery", "another long pw", "wrong password!",
                                      "hunter2-credential-pw"};
};

}  // namespace

// Saving a credential before the restart and revealing it afterwards shows that the secret read
// back from the keychain is the one that encrypted it, not merely that some vault opened.
TEST_F(KeychainStartup, FirstLaunchKeepsTheIdentityInTheKeychain) {
  IdentityApp app;
  app.start();
  EXPECT_EQ(app.status(), R"({"state":"unlocked"})");
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(setting(app, "identity.storage"), "keychain");
  const std::string user_id = setting(app, "identity.user_id");
  EXPECT_EQ(user_id.size(), 26u);
  EXPECT_TRUE(keychain_has(user_id));
  EXPECT_FALSE(fs::exists(app.dir.path() / "identity.key"));
  // The personal workspace got its first key, wrapped for ourselves, once.
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM team_keys"), 1);
  EXPECT_EQ(count(app, "SELECT key_version FROM teams WHERE is_personal = 1"), 1);

  auto created =
      app.call("create_credential",
               {{"input", {{"name", "Prod"}, {"credType", "PASSWORD"}, {"password", "hunter2-credential-pw"}}}});
  ASSERT_TRUE(created) << IdentityApp::text(created);
  const std::string cred_id = (*created)["id"];

  app.restart();
  EXPECT_EQ(app.status(), R"({"state":"unlocked"})");
  EXPECT_EQ(setting(app, "identity.user_id"), user_id);
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM team_keys"), 1);  // no second key on a later unlock
  auto revealed = app.call("reveal_credential", {{"id", cred_id}});
  ASSERT_TRUE(revealed) << IdentityApp::text(revealed);
  EXPECT_EQ(revealed->dump(), R"({"password":"hunter2-credential-pw"})");

  // The entry disappears from the keychain: the next start reports it and every gate answers so.
  keychain().delete_identity_key(user_id);
  app.restart();
  const std::string error_status =
      R"({"state":"error","message":"crypto error: Your identity key is missing from the OS keychain, so saved secrets can't be decrypted."})";
  EXPECT_EQ(app.status(), error_status);
  // Neither command acts in the error state; both hand back the status text. If setup went ahead
  // here, a new identity would take the place of the one the saved credential still depends on.
  EXPECT_EQ(IdentityApp::text(app.call("unlock", {{"password", "anything"}})), error_status);
  EXPECT_EQ(IdentityApp::text(app.call("setup_identity", {{"password", "x"}})), error_status);
  EXPECT_EQ(app.status(), error_status);
}

// Sets, changes and removes the master password, with a restart after each switch. Without the
// restart the vault would stay unlocked and the newly stored form of the secret would never be
// read.
TEST_F(KeychainStartup, MasterPasswordLocksTheNextStart) {
  IdentityApp app;
  app.start();
  const std::string user_id = setting(app, "identity.user_id");
  auto created =
      app.call("create_credential",
               {{"input", {{"name", "Prod"}, {"credType", "PASSWORD"}, {"password", "hunter2-credential-pw"}}}});
  ASSERT_TRUE(created);
  const std::string cred_id = (*created)["id"];

  auto short_pw = app.call("set_master_password", {{"current", nullptr}, {"password", "short"}});
  EXPECT_EQ(IdentityApp::text(short_pw), "Use at least 8 characters for the master password");

  auto set = app.call("set_master_password", {{"current", nullptr}, {"password", "correct horse battery"}});
  ASSERT_TRUE(set) << IdentityApp::text(set);
  EXPECT_EQ((*set)["storage"], "password");
  EXPECT_EQ((*set)["userId"], user_id);
  EXPECT_EQ(json::parse(slurp(app.dir.path() / "identity.key"))["protection"], "argon2id");
  // The switch has to move the secret, not copy it: an entry left in the keychain would still give
  // it out without the password.
  EXPECT_FALSE(keychain_has(user_id));
  EXPECT_EQ(app.status(), R"({"state":"unlocked"})");  // the switch never changes the status

  app.restart();
  EXPECT_EQ(app.status(), R"({"state":"locked"})");
  EXPECT_EQ(IdentityApp::text(app.call("reveal_credential", {{"id", cred_id}})), "crypto error: the vault is locked");
  // The profile is readable while the vault is locked, unlike the credential above, whose
  // decryption needs the keys.
  auto profile = app.call("get_profile");
  ASSERT_TRUE(profile) << IdentityApp::text(profile);
  EXPECT_EQ((*profile)["storage"], "password");
  // Switches need the unlocked vault, after the password was checked.
  EXPECT_EQ(IdentityApp::text(app.call("remove_master_password", {{"current", "correct horse battery"}})),
            "crypto error: the vault is locked");
  // During a first setup a null password means going without one. Here an identity exists, so the
  // command just reports the locked state and replaces nothing.
  EXPECT_EQ(IdentityApp::text(app.call("setup_identity", {{"password", nullptr}})), R"({"state":"locked"})");

  EXPECT_EQ(IdentityApp::text(app.call("unlock", {{"password", "wrong password!"}})), "Wrong master password");
  EXPECT_EQ(app.status(), R"({"state":"locked"})");
  // A missing argument and one of the wrong type each get their own message, different from the
  // wrong-password answer, and the correct password still unlocks afterwards.
  EXPECT_EQ(IdentityApp::text(app.call("unlock", json::object())), "command unlock missing required key password");
  EXPECT_EQ(IdentityApp::text(app.call("unlock", {{"password", 5}})),
            "invalid args `password` for command `unlock`: invalid type: integer, expected a string");
  auto unlocked = app.call("unlock", {{"password", "correct horse battery"}});
  EXPECT_EQ(IdentityApp::text(unlocked), R"({"state":"unlocked"})");
  auto revealed = app.call("reveal_credential", {{"id", cred_id}});
  EXPECT_EQ(IdentityApp::text(revealed), R"({"password":"hunter2-credential-pw"})");
  // Unlocked: a further unlock only reports the status, whatever the password.
  EXPECT_EQ(IdentityApp::text(app.call("unlock", {{"password", "wrong password!"}})), R"({"state":"unlocked"})");

  // Changing the password needs the current one.
  const std::string before = slurp(app.dir.path() / "identity.key");
  EXPECT_EQ(IdentityApp::text(app.call("set_master_password", {{"current", nullptr}, {"password", "another long pw"}})),
            "Enter your current master password");
  EXPECT_EQ(IdentityApp::text(
                app.call("set_master_password", {{"current", "wrong password!"}, {"password", "another long pw"}})),
            "Wrong master password");
  // Compares the whole text, not just the protection member, so a refused change that rewrote the
  // file in any way would show.
  EXPECT_EQ(slurp(app.dir.path() / "identity.key"), before);
  auto changed =
      app.call("set_master_password", {{"current", "correct horse battery"}, {"password", "another long pw"}});
  ASSERT_TRUE(changed) << IdentityApp::text(changed);

  app.restart();
  // The old password has to be tried first, while the vault is still locked. After a successful
  // unlock the command stops checking passwords and this line would prove nothing.
  EXPECT_EQ(IdentityApp::text(app.call("unlock", {{"password", "correct horse battery"}})), "Wrong master password");
  EXPECT_EQ(IdentityApp::text(app.call("unlock", {{"password", "another long pw"}})), R"({"state":"unlocked"})");

  // Taking the password away moves the secret back into the keychain.
  EXPECT_EQ(IdentityApp::text(app.call("remove_master_password", {{"current", ""}})), "Wrong master password");
  auto removed = app.call("remove_master_password", {{"current", "another long pw"}});
  ASSERT_TRUE(removed) << IdentityApp::text(removed);
  EXPECT_EQ((*removed)["storage"], "keychain");
  EXPECT_FALSE(fs::exists(app.dir.path() / "identity.key"));
  EXPECT_TRUE(keychain_has(user_id));
  app.restart();
  EXPECT_EQ(app.status(), R"({"state":"unlocked"})");
  EXPECT_EQ(IdentityApp::text(app.call("reveal_credential", {{"id", cred_id}})),
            R"({"password":"hunter2-credential-pw"})");
}

// Edits the settings rows behind a running app and restarts it. Each case builds its own app, so
// one case's damage cannot reach the next.
TEST_F(KeychainStartup, StoredSettingsDecideTheStatus) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> settings;  // nullopt: delete
    std::string expected;
  };
  const std::string unknown = R"({"state":"error","message":"crypto error: unknown key storage"})";
  // Storage names match exactly, so "Keychain" is as unknown as a missing row. These apps start
  // with the secret in the keychain and have no identity.key: "password" still gives locked,
  // because the file is not needed until unlock, while "file" is read at start and reports the
  // missing file.
  const std::vector<Case> cases = {
      {"storage absent", {{"identity.storage", std::nullopt}}, unknown},
      {"storage capitalised", {{"identity.storage", "Keychain"}}, unknown},
      {"password without a key file", {{"identity.storage", "password"}}, R"({"state":"locked"})"},
      {"plain file missing",
       {{"identity.storage", "file"}},
       R"({"state":"error","message":"io error: No such file or directory"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityApp app;
    app.start();
    for (const auto& [key, value] : c.settings) {
      // Scoped to one iteration, so the test holds no pooled connection when restart runs.
      auto conn = app.state->db.acquire();
      if (value)
        ASSERT_TRUE(bc::db::users::set_app_setting(**conn, key, *value));
      else
        ASSERT_TRUE((*conn)->run("DELETE FROM app_settings WHERE key = ?", key));
    }
    app.restart();
    EXPECT_EQ(app.status(), c.expected);
  }

  // Only the user id stored: the first-launch path runs again with new ids.
  IdentityApp app;
  app.start();
  const std::string first_user = setting(app, "identity.user_id");
  {
    auto conn = app.state->db.acquire();
    ASSERT_TRUE((*conn)->run("DELETE FROM app_settings WHERE key = 'identity.device_id'"));
  }
  app.restart();
  EXPECT_EQ(app.status(), R"({"state":"unlocked"})");
  EXPECT_NE(setting(app, "identity.user_id"), first_user);
  EXPECT_EQ(setting(app, "identity.storage"), "keychain");
  // The second first launch adds its user beside the old row instead of replacing it, hence two.
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users"), 2);
}
