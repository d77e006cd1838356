#pragma once
// Blocking work that the caller waits for only so long: the work runs on a blocking pool, the
// caller's coroutine resumes on its own executor with the result, or with none once the limit has
// passed first. Work that outlives its limit runs on to its end and its result is dropped; asking
// it to stop early is the caller's business (the pool cannot abandon a running call).
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/await_answer.hpp"

namespace bc {
namespace detail {

// Passes on the first of several answers given from any thread; later ones are dropped.
template <class T>
class FirstAnswer {
public:
  explicit FirstAnswer(std::move_only_function<void(T)> fn) : fn_(std::move(fn)) {}
  void operator()(T value) {
    std::move_only_function<void(T)> fn;
    {
      std::lock_guard lock(mu_);
      fn = std::exchange(fn_, nullptr);
    }
    if (fn) fn(std::move(value));
  }

private:
  std::mutex mu_;
  std::move_only_function<void(T)> fn_;
};

}  // namespace detail

// Runs `fn` on `pool` and waits for it at most `limit`. `fn` reports failure through its return
// value, never by throwing.
template <class Executor, class F>
auto run_blocking_within(Executor pool, std::chrono::steady_clock::duration limit, F fn)
    -> asio::awaitable<std::optional<std::invoke_result_t<F&>>> {
  using Answer = std::optional<std::invoke_result_t<F&>>;
  auto caller = co_await asio::this_coro::executor;
  auto start = [&](std::move_only_function<void(Answer)> done) {
    auto first = std::make_shared<detail::FirstAnswer<Answer>>(std::move(done));
    auto timer = std::make_shared<asio::steady_timer>(caller, limit);
    timer->async_wait([first, timer](const std::error_code&) { (*first)(Answer()); });
    asio::post(pool, [first, timer, caller, fn = std::move(fn)]() mutable {
      (*first)(Answer(fn()));
      // The timer belongs to the caller's executor: cancel it there, so it lets go of `first` now.
      asio::post(caller, [timer] { timer->cancel(); });
    });
  };
  co_return co_await await_answer<Answer>(std::move(start));
}

}  // namespace bc
