// Start-up when the session bus has a Secret Service that never answers: each keychain call is
// given up after its deadline (here a short one) and start-up takes the path without a keychain.
#include <gtest/gtest.h>

#include "db/users.hpp"
#include "security/identity.hpp"
#include "support/identity_app.hpp"
#include "support/log_capture.hpp"
#include "support/secret_service.hpp"
#include "support/silent_secret_service.hpp"
#include "util/ulid.hpp"

using bc::test::IdentityApp;

namespace {

bc::test::SessionBus* g_bus = nullptr;
bc::test::SilentSecretService* g_service = nullptr;
class BusEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    g_bus = new bc::test::SessionBus(/*with_keyring=*/false);
    if (g_bus->ok()) g_service = new bc::test::SilentSecretService(g_bus->address());
  }
  void TearDown() override {
    delete g_service;
    delete g_bus;
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

class UnresponsiveKeychain : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(g_service && g_service->ok());
    app.keychain_deadline = std::chrono::milliseconds(300);
  }
  std::int64_t count(std::string_view sql) {
    auto c = app.state->db.acquire();
    auto st = (*c)->prepare(sql);
    return st->step().value_or(false) ? st->int64(0) : -1;
  }
  IdentityApp app;
  bc::test::LogCapture log;
};

const std::string kWarn =
    "brindlecrest_lib::security|warning|the OS keychain did not answer storing the identity key within 300 ms; "
    "going on without it";

}  // namespace

TEST_F(UnresponsiveKeychain, FirstLaunchGoesOnWithoutTheKeychain) {
  app.start();
  EXPECT_EQ(app.status(), R"({"state":"needsSetup"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'identity.%'"), 0);
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), kWarn), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "brindlecrest_lib|info|identity: NeedsSetup"), lines.end());

  // The set-up the user is offered keeps the identity in the key file.
  auto set = app.call("setup_identity", {{"password", nullptr}});
  EXPECT_EQ(IdentityApp::text(set), R"({"state":"unlocked"})");
  // Taking the master password away again tries the keychain, which still does not answer: the
  // identity stays in the key file.
  ASSERT_TRUE(app.call("set_master_password", {{"current", nullptr}, {"password", "correct horse battery"}}));
  auto removed = app.call("remove_master_password", {{"current", "correct horse battery"}});
  ASSERT_TRUE(removed) << IdentityApp::text(removed);
  EXPECT_EQ((*removed)["storage"], "file");

  app.restart();
  EXPECT_EQ(app.status(), R"({"state":"unlocked"})");
}

TEST_F(UnresponsiveKeychain, AnIdentityInTheKeychainReportsItUnavailable) {
  app.start();
  {
    auto keys = bc::security::generate_identity(bc::new_ulid(), bc::new_ulid());
    ASSERT_TRUE(bc::security::create_identity(app.state->db, keys, bc::security::KeyStorage::Keychain));
  }
  app.restart();
  EXPECT_EQ(app.status(),
            R"({"state":"error","message":"crypto error: OS keychain unavailable: no answer within 300 ms"})");
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "brindlecrest_lib|error|could not unlock the identity: crypto error: OS keychain unavailable: "
                      "no answer within 300 ms"),
            lines.end());
}
