// Opening the store: files and modes, the version line, seed rows, and a second start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "db/db.hpp"
#include "support/db_fixture.hpp"
#include "support/log_capture.hpp"

using namespace bc;

namespace {

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so a
// plain 0600 file compares equal to 0600. The struct starts zeroed, so a failed stat gives mode 0
// as well as its own failure.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Reads the first column of the first row as an integer. The query has to yield a row: COUNT(*)
// gives one even for an empty table, while the rootpage lookup further down needs its table to
// exist.
std::int64_t count(const db::Pool& pool, const char* sql) {
  auto c = pool.acquire();
  auto st = (*c)->prepare(sql);
  EXPECT_TRUE(st) << st.error().display();
  EXPECT_TRUE(*st->step());
  return st->int64(0);
}

void exec(const db::Pool& pool, const char* sql) {
  auto c = pool.acquire();
  ASSERT_TRUE((*c)->exec(sql));
}

}  // namespace

TEST(DbOpen, DataDirectoryAndFilesAreOwnerOnly) {
  test::TempDir dir;
  // Neither level exists yet, so the checks below cover the parent that gets created on the way as
  // well as the directory asked for.
  const auto data = dir.path() / "share" / "brindlecrest";
  ASSERT_TRUE(db::prepare_data_dir(data));
  EXPECT_EQ(mode_of(dir.path() / "share"), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  ASSERT_TRUE(db::prepare_data_dir(data));  // already there: fine

  const auto path = (data / "brindlecrest.db").string();
  auto pool = db::open(path);
  ASSERT_TRUE(pool) << pool.error().display();
  EXPECT_EQ(mode_of(path), 0600u);
  // The pool has to be open here, because SQLite removes the -wal file when the last connection
  // closes normally.
  EXPECT_EQ(mode_of(path + "-wal"), 0600u);

  // A file where the directory should be is an io error; a database path in a missing directory
  // is the database's own error.
  const auto file = dir.path() / "plain";
  // The temporary stream closes at the end of the statement, so the plain file is on disk before a
  // directory is requested beneath it.
  std::ofstream(file) << "x";
  auto bad = db::prepare_data_dir(file / "sub");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), AppError::Kind::Io);
  auto missing = db::open((dir.path() / "nowhere" / "brindlecrest.db").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppError::Kind::Db);
  EXPECT_TRUE(missing.error().display().starts_with("database error: ")) << missing.error().display();
}

TEST(DbOpen, FreshDatabaseIsMigratedAndSeededOnce) {
  test::TempDir dir;
  const auto path = dir.file("brindlecrest.db");
  // The capture spans both starts, which is what lets the last size check show that the second one
  // added no line.
  test::LogCapture log;
  {
    auto pool = db::open(path);
    ASSERT_TRUE(pool) << pool.error().display();
    // This is the highest version, not a count: nine migrations are recorded, with no version 9
    // among them.
    EXPECT_EQ(*db::applied_version(*pool), 10);
    EXPECT_EQ(log.lines("brindlecrest_lib::db"),
              std::vector<std::string>{"brindlecrest_lib::db|info|database migrated from version 0 to 10"});
    // Versions 1 to 8 and 10, in that order, each recorded as successful with its description.
    auto c = pool->acquire();
    // Migrations recorded at the same installed_on are put in order by version.
    auto st = (*c)->prepare("SELECT group_concat(version || ':' || description || ':' || success, ',') FROM "
                            "(SELECT * FROM _schema_migrations ORDER BY installed_on, version)");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->text(0), "1:initial:1,2:credential metadata:1,3:known hosts:1,4:forwards and cert authorities:1,"
                           "5:identity and oplog:1,6:peers:1,7:sync:1,8:teams:1,10:os detection:1");
  }
  auto pool = db::open(path);
  ASSERT_TRUE(pool);
  // All the conditions sit in one WHERE, so a result of 1 means a single row meets them together.
  // The unfiltered count that follows rules out a second row of another shape.
  EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM teams WHERE is_personal = 1 AND is_deleted = 0 AND name = 'Personal' "
                         "AND description = 'Your private vault' AND created_at = updated_at AND length(team_id) = 26"),
            1);
  EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM teams"), 1);
  EXPECT_EQ(count(*pool,
                  "SELECT COUNT(*) FROM smart_views WHERE name = 'Untagged' AND query = 'is:untagged' AND position = 0 "
                  "AND created_at = (SELECT created_at FROM teams)"),
            1);
  EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM smart_views"), 1);
  // The workspace waits in the outbox for the first signing; the view is device-local.
  EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM oplog_outbox WHERE target_table = 'teams' AND old_row IS NULL "
                         "AND record_id = (SELECT team_id FROM teams)"),
            1);
  EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM oplog_outbox"), 1);
  // The second start migrated nothing and logged nothing.
  EXPECT_EQ(log.lines("brindlecrest_lib::db").size(), 1u);
  EXPECT_EQ(*db::applied_version(*pool), 10);
}

// The live personal workspace alone decides whether to seed. The first start creates workspace and
// view, the second finds the workspace live and leaves the view missing, and the third finds it
// marked deleted and creates both again.
TEST(DbOpen, SeedFollowsTheLivePersonalWorkspace) {
  test::TempDir dir;
  const auto path = dir.file("brindlecrest.db");
  {
    auto pool = db::open(path);
    ASSERT_TRUE(pool);
    // The user deleted the view: a live workspace means nothing is created again.
    exec(*pool, "DELETE FROM smart_views");
  }
  {
    auto pool = db::open(path);
    ASSERT_TRUE(pool);
    EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM smart_views"), 0);
    exec(*pool, "UPDATE teams SET is_deleted = 1");
  }
  auto pool = db::open(path);
  ASSERT_TRUE(pool);
  // The row marked deleted stays in the table, so the new workspace makes two, of which one is
  // live.
  EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM teams WHERE is_personal = 1"), 2);
  EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM teams WHERE is_personal = 1 AND is_deleted = 0"), 1);
  EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM smart_views WHERE name = 'Untagged'"), 1);
}

TEST(DbOpen, PooledConnectionsCarryTheStoreSettings) {
  test::TestDb db;
  // The leases are held together so that each one is a different connection; one given back inside
  // the loop could be handed out again.
  std::vector<db::PooledConnection> leases;
  for (int i = 0; i < 8; ++i) leases.push_back(db.conn());  // every connection of the pool
  for (auto& c : leases) {
    // Apart from the journal mode, which WAL stores in the file, these settings belong to a
    // connection, so checking a single lease would prove nothing about the others.
    auto st = c->prepare(
        "SELECT (SELECT journal_mode FROM pragma_journal_mode), (SELECT synchronous FROM pragma_synchronous), "
        "(SELECT foreign_keys FROM pragma_foreign_keys), (SELECT timeout FROM pragma_busy_timeout)");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->text(0), "wal");
    EXPECT_EQ(st->int64(1), 1);  // NORMAL
    EXPECT_EQ(st->int64(2), 1);
    EXPECT_EQ(st->int64(3), 5000);
  }
}

TEST(DbOpen, ADamagedStoreIsRefusedNamingTheFileAndLeftAsItIs) {
  struct Case {
    const char* name;
    void (*damage)(std::string& bytes, std::size_t page_size, std::int64_t filler_root);
  };
  const Case cases[] = {
      {"header overwritten", [](std::string& b, std::size_t, std::int64_t) { b.replace(0, 16, "not a database!!"); }},
      {"a table page overwritten",
       [](std::string& b, std::size_t page, std::int64_t root) {
         // SQLite numbers pages from 1: with root 5 and a page size of 4096, the overwritten bytes
         // start at 16384. The file keeps its length, so only the content can give the damage
         // away.
         b.replace(static_cast<std::size_t>(root - 1) * page, page, std::string(page, '\xab'));
       }},
      {"cut short", [](std::string& b, std::size_t, std::int64_t) { b.resize(b.size() / 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir.file("brindlecrest.db");
    std::int64_t root = 0, page_size = 0;
    {
      auto pool = db::open(path);
      ASSERT_TRUE(pool);
      // A table of many pages in the middle of the file, whose root the damage can aim at.
      exec(*pool, "CREATE TABLE filler (x TEXT)");
      // 2000 rows of 200 characters make about 400 kB, so most of the file is filler.
      exec(*pool, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                  "INSERT INTO filler SELECT printf('%0200d', i) FROM n");
      exec(*pool, "INSERT INTO app_settings (key, value) VALUES ('after', 'filler')");
      root = count(*pool, "SELECT rootpage FROM sqlite_master WHERE name = 'filler'");
      page_size = count(*pool, "SELECT page_size FROM pragma_page_size");
      // Closing the last connection moves the WAL content into the main file. Without it the bytes
      // read below could lack recent pages, and the damage would not act on the whole store.
      pool->close();
    }
    ASSERT_FALSE(std::filesystem::exists(path + "-wal"));  // all of it is in the file itself
    std::string bytes;
    {
      std::ifstream in(path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The damaged bytes stay in memory as the reference for the comparison after the refused open.
    c.damage(bytes, static_cast<std::size_t>(page_size), root);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

    // Started only now, so the migration line from building the healthy store is not captured.
    test::LogCapture log;
    auto refused = db::open(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Db);
    const std::string text = refused.error().display();
    EXPECT_TRUE(text.starts_with("database error: the database file " + path + " is damaged (")) << text;
    EXPECT_TRUE(text.ends_with("); it was left as it is")) << text;
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    EXPECT_TRUE(log.lines("brindlecrest_lib::db").empty());  // no migration ran
  }
}
