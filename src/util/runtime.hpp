#pragma once
// The executors of the process: one io_context run by a small thread pool (commands, timers,
// sockets, background loops) and a blocking pool for work that would stall it (Argon2id, file
// I/O, key decryption). Everything asynchronous in the program runs on these two.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>  // kept for the includers that use std::future through this header
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace bc {

class Runtime {
public:
  explicit Runtime(std::size_t io_threads = 2, std::size_t blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }

  // Runs `fn` on the blocking pool and resumes the caller on its own executor with fn's result.
  // `fn` reports failure through its return value (Result), never by throwing.
  // Name the callable before the co_await when it captures anything with a destructor:
  // g++ 12 destroys temporaries of a co_await full-expression twice.
  template <class F>
  auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      // Named first: as a temporary of the co_await expression it is destroyed twice (g++ 12).
      auto task = [f = std::move(fn)]() mutable -> asio::awaitable<void> {
        f();
        co_return;
      };
      co_await asio::co_spawn(blocking_.get_executor(), std::move(task), asio::use_awaitable);
    } else {
      // Wrapped in optional: the coroutine completion needs a default-constructible value.
      auto task = [f = std::move(fn)]() mutable -> asio::awaitable<std::optional<R>> {
        co_return std::optional<R>(f());
      };
      auto out = co_await asio::co_spawn(blocking_.get_executor(), std::move(task), asio::use_awaitable);
      co_return std::move(*out);
    }
  }

  // Starts a detached task on the io_context. A task that throws is a fault: it is reported
  // through std::terminate (the panic hook), never swallowed.
  void spawn(asio::awaitable<void> task);

  // Drives `task` to completion from a thread that is not one of the runtime's own (the main
  // thread during start-up and exit) and blocks that thread until it is done.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    auto handoff = std::make_shared<Handoff<T>>();
    asio::co_spawn(
        io_,
        [t = std::move(task)]() mutable -> asio::awaitable<std::optional<T>> {
          co_return std::optional<T>(co_await std::move(t));
        },
        [handoff](std::exception_ptr e, std::optional<T> v) { handoff->finish(std::move(e), std::move(v)); });
    return handoff->wait();
  }
  void block_on(asio::awaitable<void> task);

  // Stops both executors and joins their threads; idempotent. Pending tasks are dropped.
  void stop();

private:
  // A task's outcome handed from the io thread that ends it to the thread blocked in block_on,
  // which owns it jointly with the completion so neither outlives it. A mutex and a condition
  // variable rather than std::promise: libstdc++'s future waits inside the shared library, where
  // ThreadSanitizer cannot see the hand-over and reports the waiter's reads as races.
  template <class T>
  struct Handoff {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;

    void finish(std::exception_ptr e, std::optional<T> v) {
      std::lock_guard lock(mu);
      error = std::move(e);
      value = std::move(v);
      done = true;
      cv.notify_all();
    }
    T wait() {
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return done; });
      if (error) std::rethrow_exception(error);
      return std::move(*value);
    }
  };

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace bc
