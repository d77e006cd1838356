// The OS keychain against a real Secret Service (gnome-keyring on a private session bus).
#include <gtest/gtest.h>

#include <fstream>

#include "security/identity/keychain.hpp"
#include "security/keyfile.hpp"
#include "security/legacy_key.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"
#include "util/hex.hpp"

using bc::AppError;
using bc::SecretBytes;
using bc::SecretString;
using bc::security::OsKeychain;

namespace {

// Shared by the tests in this program: set before the first one runs and deleted after the last.
// They use one keyring, so an entry a test leaves behind is still there for the next.
bc::test::SessionBus* g_bus = nullptr;

class BusEnvironment : public ::testing::Environment {
public:
  void SetUp() override { g_bus = new bc::test::SessionBus(/*with_keyring=*/true); }
  void TearDown() override {
    delete g_bus;
    g_bus = nullptr;
  }
};
// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// environment, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

// Fills 64 bytes that count up from seed * 31, so different seeds give keys that are easy to tell
// apart: seed 1 gives 31 to 94, seed 2 gives 62 to 125.
SecretBytes secret_of(std::uint8_t seed) {
  SecretBytes s(64);
  for (std::size_t i = 0; i < 64; ++i) s.data()[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return s;
}

class Keychain : public ::testing::Test {
protected:
  // A fatal failure here keeps the test body from running, so a missing keyring shows up as this
  // message and not as a string of keychain errors.
  void SetUp() override { ASSERT_TRUE(g_bus && g_bus->ok()) << "gnome-keyring did not come up"; }
  OsKeychain kc{"com.brindlecrest.test"};
};

}  // namespace

TEST_F(Keychain, StoreLoadDeleteRoundTrip) {
  auto secret = secret_of(1);
  ASSERT_TRUE(kc.store_identity_key("01USERAAAAAAAAAAAAAAAAAAAA", secret));
  // Reads the raw entry to pin the stored format: the name is "identity:" plus the user id, and
  // the 64-byte key is kept as 128 lower-case hex digits.
  auto text = kc.get_text("identity:01USERAAAAAAAAAAAAAAAAAAAA");
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(std::string((*text)->view()), bc::hex_encode(secret.span()));
  EXPECT_EQ((*text)->size(), 128u);

  auto loaded = kc.load_identity_key("01USERAAAAAAAAAAAAAAAAAAAA");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE((*loaded)->equals(secret));

  // Another user's entry is separate, and a missing one is none rather than an error.
  auto other = kc.load_identity_key("01USERBBBBBBBBBBBBBBBBBBBB");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());

  // A second store replaces the first.
  auto secret2 = secret_of(2);
  ASSERT_TRUE(kc.store_identity_key("01USERAAAAAAAAAAAAAAAAAAAA", secret2));
  auto again = kc.load_identity_key("01USERAAAAAAAAAAAAAAAAAAAA");
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE((*again)->equals(secret2));

  kc.delete_identity_key("01USERAAAAAAAAAAAAAAAAAAAA");
  auto gone = kc.load_identity_key("01USERAAAAAAAAAAAAAAAAAAAA");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  kc.delete_identity_key("01USERAAAAAAAAAAAAAAAAAAAA");  // nothing there: silently nothing
}

TEST_F(Keychain, EntryTextIsDecodedStrictly) {
  auto secret = secret_of(3);
  std::string upper = bc::hex_encode(secret.span());
  // The key is stored in lower case but must also load from upper case. The cast to unsigned char
  // keeps std::toupper defined for any char value.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(kc.set_text("identity:UPPER", SecretString::from(upper)));
  auto loaded = kc.load_identity_key("UPPER");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE((*loaded)->equals(secret));

  // The first text is 126 digits, one byte short; the second has the right length but no hex
  // digits. Each store replaces the previous bad entry.
  for (const std::string& bad : {upper.substr(2), std::string(128, 'g'), std::string("")}) {
    ASSERT_TRUE(kc.set_text("identity:BAD", SecretString::from(bad)));
    auto r = kc.load_identity_key("BAD");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::crypto("corrupt key in the OS keychain"));
  }
}

TEST_F(Keychain, LegacyKeyPrefersTheKeychainEntry) {
  bc::test::TempDir data;
  // The keychain key is all 'a' and the file key all 'b', so the decoded result shows which source
  // was used.
  const std::string good_hex(64, 'a');
  { std::ofstream(data.file("vault.key")) << std::string(64, 'b') << "\n"; }
  // No keychain entry: the file is read (trailing newline ignored).
  auto from_file = bc::security::load_legacy_vault_key(kc, data.path());
  ASSERT_TRUE(from_file);
  EXPECT_EQ(bc::hex_encode(from_file->span()), std::string(64, 'b'));

  // Whitespace around the hex digits must be ignored here too.
  ASSERT_TRUE(kc.set_text("local-vault-key", SecretString::from("  " + good_hex + "\n")));
  auto from_keychain = bc::security::load_legacy_vault_key(kc, data.path());
  ASSERT_TRUE(from_keychain);
  EXPECT_EQ(bc::hex_encode(from_keychain->span()), good_hex);

  // A bad keychain entry wins over a good file.
  ASSERT_TRUE(kc.set_text("local-vault-key", SecretString::from("not hex at all")));
  EXPECT_FALSE(bc::security::load_legacy_vault_key(kc, data.path()));
  // Without this deletion the last check would fail on the bad entry and never show that the short
  // file is refused.
  ASSERT_TRUE(kc.delete_entry("local-vault-key"));

  // 62 hex characters are not a key.
  { std::ofstream(data.file("vault.key"), std::ios::trunc) << std::string(62, 'b'); }
  EXPECT_FALSE(bc::security::load_legacy_vault_key(kc, data.path()));
}
