// Store costs: opening and migrating a new database, the change-capture triggers' share of an
// insert, and setting reads through the pool under concurrency.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "db/db.hpp"
#include "db/users.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

using namespace bc;

namespace {

db::Pool must_open(const std::string& path) {
  auto p = db::open(path);
  if (!p) {
    std::fprintf(stderr, "open failed: %s\n", p.error().display().c_str());
    std::abort();
  }
  return std::move(*p);
}

void must(const Status& s) {
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().display().c_str());
    std::abort();
  }
}

void BM_OpenAndMigrateFresh(benchmark::State& state) {
  test::TempDir dir;
  int n = 0;
  for (auto _ : state) {
    const auto path = dir.file("db" + std::to_string(n++) + ".db");
    auto pool = db::open(path);
    if (!pool) state.SkipWithError(pool.error().display().c_str());
    state.PauseTiming();
    pool->close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenAndMigrateFresh)->Unit(benchmark::kMillisecond);

// A database with a workspace to insert into; `triggers` false drops the connections' triggers.
struct InsertTarget {
  test::TempDir dir;
  db::Pool pool;
  explicit InsertTarget(bool triggers) : pool(must_open(dir.file("b.db"))) {
    auto c = pool.acquire();
    must((*c)->exec("INSERT INTO teams (team_id, name, created_at, updated_at) VALUES ('T', 'Bench', 1, 1)"));
    if (!triggers) must((*c)->exec("DROP TRIGGER oplog_connections_insert; DROP TRIGGER oplog_connections_update"));
  }
};

constexpr int kInserts = 10'000;

// Inserts kInserts connections, either in one transaction (the way a bulk import writes them) or
// each in its own (the way single commands write them).
std::chrono::nanoseconds insert_batch(db::Connection& c, bool one_transaction = true) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<db::Transaction> tx;
  if (one_transaction) {
    auto t = db::Transaction::begin(c);
    if (!t) must(fail(t.error()));
    tx.emplace(std::move(*t));
  }
  char id[32];
  for (int i = 0; i < kInserts; ++i) {
    std::snprintf(id, sizeof id, "01HZZZZZZZZZZZZZZZ%08d", i);
    must(c.run(
        "INSERT INTO connections (id, team_id, name, host, port, username, notes, port_forwards, created_at, updated_at) "
        "VALUES (?, 'T', ?, ?, 22, 'deploy', '', '[{\"kind\":\"local\",\"bindPort\":8080,\"destHost\":\"db\",\"destPort\":5432}]', ?, ?)",
        std::string_view(id), std::string_view(id, 20), "host.example.internal", std::int64_t{i}, std::int64_t{i}));
  }
  if (tx) must(tx->commit());
  return std::chrono::steady_clock::now() - start;
}

// Foreign-key checks off while emptying: nothing indexes jump_host_id, so each deleted row would
// scan the table for connections that use it as a jump host.
void clear(db::Connection& c) {
  must(
      c.exec("PRAGMA foreign_keys = OFF; DELETE FROM connections; DELETE FROM oplog_outbox; PRAGMA foreign_keys = ON"));
}

void BM_Insert10k(benchmark::State& state) {
  InsertTarget t(state.range(0) != 0);
  auto c = t.pool.acquire();
  for (auto _ : state) {
    const auto took = insert_batch(**c);
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    clear(**c);
  }
  state.SetItemsProcessed(state.iterations() * kInserts);
  state.SetLabel(state.range(0) ? "with triggers" : "without triggers");
}
BENCHMARK(BM_Insert10k)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Both variants alternately in one run, so that machine noise hits them alike; reports the ratio.
// Arg 1: all inserts in one transaction; arg 0: one transaction per insert.
void BM_TriggerOverheadRatio(benchmark::State& state) {
  const bool one_transaction = state.range(0) != 0;
  InsertTarget with(true), without(false);
  auto cw = with.pool.acquire();
  auto cn = without.pool.acquire();
  double sum_with = 0, sum_without = 0;
  for (auto _ : state) {
    const auto a = insert_batch(**cn, one_transaction);
    const auto b = insert_batch(**cw, one_transaction);
    sum_without += std::chrono::duration<double>(a).count();
    sum_with += std::chrono::duration<double>(b).count();
    state.SetIterationTime(std::chrono::duration<double>(a + b).count());
    clear(**cn);
    clear(**cw);
  }
  state.counters["ratio"] = sum_with / sum_without;
  state.SetLabel(one_transaction ? "one transaction" : "a transaction per insert");
}
BENCHMARK(BM_TriggerOverheadRatio)->Arg(1)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TriggerOverheadRatio)->Arg(0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// One pool shared by the benchmark's threads.
std::unique_ptr<test::TempDir> g_dir;
db::Pool g_pool;

void BM_SettingReads(benchmark::State& state) {
  if (state.thread_index() == 0 && !g_pool) {
    g_dir = std::make_unique<test::TempDir>();
    g_pool = must_open(g_dir->file("s.db"));
    if (auto r = settings::save_settings(g_pool, settings::Settings{true, "midnight"}); !r) must(fail(r.error()));
  }
  for (auto _ : state) {
    auto s = settings::read_bool(g_pool, settings::kOsDetectionKey, true);
    if (!s) state.SkipWithError(s.error().display().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SettingReads)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

// The same read on one connection held throughout: the floor under the pooled figures.
void BM_SettingReadHeldConnection(benchmark::State& state) {
  test::TempDir dir;
  auto pool = must_open(dir.file("h.db"));
  auto c = pool.acquire();
  for (auto _ : state) {
    auto s = settings::read_bool(**c, settings::kOsDetectionKey, true);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SettingReadHeldConnection);

// Borrowing and returning a connection, nothing else.
void BM_AcquireRelease(benchmark::State& state) {
  test::TempDir dir;
  auto pool = must_open(dir.file("a.db"));
  for (auto _ : state) {
    auto c = pool.acquire();
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_AcquireRelease);

}  // namespace

int main(int argc, char** argv) {
  log_set_level("", spdlog::level::warn);  // the open benchmark would log each migration run
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_pool.close();
  return 0;
}
