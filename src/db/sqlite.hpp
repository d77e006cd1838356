#pragma once
// A thin RAII layer over the sqlite3 C API: connections with a statement cache, statements with
// bound parameters, and transactions that roll back when dropped. SQL text is always a constant;
// values travel only as bound parameters.
#include <sqlite3.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/error.hpp"

namespace bc::db {

class Connection;

// Binds one parameter; overloads pick the SQLite type.
struct Null {};
inline constexpr Null null{};

class Statement {
public:
  Statement() = default;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based like SQLite's own numbering.
  Statement& bind(int i, std::int64_t v);
  Statement& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Statement& bind(int i, bool v) { return bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
  Statement& bind(int i, double v);
  Statement& bind(int i, std::string_view v);
  Statement& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Statement& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Statement& bind(int i, std::span<const std::uint8_t> blob);
  Statement& bind(int i, const std::vector<std::uint8_t>& blob) { return bind(i, std::span<const std::uint8_t>(blob)); }
  Statement& bind(int i, Null);
  template <class T>
  Statement& bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind(i, null);
  }
  // Binds every argument in order starting at parameter 1.
  template <class... A>
  Statement& bind_all(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances: true when a row is ready, false when done.
  Result<bool> step();
  // Runs to completion, ignoring rows.
  Status run();
  // Runs and returns the first row's presence; leaves the statement positioned on it.
  Result<bool> first() { return step(); }
  void reset();

  bool is_null(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::optional<std::int64_t> opt_int64(int col) const;
  std::vector<std::uint8_t> blob(int col) const;
  int columns() const;
  std::string column_name(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

private:
  friend class Connection;
  Statement(Connection* owner, sqlite3_stmt* s, bool cached) : owner_(owner), stmt_(s), cached_(cached) {}
  void release();
  Connection* owner_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
  AppError bind_error_ = AppError::db("");
  bool bind_failed_ = false;
};

class Connection {
public:
  // Opens (creating) the file with the given flags; applies nothing else.
  static Result<std::unique_ptr<Connection>> open(const std::string& path, std::size_t cache_capacity = 100);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A prepared statement from the per-connection cache (or a fresh one when that text is in use).
  Result<Statement> prepare(std::string_view sql);
  // Runs one or more statements without parameters (schema scripts, pragmas).
  Status exec(std::string_view sql);
  // Prepare, bind, run; for writes whose rows are not read.
  template <class... A>
  Status run(std::string_view sql, const A&... args) {
    BC_TRY(auto st, prepare(sql));
    st.bind_all(args...);
    return st.run();
  }
  std::int64_t changes() const { return sqlite3_changes64(db_); }
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  sqlite3* raw() const { return db_; }
  AppError error() const;

private:
  friend class Statement;
  explicit Connection(sqlite3* db, std::size_t cap) : db_(db), capacity_(cap) {}
  void give_back(sqlite3_stmt* s);
  struct Cached {
    sqlite3_stmt* stmt;
    bool in_use;
    std::list<std::string>::iterator lru;
  };
  sqlite3* db_;
  std::size_t capacity_;
  std::unordered_map<std::string, Cached> cache_;
  std::list<std::string> lru_;  // front = most recent
};

// A transaction on a connection; rolls back unless committed.
class Transaction {
public:
  enum class Mode { Deferred, Immediate };
  static Result<Transaction> begin(Connection& c, Mode mode = Mode::Deferred);
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();
  Connection& conn() { return *conn_; }
  Connection* operator->() { return conn_; }

private:
  explicit Transaction(Connection* c) : conn_(c) {}
  Connection* conn_;
};

// An SQLite failure as the Db variant, with SQLite's own message.
AppError sqlite_error(sqlite3* db, int rc);

}  // namespace bc::db
