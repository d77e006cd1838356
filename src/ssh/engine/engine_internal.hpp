#pragma once
// Inside the session engine: the hop connection, the tunnel that carries a hop over the one
// before it, and the engine state on the owning thread. Only the engine's own sources include it
// (engine.cpp, auth.cpp, forward_channels.cpp, sftp_channel.cpp).
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ssh/engine/auth.hpp"
#include "ssh/engine/engine.hpp"
#include "ssh/engine/probe.hpp"
#include "util/answer_once.hpp"
#include "util/unique_fd.hpp"

namespace bc::ssh {

class Engine;

// What the tunnel and the task that carries its bytes share: the channel (null once the tunnel
// freed it, which ends the task) and our end of the socket pair (owned by the task).
struct TunnelLink {
  ssh_channel channel = nullptr;
  int fd = -1;
};

// A direct-tcpip channel on the previous hop, carried to and from one end of a socket pair by
// the engine's own copier (Engine::pump, with the back-pressure of both sides); the other end is
// the next hop's transport.
struct Tunnel {
  ssh_session via = nullptr;  // the previous hop, which carries the channel
  std::shared_ptr<TunnelLink> link = std::make_shared<TunnelLink>();
  int peer_fd = -1;  // the other end, until the next hop's transport takes it
  explicit Tunnel(ssh_session v) : via(v) {}
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
};

// A libssh channel owned by a coroutine frame. It is listed with the engine so that teardown,
// which frees the session and with it every channel, can forget it first.
struct ChannelOwner {
  ssh_channel ch = nullptr;
  std::vector<ChannelOwner*>& registry;
  ChannelOwner(ssh_channel c, std::vector<ChannelOwner*>& reg) : ch(c), registry(reg) { registry.push_back(this); }
  ChannelOwner(const ChannelOwner&) = delete;
  ChannelOwner& operator=(const ChannelOwner&) = delete;
  ~ChannelOwner() {
    std::erase(registry, this);
    if (ch) {
      if (ssh_channel_is_open(ch)) ssh_channel_close(ch);
      ssh_channel_free(ch);
    }
  }
};

// Takes a frame's callbacks off its channel when the frame ends. A channel freed while still open
// lives on inside libssh until the server's close arrives, and runs its callbacks then: they must
// not point into a frame that is gone. Declared after the ChannelOwner, so it runs first.
struct ChannelCallbacks {
  ChannelOwner& owner;
  ssh_channel_callbacks cb;
  ~ChannelCallbacks() {
    if (owner.ch) ssh_remove_channel_callbacks(owner.ch, cb);
  }
};

inline AppError not_connected() { return AppError::ssh("Not connected"); }

struct Hop {
  Engine& engine;
  const HopSpec& params;
  std::size_t index;
  std::string label;
  ssh_session session = nullptr;
  // The transport handed to libssh, which neither closes it on disconnect nor when freed.
  UniqueFd transport;
  ssh_counter_struct sent{};
  ssh_counter_struct received{};
  std::unique_ptr<Tunnel> tunnel;  // none for the first hop
  bool in_event = false;
  bool authenticated = false;
  std::string last_banner;
  // Keepalive: the packet count seen at the last tick, ticks without a packet.
  std::uint64_t keepalive_seen = 0;
  int keepalive_missed = 0;
  // libssh keeps one global request per connection: a forward request holds it (busy), and a
  // keepalive sent with want-reply leaves an answer to collect first (keepalive_pending).
  bool global_busy = false;
  bool keepalive_pending = false;

  Hop(Engine& e, const HopSpec& s, std::size_t i);
  ~Hop();
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;

  std::string error() const;
  // Sends a banner event when the server sent a new pre-login banner.
  void check_banner();
  // Sends the disconnect message if the transport takes it at once (see Engine::say_goodbye).
  void disconnect();
  bool alive() const;
};

// The accept loop of one local or dynamic forward and the connections it accepted. Engine thread
// only; `on_idle` runs once the loop has ended and no connection is left.
struct ForwardGroup {
  bool stopping = false;
  bool accepting = true;
  int live = 0;
  std::vector<std::move_only_function<void()>> on_idle;
  void idle_check() {
    if (accepting || live > 0) return;
    auto waiting = std::exchange(on_idle, {});
    for (auto& f : waiting)
      if (f) f();
  }
  ~ForwardGroup() {
    for (auto& f : on_idle)
      if (f) f();
  }
};

class Engine : public std::enable_shared_from_this<Engine> {
public:
  Engine(std::vector<HopSpec> hops, TermSize size, std::shared_ptr<SessionHooks> hooks, EngineOptions options);
  ~Engine();

  // The owning thread's body.
  void run();

  // ---- called on the owning thread (from posted functions) ----
  void push_input(SessionInput in);
  void close_input();
  void acknowledge(std::uint64_t bytes) { output_.acknowledged = std::max(output_.acknowledged, bytes); }
  void abort();
  void exec_capture(std::string command, std::size_t cap, std::chrono::milliseconds deadline,
                    std::move_only_function<void(Result<ExecOutput>)> done);
  // ---- channels beside the shell (forward_channels.cpp, sftp_channel.cpp) ----
  Co<void> remote_listen(bool listen, std::string host, std::uint32_t port, std::move_only_function<void(Status)> done);
  Co<void> accept_loop(UniqueFd listener, LocalForward forward, std::shared_ptr<ForwardGroup> group);
  Co<void> sftp_channel(std::move_only_function<void(Result<std::shared_ptr<sftp::Client>>)> done);
  // Server-opened forwarded-tcpip channels of the target go to the remote forwards.
  void route_forwarded_channels();

  // The shell runs and teardown has not released the target.
  bool target_alive() const { return connected_ && !target_released_ && hops.size() == chain.size(); }

  // ---- helpers for the connect and authentication steps ----
  void emit(SessionEvent e) { hooks->emit(e); }
  void emit_status(std::string message) { hooks->emit(StatusEvent{std::move(message)}); }
  Co<PromptReply> ask(SessionEvent question);
  template <class T>
  Co<Result<T>> blocking(std::move_only_function<Result<T>()> fn);

  Loop loop;
  std::vector<HopSpec> chain;
  TermSize size;
  std::shared_ptr<SessionHooks> hooks;
  EngineOptions options;
  std::vector<std::unique_ptr<Hop>> hops;
  std::shared_ptr<std::atomic<bool>> finished;

private:
  Co<void> main();
  Co<void> keepalive();
  Co<Status> connect_chain();
  Co<Status> connect_hop(std::size_t index);
  Co<Result<int>> tcp_connect(const HopSpec& params, const std::string& label, Clock::time_point deadline);
  Co<Result<std::unique_ptr<Tunnel>>> open_tunnel(Hop& via, const HopSpec& to, Clock::time_point deadline);
  // The hop's transport: a TCP connection for the first hop, a tunnel through the hop before it
  // for the others.
  Co<Status> open_transport(Hop& hop);
  // libssh's key exchange over the hop's transport, offering `host_key_algorithms` (libssh's
  // defaults when empty); the hop joins the loop's event.
  Co<Status> handshake(Hop& hop, const std::string& host_key_algorithms);
  // The host-certificate probe of hop `index` over `fd`, or over a TCP connection of its own when
  // `fd` is -1; its finding (none included) goes to `found`.
  using ProbeSlot = std::optional<std::optional<ProbedCertificate>>;
  Co<void> probe_beside(std::size_t index, int fd, std::shared_ptr<ProbeSlot> found);
  Co<Result<std::optional<std::uint32_t>>> run_shell();
  // Hands output of the shell's channel to the hooks, at most `limit` bytes (and no more than
  // kOutputBatch). Returns what was handed over, or the SSH client's error.
  //
  // libssh lets the server fill its channel window (about 1.3 MB) again on every read, however
  // much it already holds, so reads of a batch at a time let a fast server pile up output in
  // libssh without bound while the consumer is slower. Output is therefore taken from libssh
  // only once what was taken before has been handed over, and then all that it holds: libssh
  // never holds more than its window, and the session itself no more than that again.
  Result<std::size_t> read_output(ssh_channel ch, std::size_t limit);
  // Moves all that libssh holds for the shell's channel into OutputFlow::held: what was moved,
  // or the SSH client's error.
  Result<std::size_t> take_buffered(ssh_channel ch);
  // How much output the window still takes; 0 while reading waits for acknowledgements.
  std::size_t output_credit();
  Co<void> exec_task(std::string command, std::size_t cap, std::chrono::milliseconds deadline,
                     std::move_only_function<void(Result<ExecOutput>)> done);
  // Releases the chain from the target outwards. An orderly end says goodbye on every hop and
  // gives each message a moment to leave through the tunnels; otherwise hops are just closed.
  Co<void> teardown(bool orderly);
  // Sends the hop's disconnect message and waits, until `deadline` at most, for it to leave.
  Co<void> say_goodbye(Hop& hop, Clock::time_point deadline);
  Co<void> serve_local(UniqueFd socket, sockaddr_storage peer, LocalForward forward,
                       std::shared_ptr<ForwardGroup> group);
  Co<void> serve_remote(ssh_channel channel, ForwardDestination destination);
  // Copies both ways between `socket` and `channel` until both directions ended, either side
  // failed, the channel is gone (null) or `stopped()` holds.
  Co<void> pump(ssh_channel& channel, int socket, std::vector<std::uint8_t> to_channel, std::function<bool()> stopped);
  // Carries a tunnel's bytes between its channel and our end of its socket pair.
  Co<void> carry_tunnel(std::shared_ptr<TunnelLink> link, UniqueFd fd);
  static int on_message(ssh_session session, ssh_message msg, void* self);

  std::vector<ChannelOwner*> channels_;
  std::deque<SessionInput> input_;
  // Terminal output handed to the hooks and acknowledged by its consumer (running totals), and
  // whether reading waits for the consumer to catch up.
  struct OutputFlow {
    std::uint64_t delivered = 0;
    std::uint64_t acknowledged = 0;
    bool waiting = false;
    std::vector<std::uint8_t> held;  // taken from libssh; handed over from held_from on
    std::size_t held_from = 0;
  } output_;
  bool input_closed_ = false;
  bool connected_ = false;
  bool target_released_ = false;
  std::optional<std::string> lost_;  // why a hop counts as lost (keepalive)
};

// The per-hop authentication sequence (auth.cpp).
Co<Status> authenticate(Engine& engine, Hop& hop);

template <class T>
Co<Result<T>> Engine::blocking(std::move_only_function<Result<T>()> fn) {
  auto start = [this, fn = std::move(fn)](AnswerOnce<Result<T>> done) mutable {
    hooks->run_blocking([fn = std::move(fn), done = std::move(done)]() mutable { done(fn()); });
  };
  Result<T> stopped = fail(AppError::ssh("the blocking pool stopped"));
  co_return co_await loop.call<Result<T>>(std::move(start), std::move(stopped));
}

}  // namespace bc::ssh
