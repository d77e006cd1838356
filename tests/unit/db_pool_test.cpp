// The pool's hand-over of connections to waiting callers.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "db/pool.hpp"
#include "support/temp_dir.hpp"

using namespace bc;
using namespace std::chrono_literals;

// Checks the pool under contention: arrival order, the cap on open connections, expiry, timeout
// and closing. Tests hold the only connection so that other callers must wait, then release it,
// let the wait time out or close the pool. A connection goes back when the object returned by
// acquire() is destroyed, so the scopes in these tests decide when a waiter can proceed.
TEST(DbPool, WaitersAreServedInArrivalOrder) {
  test::TempDir dir;
  auto pool = db::Pool::open(dir.file("p.db"), {.max_connections = 1});
  ASSERT_TRUE(pool);
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while the thread is still
    // waiting.
    waiters.emplace_back([&, i] {
      auto c = pool->acquire();
      ASSERT_TRUE(c);
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    // Each one queues before the next arrives (a fixed pause lost that race on a loaded machine).
    for (int tries = 0; pool->waiting() < static_cast<std::size_t>(i + 1) && tries < 5000; ++tries)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pool->waiting(), static_cast<std::size_t>(i + 1));
  }
  { auto release = std::move(*held); }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(DbPool, ManyCallersNeverExceedTheCap) {
  test::TempDir dir;
  auto pool = db::Pool::open(dir.file("p.db"), {.max_connections = 3});
  ASSERT_TRUE(pool);
  std::atomic<int> inside{0}, most{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto c = pool->acquire();
        if (!c) {
          ++failures;
          continue;
        }
        const int now = ++inside;
        int seen = most.load();
        // Raises the recorded maximum without a lock. A failed exchange reloads `seen`, so the
        // loop ends once this thread's count is stored or another thread has stored one at least
        // as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        if (!(*c)->exec("SELECT 1")) ++failures;
        // Counted down before the connection is returned at the end of the iteration, so the count
        // never exceeds the connections really held.
        --inside;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most.load(), 3);
}

TEST(DbPool, ExpiredConnectionsMakeRoomForWaiters) {
  test::TempDir dir;
  auto pool = db::Pool::open(dir.file("p.db"), {.max_connections = 1, .max_lifetime = 1ms});
  ASSERT_TRUE(pool);
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  // Outlasts the 1 ms lifetime, so the held connection has expired by the time it is returned.
  std::this_thread::sleep_for(5ms);
  std::thread waiter([&] {
    auto c = pool->acquire();  // the expired connection is closed on return; a new one is opened
    EXPECT_TRUE(c);
  });
  std::this_thread::sleep_for(30ms);
  { auto release = std::move(*held); }
  waiter.join();
}

TEST(DbPool, TimeoutAndCloseRefuseWaiters) {
  test::TempDir dir;
  auto pool = db::Pool::open(dir.file("p.db"), {.max_connections = 1, .acquire_timeout = 50ms});
  ASSERT_TRUE(pool);
  auto held = pool->acquire();
  // The same thread asks again while holding the only connection, so nothing can free it and the
  // 50 ms limit has to end the wait.
  auto late = pool->acquire();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "database error: pool timed out while waiting for an open connection");

  auto pool2 = db::Pool::open(dir.file("q.db"), {.max_connections = 1});
  auto held2 = pool2->acquire();
  std::thread waiter([&] {
    auto c = pool2->acquire();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().display(), "database error: attempted to acquire a connection on a closed pool");
  });
  std::this_thread::sleep_for(30ms);
  // The connection is still held here, so only closing the pool can end the wait with the expected
  // message.
  pool2->close();
  waiter.join();
}
