/*
 * Exercises the SQLite connection pool on a throwaway database file: a connection borrowed with
 * acquire runs statements and transactions, goes back when its handle is destroyed, and close ends
 * further borrowing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "db/pool.hpp"
#include "support/temp_dir.hpp"

using namespace bc;
using namespace bc::db;

TEST(Sqlite, BindStepAndRollbackOnDrop) {
  test::TempDir dir;
  auto pool = Pool::open(dir.file("t.db"));
  ASSERT_TRUE(pool) << pool.error().display();
  auto c = pool->acquire();
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->exec("CREATE TABLE t (a INTEGER, b TEXT, c BLOB)"));
  // The quote in the bound text must stay data, and the empty vector must be stored as a
  // zero-length blob, not NULL.
  ASSERT_TRUE((*c)->run("INSERT INTO t VALUES (?1, ?2, ?3)", std::int64_t{1}, "x'); DROP TABLE t; --",
                        std::vector<std::uint8_t>{}));
  {
    auto tx = Transaction::begin(**c, Transaction::Mode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*c)->run("INSERT INTO t VALUES (2, 'y', NULL)"));
  }  // dropped: rolled back
  auto st = (*c)->prepare("SELECT a, b, c, typeof(c) FROM t ORDER BY a");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->int64(0), 1);
  EXPECT_EQ(st->text(1), "x'); DROP TABLE t; --");
  EXPECT_EQ(st->text(3), "blob");
  EXPECT_FALSE(*st->step());
}

TEST(Sqlite, PoolCapsConnectionsAndServesWaiters) {
  test::TempDir dir;
  PoolOptions o;
  o.max_connections = 2;
  o.acquire_timeout = std::chrono::milliseconds(200);
  auto pool = Pool::open(dir.file("t.db"), o);
  ASSERT_TRUE(pool);
  auto a = pool->acquire();
  auto b = pool->acquire();
  ASSERT_TRUE(a && b);
  // Both connections are out, so this call waits the full 200 ms and then fails.
  auto timed_out = pool->acquire();
  ASSERT_FALSE(timed_out);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The local handle dies with the lambda, about 50 ms in, which frees a connection well within
    // the main thread's 200 ms wait.
    auto drop = std::move(*a);
  });
  auto c = pool->acquire();
  releaser.join();
  EXPECT_TRUE(c);
  pool->close();
  EXPECT_FALSE(pool->acquire());
}
