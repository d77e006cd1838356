#pragma once
// A deadline around one awaiting operation: the operation races a timer, and the loser is
// cancelled (terminal cancellation). The operation must report failures as values, never by
// throwing, because a branch that throws does not end the race.
//
// The race runs on a strand of its own: the runtime's executor is served by several threads, and
// the winner's cancellation of the loser must not run while the loser starts its wait on another
// thread.
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace bc::net {
namespace detail {

template <class T>
asio::awaitable<std::optional<T>> race(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto both = std::move(op) || timer.async_wait(asio::use_awaitable);
  auto result = co_await std::move(both);
  if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
  co_return std::nullopt;
}

inline asio::awaitable<bool> race_void(asio::awaitable<void> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto both = std::move(op) || timer.async_wait(asio::use_awaitable);
  auto result = co_await std::move(both);
  co_return result.index() == 0;
}

}  // namespace detail

// The operation's value, or none when `limit` passed first.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto raced = detail::race(std::move(op), limit);
  co_return co_await asio::co_spawn(strand, std::move(raced), asio::use_awaitable);
}

// Whether the operation ended before `limit` passed.
inline asio::awaitable<bool> within(asio::awaitable<void> op, std::chrono::steady_clock::duration limit) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto raced = detail::race_void(std::move(op), limit);
  co_return co_await asio::co_spawn(strand, std::move(raced), asio::use_awaitable);
}

}  // namespace bc::net
