// A fresh sync of 10,000 operations between two real nodes on loopback, through the relay against
// directly, in one run: Alice holds the operations; Bob pulls them over a direct QUIC path, Carol
// (in the same team, with the same data to fetch) only through the relay (an in-process relay
// server at 127.x.y.z port 7842, both nodes registered in the relay mode "Custom"). Printed: both
// times in seconds, the ratio relay / direct (above 1 is slower) and the operations received.
// Sizes: BC_BENCH_OPS (10000). The relay's rate limit is raised out of the way: this measures the
// path, not the limit.
// Run: build/relay_bench
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "db/peers.hpp"
#include "db/sqlite.hpp"
#include "net/quic.hpp"
#include "net/server.hpp"
#include "net/status.hpp"
#include "net/sync.hpp"
#include "oplog/flush.hpp"
#include "relay/server.hpp"
#include "support/net_nodes.hpp"
#include "util/ulid.hpp"

using namespace bc;
using namespace bc::test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Unset and empty variables both give the fallback. Parsing is plain strtoull in base 10, so text
// that starts with no number becomes 0 rather than the fallback.
std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "relay_bench: %s\n", what.c_str());
  std::abort();
}

// The members are destroyed in reverse order, so nodes, whose runtime the relay runs on, goes
// last. The constructor also depends on its order: the relay comes first because its URL goes into
// every node's settings, and the peer entries come last because they need Alice's running
// endpoint.
struct Trio {
  Nodes nodes;
  std::unique_ptr<PeerNode> a, b, c;
  std::string team;
  std::shared_ptr<relay::RelayServer> relay;
  std::string relay_url;
  net::RunningNode live_a, live_b, live_c;

  Trio() {
    relay::RelayLimits limits;
    // 2^40 bytes per second is 1 TiB/s, far above what a loopback transfer reaches.
    limits.bytes_per_second = 1ull << 40;
    for (int i = 0; i < 20 && !relay; ++i) {
      const std::string ip = "127." + std::to_string(100 + randombytes_uniform(100)) + "." +
                             std::to_string(randombytes_uniform(256)) + "." +
                             std::to_string(1 + randombytes_uniform(254));
      auto r = relay::RelayServer::start(nodes.runtime->executor(),
                                         {asio::ip::udp::endpoint(asio::ip::make_address(ip), 7842)}, limits);
      if (r) {
        relay = *r;
        relay_url = "https://" + ip;
      }
    }
    if (!relay) die("no relay address");
    a = nodes.node("Alice");
    b = nodes.node("Bob");
    c = nodes.node("Carol");
    team = (*a->call("create_team", {{"name", "Ops"}, {"description", ""}}))["teamId"].get<std::string>();
    // Bob and Carol each join with an invite of their own, so they end up with the same team and
    // the same role.
    for (auto* n : {b.get(), c.get()}) {
      auto token = (*a->call("create_invite", {{"teamId", team}, {"role", "EDITOR"}, {"hours", 24}}))["token"];
      if (!n->call("join_team", {{"token", token}})) die("join");
    }
    const std::string settings = R"({"enabled":true,"port":0,"relay":"custom","relayUrl":")" + relay_url + R"("})";
    live_a = go_live(*a, settings);
    live_b = go_live(*b, settings);
    live_c = go_live(*c, settings);
    // Each node gets its own 5 seconds, polled every 20 ms. Without this wait Carol's timed pull
    // could start before Alice can be reached through the relay.
    for (auto* n : {a.get(), b.get(), c.get()}) {
      const auto until = Clock::now() + 5s;
      while (!nodes.run(net::status(*n->state->net)).relay_connected) {
        if (Clock::now() > until) die("a node did not register with the relay");
        std::this_thread::sleep_for(20ms);
      }
    }
    // These two entries are what separates the paths: Bob is given only Alice's loopback address
    // and UDP port, Carol only the relay's URL. The cast is needed because port_v4 is read from
    // the QUIC endpoint type.
    auto quic = std::dynamic_pointer_cast<net::QuicEndpoint>(live_a.endpoint);
    if (!db::peers::add_manual(b->db.pool, live_a.context->node_id, {"127.0.0.1:" + std::to_string(*quic->port_v4())}))
      die("peer");
    if (!db::peers::add_manual(c->db.pool, live_a.context->node_id, {relay_url})) die("peer");
  }

  // The nodes stop while the relay is still up, and all of this runs before any member is
  // destroyed, so the pools and the runtime still exist. After die() none of it runs, since abort
  // skips destructors.
  ~Trio() {
    for (auto* n : {a.get(), b.get(), c.get()}) nodes.run(net::stop(*n->state->net));
    relay->close();
  }

  // Starts a node from its stored settings. The settings row must be written before net::start,
  // and the inner block gives the connection back first. The upsert replaces a row that already
  // exists under the key.
  net::RunningNode go_live(PeerNode& n, const std::string& settings) {
    auto& network = *n.state->net;
    network.node = nullptr;
    network.loopback_only = true;
    network.sync_scheduler = false;
    network.serve_connection = net::server::make_request_server(nodes.server_options);
    {
      auto conn = n.db.conn();
      (void)conn->run("INSERT INTO app_settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET "
                      "value = excluded.value",
                      net::kSettingsKey, settings);
    }
    if (!nodes.run(net::start(network))) die("start");
    auto live = nodes.run(net::running_node(network));
    if (!live) die(live.error().display());
    return *live;
  }

  // Only Alice gets the rows. One transaction holds all the inserts, which spares a commit per
  // row; the block ends it and releases the connection before the flush turns the changes into log
  // operations.
  void add(int count) {
    {
      auto conn = a->db.conn();
      auto tx = db::Transaction::begin(*conn, db::Transaction::Mode::Immediate);
      for (int i = 0; i < count; ++i)
        (void)conn->run("INSERT INTO connections (id, team_id, name, host, port, created_at, updated_at) "
                        "VALUES (?, ?, ?, 'h.example', 22, 1, 1)",
                        new_ulid(), team, "c" + std::to_string(i));
      (void)tx->commit();
    }
    if (!nodes.run(oplog::flush(a->db.pool, a->state->vault))) die("flush");
  }

  // The source is always Alice; the endpoint and context passed in decide who pulls, and so which
  // path is timed. The clock is read before the result is checked.
  std::pair<double, std::size_t> sync(const net::RunningNode& live) {
    const auto t0 = Clock::now();
    auto r =
        nodes.run(net::sync::sync_device(live.endpoint, live.context, live_a.context->node_id, nodes.sync_options()));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) die(r.error().display());
    return {s, r->received};
  }
};

// The loop body also builds and tears down the whole Trio, so the time the library prints covers
// far more than the two pulls; the counters hold the real measurements. A new Trio per iteration
// keeps both pulls fresh.
void BM_Sync10kThroughRelayVsDirect(benchmark::State& state) {
  const int ops = static_cast<int>(env_size("BC_BENCH_OPS", 10'000));
  for (auto _ : state) {
    Trio t;
    t.add(ops);
    // The relayed pull first: the direct one then meets caches the relayed one warmed.
    const auto [relayed_s, relayed_ops] = t.sync(t.live_c);
    const auto [direct_s, direct_ops] = t.sync(t.live_b);
    const auto stats = t.relay->stats();
    state.counters["ops_direct"] = static_cast<double>(direct_ops);
    state.counters["ops_relay"] = static_cast<double>(relayed_ops);
    state.counters["direct_s"] = direct_s;
    state.counters["relay_s"] = relayed_s;
    // With 3.0 s relayed and 1.5 s direct this gives 2.0. A direct time of zero gives 0 instead of
    // a division by zero.
    state.counters["ratio_relay_vs_direct"] = direct_s > 0 ? relayed_s / direct_s : 0;
    state.counters["relay_forwarded"] = static_cast<double>(stats.forwarded);
    state.counters["relay_dropped"] = static_cast<double>(stats.dropped_rate + stats.dropped_malformed);
  }
}
BENCHMARK(BM_Sync10kThroughRelayVsDirect)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
