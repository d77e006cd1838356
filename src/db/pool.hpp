#pragma once
// The connection pool shared by every command and background task: at most 8 connections opened
// on demand, waiting callers served first come first served, a lease returns its connection when
// dropped. Borrow for a unit of work; never hold a lease across a network wait.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "db/sqlite.hpp"

namespace bc::db {

struct PoolOptions {
  std::size_t max_connections = 8;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  std::chrono::milliseconds busy_timeout{5'000};
  std::size_t statement_cache = 100;
};

class PoolImpl;

// A borrowed connection; returns to the pool when destroyed.
class PooledConnection {
public:
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection();
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  Connection& get() const { return *conn_; }

private:
  friend class PoolImpl;
  PooledConnection(std::shared_ptr<PoolImpl> pool, std::unique_ptr<Connection> c,
                   std::chrono::steady_clock::time_point born);
  std::shared_ptr<PoolImpl> pool_;
  std::unique_ptr<Connection> conn_;
  std::chrono::steady_clock::time_point born_;
};

// Cheap, copyable handle; copies share the same connections.
class Pool {
public:
  Pool() = default;
  // Opens eagerly: one connection is opened and checked, so an unusable file fails here.
  static Result<Pool> open(const std::string& path, PoolOptions opts = {});
  Result<PooledConnection> acquire() const;
  // Ends every idle connection and refuses further acquires.
  void close() const;
  bool is_open() const;
  // Callers queued for a connection right now.
  std::size_t waiting() const;
  explicit operator bool() const { return static_cast<bool>(impl_); }
  const std::string& path() const;

private:
  std::shared_ptr<PoolImpl> impl_;
};

}  // namespace bc::db
