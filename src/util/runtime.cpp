/*
 * Starts the threads that run io_, and stops and joins them in stop(). The work guard keeps run()
 * from returning while nothing is queued.
 */
#include "util/runtime.hpp"

namespace bc {

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  if (io_threads == 0) io_threads = 1;
  threads_.reserve(io_threads);
  for (std::size_t i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);  // escapes the handler: ends in std::terminate
  });
}

void Runtime::block_on(asio::awaitable<void> task) {
  auto handoff = std::make_shared<Handoff<bool>>();
  // The true only fills the optional that wait() dereferences, as a void task has no result.
  asio::co_spawn(io_, std::move(task), [handoff](std::exception_ptr e) { handoff->finish(std::move(e), true); });
  handoff->wait();
}

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  // Stopped before the joins, which would otherwise wait for pending timers and sockets.
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace bc
