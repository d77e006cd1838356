// The local user's row and app settings, on the pool, a pooled connection and a transaction.
#include <gtest/gtest.h>

#include "db/users.hpp"
#include "support/db_fixture.hpp"

using namespace bc;
using namespace bc::db;

// Exercises the settings and user queries on a temporary database, handing the same functions a
// pool, a pooled connection or a transaction's connection. The first test overwrites one key
// through these handles and checks who sees which value before and after a rollback and a commit.
// The second separates a missing user, a valid row and a row with a wrong column type.
TEST(Users, AppSettingsUpsertAndJoinTransactions) {
  test::TestDb tdb;
  // An absent key is a successful read holding nullopt, so the dereference opens the result, not
  // the setting. Reading creates no row.
  EXPECT_EQ(*users::get_app_setting(tdb.pool, "never.written"), std::nullopt);
  EXPECT_EQ(tdb.scalar("SELECT COUNT(*) FROM app_settings"), 0);

  ASSERT_TRUE(users::set_app_setting(tdb.pool, "k", "first"));
  ASSERT_TRUE(users::set_app_setting(tdb.pool, "k", "second"));
  EXPECT_EQ(*users::get_app_setting(tdb.pool, "k"), "second");
  EXPECT_EQ(tdb.scalar("SELECT COUNT(*) FROM app_settings WHERE key = 'k'"), 1);

  auto c = tdb.conn();
  {
    auto tx = Transaction::begin(*c, Transaction::Mode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(users::set_app_setting(tx->conn(), "k", "inside"));
    EXPECT_EQ(*users::get_app_setting(tx->conn(), "k"), "inside");  // the transaction sees its write
    EXPECT_EQ(*users::get_app_setting(tdb.pool, "k"), "second");    // others do not
  }                                                                 // rolled back
  EXPECT_EQ(*users::get_app_setting(*c, "k"), "second");
  {
    auto tx = Transaction::begin(*c);
    ASSERT_TRUE(users::set_app_setting(tx->conn(), "k", "committed"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(*users::get_app_setting(tdb.pool, "k"), "committed");
}

TEST(Users, GetUserReadsKeysAsBytes) {
  test::TestDb tdb;
  auto missing = users::get_user(tdb.pool, "U1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "user not found");

  const std::vector<std::uint8_t> ed(32, 0xed), x(32, 0x00);
  {
    auto c = tdb.conn();
    ASSERT_TRUE(
        c->run("INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at) "
               "VALUES ('U1', 'Ann', ?, ?, 1, 1)",
               ed, x));
    // SQLite accepts text in the key column, so the insert succeeds and the mismatch first shows
    // when get_user reads the row, as a Db error rather than "user not found".
    ASSERT_TRUE(c->exec("INSERT INTO users VALUES ('U2', 'Bad', 'text, not bytes', x'00', 1, 1)"));
  }
  auto u = users::get_user(tdb.pool, "U1");
  ASSERT_TRUE(u) << u.error().display();
  EXPECT_EQ(u->user_id, "U1");
  EXPECT_EQ(u->display_name, "Ann");
  EXPECT_EQ(u->ed25519_pubkey, ed);
  EXPECT_EQ(u->x25519_pubkey, x);  // all-zero bytes survive as 32 bytes

  auto bad = users::get_user(*tdb.conn(), "U2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), AppError::Kind::Db);
}
