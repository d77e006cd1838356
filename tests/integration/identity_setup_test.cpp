// First launch without a Secret Service: the vault gate's setup with and without a master
// password, and what later starts make of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "db/users.hpp"
#include "security/identity.hpp"
#include "support/identity_app.hpp"
#include "support/log_capture.hpp"
#include "support/secret_service.hpp"
#include "util/hex.hpp"

namespace fs = std::filesystem;
using bc::test::IdentityApp;
using json = nlohmann::ordered_json;

namespace {

// Covers the first launch when the session bus offers no keyring, so the app cannot store a secret
// by itself and waits in needsSetup. From there setup_identity decides between a
// password-protected and a plain key file, and restarts show what each choice means for later
// launches. As the bus is created once for the whole run, the fixture checks it before each test
// and searches the captured log for passwords afterwards. The last test stands apart and checks
// how the default display name is taken from the environment.
bc::test::SessionBus* g_bus = nullptr;
class BusEnvironment : public ::testing::Environment {
public:
  void SetUp() override { g_bus = new bc::test::SessionBus(/*with_keyring=*/false); }
  void TearDown() override {
    delete g_bus;
    g_bus = nullptr;
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

// A failed read and an absent key both become nullopt here, so a comparison with a plain string
// fails in either case.
std::optional<std::string> setting(IdentityApp& app, std::string_view key) {
  auto v = bc::db::users::get_app_setting(app.state->db, key);
  return v ? *v : std::nullopt;
}

std::int64_t count(IdentityApp& app, std::string_view sql) {
  auto c = app.state->db.acquire();
  auto st = (*c)->prepare(sql);
  auto row = st->step();
  return row && *row ? st->int64(0) : -1;
}

// A missing or empty file makes json::parse throw, which GoogleTest reports as a failure of the
// calling test.
json key_file(IdentityApp& app) {
  std::ifstream in(app.dir.path() / "identity.key");
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

class Setup : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(g_bus && g_bus->ok()); }
  // The accented password used below has four characters; searching for two of them also catches a
  // log line that holds just part of it.
  void TearDown() override {
    for (const auto& line : log.lines())
      for (const std::string secret : {"thirteen char", "1234567", "\xC3\xA9\xC3\xA9"})
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  bc::test::LogCapture log;
};

}  // namespace

TEST_F(Setup, WithAMasterPassword) {
  IdentityApp app;
  app.start();
  EXPECT_EQ(app.status(), R"({"state":"needsSetup"})");
  // Waiting for the user's choice leaves no trace: there is no user row and no identity setting
  // until setup_identity succeeds.
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users"), 0);
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM app_settings WHERE key LIKE 'identity.%'"), 0);
  EXPECT_EQ(IdentityApp::text(app.call("unlock", {{"password", "thirteen char"}})), R"({"state":"needsSetup"})");

  // The rule counts characters, not bytes; an empty password is a given password.
  const std::string rule = "Use at least 8 characters for the master password";
  // Seven ASCII characters miss the limit by one. Four two-byte characters make 8 bytes, which a
  // byte count would let through. The empty string is refused rather than taken as "no password",
  // which is spelled null.
  for (const char* pw : {"1234567", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", ""})
    EXPECT_EQ(IdentityApp::text(app.call("setup_identity", {{"password", pw}})), rule);
  EXPECT_EQ(app.status(), R"({"state":"needsSetup"})");
  EXPECT_FALSE(fs::exists(app.dir.path() / "identity.key"));

  auto done = app.call("setup_identity", {{"password", "thirteen char"}});
  EXPECT_EQ(IdentityApp::text(done), R"({"state":"unlocked"})");
  EXPECT_EQ(app.status(), R"({"state":"unlocked"})");
  EXPECT_EQ(setting(app, "identity.storage"), "password");
  EXPECT_EQ(key_file(app)["protection"], "argon2id");
  struct stat st {};
  ASSERT_EQ(::stat((app.dir.path() / "identity.key").c_str(), &st), 0);
  // The mask drops the file-type bits and keeps the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(app.dir.path() / "identity.key.tmp"));
  // Counting only rows with equal timestamps checks in one query that a single user exists and
  // that no later update moved updated_at.
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users WHERE created_at = updated_at"), 1);
  // The stored public key is the installed identity's.
  auto keys = app.state->vault->keys();
  ASSERT_TRUE(keys);
  auto user = bc::db::users::get_user(app.state->db, (*keys)->user_id());
  ASSERT_TRUE(user);
  EXPECT_EQ(bc::hex_encode(user->ed25519_pubkey), bc::hex_encode((*keys)->signing_public()));
  // Anything but NeedsSetup: setup reports the status and writes nothing, even with a bad password.
  EXPECT_EQ(IdentityApp::text(app.call("setup_identity", {{"password", "x"}})), R"({"state":"unlocked"})");
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users"), 1);

  // Seven characters are fine for a credential; the minimum length applies to the master password
  // alone.
  auto cred =
      app.call("create_credential", {{"input", {{"name", "k"}, {"credType", "PASSWORD"}, {"password", "1234567"}}}});
  ASSERT_TRUE(cred) << IdentityApp::text(cred);

  app.restart();
  EXPECT_EQ(app.status(), R"({"state":"locked"})");
  EXPECT_EQ(IdentityApp::text(app.call("unlock", {{"password", "thirteen char"}})), R"({"state":"unlocked"})");
  EXPECT_EQ(IdentityApp::text(app.call("reveal_credential", {{"id", (*cred)["id"]}})), R"({"password":"1234567"})");

  // Without a keychain, taking the password away leaves a plain key file.
  auto removed = app.call("remove_master_password", {{"current", "thirteen char"}});
  ASSERT_TRUE(removed) << IdentityApp::text(removed);
  EXPECT_EQ((*removed)["storage"], "file");
  EXPECT_EQ(key_file(app)["protection"], "none");
  // A plain key file needs nothing from the user, so this start goes straight to unlocked, unlike
  // the restart above.
  app.restart();
  EXPECT_EQ(app.status(), R"({"state":"unlocked"})");
  // Storage "file" with any "current": nothing changes.
  auto again = app.call("remove_master_password", {{"current", "whatever"}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["storage"], "file");
}

// Starts with a plain file, protects it, then makes the setting contradict the file. The setting
// picks the path at start, so the protected file ends in an error asking for the password instead
// of in the locked state.
TEST_F(Setup, WithoutAPasswordAndAProtectedFileLaterNamedPlain) {
  IdentityApp app;
  app.start();
  EXPECT_EQ(IdentityApp::text(app.call("setup_identity", {{"password", nullptr}})), R"({"state":"unlocked"})");
  EXPECT_EQ(setting(app, "identity.storage"), "file");
  EXPECT_EQ(key_file(app)["protection"], "none");
  app.restart();
  EXPECT_EQ(app.status(), R"({"state":"unlocked"})");

  // The keychain is unavailable: setting a password works all the same (no entry to delete).
  auto set = app.call("set_master_password", {{"password", "thirteen char"}});
  ASSERT_TRUE(set) << IdentityApp::text(set);
  EXPECT_EQ((*set)["storage"], "password");
  // A protected file that the settings call plain cannot be read without the password.
  ASSERT_TRUE(bc::db::users::set_app_setting(app.state->db, "identity.storage", "file"));
  app.restart();
  EXPECT_EQ(app.status(), R"({"state":"error","message":"Enter your master password"})");
}

TEST(DisplayName, EnvironmentRules) {
  struct Case {
    const char* username;  // nullptr: unset
    const char* user;
    const char* expected;
  };
  // USER is consulted when USERNAME is unset or, as in the last case, not valid UTF-8. A blank
  // USERNAME does not fall through: with USER set to "someone" the result is still "Me".
  const Case cases[] = {
      {"  Ada  ", "ignored", "Ada"}, {nullptr, "  grace hopper \t", "grace hopper"},
      {"   ", "someone", "Me"},      {nullptr, nullptr, "Me"},
      {nullptr, "", "Me"},           {"\xff\xfe", "fallback", "fallback"},
  };
  // Both variables are set or unset in every round, so neither the previous case nor the caller's
  // environment can influence the result.
  for (const auto& c : cases) {
    if (c.username)
      ::setenv("USERNAME", c.username, 1);
    else
      ::unsetenv("USERNAME");
    if (c.user)
      ::setenv("USER", c.user, 1);
    else
      ::unsetenv("USER");
    EXPECT_EQ(bc::security::default_display_name(), c.expected);
  }
}
