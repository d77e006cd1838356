#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "ssh/engine/loop.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

using namespace bc;

TEST(AsyncMutex, SerialisesHoldersAcrossWaits) {
  asio::thread_pool pool(4);
  AsyncMutex m;
  std::atomic<int> inside{0}, max_inside{0}, done{0};
  for (int i = 0; i < 50; ++i) {
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          auto g = co_await m.lock();
          int now = ++inside;
          int prev = max_inside.load();
          while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {
          }
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(200));
          co_await t.async_wait(asio::use_awaitable);
          --inside;
          ++done;
        },
        asio::detached);
  }
  pool.join();
  EXPECT_EQ(done, 50);
  EXPECT_EQ(max_inside, 1);
}

TEST(Notify, StoresAtMostOneWakeUp) {
  asio::io_context io;
  Notify n;
  n.notify();
  n.notify();  // second is folded into the first
  int woken = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await n.wait();
        ++woken;
        co_await n.wait();  // no second permit: waits until notified below
        ++woken;
      },
      asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woken, 1);
  n.notify();
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woken, 2);
}

namespace {

// Answers after a trip through the executor, so the awaiting coroutine really suspends.
template <class T>
asio::awaitable<T> later(T value) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return value;
}

// Each unwrap takes the Result a co_await returned as a temporary; `steps` counts the unwraps passed.
asio::awaitable<Result<std::string>> join_later(Result<std::string> a, Status between, Result<std::string> b,
                                                int& steps) {
  BC_CO_TRY(std::string first, co_await later(std::move(a)));
  ++steps;
  BC_CO_TRY_VOID(co_await later(std::move(between)));
  ++steps;
  BC_CO_TRY(auto second, co_await later(std::move(b)));
  ++steps;
  co_await later(0);  // both values are still whole after a further suspension
  co_return first + second;
}

ssh::Co<Result<std::string>> co_echo(Result<std::string> r) { co_return r; }
ssh::Co<Status> co_status(Status s) { co_return s; }

ssh::Co<Result<std::size_t>> co_length(Result<std::string> text, Status then) {
  std::string kept;
  BC_CO_TRY(kept, co_await co_echo(std::move(text)));
  BC_CO_TRY_VOID(co_await co_status(std::move(then)));
  co_return kept.size();
}

template <class T>
T run_co(ssh::Co<T> co) {
  co.handle().resume();  // nothing in it waits on the loop: it runs to its end here
  EXPECT_TRUE(co.done());
  return co.await_resume();
}

}  // namespace

TEST(CoTry, UnwrapsAwaitedResultsOrPassesTheFirstErrorOn) {
  // Longer than any small-string buffer: a dangling Result would show as a damaged text.
  const std::string a(40, 'a'), b(40, 'b');
  const AppError ea = AppError::db(std::string(40, 'x')), eb = AppError::ssh(std::string(40, 'y')),
                 es = AppError::io(std::string(40, 'z'));
  struct Case {
    Result<std::string> a;
    Status between;
    Result<std::string> b;
    Result<std::string> want;
    int steps;
  } cases[] = {
      {a, Status{}, b, a + b, 3},
      {fail(ea), fail(es), b, fail(ea), 0},
      {a, fail(es), fail(eb), fail(es), 1},
      {a, Status{}, fail(eb), fail(eb), 2},
  };
  for (auto& c : cases) {
    asio::io_context io;
    int steps = 0;
    Result<std::string> got = fail(AppError::validation("not run"));
    asio::co_spawn(io, join_later(c.a, c.between, c.b, steps),
                   [&](std::exception_ptr, Result<std::string> r) { got = std::move(r); });
    io.run();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(CoTry, WorksInTheSessionThreadCoroutine) {
  const AppError refused = AppError::ssh("refused"), gone = AppError::io("gone");
  EXPECT_EQ(run_co(co_length(std::string(40, 'k'), Status{})), std::size_t{40});
  EXPECT_EQ(run_co(co_length(fail(refused), fail(gone))), fail(refused));
  EXPECT_EQ(run_co(co_length(std::string("k"), fail(gone))), fail(gone));
}

// block_on hands each outcome from an io thread to the caller, which drops the hand-over at once
// and starts the next: values arrive whole and a task's exception reaches the caller, with and
// without a value. Under ThreadSanitizer the quick succession checks the hand-over is seen.
TEST(RuntimeBlockOn, HandsOverValuesAndExceptionsToTheBlockedThread) {
  Runtime runtime(2, 1);
  for (int i = 0; i < 200; ++i) {
    auto value = runtime.block_on([](int n) -> asio::awaitable<std::vector<int>> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(n % 3 == 0 ? 50 : 0));
      co_await t.async_wait(asio::use_awaitable);
      co_return std::vector<int>(static_cast<std::size_t>(n % 7), n);
    }(i));
    ASSERT_EQ(value, std::vector<int>(static_cast<std::size_t>(i % 7), i));
    int touched = 0;
    runtime.block_on([](int* out) -> asio::awaitable<void> {
      *out = 1;
      co_return;
    }(&touched));
    ASSERT_EQ(touched, 1);
  }
  EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<int> {
    throw std::runtime_error("task failed");
    co_return 0;
  }()),
               std::runtime_error);
  EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("task failed");
    co_return;
  }()),
               std::runtime_error);
}
