#include "ssh/engine/loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace bc::ssh {

// ---- Inbox ------------------------------------------------------------------------------------

Inbox::Inbox() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) std::terminate();  // out of descriptors: nothing sound can follow
}

Inbox::~Inbox() {
  if (fd_ >= 0) ::close(fd_);
}

bool Inbox::post(std::move_only_function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    items_.push_back(std::move(fn));
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  return true;
}

bool Inbox::pending() {
  std::lock_guard lk(mu_);
  return !items_.empty();
}

std::deque<std::move_only_function<void()>> Inbox::take() {
  std::lock_guard lk(mu_);
  return std::exchange(items_, {});
}

void Inbox::close() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    dropped.swap(items_);
  }
  // Functions are destroyed outside the lock: their captures may post again (and be refused).
}

void Inbox::clear_signal() {
  std::uint64_t v;
  while (::read(fd_, &v, sizeof v) > 0) {
  }
}

// ---- Loop -------------------------------------------------------------------------------------

namespace {
int inbox_ready(socket_t fd, int, void*) {
  std::uint64_t v;
  while (::read(fd, &v, sizeof v) > 0) {
  }
  return 0;
}
int flag_ready(socket_t, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return 0;
}
}  // namespace

Loop::Loop() : event_(ssh_event_new()), inbox_(std::make_shared<Inbox>()) {
  if (!event_) std::terminate();
  ssh_event_add_fd(event_, inbox_->fd(), POLLIN, inbox_ready, nullptr);
}

void Loop::shutdown() {
  inbox_->close();
  waiters_.clear();
  roots_.clear();
}

Loop::~Loop() {
  // Suspended tasks go first: their frames own channels and sessions that must be released
  // before the event they are registered with.
  shutdown();
  ssh_event_remove_fd(event_, inbox_->fd());
  ssh_event_free(event_);
}

void Loop::spawn(Co<void> task) {
  auto h = task.handle();
  roots_.push_back(std::move(task));
  h.resume();
}

void Loop::watch_counter(const ssh_counter_struct* c) { counters_.push_back(c); }

void Loop::unwatch_counter(const ssh_counter_struct* c) { std::erase(counters_, c); }

std::uint64_t Loop::packets() const {
  std::uint64_t n = 0;
  for (auto* c : counters_) n += c->in_packets;
  return n;
}

bool Loop::watch_fd(int fd, short events, bool* flag) {
  return ssh_event_add_fd(event_, fd, events, flag_ready, flag) == SSH_OK;
}

void Loop::unwatch_fd(int fd) { ssh_event_remove_fd(event_, fd); }

bool Loop::resume_ready(bool after_poll) {
  auto now = Clock::now();
  std::vector<Waiter> ready;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    auto* a = it->awaiter;
    bool go = false;
    if (!a->ready_) {
      // A poll round resumes it, and says so when the deadline has passed meanwhile.
      if (a->deadline_ && now >= *a->deadline_)
        a->timed_out_ = go = true;
      else
        go = after_poll;
    } else if (a->ready_()) {
      go = true;
    } else if (a->deadline_ && now >= *a->deadline_) {
      a->timed_out_ = true;
      go = true;
    }
    if (go) {
      ready.push_back(*it);
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& w : ready) {
    if (stopping_) break;
    w.handle.resume();
  }
  return !ready.empty();
}

int Loop::poll_timeout() const {
  std::optional<Clock::time_point> next;
  for (const auto& w : waiters_) {
    if (w.awaiter->deadline_ && (!next || *w.awaiter->deadline_ < *next)) next = w.awaiter->deadline_;
  }
  if (!next) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

void Loop::run() {
  bool after_poll = false;
  while (!stopping_) {
    for (auto& fn : inbox_->take()) fn();
    const auto before = packets();
    resume_ready(after_poll);
    std::erase_if(roots_, [](const Co<void>& t) { return t.done(); });
    if (roots_.empty()) stopping_ = true;
    if (stopping_) break;
    // Packets read inside a task's libssh call may have satisfied another waiter: look again
    // (polling without sleeping) until a round changes nothing.
    const bool moved = packets() != before;
    ssh_event_dopoll(event_, moved || inbox_->pending() ? 0 : poll_timeout());
    after_poll = true;
  }
}

}  // namespace bc::ssh
