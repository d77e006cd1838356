// The in-memory transport the peer tests run on: exchanges, limits, cancellation and endings.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "net/within.hpp"
#include "support/memory_transport.hpp"
#include "util/runtime.hpp"

namespace bc::test {
namespace {

using namespace std::chrono_literals;

// Serves one stream at a time until accept_stream fails, which ends the coroutine. A failed read
// gives up that stream alone, so the loop outlives the streams that the test below lets time out.
asio::awaitable<void> echo(std::shared_ptr<net::Connection> c) {
  for (;;) {
    auto s = co_await c->accept_stream();
    if (!s) co_return;
    auto bytes = co_await (*s)->read_to_end(1 << 20);
    if (!bytes) continue;
    (void)co_await (*s)->write_all(*bytes);
    (void)co_await (*s)->finish();
  }
}

// finish has to come before the read: echo answers only after reading to the end, so without it
// both sides would wait. The text is taken by value because the view into it must stay valid while
// the coroutine is suspended.
asio::awaitable<Result<std::string>> ask(std::shared_ptr<net::Connection> c, std::string text) {
  BC_CO_TRY(auto s, co_await c->open_stream());
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  BC_CO_TRY_VOID(co_await s->write_all(view));
  BC_CO_TRY_VOID(co_await s->finish());
  BC_CO_TRY(auto bytes, co_await s->read_to_end(1 << 20));
  co_return std::string(bytes.begin(), bytes.end());
}

TEST(MemoryTransport, ExchangesLimitsAndEndings) {
  Runtime rt(4, 1);
  auto network = MemoryNetwork::create();
  auto server = network->add(MemoryNetwork::new_node_id(), rt.executor());
  auto client = network->add(MemoryNetwork::new_node_id(), rt.executor());
  // The handler only spawns echo and returns, so accepting does not wait for the exchange.
  server->on_accept([&rt](std::shared_ptr<net::Connection> c) { rt.spawn(echo(std::move(c))); });
  for (int round = 0; round < 50; ++round) {
    auto c = rt.block_on(client->connect(server->node_id(), {}));
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->remote_node_id(), server->node_id());
    for (int i = 0; i < 5; ++i) {
      auto r = rt.block_on(ask(*c, "hello " + std::to_string(i)));
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, "hello " + std::to_string(i));
    }
    // A read that waits past its deadline is cancelled and resets its stream.
    auto s = rt.block_on((*c)->open_stream());
    ASSERT_TRUE(s);
    // Nothing was written or finished on this stream, so no answer can come and the 20 ms deadline
    // decides the result.
    auto timed = rt.block_on(net::within((*s)->read_to_end(10), 20ms));
    EXPECT_FALSE(timed);
  }
  auto c = rt.block_on(client->connect(server->node_id(), {}));
  ASSERT_TRUE(c);
  (*c)->close(7, "bye");
  // Once the connection is closed, the exchange must end with an error and not leave block_on
  // waiting.
  auto after = rt.block_on(ask(*c, "x"));
  EXPECT_FALSE(after);
  rt.stop();
}

}  // namespace
}  // namespace bc::test
