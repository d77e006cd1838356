#include "ssh/engine/engine.hpp"

#include <fcntl.h>
#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "ssh/engine/engine_internal.hpp"
#include "util/log.hpp"

namespace bc::ssh {

namespace {

// Engine threads alive in this process, for wait_all().
struct ThreadCount {
  std::mutex mu;
  std::condition_variable cv;
  int live = 0;
};
ThreadCount& threads() {
  static ThreadCount* t = new ThreadCount;  // never destroyed: threads may end during exit
  return *t;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

using UniqueFd = ::bc::UniqueFd;

// Keeps an fd registered with the loop for the life of a frame.
class FdWatch {
public:
  FdWatch(Loop& loop, int fd, short events, bool* flag) : loop_(loop), fd_(fd) {
    active_ = loop_.watch_fd(fd, events, flag);
  }
  ~FdWatch() {
    if (active_) loop_.unwatch_fd(fd_);
  }
  bool active() const { return active_; }

private:
  Loop& loop_;
  int fd_;
  bool active_ = false;
};

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

Result<std::vector<Address>> resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return fail(AppError::ssh(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  std::vector<Address> out;
  for (auto* p = res; p; p = p->ai_next) {
    Address a;
    std::memcpy(&a.addr, p->ai_addr, p->ai_addrlen);
    a.len = p->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

// The shell channel's output is not taken by a callback: it stays in libssh's buffers until the
// session loop reads it (Engine::read_output), which is what lets the channel window close.
struct ShellState {
  bool closed = false;
  std::optional<std::uint32_t> exit_status;
};

void shell_close(ssh_session, ssh_channel, void* userdata) { static_cast<ShellState*>(userdata)->closed = true; }
void shell_exit_status(ssh_session, ssh_channel, int status, void* userdata) {
  static_cast<ShellState*>(userdata)->exit_status = static_cast<std::uint32_t>(status);
}

std::uint32_t at_least_one(std::uint32_t v) { return v == 0 ? 1 : v; }

// libssh switches a transport it was handed to blocking mode once it sees it connected. Every
// transport of a session is served by the session's one thread, and a tunnelled hop's socket
// pair is drained by that same thread: a blocking send into a full pair would wait for itself.
// libssh writes only after the socket polled writable, and takes a partial write.
void keep_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

std::string target_label(const HopSpec& hop) {
  std::string suffix = hop.port == 22 ? "" : ":" + std::to_string(hop.port);
  if (ascii_iequal(hop.name, hop.host)) return hop.host + suffix;
  return hop.name + " (" + hop.host + suffix + ")";
}

// ---- Tunnel / Hop -------------------------------------------------------------------------------

Tunnel::~Tunnel() {
  // The carrying task sees the channel gone at its next look and ends, closing our end.
  if (auto ch = std::exchange(link->channel, nullptr)) {
    if (ssh_channel_is_open(ch)) ssh_channel_close(ch);
    ssh_channel_free(ch);
  }
  if (peer_fd >= 0) ::close(peer_fd);
}

Hop::Hop(Engine& e, const HopSpec& s, std::size_t i) : engine(e), params(s), index(i), label(target_label(s)) {}

Hop::~Hop() {
  if (in_event) {
    ssh_event_remove_session(engine.loop.event(), session);
    engine.loop.unwatch_counter(&received);
  }
  if (session) ssh_free(session);
  // libssh leaves the transport open: closing it is what ends the connection for the server.
  transport.reset();
  // The tunnel goes after the session that used its socket.
  tunnel.reset();
}

std::string Hop::error() const { return session ? ssh_get_error(session) : "the SSH session could not be created"; }

bool Hop::alive() const {
  return session && ssh_is_connected(session) && !(ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR));
}

void Hop::check_banner() {
  char* banner = ssh_get_issue_banner(session);
  if (!banner) return;
  std::string text(banner);
  ssh_string_free_char(banner);
  if (text == last_banner) return;
  last_banner = text;
  engine.emit(BannerEvent{std::move(text)});
}

void Hop::disconnect() {
  if (!session) return;
  if (in_event) {
    ssh_event_remove_session(engine.loop.event(), session);
    engine.loop.unwatch_counter(&received);
    in_event = false;
  }
  if (ssh_is_connected(session)) ssh_disconnect(session);
}

// ---- Engine -------------------------------------------------------------------------------------

Engine::Engine(std::vector<HopSpec> hs, TermSize sz, std::shared_ptr<SessionHooks> h, EngineOptions opts)
    : chain(std::move(hs)), size(sz), hooks(std::move(h)), options(std::move(opts)) {}

Engine::~Engine() = default;

void Engine::run() {
  loop.spawn(main());
  loop.spawn(keepalive());
  loop.run();
  // Frames first (they own channels of the sessions), then the hops from the target outwards
  // (each tunnel rides on the hop before it), then the loop and its event.
  loop.shutdown();
  while (!hops.empty()) hops.pop_back();
  finished->store(true);
}

void Engine::push_input(SessionInput in) {
  if (!input_closed_) input_.push_back(std::move(in));
}

void Engine::close_input() { input_closed_ = true; }

void Engine::abort() {
  // Once the shell runs, a close always goes through the orderly end with its closed event.
  if (connected_)
    close_input();
  else
    loop.stop();
}

Co<PromptReply> Engine::ask(SessionEvent question) {
  auto start = [this, q = std::move(question)](AnswerOnce<PromptReply> done) mutable {
    hooks->ask(std::move(q), std::move(done));
  };
  co_return co_await loop.call<PromptReply>(std::move(start), PromptReply{});
}

Co<void> Engine::main() {
  Result<std::optional<std::uint32_t>> outcome = std::nullopt;
  auto chain = co_await connect_chain();
  if (chain)
    outcome = co_await run_shell();
  else
    outcome = fail(std::move(chain).error());
  if (outcome && hops.size() == this->chain.size() && hops.back()->alive()) {
    auto wind_down = [this](AnswerOnce<bool> done) { hooks->winding_down(std::move(done)); };
    co_await loop.call<bool>(std::move(wind_down), true);
  }
  co_await teardown(outcome.has_value());
  hooks->closed(std::move(outcome));
  loop.stop();
}

Co<void> Engine::teardown(bool orderly) {
  target_released_ = true;
  // Channels still held by tasks beside the shell die with the session; forget them first.
  for (auto* c : channels_) c->ch = nullptr;
  channels_.clear();
  // The target always says goodbye; jump hosts, innermost first, only at an orderly end. A hop is
  // freed right after its goodbye left through its tunnel: the hop before it frees that tunnel's
  // channel when it disconnects in turn.
  const auto deadline = Clock::now() + options.goodbye_timeout;
  bool goodbye = !hops.empty() && hops.size() == chain.size();
  for (; !hops.empty(); goodbye = orderly) {
    if (goodbye) co_await say_goodbye(*hops.back(), deadline);
    hops.pop_back();
  }
}

Co<void> Engine::say_goodbye(Hop& hop, Clock::time_point deadline) {
  const bool speaking = hop.alive() && hop.in_event;
  if (speaking) {
    // libssh sends the disconnect message only if the transport takes it at once: flush what is
    // queued (channel closes, tunnelled bytes), then let one poll round find the socket writable
    // (libssh asks the poll for that after each write). Nothing else is waited for: no answer
    // comes to a disconnect.
    ssh_session s = hop.session;
    std::function<bool()> flushed = [s] { return !(ssh_get_poll_flags(s) & SSH_WRITE_PENDING); };
    if (co_await loop.until(flushed, deadline)) co_await loop.turn(std::min(deadline, Clock::now()));
  }
  hop.disconnect();
  if (!speaking || !hop.tunnel) co_return;
  // The message now travels through the tunnel on the jump host, which ends the tunnel once this
  // hop's server had it and hung up. The jump host says its own goodbye only then: before, it
  // would cut the message off on the way.
  auto link = hop.tunnel->link;
  std::function<bool()> passed_on = [link] {
    return !link->channel || ssh_channel_is_eof(link->channel) || ssh_channel_is_closed(link->channel);
  };
  co_await loop.until(passed_on, deadline);
}

Co<void> Engine::keepalive() {
  for (;;) {
    co_await loop.sleep_until(Clock::now() + options.keepalive_interval);
    for (auto& h : hops) {
      if (!h->authenticated || !h->alive()) continue;
      if (h->received.in_packets != h->keepalive_seen) {
        h->keepalive_seen = h->received.in_packets;
        h->keepalive_missed = 0;
        continue;
      }
      if (++h->keepalive_missed > options.keepalive_max_missed) {
        if (!lost_) lost_ = "The connection to " + h->label + " was lost (no answer to keepalives)";
        continue;
      }
      // libssh keeps one global-request slot: a call whose predecessor was answered only
      // collects that answer, so a second call is needed to send. When the previous keepalive
      // is still unanswered both calls just look at it; nothing is sent twice. A forward
      // request holding the slot keeps the connection busy enough: no keepalive then.
      if (h->global_busy) continue;
      ssh_send_keepalive(h->session);
      ssh_send_keepalive(h->session);
      h->keepalive_pending = true;
    }
  }
}

Co<Status> Engine::connect_chain() {
  for (std::size_t i = 0; i < chain.size(); ++i) {
    BC_CO_TRY_VOID(co_await connect_hop(i));
  }
  co_return Status{};
}

Co<Result<int>> Engine::tcp_connect(const HopSpec& params, const std::string& label, Clock::time_point deadline) {
  auto timed_out = [&] { return fail(AppError::ssh("Timed out connecting to " + label)); };
  std::string host = params.host;
  std::uint16_t port = params.port;
  auto start = [this, host, port](AnswerOnce<Result<std::vector<Address>>> done) mutable {
    hooks->run_blocking([host, port, done = std::move(done)]() mutable { done(resolve(host, port)); });
  };
  auto resolved = co_await loop.call_until<Result<std::vector<Address>>>(std::move(start), deadline);
  if (!resolved) co_return timed_out();
  if (!*resolved) co_return fail(AppError::ssh("Could not connect to " + label + ": " + resolved->error().detail()));

  // Plain locals and an index loop: g++ 12 mis-destroys range-for temporaries across co_await.
  std::vector<Address> addresses = std::move(**resolved);
  std::string last_error = "could not resolve to any address";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const Address& a = addresses[i];
    UniqueFd fd(::socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
      if (errno != EINPROGRESS) {
        last_error = std::strerror(errno);
        continue;
      }
      bool writable = false;
      bool done;
      {
        FdWatch watch(loop, fd.get(), POLLOUT, &writable);
        std::function<bool()> ready = [&writable] { return writable; };
        done = co_await loop.until(ready, deadline);
      }
      if (!done) co_return timed_out();
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) {
      last_error = std::strerror(err);
      continue;
    }
    int one = 1;
    (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // best effort
    co_return fd.release();
  }
  co_return fail(AppError::ssh("Could not connect to " + label + ": " + last_error));
}

Co<Result<std::unique_ptr<Tunnel>>> Engine::open_tunnel(Hop& via, const HopSpec& to, Clock::time_point deadline) {
  auto refused = [&](const std::string& why) {
    return fail(AppError::ssh("Jump host could not reach " + target_label(to) + ": " + why));
  };
  auto t = std::make_unique<Tunnel>(via.session);
  ssh_channel channel = t->link->channel = ssh_channel_new(via.session);
  if (!channel) co_return refused(via.error());
  int rc;
  while ((rc = ssh_channel_open_forward(channel, to.host.c_str(), to.port, "127.0.0.1", 0)) == SSH_AGAIN) {
    if (!co_await loop.turn(deadline)) co_return refused("the jump host did not answer in time");
  }
  if (rc != SSH_OK) co_return refused(via.error());

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
    co_return refused(std::strerror(errno));
  t->peer_fd = sv[1];
  t->link->fd = sv[0];
  loop.spawn(carry_tunnel(t->link, UniqueFd(sv[0])));
  co_return t;
}

Co<Status> Engine::open_transport(Hop& hop) {
  if (hop.index == 0) {
    BC_CO_TRY(auto fd, co_await tcp_connect(hop.params, hop.label, Clock::now() + options.connect_timeout));
    hop.transport = UniqueFd(fd);
  } else {
    BC_CO_TRY(auto t, co_await open_tunnel(*hops[hop.index - 1], hop.params, Clock::now() + options.handshake_timeout));
    hop.tunnel = std::move(t);
    hop.transport = UniqueFd(std::exchange(hop.tunnel->peer_fd, -1));
  }
  co_return Status{};
}

Co<Status> Engine::handshake(Hop& hop, const std::string& host_key_algorithms) {
  hop.session = ssh_new();
  if (!hop.session) co_return fail(AppError::ssh(hop.error()));
  ssh_session s = hop.session;
  int no = 0, yes = 1;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &yes);
  ssh_options_set(s, SSH_OPTIONS_GSSAPI_AUTH, &no);
  // Re-keying after 1 GiB in either direction or after an hour.
  std::uint64_t rekey_bytes = 1ull << 30;
  std::uint32_t rekey_seconds = 3600;
  ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
  ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekey_seconds);
  if (!options.agent_socket.empty()) ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT, options.agent_socket.c_str());
  if (!host_key_algorithms.empty()) ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, host_key_algorithms.c_str());
  socket_t sock = hop.transport.get();
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  ssh_set_blocking(s, 0);
  ssh_set_counters(s, &hop.sent, &hop.received);

  // A server that takes the connection and never answers meets the handshake deadline.
  const auto handshake_deadline = Clock::now() + options.handshake_timeout;
  int rc = ssh_connect(s);
  keep_nonblocking(sock);
  if (rc != SSH_ERROR && ssh_event_add_session(loop.event(), s) == SSH_OK) {
    hop.in_event = true;
    loop.watch_counter(&hop.received);
  }
  while (rc == SSH_AGAIN) {
    if (!co_await loop.turn(handshake_deadline)) co_return fail(AppError::ssh("Timed out connecting to " + hop.label));
    rc = ssh_connect(s);
    keep_nonblocking(sock);
  }
  if (rc != SSH_OK) co_return fail(AppError::ssh(hop.error()));
  co_return Status{};
}

Co<void> Engine::probe_beside(std::size_t index, int fd, std::shared_ptr<ProbeSlot> found) {
  std::optional<ProbedCertificate> cert;
  if (fd < 0) {
    const HopSpec& params = chain[index];
    auto connected = co_await tcp_connect(params, target_label(params), Clock::now() + options.connect_timeout);
    if (connected) fd = *connected;
  }
  if (fd >= 0) cert = co_await probe_host_certificate(loop, fd, Clock::now() + options.probe_timeout);
  // Posted, not set here: the hop waiting for it is woken by the loop's inbox, as for any answer.
  loop.inbox()->post([found, c = std::move(cert)]() mutable { found->emplace(std::move(c)); });
}

namespace {

// The plain key that libssh authenticated for the hop.
Result<PublicKey> authenticated_key(Hop& hop) {
  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(hop.session, &server_key) != SSH_OK) return fail(AppError::ssh(hop.error()));
  KeyPtr key_owner(server_key);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(server_key, &b64) != SSH_OK) return fail(AppError::ssh(hop.error()));
  auto blob = wire::base64_decode(b64);
  ssh_string_free_char(b64);
  if (!blob) return fail(AppError::ssh("the server's host key could not be read"));
  auto key = key_from_blob(*blob);
  if (!key) return fail(AppError::ssh("the server's host key could not be read: " + key.error().detail()));
  return key;
}

}  // namespace

Co<Status> Engine::connect_hop(std::size_t index) {
  const HopSpec& params = chain[index];
  auto hop = std::make_unique<Hop>(*this, params, index);

  auto ca_start = [this, &params](AnswerOnce<Result<std::vector<std::string>>> done) {
    hooks->trusted_cas(params, std::move(done));
  };
  Result<std::vector<std::string>> no_cas = fail(AppError::ssh("Cancelled"));
  BC_CO_TRY(auto cas, co_await loop.call<Result<std::vector<std::string>>>(std::move(ca_start), std::move(no_cas)));
  auto types_start = [this, &params](AnswerOnce<Result<std::vector<std::string>>> done) {
    hooks->trusted_key_types(params, std::move(done));
  };
  Result<std::vector<std::string>> no_types = fail(AppError::ssh("Cancelled"));
  BC_CO_TRY(auto key_types,
            co_await loop.call<Result<std::vector<std::string>>>(std::move(types_start), std::move(no_types)));

  if (index == 0)
    emit_status("Connecting to " + hop->label + "\u2026");
  else
    emit_status("Connecting to " + hop->label + " via jump host\u2026");

  // A trusted authority applies: the server's certificate is asked for over a connection of its
  // own (libssh cannot negotiate certificates), which runs beside the hop's own connection instead
  // of before it. Any failure of the probe only means that no certificate is known. Without an
  // authority there is no probe: the hop makes one connection.
  std::shared_ptr<ProbeSlot> probe;
  std::unique_ptr<Tunnel> probe_tunnel;  // kept until the probe is over
  if (!cas.empty()) {
    probe = std::make_shared<ProbeSlot>();
    int probe_fd = -1;
    if (index > 0) {
      auto t = co_await open_tunnel(*hops[index - 1], params, Clock::now() + options.handshake_timeout);
      if (t) {
        probe_tunnel = std::move(*t);
        probe_fd = std::exchange(probe_tunnel->peer_fd, -1);
      } else {
        probe->emplace(std::nullopt);
      }
    }
    if (!probe->has_value()) loop.spawn(probe_beside(index, probe_fd, probe));
  }

  // The hop's own connection offers the trusted plain key types first: a server with keys of
  // several types presents the one already trusted, not whichever type the defaults prefer.
  BC_CO_TRY_VOID(co_await open_transport(*hop));
  BC_CO_TRY_VOID(co_await handshake(*hop, preferred_host_key_algorithms(key_types)));
  BC_CO_TRY(auto key, authenticated_key(*hop));

  std::optional<ProbedCertificate> probed;
  if (probe) {
    std::function<bool()> answered = [probe] { return probe->has_value(); };
    co_await loop.until(answered);  // the probe has its own deadline
    probed = std::move(**probe);
    probe_tunnel.reset();
  }
  if (probed && key.algorithm != probed->cert.key.algorithm) {
    // The server presented another of its keys than the certified one: connect again, pinned to
    // the certified key's algorithm.
    hop = std::make_unique<Hop>(*this, params, index);
    BC_CO_TRY_VOID(co_await open_transport(*hop));
    BC_CO_TRY_VOID(co_await handshake(*hop, plain_host_key_algorithm(probed->negotiated)));
    BC_CO_TRY(key, authenticated_key(*hop));
  }
  if (probed && !(key == probed->cert.key))
    co_return fail(AppError::ssh("The host key presented by " + params.host + " does not match its certificate"));

  ServerHostKey presented{std::move(key), probed ? std::optional<Certificate>(std::move(probed->cert)) : std::nullopt};
  auto check_start = [this, &params, &cas, k = std::move(presented)](AnswerOnce<Status> done) mutable {
    hooks->check_host_key(params, cas, std::move(k), std::move(done));
  };
  Status untrusted = fail(AppError::ssh("Cancelled"));
  BC_CO_TRY_VOID(co_await loop.call<Status>(std::move(check_start), std::move(untrusted)));

  BC_CO_TRY_VOID(co_await authenticate(*this, *hop));
  // Nothing authenticates this hop again: its stored secrets are wiped now, not when the session ends.
  chain[index].auth = AuthNone{};
  hop->authenticated = true;
  hop->keepalive_seen = hop->received.in_packets;
  hops.push_back(std::move(hop));
  co_return Status{};
}

Co<Result<std::optional<std::uint32_t>>> Engine::run_shell() {
  Hop& target = *hops.back();
  ShellState st;
  ssh_channel_callbacks_struct cb{};
  cb.userdata = &st;
  cb.channel_close_function = shell_close;
  cb.channel_exit_status_function = shell_exit_status;
  ssh_callbacks_init(&cb);
  ChannelOwner ch(ssh_channel_new(target.session), channels_);
  if (!ch.ch) co_return fail(AppError::ssh(target.error()));

  int rc;
  while ((rc = ssh_channel_open_session(ch.ch)) == SSH_AGAIN) co_await loop.turn();
  if (rc != SSH_OK) co_return fail(AppError::ssh(target.error()));
  ssh_set_channel_callbacks(ch.ch, &cb);
  ChannelCallbacks unhook{ch, &cb};

  while ((rc = ssh_channel_request_pty_size(ch.ch, "xterm-256color", static_cast<int>(at_least_one(size.cols)),
                                            static_cast<int>(at_least_one(size.rows)))) == SSH_AGAIN)
    co_await loop.turn();
  // A server that refuses a terminal (PermitTTY no) still runs the shell, without one.
  const bool has_pty = rc == SSH_OK;
  if (!has_pty) {
    if (!target.alive() || !ssh_channel_is_open(ch.ch)) co_return fail(AppError::ssh(target.error()));
    emit_status("The server refused a terminal; the shell runs without one");
  }

  // The shell request goes out now; its answer is looked at in the loop below.
  rc = ssh_channel_request_shell(ch.ch);
  if (rc == SSH_ERROR) {
    if (target.alive()) co_return fail(AppError::ssh("The server refused to start a shell"));
    co_return fail(AppError::ssh(target.error()));
  }
  bool shell_pending = rc == SSH_AGAIN;

  auto record = [this](AnswerOnce<bool> done) { hooks->record_use(std::move(done)); };
  co_await loop.call<bool>(std::move(record), false);
  connected_ = true;
  route_forwarded_channels();
  hooks->connected(std::make_shared<TargetHandle>(loop.inbox(), weak_from_this()));

  std::optional<TermSize> resize;
  std::string pending;  // input not yet taken by the channel window
  for (;;) {
    if (shell_pending) {
      rc = ssh_channel_request_shell(ch.ch);
      if (rc == SSH_OK) {
        shell_pending = false;
      } else if (rc == SSH_ERROR) {
        if (target.alive()) co_return fail(AppError::ssh("The server refused to start a shell"));
        co_return fail(AppError::ssh(target.error()));
      }
    }
    while (!input_.empty()) {
      auto in = std::move(input_.front());
      input_.pop_front();
      if (in.kind == SessionInput::Kind::Data)
        pending += in.data;
      else
        resize = in.size;
    }
    // A window change never goes out while the shell request waits: libssh keeps one pending
    // request per channel.
    if (resize && !has_pty) resize.reset();
    if (resize && !shell_pending) {
      if (ssh_channel_change_pty_size(ch.ch, static_cast<int>(at_least_one(resize->cols)),
                                      static_cast<int>(at_least_one(resize->rows))) == SSH_ERROR)
        co_return fail(AppError::ssh(target.error()));
      resize.reset();
    }
    std::size_t written = 0;
    while (written < pending.size()) {
      auto window = ssh_channel_window_size(ch.ch);
      if (window == 0) break;
      auto n = ssh_channel_write(ch.ch, pending.data() + written,
                                 static_cast<std::uint32_t>(std::min<std::size_t>(window, pending.size() - written)));
      if (n == SSH_ERROR) co_return fail(AppError::ssh(target.error()));
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    pending.erase(0, written);

    // Output, one batch a round while the consumer keeps up. A full batch may have left more in
    // the channel, which no poll would announce: the next round then does not sleep.
    const std::size_t limit = std::min(output_credit(), kOutputBatch);
    BC_CO_TRY(auto read, read_output(ch.ch, limit));
    const bool more = limit > 0 && read == limit;

    if (!target.alive() || input_closed_) break;
    if (st.closed) {
      // Everything the server sent came before its close: deliver the rest, window or not (at
      // most what libssh's channel window let in), so that the closed event comes last.
      for (;;) {
        BC_CO_TRY(auto rest, read_output(ch.ch, kOutputBatch));
        if (rest == 0) break;
      }
      break;
    }
    if (lost_) co_return fail(AppError::ssh(*lost_));
    co_await loop.turn(more ? std::optional<Clock::time_point>(Clock::now()) : std::nullopt);
  }
  co_return st.exit_status;
}

std::size_t Engine::output_credit() {
  const std::size_t window = std::max<std::size_t>(options.output_window, 1);
  const std::uint64_t unacknowledged = output_.delivered - std::min(output_.acknowledged, output_.delivered);
  if (unacknowledged >= window)
    output_.waiting = true;
  else if (unacknowledged <= window / 2)
    output_.waiting = false;
  return output_.waiting ? 0 : static_cast<std::size_t>(window - unacknowledged);
}

Result<std::size_t> Engine::read_output(ssh_channel ch, std::size_t limit) {
  limit = std::min(limit, kOutputBatch);
  auto& held = output_.held;
  std::size_t got = 0;
  while (got < limit) {
    if (output_.held_from == held.size()) {
      held.clear();
      output_.held_from = 0;
      BC_TRY(auto taken, take_buffered(ch));
      if (taken == 0) break;
    }
    const std::size_t n = std::min(limit - got, held.size() - output_.held_from);
    hooks->output(std::span<const std::uint8_t>(held.data() + output_.held_from, n));
    output_.held_from += n;
    output_.delivered += n;
    got += n;
  }
  return got;
}

Result<std::size_t> Engine::take_buffered(ssh_channel ch) {
  std::size_t taken = 0;
  for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
    // What libssh holds (reading the socket first only when it holds nothing), taken in one
    // read: each read lets the server fill libssh's whole window again.
    int n = ssh_channel_poll(ch, is_stderr);
    if (n > 0) {
      const std::size_t at = output_.held.size();
      output_.held.resize(at + static_cast<std::size_t>(n));
      n = ssh_channel_read_nonblocking(ch, output_.held.data() + at, static_cast<std::uint32_t>(n), is_stderr);
      output_.held.resize(at + static_cast<std::size_t>(std::max(n, 0)));
    }
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      continue;
    }
    // Reading a closed channel is refused once its buffers are empty: that is its end, as a
    // lost connection is (the session loop sees to both).
    ssh_session session = ssh_channel_get_session(ch);
    if (n == SSH_ERROR && !ssh_channel_is_closed(ch) && ssh_is_connected(session))
      return fail(AppError::ssh(ssh_get_error(session)));
  }
  return taken;
}

// ---- work beside the shell ----------------------------------------------------------------------

void Engine::exec_capture(std::string command, std::size_t cap, std::chrono::milliseconds deadline,
                          std::move_only_function<void(Result<ExecOutput>)> done) {
  loop.spawn(exec_task(std::move(command), cap, deadline, std::move(done)));
}

Co<void> Engine::exec_task(std::string command, std::size_t cap, std::chrono::milliseconds deadline,
                           std::move_only_function<void(Result<ExecOutput>)> done) {
  // The answer is given exactly once, also when the loop ends with this task suspended.
  AnswerOnce<Result<ExecOutput>> answer(std::move(done), fail(not_connected()));

  if (!connected_ || target_released_ || hops.empty()) {
    answer(fail(AppError::ssh("Not connected")));
    co_return;
  }
  Hop& target = *hops.back();
  ChannelOwner ch(ssh_channel_new(target.session), channels_);
  if (!ch.ch) {
    answer(fail(AppError::ssh(target.error())));
    co_return;
  }
  auto gone = [&] { return target_released_ || !ch.ch; };
  int rc;
  while ((rc = ssh_channel_open_session(ch.ch)) == SSH_AGAIN) {
    co_await loop.turn();
    if (gone()) co_return;
  }
  if (rc != SSH_OK) {
    answer(fail(AppError::ssh(target.error())));
    co_return;
  }

  const auto until = Clock::now() + deadline;
  auto timed_out = [&] { return Clock::now() >= until; };
  while ((rc = ssh_channel_request_exec(ch.ch, command.c_str())) == SSH_AGAIN) {
    co_await loop.turn(until);
    if (gone()) co_return;
    if (timed_out()) {
      answer(fail(AppError::ssh("timed out")));
      co_return;
    }
  }
  if (rc != SSH_OK) {
    answer(fail(AppError::ssh(target.alive() ? "the server refused the command" : target.error())));
    co_return;
  }

  ExecOutput out;
  char buf[4096];
  for (;;) {
    for (int is_err = 0; is_err < 2; ++is_err) {
      auto& sink = is_err ? out.err : out.out;
      int n;
      while ((n = ssh_channel_read_nonblocking(ch.ch, buf, sizeof buf, is_err)) > 0) {
        auto keep = std::min<std::size_t>(static_cast<std::size_t>(n), cap - std::min(cap, sink.size()));
        sink.insert(sink.end(), buf, buf + keep);
      }
      if (n == SSH_ERROR && !ssh_channel_is_closed(ch.ch)) {
        answer(fail(AppError::ssh(target.error())));
        co_return;
      }
    }
    if (ssh_channel_is_closed(ch.ch) || !target.alive()) break;
    co_await loop.turn(until);
    if (gone()) co_return;
    if (timed_out()) {
      answer(fail(AppError::ssh("timed out")));
      co_return;
    }
  }
  answer(std::move(out));
}

bool TargetContext::alive() const { return engine_.target_alive(); }

bool TargetHandle::post(std::move_only_function<void(TargetContext&)> work) {
  auto shared = std::make_shared<std::move_only_function<void(TargetContext&)>>(std::move(work));
  return inbox_->post([w = engine_, shared] {
    auto e = w.lock();
    if (!e || !e->target_alive()) return;
    TargetContext ctx(*e, e->loop, e->hops.back()->session);
    (*shared)(ctx);
  });
}

void TargetHandle::exec_capture(std::string command, std::size_t cap, std::chrono::milliseconds deadline,
                                std::move_only_function<void(Result<ExecOutput>)> done) {
  // The answer comes exactly once: from the task, or "Not connected" when the session ends
  // before the posted work runs (the loop drops what it has not run).
  auto answer = std::make_shared<AnswerOnce<Result<ExecOutput>>>(std::move(done), fail(not_connected()));
  inbox_->post([w = engine_, command = std::move(command), cap, deadline, answer]() mutable {
    if (auto e = w.lock())
      e->exec_capture(std::move(command), cap, deadline, [answer](Result<ExecOutput> r) { (*answer)(std::move(r)); });
  });
}

// ---- SessionEngine ------------------------------------------------------------------------------

std::shared_ptr<SessionEngine> SessionEngine::start(std::vector<HopSpec> hops, TermSize size,
                                                    std::shared_ptr<SessionHooks> hooks, EngineOptions options) {
  auto engine = std::make_shared<Engine>(std::move(hops), size, std::move(hooks), std::move(options));
  std::shared_ptr<SessionEngine> pub(new SessionEngine);
  pub->inbox_ = engine->loop.inbox();
  pub->engine_ = engine;
  engine->finished = pub->finished_;
  {
    std::lock_guard lk(threads().mu);
    ++threads().live;
  }
  // The session's owning thread: it alone touches the session's libssh objects.
  std::thread([engine]() mutable {
    engine->run();
    engine.reset();
    auto& t = threads();
    std::lock_guard lk(t.mu);
    --t.live;
    t.cv.notify_all();
  }).detach();
  return pub;
}

SessionEngine::~SessionEngine() = default;

void SessionEngine::send(SessionInput input) {
  inbox_->post([w = engine_, in = std::move(input)]() mutable {
    if (auto e = w.lock()) e->push_input(std::move(in));
  });
}

void SessionEngine::acknowledge(std::uint64_t bytes) {
  inbox_->post([w = engine_, bytes] {
    if (auto e = w.lock()) e->acknowledge(bytes);
  });
}

void SessionEngine::close() {
  inbox_->post([w = engine_] {
    if (auto e = w.lock()) e->close_input();
  });
}

void SessionEngine::abort(std::move_only_function<void()> then) {
  // `then` runs exactly once: after the stop, or when the step is dropped unrun because the
  // session ended meanwhile.
  struct Then {
    std::move_only_function<void()> fn;
    ~Then() {
      if (fn) fn();
    }
  };
  auto after = std::make_shared<Then>(std::move(then));
  inbox_->post([w = engine_, after] {
    if (auto e = w.lock()) e->abort();
    if (auto fn = std::exchange(after->fn, nullptr)) fn();
  });
}

bool SessionEngine::wait_all(std::chrono::milliseconds timeout) {
  auto& t = threads();
  std::unique_lock lk(t.mu);
  return t.cv.wait_for(lk, timeout, [&] { return t.live == 0; });
}

}  // namespace bc::ssh
