/*
 * Implements the statement, connection and transaction wrappers over the sqlite3 C API.
 * Connection::prepare lends out statements from a cache keyed by SQL text, and a Statement gives
 * its handle back, or finalizes a private one, when it is dropped. Bind errors are kept in the
 * statement and surface at the next step, so binds can be chained without checks. A Statement
 * holds a plain pointer to its Connection and must be dropped before it.
 */
#include "db/sqlite.hpp"

#include <utility>

namespace bc::db {

// sqlite3_errmsg describes the latest call on the handle, so its text is used only while the
// handle's code still equals rc; otherwise the generic text for rc is returned. A null db also
// gets the generic text.
AppError sqlite_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (db && sqlite3_errcode(db) != rc && rc != SQLITE_OK) msg = sqlite3_errstr(rc);
  return AppError::db(msg ? msg : "unknown error");
}

// ---- Statement ------------------------------------------------------------------------------

Statement::Statement(Statement&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)),
      stmt_(std::exchange(o.stmt_, nullptr)),
      cached_(o.cached_),
      bind_error_(std::move(o.bind_error_)),
      bind_failed_(o.bind_failed_) {}

// The statement held so far is released first, or its cache entry would stay marked in use.
// Emptying the source keeps its destructor from releasing the same handle again.
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::exchange(o.owner_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    cached_ = o.cached_;
    bind_error_ = std::move(o.bind_error_);
    bind_failed_ = o.bind_failed_;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (!stmt_) return;
  if (cached_ && owner_) {
    owner_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

namespace {
// Keeps only the first failure of a chain of binds; later ones do not overwrite it.
Statement& note(Statement& s, int rc, bool& failed, AppError& err, sqlite3_stmt* st) {
  if (rc != SQLITE_OK && !failed) {
    failed = true;
    err = sqlite_error(sqlite3_db_handle(st), rc);
  }
  return s;
}
}  // namespace

Statement& Statement::bind(int i, std::int64_t v) {
  return note(*this, sqlite3_bind_int64(stmt_, i, v), bind_failed_, bind_error_, stmt_);
}
Statement& Statement::bind(int i, double v) {
  return note(*this, sqlite3_bind_double(stmt_, i, v), bind_failed_, bind_error_, stmt_);
}
Statement& Statement::bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before the statement is stepped.
  return note(*this, sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8), bind_failed_,
              bind_error_, stmt_);
}
Statement& Statement::bind(int i, std::span<const std::uint8_t> blob) {
  // A zero-length blob must stay a blob, not NULL.
  static const std::uint8_t empty = 0;
  // SQLite binds NULL when the pointer is null, whatever the length, and an empty span may carry a
  // null pointer.
  const void* p = blob.empty() ? &empty : blob.data();
  return note(*this, sqlite3_bind_blob64(stmt_, i, p, blob.size(), SQLITE_TRANSIENT), bind_failed_, bind_error_, stmt_);
}
Statement& Statement::bind(int i, Null) {
  return note(*this, sqlite3_bind_null(stmt_, i), bind_failed_, bind_error_, stmt_);
}

Result<bool> Statement::step() {
  // A statement with a failed bind never runs, so a write cannot go through with a parameter
  // missing.
  if (bind_failed_) return fail(bind_error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(sqlite3_db_handle(stmt_), rc));
}

Status Statement::run() {
  for (;;) {
    BC_TRY(bool row, step());
    if (!row) return {};
  }
}

// Clears the bindings as well, because sqlite3_reset alone keeps them and a parameter left unbound
// next time would reuse the old value.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_failed_ = false;
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Statement::text(int col) const {
  // The text call must come before the byte count, since it may convert the value to UTF-8 and
  // change its length. SQL NULL becomes an empty string here; opt_text keeps the two apart.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
}
std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}
std::optional<std::int64_t> Statement::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}
std::vector<std::uint8_t> Statement::blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}
int Statement::columns() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

// ---- Connection -----------------------------------------------------------------------------

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, std::size_t cache_capacity) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own lock on the connection, so only one thread may use it at a time.
  // NOFOLLOW refuses a path that is a symbolic link.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, which holds the message and must be closed, so the
    // error is built before the close.
    AppError e = sqlite_error(db, rc);
    sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db, cache_capacity));
}

Connection::~Connection() {
  // Cached statements are finalized first, since sqlite3_close_v2 keeps the database open until
  // its last statement is gone.
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  sqlite3_close_v2(db_);
}

AppError Connection::error() const { return sqlite_error(db_, sqlite3_errcode(db_)); }

Result<Statement> Connection::prepare(std::string_view sql) {
  std::string key(sql);
  if (auto it = cache_.find(key); it != cache_.end()) {
    if (!it->second.in_use) {
      it->second.in_use = true;
      // splice moves the list node without invalidating iterators, so the one stored in the cache
      // entry stays valid.
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      return Statement(this, it->second.stmt, true);
    }
    // The same text is already stepping (nested use): hand out a private copy.
    sqlite3_stmt* s = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &s, nullptr);
    if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
    return Statement(this, s, false);
  }
  sqlite3_stmt* s = nullptr;
  const int rc =
      sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  // Blank or comment-only SQL compiles without an error but yields no statement.
  if (!s) return fail(AppError::db("empty statement"));
  // Evict the least recently used idle statement when full.
  if (cache_.size() >= capacity_) {
    for (auto it = lru_.rbegin(); it != lru_.rend(); ++it) {
      auto found = cache_.find(*it);
      if (found != cache_.end() && !found->second.in_use) {
        sqlite3_finalize(found->second.stmt);
        lru_.erase(found->second.lru);
        cache_.erase(found);
        break;
      }
    }
  }
  lru_.push_front(key);
  cache_.emplace(std::move(key), Cached{s, true, lru_.begin()});
  return Statement(this, s, true);
}

void Connection::give_back(sqlite3_stmt* s) {
  // The reset ends a run that stopped on a row, which could otherwise hold a read lock for as long
  // as the statement sits in the cache.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  const char* sql = sqlite3_sql(s);
  if (sql) {
    if (auto it = cache_.find(sql); it != cache_.end() && it->second.stmt == s) {
      it->second.in_use = false;
      return;
    }
  }
  sqlite3_finalize(s);
}

Status Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return fail(AppError::db(std::move(msg)));
  }
  return {};
}

// ---- Transaction ----------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& c, Mode mode) {
  BC_TRY_VOID(c.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  // Built only after BEGIN succeeded, so the destructor cannot roll back a transaction that an
  // outer caller started.
  return Transaction(&c);
}

Transaction::~Transaction() {
  // SQLite ends the transaction by itself on some errors, such as a full disk, and a ROLLBACK
  // would then fail.
  if (conn_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

Status Transaction::commit() {
  if (!conn_) return fail(AppError::db("transaction already finished"));
  // Clearing conn_ up front makes a second commit an error and leaves the destructor nothing to
  // do; conn() and the arrow operator must not be used from here on.
  Connection* c = std::exchange(conn_, nullptr);
  if (auto r = c->exec("COMMIT"); !r) {
    // A COMMIT that fails, for instance because the database is busy, can leave the transaction
    // open, so it is ended here before the connection is used again.
    if (c->in_transaction()) (void)c->exec("ROLLBACK");
    return r;
  }
  return {};
}

}  // namespace bc::db
