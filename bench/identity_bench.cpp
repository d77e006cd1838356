// Costs of the identity and credential paths: the key-file derivation, a whole unlock, sealing and
// opening secrets, and listing credentials in a large store.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <memory>

#include "db/credentials.hpp"
#include "security/identity.hpp"
#include "security/keyfile.hpp"
#include "support/db_fixture.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "util/ulid.hpp"
#include "vault/vault.hpp"

using namespace bc;

namespace {

// A key store that holds nothing: storing an identity key fails with a crypto error, while both
// loads report an absent key, the first as a success around an empty optional. The unlock sequence
// therefore sees "no key here" instead of a broken keychain.
class NoKeychain final : public security::KeyStore {
public:
  Status store_identity_key(std::string_view, const SecretBytes&) override { return fail(AppError::crypto("none")); }
  Result<std::optional<SecretBytes>> load_identity_key(std::string_view) override {
    return std::optional<SecretBytes>();
  }
  void delete_identity_key(std::string_view) override {}
  std::optional<SecretString> load_legacy_vault_key() override { return std::nullopt; }
};

// The salt is drawn once, so every pass repeats the same derivation with the default cost
// settings.
void BM_Argon2idKeyFileKey(benchmark::State& state) {
  std::uint8_t salt[16];
  randombytes_buf(salt, sizeof salt);
  for (auto _ : state) {
    auto key = security::derive_key_file_key("correct horse battery", salt, security::kDefaultKdf);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Argon2idKeyFileKey)->Unit(benchmark::kMillisecond);

// The unlock command's work: read the protected key file (Argon2id), build the KeySet, run the
// sequence (identity check, keys, clock, legacy count, signing) on a store that already has its
// personal key. Arg(0) skips the key file to show the sequence alone.
void BM_Unlock(benchmark::State& state) {
  const bool with_key_file = state.range(0) != 0;
  test::TestDb db;
  Runtime runtime(2, 1);
  auto security = std::make_shared<security::SecurityState>(db.dir.path(), std::make_shared<NoKeychain>(),
                                                            runtime.blocking().get_executor());
  // One secret stands behind the stored identity, the key file and every KeySet, so both arguments
  // unlock the same identity and differ only in where the bytes come from.
  SecretBytes secret(64);
  randombytes_buf(secret.data(), secret.size());
  const std::string user = new_ulid(), device = new_ulid();
  auto keys = [&] { return security::KeySet::from_secret(user, device, secret.span()); };
  if (!security::create_identity(db.pool, keys(), security::KeyStorage::Password)) std::abort();
  if (!security::write_key_file(db.dir.path(), security::kKeyFileName, secret, "correct horse battery")) std::abort();
  {
    // An untimed unlock into a throwaway vault does the one-time work on the store, so the timed
    // passes below don't include it.
    auto v = vault::Vault::create();
    if (!runtime.block_on(security::unlock_vault(db.pool, v, *security, keys()))) std::abort();
  }
  for (auto _ : state) {
    // Each pass needs a vault that is still locked; the database and the security state are shared
    // by all passes.
    auto v = vault::Vault::create();
    SecretBytes s = with_key_file ? *security::read_key_file(db.dir.path(), std::string_view("correct horse battery"))
                                  : secret.clone();
    auto ok = runtime.block_on(
        security::unlock_vault(db.pool, v, *security, security::KeySet::from_secret(user, device, s.span())));
    if (!ok) state.SkipWithError(ok.error().display().c_str());
  }
  // Stopped explicitly while `security`, which was given the blocking executor, and the database
  // still exist.
  runtime.stop();
}
BENCHMARK(BM_Unlock)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_SealOpen(benchmark::State& state) {
  auto v = vault::Vault::create();
  SecretBytes secret(64);
  randombytes_buf(secret.data(), secret.size());
  // The vault is unlocked first, then given a random key for "ws", the workspace the loop seals
  // and opens under.
  v->unlock(security::KeySet::from_secret("u", "d", secret.span()));
  std::uint8_t key[32];
  randombytes_buf(key, sizeof key);
  if (!v->insert_team_key("ws", 1, key)) std::abort();
  std::vector<std::uint8_t> plain(static_cast<std::size_t>(state.range(0)), 0x41);
  for (auto _ : state) {
    auto sealed = v->seal("ws", "01HRECORD0000000000000000", plain);
    auto opened = v->open("ws", "01HRECORD0000000000000000", *sealed);
    benchmark::DoNotOptimize(opened);
  }
  // The payload counts once per pass although it is sealed and then opened: with Arg(4096) a pass
  // adds 4096 bytes, not 8192.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealOpen)->Arg(64)->Arg(4096);

// 1,000 credentials in two workspaces and 20,000 connections pointing at them (a tenth deleted).
void BM_ListCredentials(benchmark::State& state) {
  test::TestDb db;
  const std::string personal = db.personal_team_id();
  {
    auto c = db.conn();
    // One transaction around all 21,000 inserts costs a single commit instead of one per row.
    auto tx = db::Transaction::begin(*c, db::Transaction::Mode::Immediate);
    const auto now = now_ms();
    std::vector<std::string> ids;
    for (int i = 0; i < 1000; ++i) {
      ids.push_back(new_ulid());
      // 7919 shares no factor with 1000, so the names are all different but not in insertion
      // order: i = 1 gives "cred 919", i = 2 gives "cred 838".
      if (!c->run("INSERT INTO credentials (id, team_id, name, cred_type, created_at, updated_at) "
                  "VALUES (?, ?, ?, 'AGENT', ?, ?)",
                  ids.back(), personal, "cred " + std::to_string((i * 7919) % 1000), now, now))
        std::abort();
    }
    // Each credential gets 20 connections. Because 10 divides 1000, the deleted ones fall on the
    // same credentials each round: connections 10, 1010, 2010 and so on all belong to credential
    // 10. So 100 credentials have only deleted connections and the other 900 have 20 live ones.
    for (int i = 0; i < 20000; ++i)
      if (!c->run(
              "INSERT INTO connections (id, team_id, name, host, credential_id, created_at, updated_at, is_deleted) "
              "VALUES (?, ?, 'c', 'h', ?, ?, ?, ?)",
              new_ulid(), personal, ids[static_cast<std::size_t>(i) % ids.size()], now, now, i % 10 == 0))
        std::abort();
    if (!tx->commit()) std::abort();
  }
  for (auto _ : state) {
    auto list = db::credentials::list_credentials(db.pool, std::nullopt);
    // All 1000 credentials must come back, including those whose connections are all deleted.
    if (!list || list->size() != 1000) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListCredentials)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
