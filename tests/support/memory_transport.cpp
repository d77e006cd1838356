/*
 * Connects nodes inside one process: a dial looks the target up by id, builds one shared
 * connection state and gives each side a handle on it. A stream is two byte pipes, crossed so that
 * one side's output is the other's input. Operations change the state under its mutex, take the
 * parked waiters out, and fire them once the lock is released. Reading, opening and accepting wait
 * by parking until their condition holds; writing and finishing never wait.
 */
#include "support/memory_transport.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <sodium.h>

#include <deque>
#include <list>
#include <optional>
#include <vector>

#include "util/hex.hpp"

namespace bc::test {
namespace {

// One direction of a stream. The buffer has no limit, so a slow reader does not hold the writer
// back.
struct Pipe {
  std::vector<std::uint8_t> data;
  bool finished = false;
  std::optional<std::uint64_t> reset_code;  // the writer abandoned it
  std::optional<std::uint64_t> stop_code;   // the reader abandoned it
};

class MemStream;

// Everything of one connection, under one mutex; every change wakes every waiter, which checks
// its own condition again.
struct ConnState : std::enable_shared_from_this<ConnState> {
  std::mutex mu;
  bool closed = false;
  std::uint64_t code = 0;
  std::string reason;
  // Indexed by the side that will accept: 0 is the dialling side, 1 the dialled one.
  std::deque<std::shared_ptr<net::Stream>> incoming[2];
  std::size_t max_streams = 100;
  std::array<std::uint8_t, 32> secret{};

  struct Waiter {
    std::uint64_t id;
    std::function<void(bool)> fire;
  };
  std::list<Waiter> waiters;
  std::uint64_t next_id = 0;

  // Call with `mu` held; the waiters run after the lock is released (they are posted).
  std::vector<std::function<void(bool)>> take_waiters() {
    // Emptying the list means a waiter fires once: a cancellation that comes later no longer finds
    // its id. A waiter whose condition still fails parks again under a new id.
    std::vector<std::function<void(bool)>> out;
    for (auto& w : waiters) out.push_back(std::move(w.fire));
    waiters.clear();
    return out;
  }
  static void run(std::vector<std::function<void(bool)>> fns) {
    for (auto& f : fns) f(true);
  }
  void cancel(std::uint64_t id) {
    std::function<void(bool)> f;
    {
      std::lock_guard lock(mu);
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->id != id) continue;
        f = std::move(it->fire);
        waiters.erase(it);
        break;
      }
    }
    if (f) f(false);
  }

  // Waits until `ready` (checked under `mu`) holds: true, or false when cancelled first.
  asio::awaitable<bool> wait_until(std::function<bool()> ready) {
    // A cancelled operation or a dropped connection handle may release the other owners, while the
    // loop below still uses this object.
    auto self = shared_from_this();  // alive while this waits
    for (;;) {
      // The initiation captures plain pointers only: g++ 12 destroys a lambda inside a co_await
      // expression twice, which a capture with a destructor does not survive.
      bool fired = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
          [state = this, test = &ready](auto handler) { state->park(*test, std::move(handler)); }, asio::use_awaitable);
      if (!fired) co_return false;
      std::lock_guard lock(mu);
      // A wake says only that something changed. A write on one stream also wakes the readers of
      // the others, which find nothing and park again.
      if (ready()) co_return true;
    }
  }

  // Completes `handler` with true at once when `ready` holds, else when the state next changes;
  // with false when its operation is cancelled first.
  template <class Handler>
  void park(const std::function<bool()>& ready, Handler handler) {
    // Executor and slot are read from the handler before it is moved away. The handler then lives
    // in a shared_ptr because std::function needs a copyable target, and it is posted so that it
    // never runs inside the call that fired it.
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto h = std::make_shared<Handler>(std::move(handler));
    std::function<void(bool)> fire = [ex, h](bool v) { asio::post(ex, [h, v]() mutable { (*h)(v); }); };
    // The check and the registration share one lock; if it were released between them, a change
    // made in the gap would wake nobody and the operation could wait forever.
    std::unique_lock lock(mu);
    if (ready()) {
      lock.unlock();
      fire(true);
      return;
    }
    const auto id = ++next_id;
    waiters.push_back({id, std::move(fire)});
    if (slot.is_connected())
      slot.assign([self = shared_from_this(), id](asio::cancellation_type) { self->cancel(id); });
  }

  // Reads the code and reason without locking, so call it with `mu` held.
  AppError ended() const {
    return AppError::net("connection closed: " + reason + " (code " + std::to_string(code) + ")");
  }
};

class MemStream : public net::Stream {
public:
  MemStream(std::shared_ptr<ConnState> st, std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
      : st_(std::move(st)), in_(std::move(in)), out_(std::move(out)) {}

  asio::awaitable<Status> write_all(std::span<const std::uint8_t> bytes) override {
    std::vector<std::function<void(bool)>> wake;
    {
      std::lock_guard lock(st_->mu);
      if (st_->closed) co_return fail(AppError::net("connection lost"));
      if (out_->stop_code)
        co_return fail(AppError::net("sending stopped by peer: error " + std::to_string(*out_->stop_code)));
      if (out_->finished || out_->reset_code) co_return fail(AppError::net("closed stream"));
      // The bytes are copied, so the caller's buffer need not outlive the call.
      out_->data.insert(out_->data.end(), bytes.begin(), bytes.end());
      wake = st_->take_waiters();
    }
    ConnState::run(std::move(wake));
    co_return Status{};
  }

  asio::awaitable<Status> finish() override {
    std::vector<std::function<void(bool)>> wake;
    {
      std::lock_guard lock(st_->mu);
      if (st_->closed || out_->finished || out_->reset_code) co_return fail(AppError::net("closed stream"));
      out_->finished = true;
      wake = st_->take_waiters();
    }
    ConnState::run(std::move(wake));
    co_return Status{};
  }

  // Collects until the writer finishes, draining the pipe on each wake. The limit is on the total:
  // with max_bytes 10 and 8 bytes held, 5 more make 13 and fail, while exactly 10 pass. A reset by
  // the writer discards what was collected.
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(std::size_t max_bytes) override {
    std::vector<std::uint8_t> got;
    for (;;) {
      auto in = in_;
      auto st = st_;
      // Named first: g++ 12 mishandles a lambda temporary inside a co_await expression.
      std::function<bool()> readable = [in, st] {
        return !in->data.empty() || in->finished || in->reset_code || in->stop_code || st->closed;
      };
      const bool ready = co_await st_->wait_until(std::move(readable));
      if (!ready) {
        reset(0);
        co_return fail(AppError::net("read error: cancelled"));
      }
      bool too_long = false;
      {
        std::lock_guard lock(st_->mu);
        if (in_->stop_code) co_return fail(AppError::net("read error: closed stream"));
        if (in_->reset_code)
          co_return fail(AppError::net("read error: stream reset by peer: error " + std::to_string(*in_->reset_code)));
        got.insert(got.end(), in_->data.begin(), in_->data.end());
        in_->data.clear();
        if (got.size() > max_bytes) {
          // Only noted here, because reset() takes the same non-recursive mutex and would deadlock
          // inside this block.
          too_long = true;
        } else if (in_->finished) {
          // Tested before the closed flag, so a stream that was finished before the connection
          // closed can still be read whole.
          co_return got;
        } else if (st_->closed) {
          co_return fail(AppError::net("read error: connection lost"));
        }
      }
      if (too_long) {
        reset(0);
        co_return fail(AppError::net("stream too long"));
      }
    }
  }

  void reset(std::uint64_t code) override {
    std::vector<std::function<void(bool)>> wake;
    {
      std::lock_guard lock(st_->mu);
      // Ends both directions, and the first code set on each stays. Output that was already
      // finished is left alone, so the peer can still read it to the end.
      if (!out_->finished && !out_->reset_code) out_->reset_code = code;
      if (!in_->stop_code) in_->stop_code = code;
      in_->data.clear();
      wake = st_->take_waiters();
    }
    ConnState::run(std::move(wake));
  }

private:
  std::shared_ptr<ConnState> st_;
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
};

class MemConnection : public net::Connection {
public:
  MemConnection(std::shared_ptr<ConnState> st, int side, std::string remote)
      : st_(std::move(st)), side_(side), remote_(std::move(remote)) {}
  // Wakes the peer's waiting operations, which would otherwise stay parked. After an explicit
  // close this does nothing, so the earlier code and reason are kept.
  ~MemConnection() override { close(0, "dropped"); }

  const std::string& remote_node_id() const override { return remote_; }

  asio::awaitable<Result<std::shared_ptr<net::Stream>>> open_stream() override {
    auto st = st_;
    const int other = 1 - side_;
    // With a limit of 100, the 101st unaccepted stream waits here until the peer accepts one and
    // its wake lets this be checked again.
    std::function<bool()> room = [st, other] { return st->closed || st->incoming[other].size() < st->max_streams; };
    const bool ready = co_await st_->wait_until(std::move(room));
    if (!ready) co_return fail(AppError::net("open cancelled"));
    std::vector<std::function<void(bool)>> wake;
    std::shared_ptr<net::Stream> mine;
    {
      std::lock_guard lock(st_->mu);
      if (st_->closed) co_return fail(st_->ended());
      // `there` carries bytes from the opener to the peer and `back` the other way, so the two
      // MemStream objects take them in opposite order.
      auto there = std::make_shared<Pipe>();
      auto back = std::make_shared<Pipe>();
      mine = std::make_shared<MemStream>(st_, back, there);
      st_->incoming[other].push_back(std::make_shared<MemStream>(st_, there, back));
      wake = st_->take_waiters();
    }
    ConnState::run(std::move(wake));
    co_return mine;
  }

  asio::awaitable<Result<std::shared_ptr<net::Stream>>> accept_stream() override {
    auto st = st_;
    const int side = side_;
    std::function<bool()> waiting = [st, side] { return st->closed || !st->incoming[side].empty(); };
    const bool ready = co_await st_->wait_until(std::move(waiting));
    if (!ready) co_return fail(AppError::net("accept cancelled"));
    std::vector<std::function<void(bool)>> wake;
    std::shared_ptr<net::Stream> next;
    {
      std::lock_guard lock(st_->mu);
      if (st_->closed) co_return fail(st_->ended());
      next = std::move(st_->incoming[side_].front());
      st_->incoming[side_].pop_front();
      // Taking a stream off the queue makes room, which an opener on the other side may be waiting
      // for.
      wake = st_->take_waiters();
    }
    ConnState::run(std::move(wake));
    co_return next;
  }

  Result<std::vector<std::uint8_t>> export_keying_material(std::string_view label,
                                                           std::span<const std::uint8_t> context,
                                                           std::size_t length) const override {
    // Both sides hold the same secret and the side number is not mixed in, so equal label, context
    // and length give equal bytes at both ends. The length must suit libsodium's generichash, 16
    // to 64 bytes.
    if (length < crypto_generichash_BYTES_MIN || length > crypto_generichash_BYTES_MAX)
      return fail(AppError::net("unsupported exporter length"));
    std::vector<std::uint8_t> message(label.begin(), label.end());
    // Separates the label from the context: "ab" with "c" and "a" with "bc" would otherwise hash
    // the same message.
    message.push_back(0);
    message.insert(message.end(), context.begin(), context.end());
    std::vector<std::uint8_t> out(length);
    crypto_generichash(out.data(), out.size(), message.data(), message.size(), st_->secret.data(), st_->secret.size());
    return out;
  }

  void close(std::uint64_t code, std::string_view reason) override {
    std::vector<std::function<void(bool)>> wake;
    {
      std::lock_guard lock(st_->mu);
      if (st_->closed) return;
      st_->closed = true;
      st_->code = code;
      st_->reason = std::string(reason);
      // Queued streams hold the state that holds them; clearing the queues breaks that cycle, and
      // streams nobody accepted are dropped.
      st_->incoming[0].clear();
      st_->incoming[1].clear();
      wake = st_->take_waiters();
    }
    ConnState::run(std::move(wake));
  }

  // The code and reason the connection ended with, if it has.
  std::optional<std::pair<std::uint64_t, std::string>> ending() const {
    std::lock_guard lock(st_->mu);
    if (!st_->closed) return std::nullopt;
    return std::pair(st_->code, st_->reason);
  }

private:
  std::shared_ptr<ConnState> st_;
  int side_;
  std::string remote_;
};

}  // namespace

MemoryEndpoint::MemoryEndpoint(std::shared_ptr<MemoryNetwork> network, std::string node_id, asio::any_io_executor ex)
    : network_(std::move(network)), node_id_(std::move(node_id)), ex_(std::move(ex)) {}

MemoryEndpoint::~MemoryEndpoint() { network_->remove(node_id_, this); }

void MemoryEndpoint::on_accept(Accept accept) {
  std::lock_guard lock(mu_);
  accept_ = std::move(accept);
}

void MemoryEndpoint::shut() {
  std::lock_guard lock(mu_);
  // Affects new dials only; connections already made carry on.
  shut_ = true;
}

void MemoryEndpoint::reopen() {
  std::lock_guard lock(mu_);
  shut_ = false;
}

net::PeerAddresses MemoryEndpoint::last_addresses() const {
  std::lock_guard lock(mu_);
  return last_addresses_;
}

asio::awaitable<Result<std::shared_ptr<net::Connection>>> MemoryEndpoint::connect(std::string node_id,
                                                                                  net::PeerAddresses addresses) {
  {
    std::lock_guard lock(mu_);
    // Recorded before the lookup, so a failed dial leaves its addresses too. They play no part in
    // finding the target.
    last_addresses_ = addresses;
  }
  auto target = network_->find(node_id);
  Accept accept;
  if (target) {
    std::lock_guard lock(target->mu_);
    // Copied out so that the handler runs with no endpoint lock held and may call back into the
    // target. A node dialling itself also works, since its own lock was released above.
    if (!target->shut_) accept = target->accept_;
  }
  if (!accept) co_return fail(AppError::net("Could not connect: no route to " + node_id));
  auto st = std::make_shared<ConnState>();
  // Copied at dial time: changing the network's limit later affects only new connections.
  st->max_streams = network_->max_streams;
  randombytes_buf(st->secret.data(), st->secret.size());
  auto client = std::make_shared<MemConnection>(st, 0, node_id);
  auto server = std::make_shared<MemConnection>(st, 1, node_id_);
  // Runs before the dialler gets its own handle. A handler that drops the connection at once
  // leaves the dialler with one already closed.
  accept(std::move(server));
  co_return std::shared_ptr<net::Connection>(std::move(client));
}

std::shared_ptr<MemoryEndpoint> MemoryNetwork::add(std::string node_id, asio::any_io_executor ex) {
  auto endpoint = std::make_shared<MemoryEndpoint>(shared_from_this(), node_id, std::move(ex));
  std::lock_guard lock(mu_);
  // The map holds weak pointers while endpoints hold the network strongly, so there is no
  // ownership cycle. Adding an id again replaces the earlier entry.
  nodes_[node_id] = endpoint;
  return endpoint;
}

std::string MemoryNetwork::new_node_id() {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  // The secret key is thrown away: only the public half is needed, as a unique id.
  crypto_sign_keypair(pk.data(), sk.data());
  return hex_encode(pk);
}

std::shared_ptr<MemoryEndpoint> MemoryNetwork::find(const std::string& node_id) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(node_id);
  // Null both for an unknown id and for an endpoint that is already gone.
  return it == nodes_.end() ? nullptr : it->second.lock();
}

void MemoryNetwork::remove(const std::string& node_id, const MemoryEndpoint* endpoint) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(node_id);
  if (it != nodes_.end()) {
    auto alive = it->second.lock();
    // When called from the endpoint's destructor its weak pointer has expired, so the entry goes.
    // If a newer endpoint has taken the id, the pointers differ and its entry stays.
    if (!alive || alive.get() == endpoint) nodes_.erase(it);
  }
}

}  // namespace bc::test
