// Peer sync between two nodes in one process over the in-memory transport: a fresh sync of 10,000
// operations (goal: under 3 s), beside the floor of applying the same operations locally in pages
// of 500 without any transport, measured in the same run; and the latency of a one-change round
// (edit on A, sync round on B, record on B) beside a local flush of one change.
#include <benchmark/benchmark.h>

#include <chrono>

#include "membership/remote_ops.hpp"
#include "net/sync.hpp"
#include "oplog/flush.hpp"
#include "support/net_nodes.hpp"

using namespace bc;
using namespace bc::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kOps = 10'000;

struct Pair {
  Nodes nodes;
  std::unique_ptr<PeerNode> a, b;
  std::string team;

  Pair() {
    a = nodes.node("Alice");
    b = nodes.node("Bob");
    team = (*a->call("create_team", {{"name", "Ops"}, {"description", ""}}))["teamId"].get<std::string>();
    auto token = (*a->call("create_invite", {{"teamId", team}, {"role", "EDITOR"}, {"hours", 24}}))["token"];
    if (!b->call("join_team", {{"token", token}})) std::abort();
  }

  void add(PeerNode& n, int count, const std::string& prefix) {
    {
      auto c = n.db.conn();
      auto tx = db::Transaction::begin(*c, db::Transaction::Mode::Immediate);
      for (int i = 0; i < count; ++i)
        (void)c->run("INSERT INTO connections (id, team_id, name, host, port, created_at, updated_at) "
                     "VALUES (?, ?, ?, 'h.example', 22, 1, 1)",
                     new_ulid(), team, prefix + std::to_string(i));
      (void)tx->commit();
    }
    if (!nodes.run(oplog::flush(n.db.pool, n.state->vault))) std::abort();
  }

  double sync_b() {
    const auto t0 = Clock::now();
    auto r = nodes.run(net::sync::sync_device(b->endpoint, b->ctx, a->node_id(), nodes.sync_options()));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) std::abort();
    return s;
  }
};

void BM_FreshSync10k(benchmark::State& state) {
  for (auto _ : state) {
    Pair p;
    p.add(*p.a, kOps, "c");
    state.SetIterationTime(p.sync_b());
    if (p.b->count("SELECT COUNT(*) FROM connections WHERE name LIKE 'c%'") != kOps) std::abort();
  }
}
BENCHMARK(BM_FreshSync10k)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The same operations applied on B in pages of 500 straight from A's log: no transport, no codec.
void BM_LocalApply10kReference(benchmark::State& state) {
  for (auto _ : state) {
    Pair p;
    p.add(*p.a, kOps, "c");
    std::int64_t after = 0;
    const auto t0 = Clock::now();
    for (;;) {
      auto page = net::server::log_page(p.a->db.pool, p.team, after, std::nullopt, 500);
      if (!page) std::abort();
      if (!page->ops.empty())
        if (!p.nodes.run(oplog::apply_remote(p.b->db.pool, p.b->state->vault, std::move(page->ops), p.a->node_id())))
          std::abort();
      after = page->next;
      if (!page->more) break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_LocalApply10kReference)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_OneChangeRound(benchmark::State& state) {
  Pair p;
  p.sync_b();
  int i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    p.add(*p.a, 1, "one" + std::to_string(i++) + "-");
    auto round = p.nodes.run(net::sync::run_round(p.b->endpoint, p.b->ctx, true, p.nodes.sync_options()));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (round.pulled < 1) std::abort();
  }
}
BENCHMARK(BM_OneChangeRound)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// The edit alone: one change signed into A's log.
void BM_OneChangeFlushReference(benchmark::State& state) {
  Pair p;
  int i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    p.add(*p.a, 1, "one" + std::to_string(i++) + "-");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_OneChangeFlushReference)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
