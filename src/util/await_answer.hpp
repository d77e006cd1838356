#pragma once
// Waiting on the Asio runtime for an answer given on another thread (a session's engine thread,
// an SFTP client's owner): `start` receives a callback that may be called from any thread; the
// awaiting coroutine resumes on its own executor with the value. A callback dropped uncalled
// never resumes it, so `start` hands it to work that always answers (see AnswerOnce).
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <utility>

namespace bc {

template <class T, class Start>
asio::awaitable<T> await_answer(Start start) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [start = std::move(start)](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        std::move_only_function<void(T)> done = [ex, h](T value) mutable {
          asio::post(ex, [h, value = std::move(value)]() mutable { (*h)(std::move(value)); });
        };
        start(std::move(done));
      },
      asio::use_awaitable);
}

}  // namespace bc
