// Change-log costs: the outbox flush beside the Ed25519 signing floor, the record rebuild as a
// record's history grows (with and without the signature checks of received operations), and the
// access-rule replay of a large team with and without a membership change.
//
// The flush series report `floor_ratio`: the time one thread takes to sign the flushed operations'
// bytes, measured in the same run right after each flush, over the flush's time (1 would be a flush
// as fast as its signatures alone; above 1 is possible with the signing pool). `checkpoint_ms` is
// the write-ahead log's checkpoint after the flush, which the flush leaves to its caller.
// Run: build/oplog_bench --benchmark_filter=Flush
#include <asio/thread_pool.hpp>
#include <benchmark/benchmark.h>

#include <chrono>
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

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One thread signing the signing bytes of the newest `n` operations of the log: the floor a flush
// of those operations is compared with.
double signing_floor(TestDb& db, const vault::KeySet& keys, std::int64_t n) {
  std::vector<std::vector<std::uint8_t>> messages;
  {
    auto c = db.conn();
    auto st =
        c->prepare("SELECT " + std::string(oplog::kOpColumns) + " FROM operations_log ORDER BY rowid DESC LIMIT ?");
    st->bind(1, n);
    while (*st->step()) messages.push_back(oplog::read_op(*st)->signing_bytes());
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& m : messages) benchmark::DoNotOptimize(keys.sign(m));
  return seconds_since(t0);
}

// N changes (new connections) in the Personal workspace, then one flush; with the signing pool
// (as many threads as the application's blocking pool) or on the calling thread alone.
void flush_series(benchmark::State& state, bool pool) {
  Env env;
  const auto n = state.range(0);
  const auto keys = local_keys();
  asio::thread_pool signers(4);
  oplog::FlushOptions options;
  if (pool) options.signers = signers.get_executor();
  std::int64_t next = 0;
  double flushing = 0, floor = 0, checkpoint = 0;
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
    const auto t0 = std::chrono::steady_clock::now();
    auto stored = oplog::flush_outbox(env.db.pool, *env.vault, options);
    flushing += seconds_since(t0);
    if (!stored || *stored != static_cast<std::size_t>(n)) state.SkipWithError("flush failed");
    state.PauseTiming();
    const auto t1 = std::chrono::steady_clock::now();
    (void)env.db.conn()->exec("PRAGMA wal_checkpoint(PASSIVE)");
    checkpoint += seconds_since(t1);
    floor += signing_floor(env.db, keys, n);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["floor_ratio"] = floor / flushing;
  state.counters["checkpoint_ms"] = checkpoint * 1000 / static_cast<double>(state.iterations());
}
void BM_Flush(benchmark::State& state) { flush_series(state, true); }
void BM_FlushOneThread(benchmark::State& state) { flush_series(state, false); }
BENCHMARK(BM_Flush)->Arg(1)->Arg(100)->Arg(10'000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlushOneThread)->Arg(1)->Arg(100)->Arg(10'000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One record with a history of N operations, rebuilt from the log; with `verify`, as received
// operations are, every operation's signature is checked first (Ed25519, without the verdict
// cache of the access rules).
void rebuild_series(benchmark::State& state, bool verify) {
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
  const std::string select = "SELECT " + std::string(oplog::kOpColumns) +
                             " FROM operations_log WHERE target_table = 'connections' AND record_id = 'C1'";
  // One write transaction around all iterations (rolled back at the end), as inside a flush.
  auto tx = db::Transaction::begin(*c, db::Transaction::Mode::Immediate);
  for (auto _ : state) {
    if (verify) {
      auto st = c->prepare(select);
      std::int64_t good = 0;
      while (*st->step()) good += oplog::read_op(*st)->verify(author.signing_public()) ? 1 : 0;
      if (good != n) state.SkipWithError("a signature did not verify");
    }
    if (!oplog::rebuild_record(*c, *table, "C1", env.personal)) state.SkipWithError("rebuild failed");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
void BM_Rebuild(benchmark::State& state) { rebuild_series(state, false); }
void BM_RebuildVerified(benchmark::State& state) { rebuild_series(state, true); }
BENCHMARK(BM_Rebuild)->Arg(10)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RebuildVerified)->Arg(10)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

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
