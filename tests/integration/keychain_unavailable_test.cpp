// The OS keychain when the session bus has no Secret Service.
#include <gtest/gtest.h>

#include "security/identity/keychain.hpp"
#include "security/legacy_key.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"

using bc::AppError;
using bc::SecretBytes;

namespace {

bc::test::SessionBus* g_bus = nullptr;
class BusEnvironment : public ::testing::Environment {
public:
  // The bus itself runs, so the failures below come from the missing service and not from a
  // missing bus.
  void SetUp() override { g_bus = new bc::test::SessionBus(/*with_keyring=*/false); }
  void TearDown() override {
    delete g_bus;
    g_bus = nullptr;
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

}  // namespace

TEST(KeychainUnavailable, EveryOperationReportsOrIgnoresTheMissingService) {
  ASSERT_TRUE(g_bus && g_bus->ok());
  bc::security::OsKeychain kc("com.brindlecrest.test");
  SecretBytes secret(64);

  auto stored = kc.store_identity_key("01USER", secret);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), AppError::Kind::Crypto);
  EXPECT_TRUE(stored.error().detail().starts_with("OS keychain unavailable: ")) << stored.error().detail();
  // The text must be longer than the prefix, so the underlying reason is passed on as well.
  EXPECT_GT(stored.error().detail().size(), std::string("OS keychain unavailable: ").size());

  auto loaded = kc.load_identity_key("01USER");
  // An unreachable service must be an error. An empty success would mean the user has no stored
  // key, and a caller could not tell the two apart.
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().detail().starts_with("OS keychain unavailable: "));

  kc.delete_identity_key("01USER");  // never fails
  EXPECT_FALSE(kc.load_legacy_vault_key());

  bc::test::TempDir data;
  // No vault.key is written to this directory, so neither the keychain nor a file can supply a
  // key.
  EXPECT_FALSE(bc::security::load_legacy_vault_key(kc, data.path()));
}
