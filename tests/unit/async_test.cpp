#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>

#include "util/async.hpp"

using namespace bc;

TEST(AsyncMutex, SerialisesHoldersAcrossWaits) {
  asio::thread_pool pool(4);
  AsyncMutex m;
  std::atomic<int> inside{0}, max_inside{0}, done{0};
  for (int i = 0; i < 50; ++i) {
    asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      int now = ++inside;
      int prev = max_inside.load();
      while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {}
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(200));
      co_await t.async_wait(asio::use_awaitable);
      --inside;
      ++done;
    }, asio::detached);
  }
  pool.join();
  EXPECT_EQ(done, 50);
  EXPECT_EQ(max_inside, 1);
}

TEST(Notify, StoresAtMostOneWakeUp) {
  asio::io_context io;
  Notify n;
  n.notify();
  n.notify();  // second is folded into the first
  int woken = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await n.wait();
    ++woken;
    co_await n.wait();  // no second permit: waits until notified below
    ++woken;
  }, asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woken, 1);
  n.notify();
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woken, 2);
}
