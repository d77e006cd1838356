/*
 * Runs a UDP relay that learns where each node can be reached and passes datagrams between nodes
 * by id. A node's Hello is answered with a nonce, which it returns signed in a Register; from then
 * on Ping renews its lease, and its Send frames are charged to its budget and handed to the target
 * as Recv. Socket waits and a timer drive this on the caller's executor, with one mutex over the
 * shared state, so frames are handled one at a time. Serving begins once all sockets are bound and
 * ends with close, which also cancels the pending waits.
 */
#include "relay/server.hpp"

#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "net/relay_wire.hpp"
#include "util/big_endian.hpp"

namespace bc::relay {

namespace wire = net::relay_wire;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// A challenge's nonce stays good for one to two of these periods.
constexpr auto kChallengePeriod = std::chrono::seconds(30);
// Lapsed leases are also noticed when a frame touches them; the sweep reclaims those of nodes that
// have gone quiet.
constexpr auto kSweepEvery = std::chrono::seconds(5);
// Keeps tiny frames from being nearly free: at 16 MiB per second, a node can sustain at most
// 262144 frames a second.
constexpr std::uint64_t kMinFrameCost = 64;
// Datagrams read per wakeup before the lock is released, so one busy socket cannot hold up the
// others.
constexpr int kReadBatch = 64;

struct Registration {
  udp::endpoint address;
  // Index into Core::sockets. Frames to the node leave through the socket it registered on, so
  // they come from the endpoint it already talks to.
  std::size_t socket = 0;
  Clock::time_point expires;
  double tokens = 0;
  Clock::time_point refilled;
};

}  // namespace

// State shared by the handlers and the public object. The methods expect mu to be held by the
// caller. A pending socket wait owns a reference to the Core, so it lives until close has ended
// those waits.
struct RelayServer::Core : std::enable_shared_from_this<RelayServer::Core> {
  asio::any_io_executor ex;
  RelayLimits limits;
  mutable std::mutex mu;
  bool closed = false;
  std::vector<std::unique_ptr<udp::socket>> sockets;
  // Drawn at random on each start, so a nonce issued by an earlier run does not pass.
  std::array<std::uint8_t, crypto_auth_hmacsha256_KEYBYTES> secret{};
  // nodes, by_address and per_address describe the same registrations and change together:
  // on_register adds to all three, forget removes from all three.
  std::map<wire::NodeKey, Registration> nodes;
  std::map<udp::endpoint, wire::NodeKey> by_address;
  std::map<asio::ip::address, std::size_t> per_address;
  RelayStats stats;
  std::unique_ptr<asio::steady_timer> sweep;
  // One buffer serves all sockets, which works because it is used only under mu.
  std::vector<std::uint8_t> rx = std::vector<std::uint8_t>(65536);

  ~Core() { sodium_memzero(secret.data(), secret.size()); }

  // Best effort: a full send buffer or any other error loses the frame silently, as UDP itself
  // may.
  void send(std::size_t socket, const udp::endpoint& to, const std::vector<std::uint8_t>& frame) {
    if (frame.empty() || socket >= sockets.size() || !sockets[socket]->is_open()) return;
    (void)::sendto(sockets[socket]->native_handle(), frame.data(), frame.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(to.data()), static_cast<socklen_t>(to.size()));
  }

  // The nonce is an HMAC over period, address, port and node id, so the relay can check it later
  // without having stored anything for the Hello. It holds only for the endpoint and node it was
  // made for.
  wire::Nonce nonce_for(const udp::endpoint& from, const wire::NodeKey& node, std::uint64_t period) const {
    std::vector<std::uint8_t> in(8);
    store_u64_be(in.data(), period);
    const auto a = from.address();
    // IPv4 is mapped into IPv6 so the address always takes 16 bytes and the fields keep fixed
    // positions in the input.
    const auto bytes =
        a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes() : a.to_v6().to_bytes();
    in.insert(in.end(), bytes.begin(), bytes.end());
    in.push_back(static_cast<std::uint8_t>(from.port() >> 8));
    in.push_back(static_cast<std::uint8_t>(from.port()));
    in.insert(in.end(), node.begin(), node.end());
    wire::Nonce out{};
    crypto_auth_hmacsha256(out.data(), in.data(), in.size(), secret.data());
    return out;
  }

  // Counts 30-second steps of the wall clock: second 95 is in period 3. Leases use the steady
  // clock and are not affected when the wall clock is set.
  static std::uint64_t period_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() /
        kChallengePeriod.count());
  }

  bool nonce_ok(const udp::endpoint& from, const wire::NodeKey& node, const wire::Nonce& nonce) const {
    const auto now = period_now();
    // The previous period counts too, or a nonce made at second 59 would fail at second 60; as it
    // is, it passes through second 89.
    for (const auto period : {now, now - 1}) {
      const auto want = nonce_for(from, node, period);
      if (sodium_memcmp(want.data(), nonce.data(), want.size()) == 0) return true;
    }
    return false;
  }

  // The node's entry goes last because the other two steps read the address from it. The iterator
  // is invalid afterwards.
  void forget(std::map<wire::NodeKey, Registration>::iterator it) {
    by_address.erase(it->second.address);
    if (auto p = per_address.find(it->second.address.address()); p != per_address.end() && --p->second == 0)
      per_address.erase(p);
    nodes.erase(it);
  }

  // The node registered at `from`, with a lease still running.
  Registration* sender(const udp::endpoint& from, wire::NodeKey& node) {
    auto a = by_address.find(from);
    if (a == by_address.end()) return nullptr;
    auto it = nodes.find(a->second);
    if (it == nodes.end()) return nullptr;
    if (it->second.expires <= Clock::now()) {
      forget(it);
      return nullptr;
    }
    // Set only on success. The returned pointer stays valid until the registration is forgotten.
    node = it->first;
    return &it->second;
  }

  // Takes `cost` bytes from the node's budget; false when it has not got them.
  bool spend(Registration& r, std::size_t size) {
    const auto now = Clock::now();
    const double rate = static_cast<double>(limits.bytes_per_second);
    // Refill by elapsed time, capped at one second's worth: an empty budget at 16 MiB per second
    // holds 4 MiB after 0.25 s. A rate below kMinFrameCost would let no frame through.
    r.tokens = std::min(rate, r.tokens + rate * std::chrono::duration<double>(now - r.refilled).count());
    r.refilled = now;
    const double cost = static_cast<double>(std::max<std::uint64_t>(size, kMinFrameCost));
    if (r.tokens < cost) return false;
    r.tokens -= cost;
    return true;
  }

  void on_register(std::size_t socket, const udp::endpoint& from, const wire::Register& f) {
    const auto message = wire::registration_message(f.node, f.nonce);
    // The cheap nonce check runs first, so a signature is verified only for an endpoint that
    // received a challenge. The node id is itself the Ed25519 public key.
    if (!nonce_ok(from, f.node, f.nonce) ||
        crypto_sign_verify_detached(f.signature.data(), message.data(), message.size(), f.node.data()) != 0) {
      ++stats.bad_proofs;
      return;
    }
    const auto now = Clock::now();
    auto it = nodes.find(f.node);
    if (it != nodes.end() && it->second.address != from) {
      // The node moved (or restarted on another port): the newer proof wins.
      forget(it);
      it = nodes.end();
    }
    if (it == nodes.end()) {
      // Another node registered from this very address gives it up.
      if (auto a = by_address.find(from); a != by_address.end()) {
        if (auto old = nodes.find(a->second); old != nodes.end()) forget(old);
      }
      // Lapsed registrations still count towards the limit, so they are cleared before anyone is
      // refused.
      if (nodes.size() >= limits.max_nodes) sweep_expired();
      if (nodes.size() >= limits.max_nodes || per_address[from.address()] >= limits.max_nodes_per_address) {
        // The lookup with [] above creates a zero count for a new address; a refusal must not
        // leave it behind.
        if (auto p = per_address.find(from.address()); p != per_address.end() && p->second == 0) per_address.erase(p);
        ++stats.refused_full;
        const auto reason =
            nodes.size() >= limits.max_nodes ? wire::RefusedReason::Full : wire::RefusedReason::AddressFull;
        send(socket, from, wire::encode(wire::Refused{f.node, reason}));
        return;
      }
      Registration r;
      r.address = from;
      r.socket = socket;
      r.tokens = static_cast<double>(limits.bytes_per_second);
      r.refilled = now;
      it = nodes.emplace(f.node, r).first;
      by_address[from] = f.node;
      ++per_address[from.address()];
    }
    // A repeated Register from the same address arrives here with its budget unchanged, so
    // registering again does not refill it.
    it->second.socket = socket;
    it->second.expires = now + limits.lease;
    // The frame carries 16 bits of seconds: a lease of 86400 is announced as 65535, while the
    // relay keeps the longer one.
    const auto lease = static_cast<std::uint16_t>(std::min<std::int64_t>(limits.lease.count(), 65535));
    send(socket, from, wire::encode(wire::Registered{f.node, lease}));
  }

  void on_frame(std::size_t socket, const udp::endpoint& from, std::span<const std::uint8_t> bytes) {
    auto frame = wire::decode(bytes);
    if (!frame) {
      ++stats.dropped_malformed;
      return;
    }
    if (const auto* hello = std::get_if<wire::Hello>(&*frame)) {
      send(socket, from, wire::encode(wire::Challenge{hello->node, nonce_for(from, hello->node, period_now())}));
    } else if (const auto* reg = std::get_if<wire::Register>(&*frame)) {
      on_register(socket, from, *reg);
    } else if (const auto* ping = std::get_if<wire::Ping>(&*frame)) {
      wire::NodeKey node{};
      Registration* r = sender(from, node);
      // The address must belong to the very node the Ping names, or the lease is not renewed.
      if (!r || node != ping->node) return send(socket, from, wire::encode(wire::NotRegistered{}));
      r->expires = Clock::now() + limits.lease;
      send(socket, from, wire::encode(wire::Pong{node}));
    } else if (auto* out = std::get_if<wire::Send>(&*frame)) {
      wire::NodeKey node{};
      Registration* r = sender(from, node);
      if (!r) {
        ++stats.dropped_unregistered;
        return send(socket, from, wire::encode(wire::NotRegistered{}));
      }
      if (!spend(*r, bytes.size())) {
        ++stats.dropped_rate;
        return;
      }
      auto target = nodes.find(out->to);
      if (target == nodes.end() || target->second.expires <= Clock::now()) {
        if (target != nodes.end()) forget(target);
        ++stats.dropped_unknown;
        return send(socket, from, wire::encode(wire::Unknown{out->to}));
      }
      ++stats.forwarded;
      // The sender's id comes from its registration, not from the frame, so a node cannot write as
      // another.
      send(target->second.socket, target->second.address, wire::encode(wire::Recv{node, std::move(out->datagram)}));
    } else {
      // Frames a relay sends are not taken from nodes.
      ++stats.dropped_malformed;
    }
  }

  void sweep_expired() {
    const auto now = Clock::now();
    for (auto it = nodes.begin(); it != nodes.end();) {
      // Taken first, because forget invalidates the current iterator.
      auto next = std::next(it);
      if (it->second.expires <= now) forget(it);
      it = next;
    }
  }

  void receive(std::size_t index) {
    // Waits for readiness only and then reads in a batch. An error, such as the cancellation from
    // close, ends the chain because no new wait is started.
    sockets[index]->async_wait(udp::socket::wait_read, [self = shared_from_this(), index](std::error_code ec) {
      if (ec) return;
      std::lock_guard lock(self->mu);
      // A wait that had already succeeded when close ran still gets here.
      if (self->closed) return;
      auto& s = *self->sockets[index];
      for (int i = 0; i < kReadBatch; ++i) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        // MSG_TRUNC reports the datagram's full length even where the buffer is shorter, so the
        // size check below sees the real size.
        const auto n = ::recvfrom(s.native_handle(), self->rx.data(), self->rx.size(), MSG_DONTWAIT | MSG_TRUNC,
                                  reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) break;
        udp::endpoint sender;
        if (from_len > sender.capacity()) continue;
        std::memcpy(sender.data(), &from, from_len);
        sender.resize(from_len);
        if (static_cast<std::size_t>(n) > wire::kMaxFrame) {
          ++self->stats.dropped_malformed;
          continue;
        }
        self->on_frame(index, sender, std::span<const std::uint8_t>(self->rx.data(), static_cast<std::size_t>(n)));
      }
      self->receive(index);
    });
  }

  void schedule_sweep() {
    sweep->expires_after(kSweepEvery);
    // The weak reference keeps the timer from holding the Core alive.
    sweep->async_wait([w = weak_from_this()](std::error_code ec) {
      if (ec) return;
      auto self = w.lock();
      if (!self) return;
      std::lock_guard lock(self->mu);
      if (self->closed) return;
      self->sweep_expired();
      self->schedule_sweep();
    });
  }
};

RelayServer::RelayServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
// Needed because the pending waits own the Core: dropping core_ alone would leave the relay
// serving.
RelayServer::~RelayServer() { close(); }

Result<std::shared_ptr<RelayServer>> RelayServer::start(asio::any_io_executor executor,
                                                        std::vector<udp::endpoint> listen, RelayLimits limits) {
  if (listen.empty()) return fail(AppError::net("no address to listen on"));
  auto core = std::make_shared<Core>();
  core->ex = executor;
  core->limits = limits;
  randombytes_buf(core->secret.data(), core->secret.size());
  for (const auto& at : listen) {
    auto s = std::make_unique<udp::socket>(executor);
    std::error_code ec;
    s->open(at.protocol(), ec);
    // Lets an IPv4 and an IPv6 socket share a port, and keeps IPv4 peers from showing up as mapped
    // addresses.
    if (!ec && at.address().is_v6()) s->set_option(asio::ip::v6_only(true), ec);
    if (!ec) s->bind(at, ec);
    if (!ec) s->non_blocking(true, ec);
    if (ec)
      return fail(AppError::net("could not listen on " + at.address().to_string() + " port " +
                                std::to_string(at.port()) + ": " + ec.message()));
    // Larger buffers are a wish: a refusal is ignored and the socket is used as it is.
    s->set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ec);
    s->set_option(asio::socket_base::send_buffer_size(4 * 1024 * 1024), ec);
    core->sockets.push_back(std::move(s));
  }
  core->sweep = std::make_unique<asio::steady_timer>(executor);
  {
    // Holds back handlers that the executor may already run on another thread until every wait and
    // the timer are set up.
    std::lock_guard lock(core->mu);
    for (std::size_t i = 0; i < core->sockets.size(); ++i) core->receive(i);
    core->schedule_sweep();
  }
  return std::make_shared<RelayServer>(std::move(core));
}

std::vector<udp::endpoint> RelayServer::local_endpoints() const {
  std::lock_guard lock(core_->mu);
  std::vector<udp::endpoint> out;
  for (const auto& s : core_->sockets) {
    std::error_code ec;
    // Asks the system, so a listen port of 0 shows up as the port assigned. After close this fails
    // and the list is empty.
    auto e = s->local_endpoint(ec);
    if (!ec) out.push_back(e);
  }
  return out;
}

RelayStats RelayServer::stats() const {
  std::lock_guard lock(core_->mu);
  RelayStats s = core_->stats;
  // Counted on request; it can include leases that lapsed since the last sweep.
  s.registered = core_->nodes.size();
  return s;
}

void RelayServer::close() {
  std::lock_guard lock(core_->mu);
  if (core_->closed) return;
  core_->closed = true;
  std::error_code ec;
  // Closing cancels each wait, and its handler then lets go of its reference to the Core.
  for (auto& s : core_->sockets) s->close(ec);
  core_->sweep->cancel();
}

}  // namespace bc::relay
