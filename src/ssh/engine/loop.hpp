#pragma once
// The event loop of one session's owning thread and the coroutine type its work is written in.
//
// Every libssh object of a session chain (all hops, tunnels, channels) lives on one thread that
// runs an ssh_event. Work on that thread is written as `Co<T>` coroutines that wait with
// `Loop::until` (a condition checked after every poll round, with an optional deadline) or
// `Loop::turn` (the next poll round, after a libssh call answered SSH_AGAIN). Other threads reach
// the loop only through `Inbox::post`, which queues a function and wakes the poll through an
// eventfd. Answers to work done elsewhere (database, prompts, the blocking pool; `Loop::call`)
// arrive as posted functions that fill a shared slot; a suspended coroutine never has a pointer
// into it from another thread, so stopping the loop with work outstanding is always safe.
#include <libssh/libssh.h>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "util/answer_once.hpp"

namespace bc::ssh {

using Clock = std::chrono::steady_clock;

// ---- Co<T>: a lazily started coroutine, awaited by its parent (symmetric transfer) ----------

template <class T>
class Co;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::suspend_always initial_suspend() noexcept { return {}; }
  struct Final {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto c = h.promise().continuation;
      return c ? c : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  Final final_suspend() noexcept { return {}; }
  void unhandled_exception() { std::terminate(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Co<T> get_return_object();
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct Promise<void> : PromiseBase {
  Co<void> get_return_object();
  void return_void() {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Co {
public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Co() = default;
  explicit Co(Handle h) : h_(h) {}
  Co(Co&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Co& operator=(Co&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  ~Co() { reset(); }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> cont) noexcept {
    h_.promise().continuation = cont;
    return h_;
  }
  T await_resume() {
    if constexpr (!std::is_void_v<T>) return std::move(*h_.promise().value);
  }

  // For the loop's root tasks.
  Handle handle() const { return h_; }
  bool done() const { return !h_ || h_.done(); }

private:
  void reset() {
    if (h_) std::exchange(h_, {}).destroy();
  }
  Handle h_;
};

namespace detail {
template <class T>
Co<T> Promise<T>::get_return_object() {
  return Co<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Co<void> Promise<void>::get_return_object() {
  return Co<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// ---- the inbox: the only way into the loop from other threads --------------------------------

class Inbox {
public:
  Inbox();
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Queues `fn` to run on the owning thread. Returns false (dropping `fn`) once the loop ended.
  bool post(std::move_only_function<void()> fn);
  int fd() const { return fd_; }
  // Work is queued. libssh calls made by tasks poll the whole event, and with it this inbox's
  // eventfd, so a wake-up may already have been taken: the loop asks before it sleeps.
  bool pending();

private:
  friend class Loop;
  std::deque<std::move_only_function<void()>> take();
  void close();
  void clear_signal();

  std::mutex mu_;
  std::deque<std::move_only_function<void()>> items_;
  bool closed_ = false;
  int fd_ = -1;
};

// ---- the loop ---------------------------------------------------------------------------------

class Loop {
public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  ssh_event event() const { return event_; }
  const std::shared_ptr<Inbox>& inbox() const { return inbox_; }

  // Starts a root task; the loop owns it until it finishes or the loop is destroyed.
  void spawn(Co<void> task);
  // Runs poll rounds until stop() is called or no root task is left.
  void run();
  // Ends run() after the current round; suspended tasks are destroyed by shutdown().
  void stop() { stopping_ = true; }
  // Destroys every task (suspended ones included) without resuming it. Their frames release what
  // they own, so this runs before the sessions those frames used are freed.
  void shutdown();
  bool stopping() const { return stopping_; }

  // Packet counters of the sessions in the event. A libssh call made by a task may read packets
  // that another task waits for; a changed count makes the next poll non-blocking so that every
  // waiting condition is looked at again before the thread sleeps.
  void watch_counter(const ssh_counter_struct* c);
  void unwatch_counter(const ssh_counter_struct* c);

  // Resumes when `ready()` is true (checked after every poll round) or at `deadline`. Yields true
  // when the condition held, false on the deadline.
  class UntilAwaiter {
  public:
    UntilAwaiter(Loop& loop, std::function<bool()> ready, std::optional<Clock::time_point> deadline)
        : loop_(loop), ready_(std::move(ready)), deadline_(deadline) {}
    bool await_ready() const { return ready_ && ready_(); }
    void await_suspend(std::coroutine_handle<> h);
    bool await_resume() const { return !timed_out_; }

  private:
    friend class Loop;
    Loop& loop_;
    std::function<bool()> ready_;
    std::optional<Clock::time_point> deadline_;
    bool timed_out_ = false;
  };
  UntilAwaiter until(std::function<bool()> ready, std::optional<Clock::time_point> deadline = std::nullopt) {
    return UntilAwaiter(*this, std::move(ready), deadline);
  }
  // The next poll round (after SSH_AGAIN), or the deadline, whichever comes first.
  UntilAwaiter turn(std::optional<Clock::time_point> deadline = std::nullopt) {
    return UntilAwaiter(*this, nullptr, deadline);
  }
  UntilAwaiter sleep_until(Clock::time_point t) {
    return UntilAwaiter(
        *this, [] { return false; }, t);
  }

  // Starts work elsewhere and waits for its answer. `start` receives the answer, which may be
  // given on any thread and reaches this loop through the inbox; the fallback is delivered when
  // the answer is dropped unanswered.
  //
  // g++ 12 destroys a lambda-expression's closure twice when the lambda is written inside a
  // co_await expression: every callable given to a co_awaited call is a named local first.
  template <class T>
  Co<T> call(std::move_only_function<void(AnswerOnce<T>)> start, T fallback) {
    auto slot = std::make_shared<std::optional<T>>();
    start(AnswerOnce<T>(fill(slot), std::move(fallback)));
    std::function<bool()> ready = [slot] { return slot->has_value(); };
    co_await until(ready);
    co_return std::move(**slot);
  }

  // The same with a deadline: no value when it passed first (a later answer is dropped). A
  // dropped answer delivers nothing; the deadline ends the wait.
  template <class T>
  Co<std::optional<T>> call_until(std::move_only_function<void(AnswerOnce<T>)> start, Clock::time_point deadline) {
    auto slot = std::make_shared<std::optional<T>>();
    start(AnswerOnce<T>(fill(slot)));
    std::function<bool()> ready = [slot] { return slot->has_value(); };
    if (!co_await until(ready, deadline)) co_return std::nullopt;
    co_return std::move(**slot);
  }

  // Registers an fd with the event for the given poll events; `*flag` is set when they occur.
  bool watch_fd(int fd, short events, bool* flag);
  void unwatch_fd(int fd);

private:
  // Where an answer goes: posted to this loop, which puts it in `slot`. A suspended coroutine
  // never has a pointer into the slot from another thread.
  template <class T>
  std::move_only_function<void(T)> fill(std::shared_ptr<std::optional<T>> slot) {
    return [inbox = inbox_, slot = std::move(slot)](T value) {
      inbox->post([slot, v = std::make_shared<T>(std::move(value))]() mutable { slot->emplace(std::move(*v)); });
    };
  }

  struct Waiter {
    std::coroutine_handle<> handle;
    UntilAwaiter* awaiter;
  };
  void add_waiter(std::coroutine_handle<> h, UntilAwaiter* a) { waiters_.push_back({h, a}); }
  std::uint64_t packets() const;
  bool resume_ready(bool after_poll);
  int poll_timeout() const;

  ssh_event event_ = nullptr;
  std::shared_ptr<Inbox> inbox_;
  std::vector<Waiter> waiters_;
  std::vector<Co<void>> roots_;
  std::vector<const ssh_counter_struct*> counters_;
  bool stopping_ = false;
};

inline void Loop::UntilAwaiter::await_suspend(std::coroutine_handle<> h) { loop_.add_waiter(h, this); }

}  // namespace bc::ssh
