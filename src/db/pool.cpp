#include "db/pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace bc::db {

using Clock = std::chrono::steady_clock;

class PoolImpl : public std::enable_shared_from_this<PoolImpl> {
public:
  PoolImpl(std::string path, PoolOptions o) : path_(std::move(path)), opts_(o) {}

  Result<std::unique_ptr<Connection>> open_one() {
    BC_TRY(auto c, Connection::open(path_, opts_.statement_cache));
    sqlite3_busy_timeout(c->raw(), static_cast<int>(opts_.busy_timeout.count()));
    BC_TRY_VOID(c->exec("PRAGMA journal_mode = WAL"));
    BC_TRY_VOID(c->exec("PRAGMA synchronous = NORMAL"));
    BC_TRY_VOID(c->exec("PRAGMA foreign_keys = ON"));
    return c;
  }

  Result<PooledConnection> acquire() {
    std::unique_lock lock(mu_);
    const auto deadline = Clock::now() + opts_.acquire_timeout;
    const std::uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    // Strict FIFO: only the head of the queue may take a connection.
    auto ready = [&] { return closed_ || (waiting_.front() == ticket && (!idle_.empty() || open_ < opts_.max_connections)); };
    if (!cv_.wait_until(lock, deadline, ready)) {
      std::erase(waiting_, ticket);
      cv_.notify_all();
      return fail(AppError::db("pool timed out while waiting for an open connection"));
    }
    waiting_.pop_front();
    if (closed_) {
      cv_.notify_all();
      return fail(AppError::db("attempted to acquire a connection on a closed pool"));
    }
    while (!idle_.empty()) {
      Idle item = std::move(idle_.back());
      idle_.pop_back();
      const auto now = Clock::now();
      if (now - item.born > opts_.max_lifetime || now - item.since > opts_.idle_timeout || !healthy(*item.conn)) {
        --open_;
        continue;  // dropped: closes the connection
      }
      cv_.notify_all();
      return PooledConnection(shared_from_this(), std::move(item.conn), item.born);
    }
    ++open_;
    cv_.notify_all();
    lock.unlock();
    auto fresh = open_one();
    if (!fresh) {
      std::lock_guard relock(mu_);
      --open_;
      cv_.notify_all();
      return fail(fresh.error());
    }
    return PooledConnection(shared_from_this(), std::move(*fresh), Clock::now());
  }

  void give_back(std::unique_ptr<Connection> c, Clock::time_point born) {
    // A connection handed back inside a transaction was abandoned mid-work: roll it back.
    if (c->in_transaction()) (void)c->exec("ROLLBACK");
    std::lock_guard lock(mu_);
    if (closed_ || Clock::now() - born > opts_.max_lifetime) {
      --open_;
    } else {
      idle_.push_back({std::move(c), born, Clock::now()});
    }
    cv_.notify_all();
  }

  void close() {
    std::vector<Idle> drop;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      open_ -= idle_.size();
      drop.swap(idle_);
      cv_.notify_all();
    }
  }

  bool is_open() {
    std::lock_guard lock(mu_);
    return !closed_;
  }

  const std::string& path() const { return path_; }

private:
  static bool healthy(Connection& c) { return !c.in_transaction() && c.exec("SELECT 1").has_value(); }

  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point born;
    Clock::time_point since;
  };
  std::string path_;
  PoolOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;
  std::deque<std::uint64_t> waiting_;
  std::uint64_t next_ticket_ = 0;
  std::size_t open_ = 0;
  bool closed_ = false;
};

PooledConnection::PooledConnection(std::shared_ptr<PoolImpl> pool, std::unique_ptr<Connection> c, Clock::time_point born)
    : pool_(std::move(pool)), conn_(std::move(c)), born_(born) {}
PooledConnection::PooledConnection(PooledConnection&&) noexcept = default;
PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    if (pool_ && conn_) pool_->give_back(std::move(conn_), born_);
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    born_ = o.born_;
  }
  return *this;
}
PooledConnection::~PooledConnection() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_), born_);
}

Result<Pool> Pool::open(const std::string& path, PoolOptions opts) {
  Pool p;
  p.impl_ = std::make_shared<PoolImpl>(path, opts);
  {
    BC_TRY(auto first, p.impl_->acquire());
    BC_TRY_VOID(first->exec("SELECT 1"));
  }
  return p;
}

Result<PooledConnection> Pool::acquire() const {
  if (!impl_) return fail(AppError::db("attempted to acquire a connection on a closed pool"));
  return impl_->acquire();
}
void Pool::close() const {
  if (impl_) impl_->close();
}
bool Pool::is_open() const { return impl_ && impl_->is_open(); }
const std::string& Pool::path() const {
  static const std::string none;
  return impl_ ? impl_->path() : none;
}

}  // namespace bc::db
