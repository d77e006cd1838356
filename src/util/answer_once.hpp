#pragma once
// A callback that answers exactly once: with the value it is called with or, when it is dropped
// unanswered (destroyed or assigned over), with the fallback it was made with, so that nobody
// waits forever for work that was abandoned (a loop that ended, a session torn down). The answer
// runs on the thread that calls or drops it; later calls do nothing. Move-only; an empty one
// (default-made, moved from or answered) is false.
#include <functional>
#include <optional>
#include <utility>

namespace bc {

template <class T>
class AnswerOnce {
public:
  AnswerOnce() = default;
  AnswerOnce(std::move_only_function<void(T)> fn, T fallback) : fn_(std::move(fn)), fallback_(std::move(fallback)) {}
  // Dropped unanswered, this one delivers nothing: for a waiter with a deadline of its own.
  explicit AnswerOnce(std::move_only_function<void(T)> fn) : fn_(std::move(fn)) {}
  AnswerOnce(AnswerOnce&& o) noexcept
      : fn_(std::exchange(o.fn_, nullptr)), fallback_(std::exchange(o.fallback_, std::nullopt)) {}
  AnswerOnce& operator=(AnswerOnce&& o) noexcept {
    if (this != &o) {
      drop();
      fn_ = std::exchange(o.fn_, nullptr);
      fallback_ = std::exchange(o.fallback_, std::nullopt);
    }
    return *this;
  }
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;
  ~AnswerOnce() { drop(); }

  void operator()(T value) {
    if (!fn_) return;
    fallback_.reset();
    std::exchange(fn_, nullptr)(std::move(value));
  }
  explicit operator bool() const { return static_cast<bool>(fn_); }

private:
  void drop() {
    if (!fn_) return;
    auto fn = std::exchange(fn_, nullptr);
    if (auto fallback = std::exchange(fallback_, std::nullopt)) fn(std::move(*fallback));
  }

  std::move_only_function<void(T)> fn_;
  std::optional<T> fallback_;
};

}  // namespace bc
