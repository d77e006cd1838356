// The migration runner's guard of the recorded history: line-ending repair, refusals, and a
// failing script.
#include <gtest/gtest.h>

#include <vector>

#include "db/db.hpp"
#include "db/migrations.hpp"
#include "support/db_fixture.hpp"
#include "support/log_capture.hpp"

using namespace bc;
namespace mig = bc::db::migrations;

namespace {

// Puts a carriage return before each line feed: "a\nb\n" grows from 4 to 6 characters. The input
// must hold line feeds only, because an existing "\r\n" would become "\r\r\n" and give a digest
// that matches neither form.
std::string to_crlf(std::string_view lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A fresh database at version 10, closed again.
std::string fresh(const test::TempDir& dir) {
  const auto path = dir.file("brindlecrest.db");
  auto pool = db::open(path);
  // The message behind << is built only when the check fails, so error() isn't asked for on a pool
  // that opened.
  EXPECT_TRUE(pool) << pool.error().display();
  return path;
}

// Runs statements on a raw connection to the file (outside the store's own open).
void tamper(const std::string& path, const std::function<void(db::Connection&)>& f) {
  auto c = db::Connection::open(path);
  // ASSERT leaves only this helper, not the calling test; the failure is still recorded, but the
  // test carries on.
  ASSERT_TRUE(c);
  f(**c);
}

// Returns the digest as the file holds it now, read over a raw connection so that no repair runs
// in between.
std::vector<std::uint8_t> stored_checksum(const std::string& path, std::int64_t version) {
  auto c = db::Connection::open(path);
  auto st = (*c)->prepare("SELECT checksum FROM _schema_migrations WHERE version = ?");
  st->bind_all(version);
  EXPECT_TRUE(*st->step());
  return st->blob(0);
}

}  // namespace

TEST(Migrations, EmbeddedScriptsAreTheNineVersionsWithLineFeeds) {
  std::vector<std::int64_t> versions;
  for (const auto& m : mig::embedded()) {
    versions.push_back(m.version);
    // The rest of the tests build on this: to_crlf gives the right counterpart of a script only if
    // the script holds no carriage return.
    EXPECT_EQ(m.script.find('\r'), std::string_view::npos) << m.version;
    EXPECT_EQ(m.checksum, mig::sha384(m.script));
  }
  // The list skips 9. A gap is allowed, and the test of refused histories uses that number as its
  // unknown version.
  EXPECT_EQ(versions, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 10}));
  // SHA-384 of "abc" (FIPS 180-2 example).
  const auto abc = mig::sha384("abc");
  // The digest has 48 bytes; comparing the first and the last one also shows that it is stored in
  // the right order.
  EXPECT_EQ(abc[0], 0xcb);
  EXPECT_EQ(abc[47], 0xa7);
}

// Swaps the recorded digests for those of the CRLF form and opens the database again. The open
// must succeed, log one line per migration and put this build's own digests back.
TEST(Migrations, ChecksumsOfTheOtherLineEndingsAreAcceptedAndRewritten) {
  test::TempDir dir;
  const auto path = fresh(dir);
  tamper(path, [](db::Connection& c) {
    for (const auto& m : mig::embedded()) {
      const auto crlf = mig::sha384(to_crlf(m.script));
      ASSERT_TRUE(c.run("UPDATE _schema_migrations SET checksum = ? WHERE version = ?",
                        std::span<const std::uint8_t>(crlf), m.version));
    }
  });
  // Created after the setup, so it sees nothing of the first open, which applied the migrations.
  test::LogCapture log;
  auto pool = db::open(path);
  ASSERT_TRUE(pool) << pool.error().display();
  std::vector<std::string> want;
  for (const auto& m : mig::embedded()) {
    want.push_back(fmt::format(
        "brindlecrest_lib::db|info|migration {} was applied by a build with other line endings; accepting it",
        m.version));
    const auto sum = stored_checksum(path, m.version);
    // The form with four iterators also compares the lengths, so a digest cut short can't pass.
    EXPECT_TRUE(std::equal(sum.begin(), sum.end(), m.checksum.begin(), m.checksum.end())) << m.version;
  }
  EXPECT_EQ(log.lines("brindlecrest_lib::db"), want);  // and no migration line
}

TEST(Migrations, ABuildWithCarriageReturnsAcceptsLineFeedChecksums) {
  // This build's copy of a script has CRLF line ends; the database recorded the LF digest.
  test::TempDir dir;
  const std::string lf = "CREATE TABLE a (x INTEGER);\nCREATE TABLE b (y INTEGER);\n";
  const std::string crlf = to_crlf(lf);
  // Same version and name in both sets; only the line ends of the script differ, so the digest
  // alone decides.
  const std::vector lf_build{mig::make(1, "first", lf)}, crlf_build{mig::make(1, "first", crlf)};
  auto c = db::Connection::open(dir.file("t.db"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(mig::run(**c, lf_build));
  // Running doesn't repair by itself. The repair has to come first, as in the two calls below, or
  // the recorded LF digest counts as a different script.
  EXPECT_FALSE(mig::run(**c, crlf_build));  // unrepaired: refused
  test::LogCapture log;
  ASSERT_TRUE(mig::repair_line_endings(**c, crlf_build));
  ASSERT_TRUE(mig::run(**c, crlf_build));
  auto st = (*c)->prepare("SELECT checksum FROM _schema_migrations WHERE version = 1");
  ASSERT_TRUE(*st->step());
  // The stored digest now belongs to the CRLF form: the repair rewrites towards the build that
  // runs it, whichever form that has.
  EXPECT_EQ(st->blob(0), std::vector<std::uint8_t>(crlf_build[0].checksum.begin(), crlf_build[0].checksum.end()));
  EXPECT_EQ(log.lines("brindlecrest_lib::db").size(), 1u);
}

// Each case spoils one thing in the recorded history of a sound database, and the next open must
// refuse it with the exact text. A checksum cut to 47 bytes is treated like that of another
// script.
TEST(Migrations, HistoriesThatDoNotMatchThisBuildAreRefused) {
  struct Case {
    const char* what;
    const char* sql;  // applied to a fresh database at version 10
    const char* text;
  } cases[] = {
      {"checksum of neither line-end form", "UPDATE _schema_migrations SET checksum = zeroblob(48) WHERE version = 3",
       "migration error: migration 3 was applied with a different script"},
      {"checksum of the wrong length",
       "UPDATE _schema_migrations SET checksum = substr(checksum, 1, 47) WHERE version = 5",
       "migration error: migration 5 was applied with a different script"},
      {"version this build does not embed",
       "INSERT INTO _schema_migrations (version, description, installed_on, success, checksum, execution_time) "
       "VALUES (9, 'later', 0, 1, zeroblob(48), 0)",
       "migration error: migration 9 was applied but is unknown to this build"},
      {"partly applied migration", "UPDATE _schema_migrations SET success = 0 WHERE version = 10",
       "migration error: migration 10 is partially applied; the database needs repair"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    test::TempDir dir;
    // A new file for each case, because the damage done by one would hide that of the next.
    const auto path = fresh(dir);
    tamper(path, [&](db::Connection& c) { ASSERT_TRUE(c.exec(k.sql)); });
    test::LogCapture log;
    auto pool = db::open(path);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().kind(), AppError::Kind::Migrate);
    EXPECT_EQ(pool.error().display(), k.text);
    // A refused open logs nothing, so no line may claim that a repair or a migration took place.
    EXPECT_TRUE(log.lines("brindlecrest_lib::db").empty());
  }
}

TEST(Migrations, AFailingScriptIsRolledBackWithItsRowAndEarlierOnesStay) {
  test::TempDir dir;
  const auto path = dir.file("brindlecrest.db");
  // A copy of the real scripts with one more at the end, so that ten versions' worth of schema is
  // in place before the failure.
  std::vector<mig::Migration> set(mig::embedded().begin(), mig::embedded().end());
  // The first statement works and the second fails, which leaves a table behind unless the script
  // runs in a transaction.
  set.push_back(
      mig::make(11, "broken", "CREATE TABLE half_done (x INTEGER);\nINSERT INTO no_such_table VALUES (1);\n"));
  test::LogCapture log;
  auto pool = db::open(path, set);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().kind(), AppError::Kind::Migrate);
  // Compares the start only, so text after the SQLite message doesn't matter.
  EXPECT_TRUE(
      pool.error().display().starts_with("migration error: migration 11 (broken) failed: no such table: no_such_table"))
      << pool.error().display();
  EXPECT_TRUE(log.lines("brindlecrest_lib::db").empty());

  {
    auto c = db::Connection::open(path);
    ASSERT_TRUE(c);
    // The earlier migrations stay applied, so a failure undoes its own script and not the whole
    // run.
    EXPECT_EQ(*mig::applied_version(**c), 10);
    auto st =
        (*c)->prepare("SELECT (SELECT COUNT(*) FROM sqlite_master WHERE name = 'half_done'), "
                      "(SELECT COUNT(*) FROM _schema_migrations WHERE version = 11), (SELECT COUNT(*) FROM teams)");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->int64(0), 0);
    EXPECT_EQ(st->int64(1), 0);
    EXPECT_EQ(st->int64(2), 0);  // the open stopped before the seed
  }
  // A build without the broken script opens the same file normally.
  auto again = db::open(path);
  // This works because version 11 left no row behind; a recorded version that the build doesn't
  // embed would be refused.
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*db::applied_version(*again), 10);
}

// Pool::open, unlike db::open, runs no migrations, so the file has no _schema_migrations table.
// The version is then 0 and not an error.
TEST(Migrations, AppliedVersionWithoutBookkeepingIsZero) {
  test::TempDir dir;
  auto pool = db::Pool::open(dir.file("plain.db"));
  ASSERT_TRUE(pool);
  EXPECT_EQ(*db::applied_version(*pool), 0);
}
