#include "db/pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace bc::db {

using Clock = std::chrono::steady_clock;

// Waiting callers queue in arrival order and each waits on its own condition variable: a returned
// connection is handed straight to the first waiter, so a release wakes exactly one thread (with
// many more callers than connections, waking every waiter on each release made the pool slower
// the busier it got). Opening, checking and closing connections happen outside the mutex.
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
    const auto deadline = Clock::now() + opts_.acquire_timeout;
    Slot slot;
    {
      std::unique_lock lock(mu_);
      if (closed_) return fail(closed_error());
      if (waiters_.empty() && !idle_.empty()) {
        slot.conn = std::move(idle_.back().conn);
        slot.born = idle_.back().born;
        slot.since = idle_.back().since;
        idle_.pop_back();
      } else if (waiters_.empty() && open_ < opts_.max_connections) {
        ++open_;  // a permit to open one
      } else {
        Waiter w;
        waiters_.push_back(&w);
        const bool served = w.cv.wait_until(lock, deadline, [&] { return w.served || closed_; });
        if (!w.served) {
          std::erase(waiters_, &w);
          return fail(closed_ ? closed_error() : AppError::db("pool timed out while waiting for an open connection"));
        }
        (void)served;
        slot = std::move(w.slot);
      }
    }
    return ready(std::move(slot));
  }

  void give_back(std::unique_ptr<Connection> c, Clock::time_point born) {
    // A connection handed back inside a transaction was abandoned mid-work: roll it back.
    if (c->in_transaction()) (void)c->exec("ROLLBACK");
    std::unique_lock lock(mu_);
    if (closed_ || Clock::now() - born > opts_.max_lifetime) {
      lock.unlock();
      c.reset();
      release_permit();
      return;
    }
    Slot slot{std::move(c), born, Clock::now()};
    if (hand_to_waiter(slot)) return;
    idle_.push_back(std::move(slot));
  }

  void close() {
    std::vector<Slot> drop;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      open_ -= idle_.size();
      drop.swap(idle_);
      for (Waiter* w : waiters_) w->cv.notify_one();
    }
  }

  bool is_open() {
    std::lock_guard lock(mu_);
    return !closed_;
  }

  std::size_t waiting() {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

  const std::string& path() const { return path_; }

private:
  // A connection on its way to a caller, or (conn empty) the permit to open one.
  struct Slot {
    std::unique_ptr<Connection> conn;
    Clock::time_point born{};
    Clock::time_point since{};
  };
  struct Waiter {
    std::condition_variable cv;
    Slot slot;
    bool served = false;
  };

  static AppError closed_error() { return AppError::db("attempted to acquire a connection on a closed pool"); }

  // Checks a reused connection, or opens one on a permit; never under the mutex.
  Result<PooledConnection> ready(Slot slot) {
    if (slot.conn) {
      const auto now = Clock::now();
      if (now - slot.born <= opts_.max_lifetime && now - slot.since <= opts_.idle_timeout && healthy(*slot.conn))
        return PooledConnection(shared_from_this(), std::move(slot.conn), slot.born);
      slot.conn.reset();  // closes it; its place in the count becomes ours to open
    }
    auto fresh = open_one();
    if (!fresh) {
      release_permit();
      return fail(fresh.error());
    }
    return PooledConnection(shared_from_this(), std::move(*fresh), Clock::now());
  }

  // A connection went away: its place goes to the first waiter as a permit, or is freed.
  void release_permit() {
    std::lock_guard lock(mu_);
    Slot permit;
    if (!closed_ && hand_to_waiter(permit)) return;
    --open_;
  }

  // Under the mutex: serve the first waiter with `slot`.
  bool hand_to_waiter(Slot& slot) {
    if (waiters_.empty()) return false;
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->slot = std::move(slot);
    w->served = true;
    w->cv.notify_one();
    return true;
  }

  // Alive and not left inside a transaction; a cached statement keeps the check cheap.
  static bool healthy(Connection& c) {
    if (c.in_transaction()) return false;
    auto st = c.prepare("SELECT 1");
    return st && st->step().value_or(false);
  }

  std::string path_;
  PoolOptions opts_;
  std::mutex mu_;
  std::vector<Slot> idle_;       // most recently returned last
  std::deque<Waiter*> waiters_;  // arrival order
  std::size_t open_ = 0;         // connections open or being opened, leased ones included
  bool closed_ = false;
};

PooledConnection::PooledConnection(std::shared_ptr<PoolImpl> pool, std::unique_ptr<Connection> c,
                                   Clock::time_point born)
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
std::size_t Pool::waiting() const { return impl_ ? impl_->waiting() : 0; }
const std::string& Pool::path() const {
  static const std::string none;
  return impl_ ? impl_->path() : none;
}

}  // namespace bc::db
