/*
 * Connects the forward steps to a live session: SessionForwardHost gives them the session's
 * forward list, its event channel and a connection, and TargetConnection turns their requests into
 * calls on the session's target handle. Where the handle answers through a callback, await_answer
 * lets the coroutine wait for that answer. The host holds a share of SessionShared, so the session
 * state lives at least as long as the steps that use the host.
 */
#include "ssh/session/session_forwards.hpp"

// g++ 12 reports Asio's awaitable frames (allocated by its recycling allocator and freed by the
// matching operator delete) as mismatched once it inlines them; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "util/await_answer.hpp"
#include "util/runtime.hpp"

namespace bc::ssh {

namespace {

class AcceptListener : public forward::ListenerTask {
public:
  explicit AcceptListener(std::shared_ptr<AcceptHandle> handle) : handle_(std::move(handle)) {}
  void abort() override { handle_->abort(); }
  asio::awaitable<void> stop() override {
    auto start = [h = handle_](std::move_only_function<void(bool)> done) {
      // The handle's stop callback carries no value while await_answer<bool> waits for one, so
      // true only signals that stopping is finished.
      h->stop([done = std::move(done)]() mutable { done(true); });
    };
    co_await await_answer<bool>(std::move(start));
  }

private:
  std::shared_ptr<AcceptHandle> handle_;
};

class TargetConnection : public forward::ForwardConnection {
public:
  explicit TargetConnection(std::shared_ptr<TargetHandle> target) : target_(std::move(target)) {}

  asio::awaitable<Status> request_listen(std::string host, std::uint32_t port) override {
    co_return co_await global_request(true, std::move(host), port);
  }
  asio::awaitable<Status> cancel_listen(std::string host, std::uint32_t port) override {
    co_return co_await global_request(false, std::move(host), port);
  }
  std::shared_ptr<forward::ListenerTask> start_listener(UniqueFd socket, std::string id,
                                                        forward::PortForward forward) override {
    LocalForward local{std::move(id), forward.kind == forward::ForwardKind::Dynamic, forward.dest_host,
                       forward.dest_port};
    // The socket is handed over here. A null handle means there is no accept loop to control, and
    // the caller gets a null task instead of one whose abort() would call through a null pointer.
    auto handle = target_->accept(std::move(socket), std::move(local));
    if (!handle) return nullptr;
    return std::make_shared<AcceptListener>(std::move(handle));
  }

private:
  asio::awaitable<Status> global_request(bool listen, std::string host, std::uint32_t port) {
    auto start = [t = target_, listen, host = std::move(host), port](std::move_only_function<void(Status)> done) {
      t->remote_listen(listen, host, port, std::move(done));
    };
    co_return co_await await_answer<Status>(std::move(start));
  }
  std::shared_ptr<TargetHandle> target_;
};

class SessionForwardHost : public forward::ForwardHost {
public:
  explicit SessionForwardHost(std::shared_ptr<SessionShared> shared) : shared_(std::move(shared)) {}
  forward::ForwardList& forwards() override { return shared_->forwards; }
  void publish(const std::vector<forward::ForwardStatus>& list) override {
    emit(shared_->channel, ForwardsEvent{forward::to_json(list)});
  }
  Result<std::shared_ptr<forward::ForwardConnection>> connection() override {
    // Looked up on each call and not cached, so a missing client handle is reported here and a
    // later call can still succeed.
    auto target = client_handle(*shared_);
    if (!target) return fail(std::move(target).error());
    return std::make_shared<TargetConnection>(std::move(*target));
  }

private:
  std::shared_ptr<SessionShared> shared_;
};

}  // namespace

std::shared_ptr<forward::ForwardHost> forward_host(std::shared_ptr<SessionShared> shared) {
  return std::make_shared<SessionForwardHost>(std::move(shared));
}

asio::awaitable<void> start_saved_forwards(std::shared_ptr<SessionShared> shared, std::shared_ptr<Runtime> runtime,
                                           std::vector<forward::PortForward> saved) {
  auto host = forward_host(std::move(shared));
  std::vector<std::string> ids;
  // Adding the entries in a loop of their own puts the whole list in place before the first start
  // is awaited: with three saved forwards, all three are listed while the first one starts.
  for (auto& f : saved) ids.push_back(forward::add_forward(*host, std::move(f), /*saved=*/true));
  for (auto& id : ids) co_await forward::start_forward(host, runtime, id);
}

}  // namespace bc::ssh
