// Change-log costs: the outbox flush (against the Ed25519 signing floor), the record rebuild as a
// record's history grows, and the access-rule replay of a large team with and without a membership
// change.
#include <benchmark/benchmark.h>

#include <memory>

#include "oplog/access.hpp"
#include "oplog/flush.hpp"
#include "oplog/rebuild.hpp"
#include "oplog/tables.hpp"
#include "support/oplog_fixture.hpp"
#include "vault/keywrap.hpp"

using namespace bc;
using namespace bc::test;
using json = nlohmann::json;

namespace {

vault::KeySet local_keys() { return make_keys("LOCAL", 0x11); }

// A migrated database with an unlocked vault whose outbox starts empty.
struct Env {
  Env() : vault(vault::Vault::create()) {
    vault->unlock(local_keys());
    personal = db.personal_team_id();
    (void)oplog::flush_outbox(db.pool, *vault);
  }
  TestDb db;
  std::shared_ptr<vault::Vault> vault;
  std::string personal;
};

void BM_Ed25519Sign(benchmark::State& state) {
  const auto keys = local_keys();
  std::vector<std::uint8_t> msg(200, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(keys.sign(msg));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  const auto keys = local_keys();
  std::vector<std::uint8_t> msg(200, 'a');
  const auto sig = keys.sign(msg);
  for (auto _ : state) benchmark::DoNotOptimize(security::verify_signature(keys.signing_public(), msg, sig));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify);

// N changes (new connections) in the Personal workspace, then one flush.
void BM_Flush(benchmark::State& state) {
  Env env;
  const auto n = state.range(0);
  std::int64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto c = env.db.conn();
      auto tx = db::Transaction::begin(*c, db::Transaction::Mode::Immediate);
      for (std::int64_t i = 0; i < n; ++i, ++next)
        (void)c->run("INSERT INTO connections (id, team_id, name, host, port, notes, created_at, updated_at) "
                     "VALUES (?, ?, ?, 'host.example', 22, 'some notes', 1, 1)",
                     "C" + std::to_string(next), env.personal, "server " + std::to_string(next));
      (void)tx->commit();
    }
    state.ResumeTiming();
    auto stored = oplog::flush_outbox(env.db.pool, *env.vault);
    if (!stored || *stored != static_cast<std::size_t>(n)) state.SkipWithError("flush failed");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Flush)->Arg(1)->Arg(100)->Arg(10'000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One record with a history of N operations, rebuilt from the log.
void BM_Rebuild(benchmark::State& state) {
  Env env;
  const auto n = state.range(0);
  const auto author = make_keys("AUTHOR", 0x33);
  {
    auto c = env.db.conn();
    auto tx = db::Transaction::begin(*c, db::Transaction::Mode::Immediate);
    (void)oplog::insert_op(*c,
                           make_op(author, "OP0", env.personal, "connections", "C1", "INSERT",
                                   {{"name", "n"}, {"host", "h"}, {"port", 22}, {"created_at", 1}}, 1000),
                           std::nullopt);
    static const char* fields[] = {"name", "host", "notes", "username", "port_forwards"};
    for (std::int64_t i = 1; i < n; ++i) {
      json payload = {{fields[i % 5], "value " + std::to_string(i)}};
      (void)oplog::insert_op(*c,
                             make_op(author, "OP" + std::to_string(i), env.personal, "connections", "C1", "UPDATE",
                                     payload, 1000 + static_cast<std::uint64_t>(i)),
                             std::nullopt);
    }
    (void)tx->commit();
  }
  auto c = env.db.conn();
  const auto* table = oplog::tables::get("connections");
  // One write transaction around all iterations (rolled back at the end), as inside a flush.
  auto tx = db::Transaction::begin(*c, db::Transaction::Mode::Immediate);
  for (auto _ : state) {
    if (!oplog::rebuild_record(*c, *table, "C1", env.personal)) state.SkipWithError("rebuild failed");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Rebuild)->Arg(10)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// A team of a founder and five editors whose log holds N operations (editors' connection edits).
// Without a membership change only the newest operation is decided; with one, every operation.
void BM_AccessReplay(benchmark::State& state) {
  Env env;
  const auto n = state.range(0);
  const bool members_changed = state.range(1) != 0;
  const auto f = make_keys("F", 1);
  const auto team = team_id_for(f);
  std::vector<vault::KeySet> editors;
  for (int i = 0; i < 5; ++i) editors.push_back(make_keys("E" + std::to_string(i), static_cast<std::uint8_t>(10 + i)));
  std::int64_t mark = 0;
  {
    auto c = env.db.conn();
    auto tx = db::Transaction::begin(*c, db::Transaction::Mode::Immediate);
    std::uint64_t wall = 1000;
    (void)oplog::insert_op(*c,
                           make_op(f, "M0", team, "team_members", f.user_id(), "INSERT",
                                   member_payload(f, "ADMIN", f.user_id()), wall++),
                           std::string("peer"));
    for (std::size_t i = 0; i < editors.size(); ++i)
      (void)oplog::insert_op(*c,
                             make_op(f, "M" + std::to_string(i + 1), team, "team_members", editors[i].user_id(),
                                     "INSERT", member_payload(editors[i], "EDITOR", f.user_id()), wall++),
                             std::string("peer"));
    for (std::int64_t i = static_cast<std::int64_t>(editors.size()) + 1; i < n; ++i) {
      const auto& who = editors[static_cast<std::size_t>(i) % editors.size()];
      (void)oplog::insert_op(*c,
                             make_op(who, "O" + std::to_string(i), team, "connections", "C" + std::to_string(i % 500),
                                     "UPDATE", {{"name", "n" + std::to_string(i)}}, wall++),
                             std::string("peer"));
    }
    mark = *oplog::max_rowid(*c) - 1;
    (void)oplog::access::validate(*c, team, 0, true);  // settle the flags (and warm the signature cache)
    (void)tx->commit();
  }
  auto c = env.db.conn();
  for (auto _ : state) {
    auto tx = db::Transaction::begin(*c, db::Transaction::Mode::Immediate);
    auto r = oplog::access::validate(*c, team, mark, members_changed);
    if (!r) state.SkipWithError("validate failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * (members_changed ? n : 1));
}
BENCHMARK(BM_AccessReplay)
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
