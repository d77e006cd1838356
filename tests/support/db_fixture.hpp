#pragma once
// A fresh, fully migrated database in its own temporary directory, for tests of any module that
// stores data. The database is opened with db::open exactly as at start-up, so it holds the seed
// rows (one Personal workspace with its outbox entry, the "Untagged" smart view).
//
//   TEST_F(DbTest, Something) { auto c = db.conn(); ... db.pool ... db.personal_team_id() ... }
//   or, outside a gtest fixture:   bc::test::TestDb db;
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "support/temp_dir.hpp"

namespace bc::test {

class TestDb {
public:
  TestDb() : path(dir.file("brindlecrest.db")) {
    auto p = db::open(path);
    if (!p) {
      std::fprintf(stderr, "TestDb: could not open %s: %s\n", path.c_str(), p.error().display().c_str());
      std::abort();
    }
    pool = std::move(*p);
  }
  ~TestDb() { pool.close(); }
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  // A pooled connection; aborts the test program when none can be had (the pool is private).
  db::PooledConnection conn() const {
    auto c = pool.acquire();
    if (!c) {
      std::fprintf(stderr, "TestDb: %s\n", c.error().display().c_str());
      std::abort();
    }
    return std::move(*c);
  }

  // The first column of the first row of a constant query as an integer (0 without a row), for
  // counting rows in assertions: db.scalar("SELECT COUNT(*) FROM oplog_outbox").
  std::int64_t scalar(std::string_view sql) const {
    auto c = conn();
    auto st = c->prepare(sql);
    if (!st) {
      ADD_FAILURE() << st.error().display() << " in " << sql;
      return 0;
    }
    auto row = st->step();
    if (!row) {
      ADD_FAILURE() << row.error().display() << " in " << sql;
      return 0;
    }
    return *row ? st->int64(0) : 0;
  }

  // The same for a text result ("" without a row).
  std::string scalar_text(std::string_view sql) const {
    auto c = conn();
    auto st = c->prepare(sql);
    if (!st) {
      ADD_FAILURE() << st.error().display() << " in " << sql;
      return {};
    }
    auto row = st->step();
    if (!row) {
      ADD_FAILURE() << row.error().display() << " in " << sql;
      return {};
    }
    return *row ? st->text(0) : std::string();
  }

  // The seeded Personal workspace.
  std::string personal_team_id() const {
    return scalar_text(
        "SELECT team_id FROM teams WHERE is_personal = 1 AND is_deleted = 0 ORDER BY created_at LIMIT 1");
  }

  TempDir dir;
  std::string path;
  db::Pool pool;
};

// gtest fixture form: each test gets its own migrated database as `db`.
class DbTest : public ::testing::Test {
protected:
  TestDb db;
};

}  // namespace bc::test
