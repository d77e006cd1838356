// The SFTP channel of a session, on the session's owning thread: a session channel with the
// "sftp" subsystem whose bytes drive the SFTP client's engine.
#include "ssh/engine_internal.hpp"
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

}  // namespace

Co<void> Engine::sftp_channel(std::move_only_function<void(Result<std::shared_ptr<sftp::Client>>)> done) {
  AnswerOnce<Result<std::shared_ptr<sftp::Client>>> answer(std::move(done), fail(not_connected()));
  if (!target_alive()) co_return;
  Hop& target = *hops.back();

  auto engine = std::make_shared<sftp::Engine>();
  // However this task ends (the channel closed, teardown, the loop destroying it), every request
  // waiting on the client fails instead of waiting forever.
  struct CloseOnExit {
    sftp::Engine& e;
    ~CloseOnExit() { e.close(); }
  } close_on_exit{*engine};
  ssh_channel_callbacks_struct cb{};
  cb.userdata = engine.get();
  cb.channel_data_function = [](ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr,
                                void* u) -> int {
    if (!is_stderr) static_cast<sftp::Engine*>(u)->receive(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), len));
    return static_cast<int>(len);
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
  // The answer to the subsystem request is not waited for: the client's version exchange goes out
  // at once, and a refusal is noticed while the channel runs.
  rc = ssh_channel_request_subsystem(ch.ch, "sftp");
  if (rc == SSH_ERROR) {
    answer(fail(AppError::ssh(target.error())));
    co_return;
  }
  bool subsystem_pending = rc == SSH_AGAIN;
  answer(std::make_shared<sftp::Client>(std::make_shared<LoopOwner>(loop.inbox()), engine));

  for (;;) {
    if (!ch.ch || !target_alive()) co_return;
    if (subsystem_pending) {
      rc = ssh_channel_request_subsystem(ch.ch, "sftp");
      if (rc == SSH_OK) {
        subsystem_pending = false;
      } else if (rc == SSH_ERROR) {
        engine->stream_failed("the server refused the SFTP subsystem");
        co_return;
      }
    }
    for (;;) {
      auto out = engine->output();
      const auto window = out.empty() ? 0 : ssh_channel_window_size(ch.ch);
      if (window == 0) break;
      const int n =
          ssh_channel_write(ch.ch, out.data(), static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), window)));
      if (n == SSH_ERROR) {
        engine->stream_failed(target.error());
        co_return;
      }
      if (n == 0) break;
      engine->consume(static_cast<std::size_t>(n));
    }
    if (ssh_channel_is_eof(ch.ch) || ssh_channel_is_closed(ch.ch)) {
      engine->stream_failed("the server closed the SFTP channel");
      co_return;
    }
    const auto now = Clock::now();
    if (auto due = engine->next_deadline(); due && *due <= now) engine->tick(now);

    const auto next = engine->next_deadline();
    if (subsystem_pending) {
      co_await loop.turn(next);
    } else {
      std::function<bool()> ready = [&] {
        if (!ch.ch || !target_alive()) return true;
        if (ssh_channel_is_eof(ch.ch) || ssh_channel_is_closed(ch.ch)) return true;
        return !engine->output().empty() && ssh_channel_window_size(ch.ch) > 0;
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
