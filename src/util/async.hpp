#pragma once
// Asynchronous primitives for coroutines on the Asio runtime: a mutex that may be held across
// waits, and a notification with at most one stored wake-up. Plain std::mutex is never held
// across a co_await; these are.
#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace bc {

// FIFO asynchronous mutex. `co_await m.lock()` returns a guard that unlocks when destroyed.
class AsyncMutex {
public:
  class Guard {
  public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }
    bool owns() const { return m_ != nullptr; }

  private:
    AsyncMutex* m_ = nullptr;
  };

  asio::awaitable<Guard> lock() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock lk(mu_);
          if (!locked_) {
            locked_ = true;
            lk.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
          }
          auto ex = asio::get_associated_executor(handler);
          waiters_.push_back([ex, h = std::make_shared<decltype(handler)>(std::move(handler))]() mutable {
            asio::post(ex, [h]() mutable { (*h)(); });
          });
        },
        asio::use_awaitable);
    co_return Guard(this);
  }

  // Non-waiting attempt, for code that must not block (for example, the exit path).
  Guard try_lock() {
    std::lock_guard lk(mu_);
    if (locked_) return Guard();
    locked_ = true;
    return Guard(this);
  }

private:
  void release() {
    std::function<void()> next;
    {
      std::lock_guard lk(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();  // ownership passes straight to the next waiter
    }
    next();
  }
  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

// A wake-up signal: notify() wakes one waiter, or is stored (at most one) until the next wait. A
// wait supports terminal cancellation (racing it against a timer): a cancelled wait takes no
// wake-up.
class Notify {
public:
  void notify() {
    std::function<void()> w;
    {
      std::lock_guard lk(mu_);
      if (waiters_.empty()) {
        permit_ = true;
        return;
      }
      w = std::move(waiters_.front().fire);
      waiters_.pop_front();
    }
    w();
  }

  asio::awaitable<void> wait() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock lk(mu_);
          if (permit_) {
            permit_ = false;
            lk.unlock();
            asio::post(ex, std::move(handler));
            return;
          }
          const std::uint64_t id = ++next_id_;
          waiters_.push_back({id, [ex, h = std::make_shared<decltype(handler)>(std::move(handler))]() mutable {
                                asio::post(ex, [h]() mutable { (*h)(); });
                              }});
          if (slot.is_connected()) slot.assign([this, id](asio::cancellation_type) { cancel(id); });
        },
        asio::use_awaitable);
  }

  bool has_permit() {
    std::lock_guard lk(mu_);
    return permit_;
  }

private:
  struct Waiter {
    std::uint64_t id;
    std::function<void()> fire;
  };
  // Completes a waiting wait without a wake-up.
  void cancel(std::uint64_t id) {
    std::function<void()> w;
    {
      std::lock_guard lk(mu_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->id != id) continue;
        w = std::move(it->fire);
        waiters_.erase(it);
        break;
      }
    }
    if (w) w();
  }
  std::mutex mu_;
  bool permit_ = false;
  std::uint64_t next_id_ = 0;
  std::deque<Waiter> waiters_;
};

}  // namespace bc
