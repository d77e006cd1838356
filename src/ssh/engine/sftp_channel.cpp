// The SFTP channel of a session, on the session's owning thread: a session channel with the
// "sftp" subsystem whose bytes drive the SFTP client's state machine.
#include "ssh/engine/engine_internal.hpp"
#include "ssh/sftp/client.hpp"

namespace bc::ssh {

namespace {

// The owner thread of an SFTP client: the session's loop. The loop looks at the client's output
// and deadlines after every round, so posted requests go out in the same round.
class LoopOwner : public sftp::OwnerLoop {
public:
  explicit LoopOwner(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
  bool post(std::function<void()> fn) override { return inbox_->post(std::move(fn)); }

private:
  std::shared_ptr<Inbox> inbox_;
};

// The receive window the channel keeps open for the server (a download's bytes in flight), and
// the most read into the state machine at once between top-ups.
constexpr std::size_t kReadWindow = 8 << 20;
constexpr std::size_t kReadChunk = 256 * 1024;

}  // namespace

Co<void> Engine::sftp_channel(std::move_only_function<void(Result<std::shared_ptr<sftp::Client>>)> done) {
  AnswerOnce<Result<std::shared_ptr<sftp::Client>>> answer(std::move(done), fail(not_connected()));
  if (!target_alive()) co_return;
  Hop& target = *hops.back();

  auto machine = std::make_shared<sftp::StateMachine>();
  bool data = false;  // the channel holds data the state machine has not taken yet
  // However this task ends (the channel closed, teardown, the loop destroying it), every request
  // waiting on the client fails instead of waiting forever.
  struct CloseOnExit {
    sftp::StateMachine& e;
    ~CloseOnExit() { e.close(); }
  } close_on_exit{*machine};
  ssh_channel_callbacks_struct cb{};
  // The data stays in the channel's buffer until the loop reads it straight into the state machine's
  // input: reading with a large count is what makes libssh offer the server a window larger than
  // its fixed 1.28 MB, which would otherwise cap a download at that much per round trip.
  cb.userdata = &data;
  cb.channel_data_function = [](ssh_session, ssh_channel, void*, std::uint32_t, int, void* u) -> int {
    *static_cast<bool*>(u) = true;
    return 0;
  };
  ssh_callbacks_init(&cb);

  ChannelOwner ch(ssh_channel_new(target.session), channels_);
  if (!ch.ch) {
    answer(fail(AppError::ssh(target.error())));
    co_return;
  }
  int rc;
  while ((rc = ssh_channel_open_session(ch.ch)) == SSH_AGAIN) {
    co_await loop.turn();
    if (!ch.ch || !target_alive()) co_return;
  }
  if (rc != SSH_OK) {
    answer(fail(AppError::ssh(target.error())));
    co_return;
  }
  ssh_add_channel_callbacks(ch.ch, &cb);
  ChannelCallbacks unhook{ch, &cb};
  // The answer to the subsystem request is not waited for: the client's version exchange goes out
  // at once, and a refusal is noticed while the channel runs.
  rc = ssh_channel_request_subsystem(ch.ch, "sftp");
  // On a fast link the server's refusal can arrive within this first call; the connection and
  // the channel are then still up, unlike after a failure to send.
  const bool refused = rc == SSH_ERROR && ssh_is_connected(target.session) && ssh_channel_is_open(ch.ch);
  if (rc == SSH_ERROR && !refused) {
    answer(fail(AppError::ssh(target.error())));
    co_return;
  }
  bool subsystem_pending = rc == SSH_AGAIN;
  std::size_t unwindowed = kReadWindow;  // bytes read since the window was last topped up
  answer(std::make_shared<sftp::Client>(std::make_shared<LoopOwner>(loop.inbox()), machine));
  if (refused) {
    machine->stream_failed("the server refused the SFTP subsystem");
    co_return;
  }

  for (;;) {
    if (!ch.ch || !target_alive()) co_return;
    if (subsystem_pending) {
      rc = ssh_channel_request_subsystem(ch.ch, "sftp");
      if (rc == SSH_OK) {
        subsystem_pending = false;
      } else if (rc == SSH_ERROR) {
        machine->stream_failed("the server refused the SFTP subsystem");
        co_return;
      }
    }
    while (data) {
      // Asking for a whole window's worth tops the window up to it (one adjust message); smaller
      // reads in between leave it to drain to half first.
      const std::size_t want = unwindowed >= kReadWindow / 2 ? kReadWindow : kReadChunk;
      auto room = machine->input_space(want);
      const int n = ssh_channel_read_timeout(ch.ch, room.data(), static_cast<std::uint32_t>(room.size()), 0, 0);
      if (n == SSH_ERROR) {
        machine->stream_failed(target.error());
        co_return;
      }
      if (want == kReadWindow) unwindowed = 0;
      if (n <= 0) {
        data = false;
        break;
      }
      unwindowed += static_cast<std::size_t>(n);
      machine->commit_input(static_cast<std::size_t>(n));
    }
    for (;;) {
      auto out = machine->output();
      const auto window = out.empty() ? 0 : ssh_channel_window_size(ch.ch);
      if (window == 0) break;
      const int n =
          ssh_channel_write(ch.ch, out.data(), static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), window)));
      if (n == SSH_ERROR) {
        machine->stream_failed(target.error());
        co_return;
      }
      if (n == 0) break;
      machine->consume(static_cast<std::size_t>(n));
    }
    if (ssh_channel_is_eof(ch.ch) || ssh_channel_is_closed(ch.ch)) {
      machine->stream_failed("the server closed the SFTP channel");
      co_return;
    }
    const auto now = Clock::now();
    if (auto due = machine->next_deadline(); due && *due <= now) machine->tick(now);

    const auto next = machine->next_deadline();
    if (subsystem_pending) {
      co_await loop.turn(next);
    } else {
      std::function<bool()> ready = [&] {
        if (!ch.ch || !target_alive()) return true;
        if (data || ssh_channel_is_eof(ch.ch) || ssh_channel_is_closed(ch.ch)) return true;
        return !machine->output().empty() && ssh_channel_window_size(ch.ch) > 0;
      };
      co_await loop.until(ready, next);
    }
  }
}

void TargetHandle::open_sftp(std::move_only_function<void(Result<std::shared_ptr<sftp::Client>>)> done) {
  using Answer = AnswerOnce<Result<std::shared_ptr<sftp::Client>>>;
  auto answer = std::make_shared<Answer>(std::move(done), fail(not_connected()));
  inbox_->post([w = engine_, answer] {
    auto e = w.lock();
    if (!e) return;
    e->loop.spawn(e->sftp_channel([answer](Result<std::shared_ptr<sftp::Client>> r) { (*answer)(std::move(r)); }));
  });
}

}  // namespace bc::ssh
