// Peer sync between two nodes in one process: a fresh sync of 10,000 operations (goal: under 3 s)
// and the latency of a one-change round (edit on A, sync round on B, record on B).
//   - over the in-memory transport, beside the floor of applying the same operations locally in
//     pages of 500 without any transport, and beside a local flush of one change;
//   - over QUIC between the devices' real nodes on loopback (started from their settings, joined
//     through the command), each printed with the in-memory figure measured in the same run as
//     its reference and the ratio ours / reference (above 1 is slower).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "membership/remote_ops.hpp"
#include "net/sync.hpp"
#include "oplog/flush.hpp"
#include "support/net_nodes.hpp"
#include "support/quic_nodes.hpp"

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

// ---- over QUIC ----------------------------------------------------------------------------------

// Two devices whose real nodes run on loopback; B joined A's team through the command.
struct QuicPair {
  QuicNodes nodes;
  std::unique_ptr<PeerNode> a, b;
  std::string team;

  QuicPair() {
    a = nodes.node("Alice");
    b = nodes.node("Bob");
    nodes.go_live(*a);
    nodes.go_live(*b);
    team = (*a->call("create_team", {{"name", "Ops"}, {"description", ""}}))["teamId"].get<std::string>();
    auto token = (*a->call("create_invite", {{"teamId", team}, {"role", "EDITOR"}, {"hours", 24}}))["token"];
    if (!b->call("join_team", {{"token", nodes.reachable_invite(*a, token.get<std::string>())}})) std::abort();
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
    auto r = nodes.sync(*b, *a);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) std::abort();
    return s;
  }
};

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double p99_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(0.99 * static_cast<double>(v.size())))];
}

// Each iteration: a fresh sync of 10,000 operations over QUIC, then the same over the in-memory
// transport (reference).
void BM_FreshSync10kQuic(benchmark::State& state) {
  std::vector<double> quic, memory;
  for (auto _ : state) {
    {
      QuicPair p;
      p.add(*p.a, kOps, "c");
      quic.push_back(p.sync_b());
      if (p.b->count("SELECT COUNT(*) FROM connections WHERE name LIKE 'c%'") != kOps) std::abort();
    }
    {
      Pair p;
      p.add(*p.a, kOps, "c");
      memory.push_back(p.sync_b());
    }
    state.SetIterationTime(quic.back());
  }
  state.counters["quic_s"] = median_of(quic);
  state.counters["ref_memory_s"] = median_of(memory);
  state.counters["ratio"] = median_of(memory) > 0 ? median_of(quic) / median_of(memory) : 0;
}
BENCHMARK(BM_FreshSync10kQuic)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Edit on A, one forced round on B, the record on B: over QUIC and, as the reference, over the
// in-memory transport, taking turns.
void BM_OneChangeRoundQuic(benchmark::State& state) {
  QuicPair q;
  q.sync_b();
  Pair m;
  m.sync_b();
  std::vector<double> quic, memory;
  int i = 0;
  for (auto _ : state) {
    const std::string prefix = "one" + std::to_string(i++) + "-";
    auto t0 = Clock::now();
    q.add(*q.a, 1, prefix);
    auto round = q.nodes.run(
        net::sync::run_round(q.nodes.live(*q.b).endpoint, q.nodes.live(*q.b).context, true, q.nodes.sync_options()));
    quic.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (round.pulled < 1 || q.b->count("SELECT COUNT(*) FROM connections WHERE name = '" + prefix + "0'") != 1)
      std::abort();
    state.SetIterationTime(quic.back() / 1000.0);

    t0 = Clock::now();
    m.add(*m.a, 1, prefix);
    auto ref = m.nodes.run(net::sync::run_round(m.b->endpoint, m.b->ctx, true, m.nodes.sync_options()));
    memory.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (ref.pulled < 1) std::abort();
  }
  state.counters["quic_p50_ms"] = median_of(quic);
  state.counters["quic_p99_ms"] = p99_of(quic);
  state.counters["ref_memory_p50_ms"] = median_of(memory);
  state.counters["ratio_p50"] = median_of(memory) > 0 ? median_of(quic) / median_of(memory) : 0;
}
BENCHMARK(BM_OneChangeRoundQuic)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
