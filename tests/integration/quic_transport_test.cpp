// The QUIC endpoint between real nodes on loopback: the handshake proves both keys and the
// application protocol, messages up to the size limit pass whole and one byte more is refused by
// the reader, both ends derive the same keying material, and a read raced against a timer ends
// when the timer does, resetting only its own stream.
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "net/node_key.hpp"
#include "net/quic.hpp"
#include "net/within.hpp"
#include "util/runtime.hpp"

namespace bc::test {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Pairs of endpoints run inside one process, and the tests compare what each end sees. The fixture
// owns the runtime and the endpoints bound through it, and run blocks the test's thread until a
// coroutine has ended. A test usually connects two endpoints, which gives it both ends of one
// connection, and then opens streams on them. Where both ends must act at once, their coroutines
// are joined with && into one task, since running one to its end first could wait forever on the
// other.
constexpr std::size_t kMax = 16 * 1024 * 1024;

std::array<std::uint8_t, 32> random_key() {
  std::array<std::uint8_t, 32> k{};
  randombytes_buf(k.data(), k.size());
  return k;
}

// Byte i is (31 * i + salt) mod 256: with salt 1 the bytes begin 1, 32, 63, and at i = 9 the sum
// 280 wraps to 24. A reader can rebuild what the other end sent, and different salts keep an
// echoed request from passing as the answer.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t salt) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 31 + salt) & 0xff);
  return v;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

class QuicTransportTest : public ::testing::Test {
protected:
  QuicTransportTest() {
    // sodium_init answers 1 when the library is already set up, as it is from the second test in a
    // process on, so only a negative result is a failure. It has to come before the first random
    // key.
    if (sodium_init() < 0) std::abort();
  }
  ~QuicTransportTest() override {
    // Endpoints are closed while the runtime's threads still run, and only then is the runtime
    // stopped.
    for (auto& e : endpoints) e->close();
    runtime.stop();
  }

  std::shared_ptr<net::QuicEndpoint> endpoint(net::QuicOptions options = {}) {
    // Set after the caller's options are taken, so no test can listen beyond loopback.
    options.loopback_only = true;
    const auto key = random_key();
    auto e = net::QuicEndpoint::bind(runtime.executor(), key, options);
    EXPECT_TRUE(e) << e.error().display();
    endpoints.push_back(*e);
    return *e;
  }

  static net::PeerAddresses at(const net::QuicEndpoint& e) {
    return net::PeerAddresses{{asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), *e.port_v4())}, {}};
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  // A connection from `client` to `server`, with the server's side of it.
  std::pair<std::shared_ptr<net::Connection>, std::shared_ptr<net::Connection>> connect(net::QuicEndpoint& client,
                                                                                        net::QuicEndpoint& server) {
    // The dial completes before accept is called, so the server's endpoint has to finish the
    // handshake by itself and hold the connection until someone asks for it.
    auto c = run(client.connect(server.node_id(), at(server)));
    EXPECT_TRUE(c) << c.error().display();
    auto s = run(server.accept());
    EXPECT_TRUE(s) << s.error().display();
    // A side that failed comes back as null, which is why callers assert c && s before using
    // either.
    return {c ? *c : nullptr, s ? *s : nullptr};
  }

  // Whether `server` hands out a connection within `wait`.
  bool accepts_within(net::QuicEndpoint& server, std::chrono::milliseconds wait) {
    auto race = [&]() -> asio::awaitable<bool> {
      // The result has two layers: the outer one is empty when the timer wins, the inner one holds
      // an error when accept fails. Both count as no connection.
      auto r = co_await net::within(server.accept(), wait);
      co_return r && r->has_value();
    };
    return run(race());
  }

  Runtime runtime{2, 1};
  // Declared after the runtime and so destroyed before it, because the endpoints were bound to its
  // executor.
  std::vector<std::shared_ptr<net::QuicEndpoint>> endpoints;
};

TEST_F(QuicTransportTest, HandshakeProvesBothKeysAndTheProtocol) {
  auto server = endpoint();
  auto client = endpoint();
  net::QuicOptions keyless;
  keyless.present_key = false;
  net::QuicOptions other_protocol;
  other_protocol.alpn = "brindlecrest/other/1";
  auto keyless_client = endpoint(keyless);
  auto other_client = endpoint(other_protocol);
  // An id that belongs to no endpoint here. Dialling the server's address with it makes the
  // server's real key the wrong one.
  const std::string stranger = net::node_id_of(random_key());

  struct Case {
    const char* name;
    std::shared_ptr<net::QuicEndpoint> from;
    std::string dial;
    bool connects;
  };
  const Case cases[] = {
      {"right key", client, server->node_id(), true},
      {"wrong expected key", client, stranger, false},
      {"keyless client", keyless_client, server->node_id(), false},
      {"wrong protocol", other_client, server->node_id(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = run(c.from->connect(c.dial, at(*server)));
    ASSERT_EQ(conn.has_value(), c.connects) << (conn ? "" : conn.error().display());
    if (c.connects) {
      EXPECT_EQ((*conn)->remote_node_id(), server->node_id());
      // This also takes the good connection out of the server's queue. Left there, it would be
      // handed out in the later cases and look like a refused client that got through.
      auto accepted = run(server->accept());
      ASSERT_TRUE(accepted) << accepted.error().display();
      EXPECT_EQ((*accepted)->remote_node_id(), c.from->node_id());
    } else {
      EXPECT_TRUE(conn.error().display().starts_with("Could not connect: ")) << conn.error().display();
      // The dialler's error alone would not show that the server refused too, so the server is
      // watched for 300 ms as well.
      EXPECT_FALSE(accepts_within(*server, 300ms)) << "the server handed out a refused connection";
    }
  }
}

TEST_F(QuicTransportTest, ANodeThatWasDialledReachesTheDiallerBackByItsIdAlone) {
  auto server = endpoint();
  auto client = endpoint();
  auto stranger = endpoint();
  // Before anyone connected there is nowhere to dial.
  auto unknown = run(server->connect(client->node_id(), {}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "Could not connect: no address is known for the device");

  auto [c, s] = connect(*client, *server);
  ASSERT_TRUE(c && s);
  // With no address passed, the server can only use what it learned when the client connected to
  // it.
  auto back = run(server->connect(client->node_id(), {}));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ((*back)->remote_node_id(), client->node_id());
  auto accepted = run(client->accept());
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ((*accepted)->remote_node_id(), server->node_id());
  // Each end of a direct connection names the address the other answers at: its listening one.
  const auto listening = [](const net::QuicEndpoint& e) {
    return asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), *e.port_v4());
  };
  EXPECT_EQ(c->remote_address(), listening(*server));
  // This holds only if an endpoint dials from the socket it listens on; a separate socket would
  // show another source port here.
  EXPECT_EQ(s->remote_address(), listening(*client));
  EXPECT_EQ((*back)->remote_address(), listening(*client));
  // Only the node that connected is known by its address.
  EXPECT_FALSE(run(server->connect(stranger->node_id(), {})));
}

TEST_F(QuicTransportTest, MessagesUpToTheLimitPassAndOneByteMoreIsRefusedOnEitherSide) {
  auto server = endpoint();
  auto client = endpoint();
  auto [c, s] = connect(*client, *server);
  ASSERT_TRUE(c && s);

  // One exchange: the client sends `up`, the server reads at most kMax and answers `down`, the
  // client reads at most kMax. Answers both readers' outcomes.
  auto exchange = [&](std::size_t up, std::size_t down) {
    auto client_side = [&, c = c]() -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
      auto st = co_await c->open_stream();
      if (!st) co_return fail(st.error());
      auto sent = pattern(up, 1);
      auto w = co_await (*st)->write_all(sent);
      // A failed write is not returned. The client reads on regardless, so its outcome is that of
      // the read even when the server has refused the request.
      if (w) w = co_await (*st)->finish();
      co_return co_await (*st)->read_to_end(kMax);
    };
    auto server_side = [&, s = s]() -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
      auto st = co_await s->accept_stream();
      if (!st) co_return fail(st.error());
      auto got = co_await (*st)->read_to_end(kMax);
      // The server leaves without answering and lets go of its stream, which is what makes the
      // client's read fail.
      if (!got) co_return got;
      auto answer = pattern(down, 2);
      auto w = co_await (*st)->write_all(answer);
      // A write error would replace the request that was read, so the exchange with the oversized
      // answer also requires that the server could write all of it.
      if (!w) co_return fail(w.error());
      w = co_await (*st)->finish();
      if (!w) co_return fail(w.error());
      co_return got;
    };
    auto both =
        [&]() -> asio::awaitable<std::pair<Result<std::vector<std::uint8_t>>, Result<std::vector<std::uint8_t>>>> {
      // This && cancels the other side only when one throws. Refusals are returned as values, so
      // each side runs to its own end and both outcomes can be checked.
      auto r = co_await (client_side() && server_side());
      co_return std::pair(std::move(std::get<0>(r)), std::move(std::get<1>(r)));
    };
    // Blocking here keeps the lambdas and the sizes they refer to alive until both coroutines have
    // ended.
    return run(both());
  };

  {
    auto [client_read, server_read] = exchange(kMax, kMax);
    ASSERT_TRUE(server_read) << server_read.error().display();
    ASSERT_TRUE(client_read) << client_read.error().display();
    EXPECT_EQ(*server_read, pattern(kMax, 1));
    EXPECT_EQ(*client_read, pattern(kMax, 2));
  }
  {
    // The server refuses a request one byte too long; the client then reads a reset stream.
    auto [client_read, server_read] = exchange(kMax + 1, 10);
    ASSERT_FALSE(server_read);
    // The limit is 16,777,216 bytes and the request has 16,777,217.
    EXPECT_EQ(server_read.error().display(), "stream too long");
    EXPECT_FALSE(client_read);
  }
  {
    // The client refuses an answer one byte too long.
    auto [client_read, server_read] = exchange(10, kMax + 1);
    ASSERT_TRUE(server_read) << server_read.error().display();
    ASSERT_FALSE(client_read);
    EXPECT_EQ(client_read.error().display(), "stream too long");
  }
  // The connection outlives refused streams.
  auto [client_read, server_read] = exchange(5, 7);
  EXPECT_TRUE(server_read && client_read);
}

TEST_F(QuicTransportTest, BothEndsExportTheSameKeyingMaterial) {
  auto server = endpoint();
  auto client = endpoint();
  auto [c, s] = connect(*client, *server);
  ASSERT_TRUE(c && s);
  const std::vector<std::uint8_t> context{1, 2, 3};
  auto a = c->export_keying_material("EXPORTER-test", context, 32);
  auto b = s->export_keying_material("EXPORTER-test", context, 32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 32u);
  auto other_label = s->export_keying_material("EXPORTER-other", context, 32);
  auto other_context = s->export_keying_material("EXPORTER-test", std::vector<std::uint8_t>{}, 32);
  ASSERT_TRUE(other_label && other_context);
  // The label and the context each enter the derivation: changing either one alone must change the
  // result.
  EXPECT_NE(*a, *other_label);
  EXPECT_NE(*a, *other_context);

  // Another connection between the same two nodes derives other material.
  auto [c2, s2] = connect(*client, *server);
  ASSERT_TRUE(c2 && s2);
  auto again = c2->export_keying_material("EXPORTER-test", context, 32);
  ASSERT_TRUE(again);
  // Nodes, label, context and length are all the same as for the first export, so only the
  // connection itself can make the difference.
  EXPECT_NE(*a, *again);
}

TEST_F(QuicTransportTest, ReadRacedAgainstATimerEndsWithTheTimerAndResetsItsStream) {
  auto server = endpoint();
  auto client = endpoint();
  auto [c, s] = connect(*client, *server);
  ASSERT_TRUE(c && s);

  // The server reads the request and keeps writing an answer that the client never waits for.
  auto silent_server = [s = s]() -> asio::awaitable<std::string> {
    auto st = co_await s->accept_stream();
    if (!st) co_return "accept: " + st.error().display();
    auto req = co_await (*st)->read_to_end(1024);
    if (!req) co_return "read: " + req.error().display();
    const auto chunk = pattern(64 * 1024, 3);
    // At most 2000 chunks of 64 KiB, about 125 MiB, with at least 10 seconds of pauses. The
    // client's read limit is 1 GiB, so within its 300 ms it meets neither the limit nor the end of
    // the stream.
    for (int i = 0; i < 2000; ++i) {
      auto w = co_await (*st)->write_all(chunk);
      // The expected way out: once the client has given up its read, a write fails, and the
      // error's text is kept for the check at the end.
      if (!w) co_return w.error().display();
      co_await sleep_for(5ms);
    }
    co_return "the writer was never stopped";
  };
  auto impatient_client = [c = c]() -> asio::awaitable<std::pair<std::size_t, std::chrono::milliseconds>> {
    auto st = co_await c->open_stream();
    EXPECT_TRUE(st);
    const std::vector<std::uint8_t> hello{'h', 'i'};
    const auto wrote = co_await (*st)->write_all(hello);
    const auto finished = co_await (*st)->finish();
    EXPECT_TRUE(wrote && finished);
    const auto begun = std::chrono::steady_clock::now();
    // On a strand, as the program races its reads: the runtime's threads must not run the
    // timer's cancellation of the read while the read is still starting on another.
    auto r = co_await net::within((*st)->read_to_end(1 << 30), 300ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    // 1 means the timer won; 0 means the read ended first, whether with data or with an error.
    co_return std::pair(std::size_t{r ? 0u : 1u}, took);
  };
  auto both = [&]() -> asio::awaitable<std::pair<std::pair<std::size_t, std::chrono::milliseconds>, std::string>> {
    auto r = co_await (impatient_client() && silent_server());
    co_return std::pair(std::get<0>(r), std::get<1>(r));
  };
  auto [reader, server_end] = run(both());
  EXPECT_EQ(reader.first, 1u) << "the timer should win";
  // The lower bound leaves 50 ms of slack under the timer's 300 ms. The upper one stays far below
  // the writer's 10 seconds, so a read that waited for the writer would fail it.
  EXPECT_GE(reader.second, 250ms);
  EXPECT_LT(reader.second, 2000ms);
  // The server learns of the abandoned read through its own stream, with code 0, and not through a
  // closed connection.
  EXPECT_EQ(server_end, "sending stopped by peer: error 0");

  // The connection goes on serving other streams.
  auto ping = [c = c, s = s]() -> asio::awaitable<bool> {
    auto client_side = [c]() -> asio::awaitable<bool> {
      auto st = co_await c->open_stream();
      if (!st) co_return false;
      const std::vector<std::uint8_t> bytes{'p'};
      if (!co_await (*st)->write_all(bytes) || !co_await (*st)->finish()) co_return false;
      auto r = co_await (*st)->read_to_end(16);
      co_return r && r->size() == 1;
    };
    auto server_side = [s]() -> asio::awaitable<bool> {
      auto st = co_await s->accept_stream();
      if (!st) co_return false;
      auto r = co_await (*st)->read_to_end(16);
      if (!r) co_return false;
      // Each co_await binds tighter than &&, so this writes first and finishes only if the write
      // succeeded. The parenthesised && below joins two awaitables instead and runs them side by
      // side.
      co_return co_await (*st)->write_all(*r) && co_await (*st)->finish();
    };
    auto r = co_await (client_side() && server_side());
    co_return std::get<0>(r) && std::get<1>(r);
  };
  EXPECT_TRUE(run(ping()));
}

TEST_F(QuicTransportTest, ClosingEndsThePeersStreamsWithTheCodeAndReason) {
  auto server = endpoint();
  auto client = endpoint();
  auto [c, s] = connect(*client, *server);
  ASSERT_TRUE(c && s);
  auto waiting = [s = s]() -> asio::awaitable<Result<std::shared_ptr<net::Stream>>> {
    co_return co_await s->accept_stream();
  };
  auto closer = [c = c]() -> asio::awaitable<void> {
    // The pause lets accept_stream begin waiting, so that the close has to wake a pending call.
    co_await sleep_for(50ms);
    c->close(1, "refused");
  };
  auto both = [&]() -> asio::awaitable<Result<std::shared_ptr<net::Stream>>> {
    // The closer yields nothing, so the joined result is the waiting side's alone.
    auto r = co_await (waiting() && closer());
    co_return r;
  };
  auto r = run(both());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "closed by the device: error 1 (refused)");
  // The end that closed the connection cannot open streams on it any more either.
  auto again = run(c->open_stream());
  ASSERT_FALSE(again);
}

}  // namespace
}  // namespace bc::test
