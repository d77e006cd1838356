#include "db/db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/log.hpp"
#include "util/time.hpp"
#include "util/ulid.hpp"

namespace bc::db {
namespace {

// Creates the file owner-only before SQLite sees it: SQLite would create it with 0644 (less the
// umask), and its -wal and -shm files copy the database file's mode. An existing file is kept as
// it is. Failures are left for SQLite to report when it opens the path.
void precreate_private(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

// A store SQLite cannot read in full is refused before anything writes to it, naming the file:
// migrations, seed rows and a first-launch identity would otherwise be built on what is left.
// A new (absent or empty) file has nothing to check.
Status check_integrity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return {};
  auto damaged = [&](std::string_view why) {
    return AppError::db("the database file " + path + " is damaged (" + std::string(why) + "); it was left as it is");
  };
  BC_TRY(auto c, Connection::open(path, 1));
  sqlite3_busy_timeout(c->raw(), 5000);
  // Corruption shows either as an error of the check itself or as its findings.
  auto is_damage = [&] {
    const int code = sqlite3_errcode(c->raw()) & 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
  };
  auto check = c->prepare("PRAGMA quick_check");
  if (!check) return fail(is_damage() ? damaged(check.error().detail()) : check.error());
  auto row = check->step();
  if (!row) return fail(is_damage() ? damaged(row.error().detail()) : row.error());
  if (!*row) return fail(damaged("the integrity check gave no answer"));
  const std::string first = check->text(0);
  if (first != "ok") return fail(damaged(first));
  return {};
}

Status seed(const Pool& pool) {
  BC_TRY(auto c, pool.acquire());
  {
    BC_TRY(auto st, c->prepare("SELECT team_id FROM teams WHERE is_personal = 1 AND is_deleted = 0"));
    BC_TRY(bool live, st.step());
    if (live) return {};
  }
  const std::int64_t now = now_ms();
  BC_TRY_VOID(c->run("INSERT INTO teams (team_id, name, description, is_personal, created_at, updated_at) "
                     "VALUES (?, 'Personal', 'Your private vault', 1, ?, ?)",
                     new_ulid(), now, now));
  BC_TRY_VOID(c->run("INSERT INTO smart_views (id, name, query, position, created_at) "
                     "VALUES (?, 'Untagged', 'is:untagged', 0, ?)",
                     new_ulid(), now));
  return {};
}

}  // namespace

Status prepare_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // Create parents one by one with 0700 so that no directory of ours is ever wider.
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (std::filesystem::is_directory(partial, ec)) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return fail(AppError::io(std::strerror(errno)));
  }
  if (!std::filesystem::is_directory(dir, ec)) return fail(AppError::io(std::strerror(ENOTDIR)));
  return {};
}

Result<Pool> open(const std::string& path) { return open(path, migrations::embedded()); }

Result<Pool> open(const std::string& path, std::span<const migrations::Migration> set) {
  BC_TRY_VOID(check_integrity(path));
  precreate_private(path);
  BC_TRY(Pool pool, Pool::open(path));
  {
    BC_TRY(auto c, pool.acquire());
    BC_TRY_VOID(migrations::repair_line_endings(*c, set));
    BC_TRY(const std::int64_t before, migrations::applied_version(*c));
    BC_TRY_VOID(migrations::run(*c, set));
    BC_TRY(const std::int64_t after, migrations::applied_version(*c));
    if (after != before) logger("brindlecrest_lib::db")->info("database migrated from version {} to {}", before, after);
  }
  BC_TRY_VOID(seed(pool));
  return pool;
}

Result<std::int64_t> applied_version(const Pool& pool) {
  BC_TRY(auto c, pool.acquire());
  return migrations::applied_version(*c);
}

}  // namespace bc::db
