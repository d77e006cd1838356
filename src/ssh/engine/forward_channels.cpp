// Port forwards on the session's owning thread: remote-forward requests, the accept loops and
// connections of local and dynamic forwards, and the connections that the server opens on remote
// forwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "ssh/engine/engine_internal.hpp"
#include "ssh/forward/forward.hpp"
#include "ssh/forward/socks5.hpp"

namespace bc::ssh {

namespace {

using namespace std::chrono_literals;

// Bytes moved per read in either direction of a forwarded connection. Larger reads than a
// terminal's keep a bulk transfer to few system calls and few SSH packets per poll round.
constexpr std::size_t kForwardBuffer = 64 * 1024;
// How long a remote-forward request may wait for the server's answer.
constexpr auto kGlobalRequestTimeout = 30s;

// Read errno right after the failed call. EINTR counts as well: the caller goes back to waiting,
// and the poll reports a socket that is still ready once more.
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// Watches a socket for the poll events asked for at the time; `ready` is set when one occurred.
class SocketWatch {
public:
  SocketWatch(Loop& loop, int fd) : loop_(loop), fd_(fd) {}
  ~SocketWatch() { set(0); }
  // Not copyable, because the event holds the address of `ready` while the descriptor is watched.
  // Declare the watch after the descriptor's owner so that it is unregistered before the close.
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;
  void set(short events) {
    if (events == events_) return;
    // A changed mask means removing the descriptor and adding it again. `events_` stays 0 if
    // adding fails, so a later call with the same mask tries again and the destructor has nothing
    // to remove.
    if (events_) loop_.unwatch_fd(fd_);
    events_ = 0;
    if (events && loop_.watch_fd(fd_, events, &ready)) events_ = events;
  }
  bool ready = false;

private:
  Loop& loop_;
  int fd_;
  short events_ = 0;
};

// Writes all of `bytes` to a non-blocking socket; false when it failed or `stopped()` turned true.
Co<bool> send_all(Loop& loop, int fd, std::vector<std::uint8_t> bytes, std::function<bool()> stopped) {
  // `bytes` is taken by value so that the coroutine's frame owns it across waits. With 100000
  // bytes of which send takes 60000, `off` becomes 60000 and the next call offers the other 40000.
  std::size_t off = 0;
  SocketWatch watch(loop, fd);
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && !would_block()) co_return false;
    watch.set(POLLOUT);
    watch.ready = false;
    // The condition also holds on a stop, so waking does not prove that the socket is writable;
    // `stopped` is asked again after the wait.
    std::function<bool()> ready = [&] { return watch.ready || stopped(); };
    co_await loop.until(ready);
    if (stopped()) co_return false;
  }
  co_return true;
}

std::string address_text(const sockaddr_storage& a, std::uint16_t& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  // Any family other than AF_INET6 is read as IPv4. An IPv4 client on a dual-stack listener
  // appears in the mapped form, such as ::ffff:10.0.0.1.
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf);
    port = ntohs(v6.sin6_port);
  } else {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof buf);
    port = ntohs(v4.sin_port);
  }
  return buf;
}

}  // namespace

// ---- remote forwards: the global requests ------------------------------------------------------

Co<void> Engine::remote_listen(bool listen, std::string host, std::uint32_t port,
                               std::move_only_function<void(Status)> done) {
  // The fallback answers for every exit that gives no answer itself, including a frame destroyed
  // while it is suspended.
  AnswerOnce<Status> answer(std::move(done), fail(not_connected()));
  if (!target_alive()) co_return;
  Hop* target = hops.back().get();
  // `target` is a plain pointer into `hops`, so `target_alive` must be asked before it is used,
  // here and after each wait.
  std::function<bool()> slot_free = [this, target] { return !target_alive() || !target->global_busy; };
  co_await loop.until(slot_free);
  if (!target_alive()) co_return;

  target->global_busy = true;
  // One deadline covers both loops below: if collecting an old answer takes 12 s, 18 s remain for
  // this request.
  const auto deadline = Clock::now() + kGlobalRequestTimeout;
  auto wait_answer = [&]() -> Co<std::optional<AppError>> {
    co_await loop.turn(deadline);
    // Checked before the timeout, since the timeout branch writes to `target`, which may be gone
    // by now.
    if (!target_alive()) co_return not_connected();
    if (Clock::now() >= deadline) {
      // The unanswered request still holds libssh's slot: whoever comes next collects it first.
      target->keepalive_pending = true;
      target->global_busy = false;
      co_return AppError::ssh("the server did not answer");
    }
    co_return std::nullopt;
  };

  int rc;
  if (target->keepalive_pending) {
    // Collect the answer of the last keepalive (or of a request that timed out) so that the
    // next call sends this request instead of reading that answer.
    while (ssh_send_keepalive(target->session) == SSH_AGAIN) {
      auto waited = wait_answer();
      if (auto err = co_await std::move(waited)) {
        answer(fail(std::move(*err)));
        co_return;
      }
    }
    target->keepalive_pending = false;
  }
  int bound = 0;
  // Called with the same arguments until it stops returning SSH_AGAIN: libssh then carries on with
  // the pending request rather than sending another. `host` lives in the frame, so its pointer
  // stays valid.
  auto send = [&] {
    return listen ? ssh_channel_listen_forward(target->session, host.c_str(), static_cast<int>(port), &bound)
                  : ssh_channel_cancel_forward(target->session, host.c_str(), static_cast<int>(port));
  };
  while ((rc = send()) == SSH_AGAIN) {
    auto waited = wait_answer();
    if (auto err = co_await std::move(waited)) {
      answer(fail(std::move(*err)));
      co_return;
    }
  }
  target->global_busy = false;
  answer(rc == SSH_OK ? Status{} : fail(AppError::ssh(target->error())));
}

// ---- the data path ----------------------------------------------------------------------------

Co<void> Engine::pump(ssh_channel& ch, int sock, std::vector<std::uint8_t> to_channel, std::function<bool()> stopped) {
  // `ch` is a reference so that the pump notices when its owner clears the handle during a wait.
  // Each pass moves what it can both ways and then waits for whatever blocked it.
  struct Flags {
    bool data = false;  // the channel received data since the last empty read
  } flags;
  ssh_channel_callbacks_struct cb{};
  cb.userdata = &flags;
  // The data stays in the channel's buffer (and holds the window) until the socket takes it.
  cb.channel_data_function = [](ssh_session, ssh_channel, void*, std::uint32_t, int, void* u) -> int {
    static_cast<Flags*>(u)->data = true;
    return 0;
  };
  ssh_callbacks_init(&cb);
  if (ssh_add_channel_callbacks(ch, &cb) != SSH_OK) co_return;
  // Takes the callbacks off before `cb` and `flags` disappear with the frame, also when the loop
  // destroys this task without resuming it. A cleared `ch` has nothing left to unhook.
  struct Unhook {
    ssh_channel& ch;
    ssh_channel_callbacks cb;
    ~Unhook() {
      if (ch) ssh_remove_channel_callbacks(ch, cb);
    }
  } unhook{ch, &cb};

  std::vector<std::uint8_t> up = std::move(to_channel);  // socket -> channel
  // The length is taken before the resize: 10 leftover bytes give `up_len` 10 in a 64 KiB buffer,
  // so they are written first and the padding is not sent.
  std::size_t up_off = 0, up_len = up.size();
  up.resize(std::max(up.size(), kForwardBuffer));
  std::vector<std::uint8_t> down(kForwardBuffer);  // channel -> socket
  std::size_t down_off = 0, down_len = 0;
  bool sock_eof = false;  // the socket's reading half ended and the channel got EOF
  bool chan_eof = false;  // the channel's data ended and the socket's writing half is shut

  SocketWatch watch(loop, sock);
  auto gone = [&] { return !ch || stopped(); };
  for (;;) {
    if (gone()) co_return;

    // Socket to channel, within the channel's window.
    for (int round = 0; round < 16; ++round) {
      // Pending bytes go out before the next read reuses the buffer. The limit of 16 rounds gives
      // the other direction its turn during a bulk transfer.
      if (up_off < up_len) {
        const auto window = ssh_channel_window_size(ch);
        // A closed window is no error; the wait below ends when the server opens it again. With a
        // window of 10000 and 65536 bytes pending, 10000 are written and 55536 stay.
        if (window == 0) break;
        const int n = ssh_channel_write(ch, up.data() + up_off,
                                        static_cast<std::uint32_t>(std::min<std::size_t>(window, up_len - up_off)));
        if (n == SSH_ERROR) co_return;
        up_off += static_cast<std::size_t>(n);
        if (up_off < up_len) break;
      }
      if (sock_eof) break;
      up_off = up_len = 0;
      const ssize_t n = ::recv(sock, up.data(), up.size(), 0);
      if (n > 0) {
        up_len = static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && would_block()) break;
      if (n < 0) co_return;
      // recv is reached only with the buffer written out, so the EOF follows the last byte. The
      // other direction stays open: a client that shuts its writing half still gets the reply.
      sock_eof = true;
      if (ssh_channel_send_eof(ch) == SSH_ERROR) co_return;
      break;
    }

    // Channel to socket.
    for (int round = 0; round < 16; ++round) {
      if (down_off < down_len) {
        const ssize_t n = ::send(sock, down.data() + down_off, down_len - down_off, MSG_NOSIGNAL);
        if (n < 0 && would_block()) break;
        if (n <= 0) co_return;
        down_off += static_cast<std::size_t>(n);
        if (down_off < down_len) break;
      }
      if (chan_eof) break;
      down_off = down_len = 0;
      const int n = ssh_channel_read_nonblocking(ch, down.data(), static_cast<std::uint32_t>(down.size()), 0);
      if (n > 0) {
        down_len = static_cast<std::size_t>(n);
        continue;
      }
      // Asked only after a read that returned no data, so buffered bytes reach the socket before
      // its writing half is shut. It precedes the `n < 0` test because the end of the data may be
      // reported as a negative result too.
      if (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) {
        chan_eof = true;
        ::shutdown(sock, SHUT_WR);
        break;
      }
      if (n < 0) co_return;
      // Cleared after an empty read, so that only data arriving later wakes the loop through this
      // flag.
      flags.data = false;
      break;
    }

    // The socket's EOF alone does not end the pump, as the server may still be sending. A closed
    // channel does, once its data has been passed on.
    if (chan_eof && (sock_eof || ssh_channel_is_closed(ch))) co_return;

    short events = 0;
    // Reading is asked for only when the buffer is empty. A readable socket that cannot be read
    // yet, or one at EOF, would otherwise wake every poll round for nothing.
    if (!sock_eof && up_off >= up_len) events |= POLLIN;
    if (down_off < down_len) events |= POLLOUT;
    watch.set(events);
    watch.ready = false;
    std::function<bool()> ready = [&] {
      // `gone` comes first because the later conditions hand `ch` to libssh, which needs a live
      // channel.
      if (gone() || watch.ready) return true;
      // After the channel's EOF no data follows: a flag left over from the last read must not
      // wake this loop (the wait would return at once, forever, and freeze the session's thread).
      if (!chan_eof && flags.data && down_off >= down_len) return true;
      if (!chan_eof && (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch))) return true;
      // The server closed the channel after its EOF: nothing more can go its way either.
      if (chan_eof && ssh_channel_is_closed(ch)) return true;
      return up_off < up_len && ssh_channel_window_size(ch) > 0;
    };
    co_await loop.until(ready);
  }
}

// Holding `link` keeps the storage of `channel` alive for the pump's reference. With no stop
// condition, the pump ends through a cleared channel, the end of the data or an error.
Co<void> Engine::carry_tunnel(std::shared_ptr<TunnelLink> link, UniqueFd fd) {
  std::function<bool()> never = [] { return false; };
  co_await pump(link->channel, fd.get(), {}, std::move(never));
}

// ---- local and dynamic forwards ---------------------------------------------------------------

Co<void> Engine::accept_loop(UniqueFd listener, LocalForward forward, std::shared_ptr<ForwardGroup> group) {
  // Runs on each way out, including destruction by the loop's shutdown, so the group cannot go on
  // counting as accepting after this task has ended.
  struct Ended {
    ForwardGroup& g;
    ~Ended() {
      g.accepting = false;
      g.idle_check();
    }
  } ended{*group};
  SocketWatch watch(loop, listener.get());
  watch.set(POLLIN);
  std::function<bool()> ready = [&] { return watch.ready || group->stopping || !target_alive(); };
  for (;;) {
    co_await loop.until(ready);
    if (group->stopping || !target_alive()) co_return;
    watch.ready = false;
    // The cap bounds one burst. With 100 clients queued, 64 are accepted now; the listener stays
    // readable, so the next poll round sets `ready` for the other 36.
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      // Non-blocking, because `pump` reads until the socket would block, and a blocking read would
      // hold up the whole session's thread.
      const int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (would_block()) break;
        // Out of descriptors and the like: accept again after a pause; the forward stays up.
        co_await loop.sleep_until(Clock::now() + 100ms);
        break;
      }
      const int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // best effort
      // `spawn` runs the task at once up to its first wait, so `live` already counts this
      // connection when the accept loop goes on.
      loop.spawn(serve_local(UniqueFd(fd), peer, forward, group));
    }
  }
}

Co<void> Engine::serve_local(UniqueFd sock, sockaddr_storage peer, LocalForward forward,
                             std::shared_ptr<ForwardGroup> group) {
  ++group->live;
  struct Leave {
    ForwardGroup& g;
    ~Leave() {
      --g.live;
      g.idle_check();
    }
  } leave{*group};
  const std::string id = forward.id;
  auto report = [this, &id](const AppError& e) { hooks->forward_error(id, e.display()); };
  std::function<bool()> stopped = [this, &group] { return group->stopping || !target_alive(); };

  std::string host = forward.dest_host;
  std::uint16_t port = forward.dest_port;
  forward::Socks5Server socks;
  auto write_socks_output = [&]() -> Co<bool> {
    // The bytes are copied before `consume_output`, because sending may suspend and `socks` must
    // not be asked for the same output twice.
    std::vector<std::uint8_t> out(socks.output().begin(), socks.output().end());
    socks.consume_output();
    if (out.empty()) co_return true;
    co_return co_await send_all(loop, sock.get(), std::move(out), stopped);
  };
  // An errno of 0 stands for an orderly close, which is why it is set to 0 around the recv below.
  auto io_failure = [&] { return AppError::io(errno ? std::strerror(errno) : "the client closed the connection"); };

  if (forward.dynamic) {
    SocketWatch watch(loop, sock.get());
    watch.set(POLLIN);
    std::uint8_t buf[512];
    while (socks.state() != forward::Socks5Server::State::Connect) {
      errno = 0;
      const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
      if (n > 0) {
        socks.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
        auto written = write_socks_output();
        if (!co_await std::move(written)) {
          if (!stopped()) report(io_failure());
          co_return;
        }
        // Tested after the output is written, so that the client receives the refusal before its
        // socket closes.
        if (socks.state() == forward::Socks5Server::State::Failed) {
          if (socks.failure()) report(*socks.failure());
          co_return;
        }
        continue;
      }
      if (n < 0 && would_block()) {
        watch.ready = false;
        std::function<bool()> ready = [&] { return watch.ready || stopped(); };
        co_await loop.until(ready);
        if (stopped()) co_return;
        continue;
      }
      if (n == 0) errno = 0;
      report(io_failure());
      co_return;
    }
    // For a dynamic forward the destination comes from the client's request and replaces the
    // forward's own.
    host = socks.host();
    port = socks.port();
  }

  if (stopped()) co_return;
  std::uint16_t peer_port = 0;
  const std::string peer_ip = address_text(peer, peer_port);
  Hop& target = *hops.back();
  ChannelOwner ch(ssh_channel_new(target.session), channels_);
  std::optional<AppError> open_error;
  if (!ch.ch) {
    open_error = forward::channel_open_error(host, port, target.error());
  } else {
    int rc;
    // Repeated with the same arguments while the server's answer is outstanding. `stopped` is
    // asked after each turn, before `target` or the channel is touched again.
    while ((rc = ssh_channel_open_forward(ch.ch, host.c_str(), port, peer_ip.c_str(), peer_port)) == SSH_AGAIN) {
      co_await loop.turn();
      if (stopped() || !ch.ch) co_return;
    }
    if (rc != SSH_OK) open_error = forward::channel_open_error(host, port, target.error());
  }

  if (forward.dynamic) {
    // The client learns the result only once the channel is open or refused, and before any
    // forwarded byte. A failure is sent to the client first and reported afterwards.
    socks.connect_result(!open_error, open_error);
    auto written = write_socks_output();
    if (!co_await std::move(written)) {
      if (!stopped()) report(io_failure());
      co_return;
    }
    if (open_error) {
      report(socks.failure() ? *socks.failure() : *open_error);
      co_return;
    }
  } else if (open_error) {
    report(*open_error);
    co_return;
  }

  std::vector<std::uint8_t> leftover;
  // Bytes that arrived together with the SOCKS request already belong to the connection. If one
  // read brings 27 bytes and an IPv4 CONNECT request takes 10, the other 17 go into the channel
  // first.
  if (forward.dynamic) leftover.assign(socks.leftover().begin(), socks.leftover().end());
  co_await pump(ch.ch, sock.get(), std::move(leftover), stopped);
}

// ---- remote forwards: connections the server opens -------------------------------------------

int Engine::on_message(ssh_session, ssh_message msg, void* self) {
  auto* e = static_cast<Engine*>(self);
  if (ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN || ssh_message_subtype(msg) != SSH_CHANNEL_FORWARDED_TCPIP)
    return 1;  // libssh's default answer
  // The forward is looked up by port alone; the bound address in the request is not consulted.
  const int port = ssh_message_channel_request_open_destination_port(msg);
  std::optional<ForwardDestination> destination;
  if (e->target_alive() && port >= 0) destination = e->hooks->remote_forward(static_cast<std::uint32_t>(port));
  if (!destination) return 1;  // no forward of ours listens there: the open is refused
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
  // The task starts inside this libssh callback and runs until it first waits. A null channel
  // means that the accept failed, yet the message counts as handled.
  if (ch) e->loop.spawn(e->serve_remote(ch, std::move(*destination)));
  return 0;
}

// Only the last hop gets the callback, as it is the one that `remote_listen` sends its requests
// to. libssh keeps `this`, so the engine must outlive the callback's use.
void Engine::route_forwarded_channels() { ssh_set_message_callback(hops.back()->session, &Engine::on_message, this); }

Co<void> Engine::serve_remote(ssh_channel channel, ForwardDestination destination) {
  // Takes ownership before the first wait, so a failed connect or a destroyed frame does not leave
  // the channel without an owner.
  ChannelOwner ch(channel, channels_);
  const std::string host = destination.host;
  const std::uint16_t port = destination.port;
  // Captures copies, not references into the frame: the connect runs away from this thread and may
  // still be running when the frame is destroyed.
  auto connect = [host, port]() -> Result<UniqueFd> { return forward::connect_tcp(host, port); };
  auto connected = co_await blocking<UniqueFd>(std::move(connect));
  // The connect may have taken long, so both ends are checked again. On return, a socket that did
  // connect is closed by its UniqueFd.
  if (!ch.ch || !target_alive()) co_return;
  if (!connected) {
    hooks->forward_error(destination.forward_id, connected.error().display());
    co_return;
  }
  // The socket is switched to non-blocking before `pump` uses it, since its reads run on the
  // loop's thread.
  UniqueFd sock = std::move(*connected);
  ::fcntl(sock.get(), F_SETFL, ::fcntl(sock.get(), F_GETFL) | O_NONBLOCK);
  const int one = 1;
  (void)::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::function<bool()> stopped = [this] { return !target_alive(); };
  co_await pump(ch.ch, sock.get(), {}, std::move(stopped));
}

// ---- the handles other threads hold -----------------------------------------------------------

void AcceptHandle::stop(std::move_only_function<void()> done) {
  // Calls `done` even when the loop has ended: the refused function is dropped, the last reference
  // to Once goes, and its destructor makes the call.
  struct Once {
    std::move_only_function<void()> fn;
    ~Once() {
      if (fn) fn();
    }
  };
  auto once = std::make_shared<Once>();
  once->fn = std::move(done);
  inbox_->post([group = group_, once] {
    group->stopping = true;
    // The exchange empties `fn`, so the destructor does not call it a second time. The check after
    // it covers a group that is already idle, for which no later task would trigger it.
    if (once->fn) group->on_idle.push_back(std::exchange(once->fn, nullptr));
    group->idle_check();
  });
}

void TargetHandle::remote_listen(bool listen, std::string host, std::uint32_t port,
                                 std::move_only_function<void(Status)> done) {
  // Shared by the posted function and the task's callback. If the post is refused or the engine is
  // gone, the last copy is dropped and the caller gets `not_connected`.
  auto answer = std::make_shared<AnswerOnce<Status>>(std::move(done), fail(not_connected()));
  inbox_->post([w = engine_, listen, host = std::move(host), port, answer]() mutable {
    auto e = w.lock();
    if (!e) return;
    e->loop.spawn(e->remote_listen(listen, std::move(host), port, [answer](Status s) { (*answer)(std::move(s)); }));
  });
}

std::shared_ptr<AcceptHandle> TargetHandle::accept(UniqueFd listener, LocalForward forward) {
  auto group = std::make_shared<ForwardGroup>();
  auto fd = std::make_shared<UniqueFd>(std::move(listener));
  const bool posted = inbox_->post([w = engine_, group, fd, forward = std::move(forward)]() mutable {
    auto e = w.lock();
    // No accept loop will run, so the group is marked as not accepting; otherwise a later `stop`
    // would wait for a loop that never started.
    if (!e || !e->target_alive()) {
      group->accepting = false;
      group->idle_check();
      return;
    }
    e->loop.spawn(e->accept_loop(std::move(*fd), std::move(forward), group));
  });
  // Null means that the loop has ended, and the listener closes on return. A handle says only that
  // the start was queued, not that accepting has begun.
  if (!posted) return nullptr;
  return std::make_shared<AcceptHandle>(inbox_, std::move(group));
}

}  // namespace bc::ssh
