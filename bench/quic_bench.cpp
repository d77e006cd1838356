// The peer transport on loopback, in one run:
//   - request round trip: one stream per exchange (64-byte request, finish, 64-byte answer,
//     finish) on one open connection, as the peer protocol makes them; p50 and p99 in
//     microseconds, against the floor of a bare UDP datagram echoed over loopback by the same
//     runtime (reference), and the ratio ours / reference (above 1 is slower);
//   - memory of a node holding 100 idle peer connections: the node runs in a process of its own
//     (so the dialling side is not counted) and reports its heap in use and its resident size
//     before and after 100 peers, each with its own key, connected and went idle; per connection
//     and as the ratio of the resident size with them to the resident size without.
// Sizes: BC_BENCH_EXCHANGES (2000), BC_BENCH_PEERS (100).
// Run: build/quic_bench
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/quic.hpp"
#include "util/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace bc;

// An unset or empty variable gives the fallback. Text that doesn't start with a number gives 0,
// because strtoull reports it that way.
std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// A new key for each endpoint, so no two endpoints share a node id. It draws on libsodium, which
// main initialises first.
std::array<std::uint8_t, 32> random_key() {
  std::array<std::uint8_t, 32> k{};
  randombytes_buf(k.data(), k.size());
  return k;
}

// Picks the nearest rank from a sorted copy, leaving the caller's samples in order. With 2000
// samples, p = 0.5 gives 999.5 + 0.5, index 1000, and p = 0.99 gives 1979.51, cut to index 1979.
// No samples give 0, which the ratios below have to allow for.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Aborts on failure, so callers use the endpoint without a check.
std::shared_ptr<net::QuicEndpoint> bind(Runtime& rt) {
  net::QuicOptions o;
  o.loopback_only = true;
  auto e = net::QuicEndpoint::bind(rt.executor(), random_key(), o);
  if (!e) {
    std::fprintf(stderr, "bind: %s\n", e.error().display().c_str());
    std::abort();
  }
  return *e;
}

// Builds the dial address from the port the endpoint really got; the endpoint must have an IPv4
// port, since the optional is dereferenced.
net::PeerAddresses at(const net::QuicEndpoint& e) {
  return {{asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), *e.port_v4())}, {}};
}

// Answers one stream at a time until accept_stream fails, as it does once the connection is gone.
// A stream that can't be read is dropped and the next one served. Reading to the end means no
// answer leaves before the peer has finished its request.
asio::awaitable<void> echo_server(std::shared_ptr<net::Connection> c) {
  for (;;) {
    auto st = co_await c->accept_stream();
    if (!st) co_return;
    auto got = co_await (*st)->read_to_end(1024);
    if (!got) continue;
    const auto wrote = co_await (*st)->write_all(*got);
    if (wrote) (void)co_await (*st)->finish();
  }
}

// The first failed exchange ends the series and the samples so far are returned, so a short run
// shows up as a lower "exchanges" counter.
asio::awaitable<std::vector<double>> quic_round_trips(std::shared_ptr<net::Connection> c, std::size_t n) {
  std::vector<double> us;
  us.reserve(n);
  const std::vector<std::uint8_t> request(64, 0x5a);
  for (std::size_t i = 0; i < n; ++i) {
    // The clock starts before the stream is opened, so opening it is part of each sample.
    const auto t0 = Clock::now();
    auto st = co_await c->open_stream();
    if (!st) break;
    const auto wrote = co_await (*st)->write_all(request);
    // Must come before the read: the server waits for the end of the request, and without it both
    // sides would wait for each other.
    const auto finished = co_await (*st)->finish();
    auto answer = co_await (*st)->read_to_end(1024);
    if (!wrote || !finished || !answer || answer->size() != request.size()) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  co_return us;
}

// The coroutine shares ownership of the socket, so it outlives any pending receive. Closing the
// socket makes that receive complete with an error in `ec`, which ends the loop without an
// exception.
asio::awaitable<void> udp_echo(std::shared_ptr<asio::ip::udp::socket> s) {
  std::array<std::uint8_t, 2048> buf{};
  for (;;) {
    asio::ip::udp::endpoint from;
    std::error_code ec;
    const auto n =
        co_await s->async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await s->async_send_to(asio::buffer(buf.data(), n), from, asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Only one datagram is under way at a time, so whatever arrives is the echo of the one just sent.
asio::awaitable<std::vector<double>> udp_round_trips(asio::ip::udp::endpoint to, std::size_t n) {
  asio::ip::udp::socket s(co_await asio::this_coro::executor,
                          asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<double> us;
  std::array<std::uint8_t, 64> out{};
  std::array<std::uint8_t, 2048> in{};
  for (std::size_t i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    co_await s.async_send_to(asio::buffer(out), to, asio::use_awaitable);
    asio::ip::udp::endpoint from;
    co_await s.async_receive_from(asio::buffer(in), from, asio::use_awaitable);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  co_return us;
}

// Both series run one after the other on the same runtime, so they don't compete with each other.
// The counters carry the result; the benchmark's own time also includes setup and warm-up.
void BM_RequestRoundTrip(benchmark::State& state) {
  const std::size_t n = env_size("BC_BENCH_EXCHANGES", 2000);
  for (auto _ : state) {
    Runtime rt(2, 1);
    auto server = bind(rt);
    auto client = bind(rt);
    // The coroutine reaches `server` through this closure, so the closure must stay a named local
    // that outlives it; calling a temporary lambda would leave the capture dangling.
    auto accepted = [server]() -> asio::awaitable<void> {
      auto c = co_await server->accept();
      if (c) co_await echo_server(*c);
    };
    asio::co_spawn(rt.executor(), accepted(), asio::detached);
    auto conn = rt.block_on(client->connect(server->node_id(), at(*server)));
    if (!conn) {
      state.SkipWithError(conn.error().display().c_str());
      return;
    }
    (void)rt.block_on(quic_round_trips(*conn, 100));  // warm-up
    auto quic = rt.block_on(quic_round_trips(*conn, n));

    auto echo =
        std::make_shared<asio::ip::udp::socket>(rt.io(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(rt.executor(), udp_echo(echo), asio::detached);
    (void)rt.block_on(udp_round_trips(echo->local_endpoint(), 100));
    auto udp = rt.block_on(udp_round_trips(echo->local_endpoint(), n));
    // Closing comes before stopping the runtime, which gives the waiting coroutines a chance to
    // end while their executor still runs.
    echo->close();
    client->close();
    server->close();
    rt.stop();

    const double p50 = percentile(quic, 0.5), p99 = percentile(quic, 0.99);
    const double r50 = percentile(udp, 0.5), r99 = percentile(udp, 0.99);
    state.counters["exchanges"] = static_cast<double>(quic.size());
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["ref_udp_p50_us"] = r50;
    state.counters["ref_udp_p99_us"] = r99;
    // A zero reference, as from an empty series, gives ratio 0 instead of a division by zero.
    state.counters["ratio_p50"] = r50 > 0 ? p50 / r50 : 0;
    state.counters["ratio_p99"] = r99 > 0 ? p99 / r99 : 0;
  }
}
BENCHMARK(BM_RequestRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

// Crosses the pipe as raw bytes, so it has to stay trivially copyable: no strings, vectors or
// pointers.
struct Memory {
  double heap_kib = 0;
  double rss_kib = 0;
};

// Heap use comes from glibc's allocator statistics. The second field of statm is the resident size
// in pages: 2500 pages of 4096 bytes make 10000 KiB.
Memory memory_now() {
  Memory m;
  m.heap_kib = static_cast<double>(mallinfo2().uordblks) / 1024.0;
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  m.rss_kib = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
  return m;
}

void BM_IdlePeerConnections(benchmark::State& state) {
  const std::size_t peers = env_size("BC_BENCH_PEERS", 100);
  for (auto _ : state) {
    // One pipe for each direction. The exchange is strict: the node sends its hello, waits for a
    // byte, sends its report, waits for a second byte and exits.
    int to_parent[2], to_child[2];
    if (pipe(to_parent) != 0 || pipe(to_child) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    // The fork comes before this pass creates a Runtime, because a child process inherits only the
    // calling thread and would be left with a runtime without workers.
    const pid_t pid = fork();
    if (pid == 0) {
      // The node: bind, report the port and the baseline, hold every connection, report again.
      Runtime rt(2, 1);
      auto server = bind(rt);
      auto held = std::make_shared<std::vector<std::shared_ptr<net::Connection>>>();
      auto hold_all = [server, held, peers]() -> asio::awaitable<void> {
        while (held->size() < peers) {
          auto c = co_await server->accept();
          if (!c) co_return;
          // `held` keeps the connection open, and its echo coroutine waits for a stream, as it
          // would for a peer with nothing to ask.
          held->push_back(*c);
          asio::co_spawn(co_await asio::this_coro::executor, echo_server(*c), asio::detached);
        }
      };
      asio::co_spawn(rt.executor(), hold_all(), asio::detached);
      // Gives the runtime time to start and reach accept, so that this memory lands in the
      // baseline and not on the peers.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const Memory before = memory_now();
      // The parent declares the same members in the same order and reads them as raw bytes; change
      // both together, and likewise the report.
      struct {
        std::uint16_t port;
        std::array<char, 64> id;
        Memory before;
      } hello{*server->port_v4(), {}, before};
      // The parent rebuilds the id from all 64 characters, so a node id has to be exactly that
      // long.
      std::copy(server->node_id().begin(), server->node_id().end(), hello.id.begin());
      (void)!write(to_parent[1], &hello, sizeof hello);
      // Blocks only this thread; the runtime's own threads go on accepting peers meanwhile.
      char go = 0;
      (void)!read(to_child[0], &go, 1);  // the peers are connected and idle
      const Memory after = memory_now();
      struct {
        Memory after;
        std::size_t held;
      } report{after, held->size()};
      (void)!write(to_parent[1], &report, sizeof report);
      (void)!read(to_child[0], &go, 1);
      // Leaves without running destructors or the exit handlers and output buffers inherited from
      // the parent.
      _exit(0);
    }
    struct {
      std::uint16_t port;
      std::array<char, 64> id;
      Memory before;
    } hello{};
    (void)!read(to_parent[0], &hello, sizeof hello);
    Runtime rt(2, 1);
    net::PeerAddresses addr{{asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), hello.port)}, {}};
    const std::string node_id(hello.id.begin(), hello.id.end());
    // Both vectors keep the dialling side alive until the node has measured; a released client
    // could close its connection too early.
    std::vector<std::shared_ptr<net::QuicEndpoint>> clients;
    std::vector<std::shared_ptr<net::Connection>> conns;
    for (std::size_t i = 0; i < peers; ++i) {
      clients.push_back(bind(rt));
      auto c = rt.block_on(clients.back()->connect(node_id, addr));
      // After a failed dial the exchange below still runs, so the node is released and reaped.
      if (!c) {
        state.SkipWithError(c.error().display().c_str());
        break;
      }
      conns.push_back(*c);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // idle: handshakes settled, acks sent
    // Only the arrival of the byte matters; its value isn't looked at.
    char go = 1;
    (void)!write(to_child[1], &go, 1);
    struct {
      Memory after;
      std::size_t held;
    } report{};
    (void)!read(to_parent[0], &report, sizeof report);
    (void)!write(to_child[1], &go, 1);
    int status = 0;
    // The clients close only after the node has reported and exited, so its figures show open
    // connections.
    waitpid(pid, &status, 0);
    for (auto& c : clients) c->close();
    rt.stop();
    // Divides by the connections the node really held, and by at least 1. A heap growing from 2000
    // to 5200 KiB with 100 held gives 32 KiB each.
    const double n = static_cast<double>(std::max<std::size_t>(report.held, 1));
    state.counters["connections"] = static_cast<double>(report.held);
    state.counters["heap_before_KiB"] = hello.before.heap_kib;
    state.counters["heap_after_KiB"] = report.after.heap_kib;
    state.counters["heap_per_conn_KiB"] = (report.after.heap_kib - hello.before.heap_kib) / n;
    state.counters["rss_before_KiB"] = hello.before.rss_kib;
    state.counters["rss_after_KiB"] = report.after.rss_kib;
    state.counters["rss_per_conn_KiB"] = (report.after.rss_kib - hello.before.rss_kib) / n;
    state.counters["ratio_rss"] = hello.before.rss_kib > 0 ? report.after.rss_kib / hello.before.rss_kib : 0;
  }
}
BENCHMARK(BM_IdlePeerConnections)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Replaces BENCHMARK_MAIN so that libsodium is ready before the first random key. A negative
  // result means failure; 1 only means it was already initialised.
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
