/*
 * Registers a node with a relay over a connected UDP socket, keeps that registration alive and
 * passes datagrams both ways. A repeating timer step looks the relay up, opens the socket, repeats
 * hellos and sends pings; a read loop decodes what arrives and answers a Challenge with a
 * signature, and once Registered comes back, sending is allowed. Both paths and the public methods
 * share one State under one mutex. The locked code returns the handler to run, and the caller runs
 * it after unlocking, so a handler may call back into the link.
 */
#include "net/relay_link.hpp"

#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "net/address.hpp"
#include "util/secret.hpp"

namespace bc::net {

namespace wire = relay_wire;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto kTick = std::chrono::milliseconds(250);
constexpr auto kFirstRetry = std::chrono::milliseconds(500);
constexpr auto kMaxRetry = std::chrono::seconds(5);
// Without any answer for this long, the relay's name is looked up again.
constexpr auto kResolveAgainAfter = std::chrono::seconds(30);
constexpr int kReadBatch = 64;
}  // namespace

std::optional<RelayTarget> relay_target(std::string_view url) {
  if (!address::reads_as_relay_url(url)) return std::nullopt;
  // Relies on the check above accepting only texts with "://" in them, since the result of find is
  // used unchecked.
  const auto scheme_end = url.find("://");
  std::string_view rest = url.substr(scheme_end + 3);
  // With "u@host:8443/x" after the scheme, the authority is "u@host:8443", the next step leaves
  // "host:8443", and the host becomes "host"; the 8443 is dropped.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  // A bracketed IPv6 address has colons of its own, so it is cut at the bracket, not at the first
  // colon. The brackets go too, because resolve() parses the bare form.
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::error_code ec;
    (void)asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  // 253 characters is the longest a DNS name can be in text form.
  if (host.empty() || host.size() > 253) return std::nullopt;
  return RelayTarget{std::string(url), std::string(host), wire::kDefaultPort};
}

// Kept apart from RelayLink so that pending callbacks can hold it weakly: once the link is gone,
// lock() fails and they do nothing.
struct RelayLink::State : std::enable_shared_from_this<RelayLink::State> {
  asio::any_io_executor ex;
  RelayTarget target;
  RelayLinkOptions opt;
  Handlers handlers;
  SecretBytes secret_key;
  wire::NodeKey own{};

  // Guards the fields below. The helpers expect it to be held already, while tick() and the
  // asynchronous callbacks take it themselves; it is not recursive, so a helper that locked it
  // would deadlock.
  mutable std::mutex mu;
  bool closed = false;
  bool resolving = false;
  std::unique_ptr<udp::resolver> resolver;
  std::unique_ptr<udp::socket> sock;
  std::unique_ptr<asio::steady_timer> timer;
  bool registered = false;
  Clock::time_point next_hello{};
  Clock::duration retry = kFirstRetry;
  Clock::time_point last_heard{};
  Clock::time_point last_ping{};
  Clock::time_point silent_since{};
  // One byte more than the largest frame: recv cuts a longer datagram to kMaxFrame + 1 bytes, so
  // its length still shows that it is too long.
  std::vector<std::uint8_t> rx = std::vector<std::uint8_t>(wire::kMaxFrame + 1);

  // Best effort: a failed send is dropped like a lost datagram, and the repeated hellos and pings
  // make up for it.
  void send_frame(const std::vector<std::uint8_t>& frame) {
    if (!sock || frame.empty()) return;
    (void)::send(sock->native_handle(), frame.data(), frame.size(), MSG_DONTWAIT);
  }

  // Each hello doubles the wait before the next. From a fresh retry of 500 ms, hellos fall due at
  // 0, 0.5, 1.5, 3.5, 7.5 and 12.5 s, then every 5 s.
  void hello_now() {
    send_frame(wire::encode(wire::Hello{own}));
    next_hello = Clock::now() + retry;
    retry = std::min<Clock::duration>(retry * 2, kMaxRetry);
  }

  // Marks the registration lost; true when that is news.
  bool lose() {
    if (!registered) return false;
    registered = false;
    retry = kFirstRetry;
    // Due at once, so the next tick sends a hello even when the caller does not.
    next_hello = Clock::now();
    silent_since = Clock::now();
    return true;
  }

  void open(const udp::endpoint& relay) {
    auto s = std::make_unique<udp::socket>(ex);
    std::error_code ec;
    s->open(relay.protocol(), ec);
    if (!ec && opt.loopback_only)
      s->bind(udp::endpoint(relay.address().is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                                                    : asio::ip::address(asio::ip::address_v6::loopback()),
                            0),
              ec);
    // Connecting lets send() go without an address, makes the kernel drop datagrams from other
    // senders, and lets a refused port show up as an error on recv.
    if (!ec) s->connect(relay, ec);
    if (!ec) s->non_blocking(true, ec);
    // sock stays null on failure, so tick() starts over from the lookup once next_hello has
    // passed.
    if (ec) return;
    sock = std::move(s);
    silent_since = Clock::now();
    retry = kFirstRetry;
    hello_now();
    receive();
  }

  // A literal address opens the socket before this returns; a name does so later, from the
  // resolver's callback. The resolving flag keeps tick() from starting a second lookup meanwhile.
  void resolve() {
    std::error_code ec;
    const auto literal = asio::ip::make_address(target.host, ec);
    if (!ec) return open(udp::endpoint(literal, target.port));
    resolving = true;
    resolver = std::make_unique<udp::resolver>(ex);
    resolver->async_resolve(target.host, std::to_string(target.port),
                            [w = weak_from_this()](std::error_code ec, udp::resolver::results_type results) {
                              auto self = w.lock();
                              if (!self) return;
                              std::lock_guard lock(self->mu);
                              self->resolving = false;
                              if (self->closed || ec || results.empty()) return;
                              // IPv4 first: it is what most relays and networks offer.
                              std::optional<udp::endpoint> pick;
                              for (const auto& r : results)
                                if (!pick || (r.endpoint().address().is_v4() && !pick->address().is_v4()))
                                  pick = r.endpoint();
                              self->open(*pick);
                            });
  }

  // Takes at most one step per pass, chosen by state: no socket, not registered, registered but
  // silent too long, or due for a ping. Then it arms the timer again, until the link is closed.
  void tick() {
    std::function<void()> changed;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      const auto now = Clock::now();
      if (!sock) {
        if (!resolving && now >= next_hello) {
          // Failed lookups back off on the same doubling wait as hellos; open() resets it once
          // there is a socket.
          next_hello = now + retry;
          retry = std::min<Clock::duration>(retry * 2, kMaxRetry);
          resolve();
        }
      } else if (!registered) {
        // The relay may have moved to another address. A host of only digits, dots and colons is
        // an address already, so looking it up again would change nothing.
        if (now - silent_since >= kResolveAgainAfter &&
            !std::all_of(target.host.begin(), target.host.end(),
                         [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == ':'; })) {
          std::error_code ec;
          sock->close(ec);
          sock.reset();
          next_hello = now;
        } else if (now >= next_hello) {
          hello_now();
        }
      } else if (now - last_heard >= 3 * opt.keepalive) {
        if (lose()) changed = handlers.changed;
        hello_now();
      } else if (now - last_ping >= opt.keepalive) {
        last_ping = now;
        send_frame(wire::encode(wire::Ping{own}));
      }
      // Half the keepalive matters for short ones: at 100 ms the step runs every 50 ms, not every
      // 250 ms.
      timer->expires_after(std::min<Clock::duration>(kTick, opt.keepalive / 2));
      timer->async_wait([w = weak_from_this()](std::error_code ec) {
        if (ec) return;
        if (auto self = w.lock()) self->tick();
      });
    }
    if (changed) changed();
  }

  // Handles one frame from the relay; what must be called outside the lock comes back.
  std::function<void()> on_frame(wire::Frame frame) {
    const auto now = Clock::now();
    if (const auto* c = std::get_if<wire::Challenge>(&frame)) {
      if (c->node != own) return {};
      last_heard = now;
      // The signed message covers both this node's key and the relay's nonce, so each challenge
      // needs a fresh signature and the secret key has to stay in State.
      const auto message = wire::registration_message(own, c->nonce);
      wire::Register r{own, c->nonce, {}};
      crypto_sign_detached(r.signature.data(), nullptr, message.data(), message.size(), secret_key.data());
      send_frame(wire::encode(r));
    } else if (const auto* r = std::get_if<wire::Registered>(&frame)) {
      if (r->node != own) return {};
      last_heard = now;
      // Registering counts as a ping, so the first real one follows a full keepalive later.
      last_ping = now;
      retry = kFirstRetry;
      // A repeated Registered only refreshes the times; `changed` is reported on the transition
      // alone.
      if (!registered) {
        registered = true;
        return handlers.changed;
      }
    } else if (const auto* f = std::get_if<wire::Refused>(&frame)) {
      if (f->node != own) return {};
      // A full relay: try again later, at the slowest pace.
      retry = kMaxRetry;
      next_hello = now + kMaxRetry;
      if (lose()) return handlers.changed;
    } else if (const auto* p = std::get_if<wire::Pong>(&frame)) {
      if (p->node == own) last_heard = now;
    } else if (std::holds_alternative<wire::NotRegistered>(frame)) {
      // The relay forgot this node (it restarted, or the lease ran out): register again now.
      const bool news = lose();
      retry = kFirstRetry;
      hello_now();
      if (news) return handlers.changed;
    } else if (auto* in = std::get_if<wire::Recv>(&frame)) {
      last_heard = now;
      if (!handlers.datagram) return {};
      // The closure owns a copy of the handler, so it stays callable even if close() clears the
      // handlers before it runs.
      return [fn = handlers.datagram, from = in->from, d = std::move(in->datagram)] { fn(from, d); };
    } else if (const auto* u = std::get_if<wire::Unknown>(&frame)) {
      // Concerns another node, so this link's own registration and timing stay as they are.
      if (!handlers.unknown) return {};
      return [fn = handlers.unknown, node = u->node] { fn(node); };
    }
    return {};
  }

  void receive() {
    sock->async_wait(udp::socket::wait_read, [w = weak_from_this()](std::error_code ec) {
      auto self = w.lock();
      if (!self || ec) return;
      // Reads at most 64 datagrams per wakeup, so a busy relay cannot keep other work off the
      // executor. The lock is taken anew for each one and released before its handler runs.
      for (int i = 0; i < kReadBatch; ++i) {
        std::function<void()> after;
        {
          std::lock_guard lock(self->mu);
          if (self->closed || !self->sock) return;
          const auto n = ::recv(self->sock->native_handle(), self->rx.data(), self->rx.size(), MSG_DONTWAIT);
          if (n < 0) {
            // An unreachable relay (refused port) shows here: the registration is gone with it.
            if (errno == ECONNREFUSED && self->lose()) after = self->handlers.changed;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          } else if (auto frame =
                         wire::decode(std::span<const std::uint8_t>(self->rx.data(), static_cast<std::size_t>(n)))) {
            after = self->on_frame(std::move(*frame));
          }
        }
        if (after) after();
      }
      // Waits again only after the batch, which keeps one wait pending per loop; data still unread
      // completes it at once.
      std::lock_guard lock(self->mu);
      if (!self->closed && self->sock) self->receive();
    });
  }
};

RelayLink::RelayLink(std::shared_ptr<State> state) : s_(std::move(state)) {}
RelayLink::~RelayLink() { close(); }

std::shared_ptr<RelayLink> RelayLink::start(asio::any_io_executor executor, RelayTarget target,
                                            std::span<const std::uint8_t> secret_key, RelayLinkOptions options,
                                            Handlers handlers) {
  auto s = std::make_shared<State>();
  s->ex = executor;
  s->target = std::move(target);
  s->opt = options;
  // The timer period derives from the keepalive, so zero would make tick() run without pause.
  if (s->opt.keepalive < std::chrono::milliseconds(100)) s->opt.keepalive = std::chrono::milliseconds(100);
  s->handlers = std::move(handlers);
  s->secret_key = SecretBytes::from(secret_key);
  std::copy_n(secret_key.begin() + 32, 32, s->own.begin());  // libsodium keeps the public key in the second half
  s->timer = std::make_unique<asio::steady_timer>(executor);
  // Makes the first tick() start the lookup immediately. State must already be owned by a
  // shared_ptr here, because tick() uses weak_from_this().
  s->next_hello = Clock::now();
  s->tick();
  return std::make_shared<RelayLink>(std::move(s));
}

const RelayTarget& RelayLink::target() const { return s_->target; }

bool RelayLink::connected() const {
  std::lock_guard lock(s_->mu);
  return s_->registered;
}

// True means the frame was handed to the socket, not that it arrived; QUIC recovers from losses
// itself.
bool RelayLink::send(const NodeKey& to, std::span<const std::uint8_t> datagram) {
  std::lock_guard lock(s_->mu);
  if (s_->closed || !s_->registered || !s_->sock) return false;
  const auto frame = wire::encode_send(to, datagram);
  if (frame.empty()) return false;
  s_->send_frame(frame);
  return true;
}

void RelayLink::close() {
  std::lock_guard lock(s_->mu);
  if (s_->closed) return;
  // Set before the cancellations, so a callback that was already queued with success still sees it
  // and stops.
  s_->closed = true;
  s_->registered = false;
  std::error_code ec;
  if (s_->timer) s_->timer->cancel();
  if (s_->resolver) s_->resolver->cancel();
  if (s_->sock) s_->sock->close(ec);
  // Frees whatever the handlers captured. This happens with mu held, so the destructor of a
  // captured object must not call into the link.
  s_->handlers = {};
}

}  // namespace bc::net
