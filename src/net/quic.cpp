/*
 * Runs QUIC connections over one IPv4 and one IPv6 UDP socket and, where configured, a relay link,
 * with ngtcp2 as the protocol engine and GnuTLS for a handshake in which raw Ed25519 keys identify
 * the nodes. A received datagram is matched to its connection by connection id and fed to ngtcp2,
 * whose callbacks record what happened and wake waiting coroutines; flush then writes out whatever
 * is due and re-arms the connection's timer. The handles for endpoint, connection and stream are
 * thin coroutine wrappers over state that is shared under one mutex in Core. An operation checks
 * the state under that mutex, suspends on a Wake when it can't proceed, and checks again after
 * waking. New connections come from dialling or from an acceptable first packet, and an ended one
 * lingers briefly before destroy forgets it.
 */
#include "net/quic.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "net/node_key.hpp"
#include "net/relay_link.hpp"
#include "net/within.hpp"
#include "util/hex.hpp"
#include "util/secret.hpp"
#include "util/text.hpp"

// g++ 12 reports Asio's awaitable frames (allocated by its recycling allocator and freed by the
// matching operator delete) as mismatched once it inlines them; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bc::net {
namespace quic_detail {
namespace {

using namespace std::chrono_literals;

// Length of the connection ids this side issues. A short-header packet doesn't carry the length of
// its id, so the decoding of incoming packets must use this same value.
constexpr std::size_t kCidLen = 18;
// Flow control starts with these two windows, 256 KiB for a stream and 1 MiB for the connection;
// ngtcp2 may widen them up to the two maxima below when the reader keeps up.
constexpr std::uint64_t kStreamWindow = 256 * 1024;
constexpr std::uint64_t kConnectionWindow = 1024 * 1024;
constexpr std::uint64_t kMaxStreamWindow = 8 * 1024 * 1024;
constexpr std::uint64_t kMaxConnectionWindow = 16 * 1024 * 1024;
// write_all cuts data into pieces of this size. A piece is freed once it is acknowledged in full,
// so a long write gives its memory back step by step.
constexpr std::size_t kChunk = 1024 * 1024;
// Larger than any UDP payload can be, so a received datagram is never cut short.
constexpr std::size_t kDatagram = 65536;
// Bounds how many datagrams one wake-up handles while it holds the mutex, so that other operations
// get their turn.
constexpr int kReadBatch = 64;
// Relayed connections keep their datagrams small enough for the relay's frames.
constexpr std::size_t kRelayedDatagram = 1200;
static_assert(kRelayedDatagram <= relay_wire::kMaxPayload);

// Nanoseconds of the monotonic clock. ngtcp2 compares the timestamps it is given with each other,
// so they must all come from here.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Text from the peer ends up in error messages, so at most its first 200 bytes are taken.
std::string shown(std::string_view peer_text) { return text::visible(peer_text.substr(0, 200), text::Layout::Line); }

}  // namespace

// One waiting operation: fired once, either by the event it waits for or by its cancellation.
class Wake {
public:
  // Must run before the Wake can be reached by anyone who fires it: fire on an empty Wake marks it
  // done, and a function set later would never be called.
  void set(std::move_only_function<void(bool)> fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  // The event and the cancellation may race from different threads. The first caller takes the
  // function out under the lock and runs it after unlocking; later calls find done_ set and do
  // nothing.
  void fire(bool cancelled) {
    std::move_only_function<void(bool)> fn;
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      fn = std::move(fn_);
    }
    if (fn) fn(cancelled);
  }

private:
  std::mutex mu_;
  bool done_ = false;
  std::move_only_function<void(bool)> fn_;
};
using WakeList = std::vector<std::shared_ptr<Wake>>;

// Empties the list before firing, so each waiter is woken once per registration; one whose
// condition still doesn't hold registers again. Callers hold Core::mu here, which works because
// firing merely posts the resumption.
void fire_all(WakeList& list) {
  WakeList woken;
  woken.swap(list);
  for (auto& w : woken) w->fire(false);
}

// Suspends the calling coroutine until the Wake handed to `hold` fires: true when it was woken,
// false when the operation was cancelled (asio per-operation cancellation, any type).
template <class Hold>
asio::awaitable<bool> suspend(Hold hold) {
  // Holds `hold` by reference, which is valid because the suspended coroutine's frame keeps it
  // alive.
  auto init = [&hold](auto handler) {
    auto wake = std::make_shared<Wake>();
    // The cancellation slot and the executor must be read before the handler is moved away below.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    // The handler is posted and not called directly: a Wake is often fired with Core::mu held, and
    // a coroutine resumed on the spot would lock that same non-recursive mutex again.
    wake->set([ex, h](bool cancelled) mutable { asio::post(ex, [h, cancelled]() mutable { (*h)(!cancelled); }); });
    // A cancelled Wake may stay behind in a waiter list; the later fire on it has no effect.
    if (slot.is_connected()) slot.assign([wake](asio::cancellation_type) { wake->fire(true); });
    // Comes last because `hold` may fire the Wake at once, when the awaited state has already
    // arrived.
    hold(wake);
  };
  const bool woke = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(init, asio::use_awaitable);
  co_return woke;
}

// A piece of outgoing stream data at its absolute position in the stream. ngtcp2 keeps pointers
// into `bytes`, so they must neither move nor change until they are acknowledged; end() is the
// offset just past the last byte.
struct Chunk {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;
  std::uint64_t end() const { return offset + bytes.size(); }
};

// Shared by the connection's stream map and the QuicStream handle, and guarded by Core::mu. It
// outlives the stream within ngtcp2, so a reader can still take bytes that arrived before the
// stream closed.
struct StreamState {
  std::int64_t id = 0;
  // Receiving: bytes not yet taken by the reader; the end or a reset from the peer.
  std::vector<std::uint8_t> rx;
  // The peer's end has arrived; rx may still hold bytes nobody has taken.
  bool fin = false;
  std::optional<std::uint64_t> reset_code;
  bool read_stopped = false;  // abandoned here: whatever still arrives is dropped
  // Sending: chunks kept until acknowledged (ngtcp2 refers to them until then).
  std::deque<Chunk> tx;
  // Offsets from the start of the stream: tx_end counts all bytes queued, tx_sent those handed to
  // ngtcp2, so tx_sent never exceeds tx_end. With 3000 bytes queued and 1200 handed over, 1800 are
  // unsent, whatever has been acknowledged.
  std::uint64_t tx_end = 0;
  std::uint64_t tx_sent = 0;
  // The end is sent in two steps: finish() queues it, and flush marks it sent when ngtcp2 takes it
  // along with the last byte.
  bool fin_queued = false;
  bool fin_sent = false;
  std::optional<std::uint64_t> stop_code;  // the peer stopped reading
  std::optional<std::uint64_t> peer_code;  // the code of the peer's reset, even after the end
  bool reset_here = false;                 // this side abandoned the stream
  bool write_dead = false;                 // reset here, or stopped by the peer
  bool closed = false;                     // ngtcp2 is done with the stream
  WakeList waiters;

  // A queued end counts as unsent even without bytes: after finish() on an empty stream both
  // offsets are 0, yet flush still has to send the end.
  bool has_unsent() const { return !write_dead && (tx_sent < tx_end || (fin_queued && !fin_sent)); }
};

// The order matters: ended() treats everything from Closing on as over. Closing means this side
// sent the close, Draining that the peer did, and Gone that the ngtcp2 and TLS state is freed.
enum class Phase { Handshake, Open, Closing, Draining, Gone };

// The paths of connections point at local_sa, so a Socket must keep its address in memory while
// connections use it; Core holds it through a unique_ptr.
struct Socket {
  std::unique_ptr<asio::ip::udp::socket> sock;
  asio::ip::udp::endpoint local;
  sockaddr_storage local_sa{};
  socklen_t local_len = 0;
};

struct Core;

// The state of one connection, guarded by Core::mu. It must be created with make_shared, because
// the callbacks call shared_from_this, and it must not move, because ngtcp2 and GnuTLS keep raw
// pointers to it.
struct Conn : std::enable_shared_from_this<Conn> {
  // A plain pointer, since Core owns its connections and a shared one would form a cycle. Handles
  // and pending timer waits hold Core themselves.
  Core* core = nullptr;
  bool server = false;
  Socket* sock = nullptr;
  ngtcp2_conn* q = nullptr;
  gnutls_session_t tls = nullptr;
  // GnuTLS stores the address of this member as its session pointer, and verify_peer gets from
  // there back to the Conn.
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage remote_sa{};
  socklen_t remote_len = 0;
  asio::ip::address remote_ip;
  ngtcp2_path path{};
  std::unique_ptr<asio::steady_timer> timer;
  // Raised each time the timer is set or dropped. A timer handler that was already queued sees
  // that its number is out of date and does nothing.
  std::uint64_t timer_gen = 0;
  std::optional<std::array<std::uint8_t, 32>> expected_key;  // dialled: the key the peer must hold
  std::optional<std::array<std::uint8_t, 32>> relay_peer;    // relayed: the node at the relay's other end
  // The peer's key in hex, set by verify_peer once the key passed its checks; empty until then.
  std::string remote_node_id;
  std::string refusal;  // why this side refused the handshake
  Phase phase = Phase::Handshake;
  bool tls_done = false;
  bool confirmed = false;
  std::string end;  // why the connection ended, once it has
  // The close packet as sent, kept to be repeated while the peer still sends packets.
  std::vector<std::uint8_t> close_pkt;
  // The keys in Core::by_cid that lead here. The two must change together, or destroy would leave
  // an entry behind that still points at this connection.
  std::vector<std::string> cids;
  // Streams that ngtcp2 still knows. One opened by the peer is also in `incoming` until it is
  // accepted, and it can stay there after it has closed and left this map.
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming;
  WakeList waiters;
  std::uint64_t stream_credit = 0;  // remote streams closed, to hand back
  std::uint64_t dropped = 0;        // bytes received and dropped, to hand back as connection credit

  ~Conn();
  bool ended() const { return phase >= Phase::Closing; }
  // The lowest bit of a stream id names the side that opened it: 0 for the client, 1 for the
  // server. Stream 4 is therefore a remote one on the server and a local one on the client.
  bool remote_stream(std::int64_t id) const { return server ? (id & 1) == 0 : (id & 1) == 1; }
};

// The state behind one endpoint, shared by its handles, socket waits and timers, any of which
// keeps it alive.
struct Core : std::enable_shared_from_this<Core> {
  asio::any_io_executor ex;
  QuicOptions opt;
  // Guards Core, its connections and their streams, and is held during each call into ngtcp2. It
  // isn't recursive: the helpers below expect it to be held, except those that visibly lock it
  // themselves.
  mutable std::mutex mu;
  bool closed = false;
  std::string node_id;
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  std::unique_ptr<Socket> v4, v6;
  // Several ids may lead to the same connection, as the ids in use change during its life.
  std::unordered_map<std::string, std::shared_ptr<Conn>> by_cid;
  // Includes connections still in their handshake and ended ones that linger.
  std::unordered_set<std::shared_ptr<Conn>> conns;
  // Connections from other nodes whose handshake is done and that wait for accept().
  std::deque<std::shared_ptr<Conn>> incoming;
  WakeList accept_waiters;
  // One receive and one send buffer serve all connections; their contents are valid only while the
  // mutex is held.
  std::vector<std::uint8_t> rx_buf = std::vector<std::uint8_t>(kDatagram);
  std::vector<std::uint8_t> tx_buf = std::vector<std::uint8_t>(kDatagram);
  std::shared_ptr<RelayLink> relay;
  // Where nodes that connected to this one (their key proven) came from, newest last: a dial by
  // node id tries it after the addresses it was given, so a device that was only dialled can
  // reach its peer back. Bounded; the oldest is forgotten first.
  std::deque<std::pair<std::string, asio::ip::udp::endpoint>> seen;

  ~Core() {
    if (cred) gnutls_certificate_free_credentials(cred);
    if (priority) gnutls_priority_deinit(priority);
  }
};

// destroy leaves both pointers null, so this frees the state of connections that never got that
// far, such as one whose TLS setup failed before it was registered.
Conn::~Conn() {
  if (q) ngtcp2_conn_del(q);
  if (tls) gnutls_deinit(tls);
}

namespace {

// Ids are raw bytes that may contain zeros, hence the explicit length.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Wakes everything that waits on the connection or its streams. The second loop is needed for
// streams that closed before they were accepted, as those are no longer in the map.
void fire_conn(Conn& c) {
  fire_all(c.waiters);
  for (auto& [id, s] : c.streams) fire_all(s->waiters);
  for (auto& s : c.incoming) fire_all(s->waiters);
}

void arm_timer(const std::shared_ptr<Conn>& c);
void flush(const std::shared_ptr<Conn>& c);

// Forgets the connection at once: its ids, its ngtcp2 and GnuTLS state, its timer.
void destroy(const std::shared_ptr<Conn>& c, std::string why) {
  // `c` must not refer to an element of the containers erased from here, since that shared pointer
  // would vanish in the middle of the function; callers pass their own copy.
  Core& core = *c->core;
  for (const auto& id : c->cids) core.by_cid.erase(id);
  c->cids.clear();
  core.conns.erase(c);
  // Set to null as well as freed, because the rest of the code tests `q` to learn whether the
  // connection can still be used.
  if (c->q) ngtcp2_conn_del(std::exchange(c->q, nullptr));
  if (c->tls) gnutls_deinit(std::exchange(c->tls, nullptr));
  if (c->timer) c->timer->cancel();
  // Cancelling doesn't stop a handler that is already queued; the new number does.
  ++c->timer_gen;
  // Keeps the first reason: a connection that lingered already has one, and its timer passes an
  // empty text.
  if (c->end.empty()) c->end = std::move(why);
  c->phase = Phase::Gone;
  fire_conn(*c);
}

// Sends without waiting and ignores failures. A datagram lost here looks like one lost on the
// network, and QUIC's own recovery deals with it.
void send_datagram(const Conn& c, const std::uint8_t* data, std::size_t len) {
  if (c.relay_peer) {
    if (c.core->relay) (void)c.core->relay->send(*c.relay_peer, std::span<const std::uint8_t>(data, len));
    return;
  }
  if (!c.sock || !c.sock->sock || !c.sock->sock->is_open()) return;
  (void)::sendto(c.sock->sock->native_handle(), data, len, MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&c.remote_sa), c.remote_len);
}

// Keeps an ended connection for three probe timeouts (answering its packets with the close
// packet while closing), then forgets it.
void linger(const std::shared_ptr<Conn>& c) {
  const auto gen = ++c->timer_gen;
  const auto pto = c->q ? ngtcp2_conn_get_pto(c->q) : 0;
  // Never under 30 ms: a probe timeout of 100 ms gives 300 ms, while one of 5 ms would give 15 ms
  // and is raised to 30.
  c->timer->expires_after(std::chrono::nanoseconds(std::max<std::uint64_t>(3 * pto, 30'000'000)));
  // The wait holds Core, whose mutex the handler needs, but the connection only weakly, so a
  // pending timer doesn't keep it in memory.
  c->timer->async_wait([core = c->core->shared_from_this(), w = std::weak_ptr<Conn>(c), gen](std::error_code ec) {
    if (ec) return;
    std::lock_guard lock(core->mu);
    auto c = w.lock();
    if (!c || c->timer_gen != gen || c->phase == Phase::Gone) return;
    destroy(c, "");
  });
}

// Only the first end counts; later calls leave the phase and the reason alone. Waiters are woken
// here and will find the phase and reason already set once they get the mutex.
void end_connection(const std::shared_ptr<Conn>& c, Phase phase, std::string why) {
  if (c->ended()) return;
  c->phase = phase;
  c->end = std::move(why);
  fire_conn(*c);
  linger(c);
}

// Sends CONNECTION_CLOSE with `ccerr` and enters the closing period.
void close_with(const std::shared_ptr<Conn>& c, const ngtcp2_connection_close_error& ccerr, std::string why) {
  if (c->ended()) return;
  // Without ngtcp2 state no close packet can be built, so there is nothing to linger for.
  if (!c->q) return destroy(c, std::move(why));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto& buf = c->core->tx_buf;
  const auto n = ngtcp2_conn_write_connection_close(c->q, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
  // No close packet was produced, so the connection is forgotten at once.
  if (n <= 0) return destroy(c, std::move(why));
  c->close_pkt.assign(buf.data(), buf.data() + n);
  send_datagram(*c, c->close_pkt.data(), c->close_pkt.size());
  end_connection(c, Phase::Closing, std::move(why));
}

// `code` and `reason` travel to the peer; `why` stays here as the text that pending and later
// operations report.
void close_app(const std::shared_ptr<Conn>& c, std::uint64_t code, std::string_view reason, std::string why) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  close_with(c, ccerr, std::move(why));
}

// Picks the most telling cause: the refusal noted by a callback here, then the TLS alert by name,
// then ngtcp2's general text. Without the first, a wrong key would show up as a mere crypto or
// callback failure.
std::string handshake_failure(const Conn& c, int liberr) {
  if (!c.refusal.empty()) return c.refusal;
  if (liberr == NGTCP2_ERR_CRYPTO && c.q) {
    const auto alert = ngtcp2_conn_get_tls_alert(c.q);
    if (const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert)))
      return std::string("handshake failed: ") + name;
  }
  return std::string("connection failed: ") + ngtcp2_strerror(liberr);
}

void close_liberr(const std::shared_ptr<Conn>& c, int liberr) {
  // Must be built before the close, because destroy may free the ngtcp2 state that holds the
  // alert.
  std::string why = handshake_failure(*c, liberr);
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(c->q), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  close_with(c, ccerr, std::move(why));
}

// What the peer said when it closed the connection.
std::string peer_close_text(const Conn& c) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  if (c.q) ngtcp2_conn_get_connection_close_error(c.q, &cc);
  const std::string reason =
      cc.reason && cc.reasonlen ? shown(std::string_view(reinterpret_cast<const char*>(cc.reason), cc.reasonlen)) : "";
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return "closed by the device: error " + std::to_string(cc.error_code) +
             (reason.empty() ? "" : " (" + reason + ")");
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE: return "the connection timed out";
    default:
      // QUIC carries a TLS alert as 0x100 plus its number. Error 0x12a, for example, gives alert
      // 42, a bad certificate.
      if (cc.error_code >= 0x100 && cc.error_code < 0x200) {
        const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(cc.error_code - 0x100));
        return std::string("the device refused the handshake: ") + (name ? name : "TLS alert");
      }
      return "closed by the device: transport error " + std::to_string(cc.error_code) +
             (reason.empty() ? "" : " (" + reason + ")");
  }
}

// ---- ngtcp2 callbacks: they record and wake, never call back into ngtcp2 -------------------

Conn* conn_of(void* user_data) { return static_cast<Conn*>(user_data); }

void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

// Issues another id under which the peer may address this connection. It has to be registered at
// once, or packets sent to it would be taken for those of an unknown connection.
int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  Conn* c = conn_of(ud);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  auto key = cid_key(cid->data, cid->datalen);
  c->core->by_cid[key] = c->shared_from_this();
  c->cids.push_back(std::move(key));
  return 0;
}

int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  Conn* c = conn_of(ud);
  const auto key = cid_key(cid->data, cid->datalen);
  c->core->by_cid.erase(key);
  std::erase(c->cids, key);
  return 0;
}

// Last check of the handshake. A failure returned here makes the packet read fail, and
// handshake_failure then reports the refusal set here.
int on_handshake_completed(ngtcp2_conn*, void* ud) {
  Conn* c = conn_of(ud);
  gnutls_datum_t alpn{};
  const auto& want = c->core->opt.alpn;
  // The server side already insists on the protocol during TLS; this check is what makes a client
  // refuse a server that selected none.
  if (gnutls_alpn_get_selected_protocol(c->tls, &alpn) != 0 ||
      std::string_view(reinterpret_cast<const char*>(alpn.data), alpn.size) != want) {
    c->refusal = "handshake failed: the device does not speak " + want;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (c->server && c->remote_node_id.empty()) {
    c->refusal = "handshake failed: the device presented no key";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Lets announce hand the connection to accept(); it is set once both checks have passed.
  c->tls_done = true;
  return 0;
}

// A client's TLS can complete before the server has judged the client's key. Dialling therefore
// waits for this confirmation and not for completion, so a refusal fails the dial.
int on_handshake_confirmed(ngtcp2_conn*, void* ud) {
  conn_of(ud)->confirmed = true;
  return 0;
}

std::shared_ptr<StreamState> find_stream(Conn* c, std::int64_t id) {
  auto it = c->streams.find(id);
  return it == c->streams.end() ? nullptr : it->second;
}

int on_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                   std::size_t len, void* ud, void*) {
  Conn* c = conn_of(ud);
  auto s = find_stream(c, id);
  if (!s || s->read_stopped) {
    // Dropped bytes still used up the connection's window. They are counted so that flush can give
    // the credit back; otherwise abandoned streams would slowly stall the whole connection.
    c->dropped += len;
    return 0;
  }
  // No credit is given here: read_to_end grants it when it takes the bytes, so a slow reader holds
  // the sender back.
  s->rx.insert(s->rx.end(), data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin = true;
  fire_all(s->waiters);
  return 0;
}

int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  auto s = find_stream(conn_of(ud), id);
  // Acknowledgements cover the stream from its start without gaps, so whole chunks are freed from
  // the front. With chunks ending at 1048576 and 2097152, an acknowledgement up to 1500000 frees
  // only the first.
  if (!s) return 0;
  while (!s->tx.empty() && s->tx.front().end() <= offset + len) s->tx.pop_front();
  return 0;
}

// Called for streams the peer opens. The state goes into the map for the later callbacks and into
// the queue for accept_stream.
int on_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
  Conn* c = conn_of(ud);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<StreamState>();
  s->id = id;
  c->streams[id] = s;
  c->incoming.push_back(s);
  fire_all(c->waiters);
  return 0;
}

int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*) {
  Conn* c = conn_of(ud);
  // Noted and not granted here, because callbacks must not call into ngtcp2; flush lets the peer
  // open another stream in return.
  if (c->remote_stream(id) && ngtcp2_is_bidi_stream(id)) ++c->stream_credit;
  auto s = find_stream(c, id);
  if (!s) return 0;
  s->closed = true;
  // Neither an end nor a reset was seen, so a waiting reader needs a result: the stream counts as
  // reset, with code 0 when the application gave none.
  if (!s->fin && !s->reset_code && !s->read_stopped)
    s->reset_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
  if (!s->reset_here && !s->fin_sent && !s->stop_code) {
    // Closed before this side finished sending: the peer stopped the stream.
    s->stop_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : s->peer_code.value_or(0);
  }
  s->write_dead = true;
  // ngtcp2 no longer refers to the chunks, so even unacknowledged ones can go.
  s->tx.clear();
  // The handle's shared pointer, if there is one, keeps the state readable after this.
  c->streams.erase(id);
  fire_all(s->waiters);
  return 0;
}

int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto s = find_stream(conn_of(ud), id);
  if (!s) return 0;
  // After the end has arrived the data is complete, and a late reset must not turn it into a read
  // error. The code is still kept, as the likely reason if sending gets stopped too.
  if (!s->fin) s->reset_code = code;
  s->peer_code = code;
  fire_all(s->waiters);
  return 0;
}

// The peer allows more streams; this wakes the open_stream calls that ran into the limit.
int on_extend_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
  fire_all(conn_of(ud)->waiters);
  return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->q; }

// The peer's raw Ed25519 key: required on both ends; a dialled node must hold the key dialled.
int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  Conn* c = static_cast<Conn*>(ref->user_data);
  unsigned n = 0;
  // There is no certificate chain: the one raw key the peer presents is its identity.
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK || !certs || n == 0) {
    c->refusal = "handshake failed: the device presented no key";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  gnutls_pubkey_t pk = nullptr;
  // Stays empty when any step below fails or the key is of another kind, so a single check covers
  // all those cases.
  std::optional<std::array<std::uint8_t, 32>> key;
  if (gnutls_pubkey_init(&pk) == 0) {
    if (gnutls_pubkey_import(pk, &certs[0], GNUTLS_X509_FMT_DER) == 0 &&
        gnutls_pubkey_get_pk_algorithm(pk, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
      gnutls_ecc_curve_t curve{};
      gnutls_datum_t x{}, y{};
      if (gnutls_pubkey_export_ecc_raw(pk, &curve, &x, &y) == 0) {
        if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
          key.emplace();
          std::memcpy(key->data(), x.data, 32);
        }
        // GnuTLS allocated both coordinates for the caller, so they are freed whether or not the
        // key was accepted.
        gnutls_free(x.data);
        gnutls_free(y.data);
      }
    }
    gnutls_pubkey_deinit(pk);
  }
  if (!key) {
    c->refusal = "handshake failed: the device's key is not an Ed25519 key";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // Only dials have an expected key. The accepting side takes any Ed25519 key and records whose it
  // is.
  if (c->expected_key && *c->expected_key != *key) {
    c->refusal = "handshake failed: the device does not hold the key of the node dialled";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  c->remote_node_id = hex_encode(*key);
  return 0;
}

// The cryptographic callbacks are the ngtcp2 helper library's own. The two roles differ just in
// how the first packets are handled.
ngtcp2_callbacks callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.handshake_completed = on_handshake_completed;
  cb.handshake_confirmed = on_handshake_confirmed;
  cb.recv_stream_data = on_stream_data;
  cb.acked_stream_data_offset = on_acked;
  cb.stream_open = on_stream_open;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.extend_max_local_streams_bidi = on_extend_streams;
  return cb;
}

void init_settings(const Core& core, ngtcp2_settings& settings, ngtcp2_transport_params& params, bool relayed) {
  ngtcp2_settings_default(&settings);
  // Fixes the datagram size and turns off path MTU probing, which would otherwise try sizes that
  // the relay's frames may not hold.
  if (relayed) {
    settings.max_tx_udp_payload_size = kRelayedDatagram;
    settings.no_pmtud = 1;
  }
  settings.initial_ts = now_ts();
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(std::chrono::nanoseconds(core.opt.handshake_timeout).count());
  // Upper limits for the automatic growth of the windows; the transport parameters below set where
  // they start.
  settings.max_window = kMaxConnectionWindow;
  settings.max_stream_window = kMaxStreamWindow;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  // Both unidirectional values are zero, so the peer can't open such streams at all.
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = kConnectionWindow;
  // The number of streams the peer may have open at once; each one that closes is made up for
  // through stream_credit.
  params.initial_max_streams_bidi = core.opt.max_streams_per_connection;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(core.opt.idle_timeout).count());
}

// The TLS side of a new connection. Fails with a description.
std::optional<std::string> setup_tls(Core& core, Conn& c) {
  // Raw keys must be enabled on both roles. QUIC has no end-of-early-data message, hence that
  // flag, and without session tickets a connection goes through the full handshake that checks the
  // key.
  const unsigned flags = (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK |
                         GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  if (gnutls_init(&c.tls, flags) != 0) return "could not start TLS";
  if (gnutls_priority_set(c.tls, core.priority) != 0) return "could not set the TLS priorities";
  const int rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                          : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (rv != 0) return "could not configure TLS for QUIC";
  if (gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, core.cred) != 0) return "could not set the node key";
  // A server doesn't ask for a client's key unless told to, and without it the remote node would
  // stay unknown.
  if (c.server) gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(c.tls, verify_peer);
  c.ref.get_conn = get_conn;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.tls, &c.ref);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(core.opt.alpn.data()),
                      static_cast<unsigned>(core.opt.alpn.size())};
  // A server breaks off when no protocol matches. A client doesn't do so here and checks the
  // selected one when the handshake completes.
  if (gnutls_alpn_set_protocols(c.tls, &alpn, 1, c.server ? GNUTLS_ALPN_MANDATORY : 0) != 0)
    return "could not set the application protocol";
  // Needs `c.q`, so the ngtcp2 connection has to be created before this function is called.
  ngtcp2_conn_set_tls_native_handle(c.q, c.tls);
  return std::nullopt;
}

void set_path(Conn& c, Socket& sock, const sockaddr* remote, socklen_t remote_len) {
  // Copied because the caller's address may be a local variable, while the path keeps pointing at
  // it for the life of the connection.
  std::memcpy(&c.remote_sa, remote, remote_len);
  c.remote_len = remote_len;
  c.sock = &sock;
  c.path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c.sock->local_sa);
  c.path.local.addrlen = sock.local_len;
  c.path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c.remote_sa);
  c.path.remote.addrlen = remote_len;
}

// A relayed connection's path: ngtcp2 needs one that stays the same; the datagrams themselves
// go through the relay link, addressed by node id.
bool set_relay_path(Conn& c, Core& core, const std::array<std::uint8_t, 32>& peer) {
  Socket* sock = core.v4 ? core.v4.get() : core.v6.get();
  if (!sock) return false;
  // Port 0 at the unspecified address, in the family of the local socket. Nothing is ever sent to
  // it, since send_datagram looks at relay_peer first.
  const asio::ip::udp::endpoint nowhere(sock->local.address().is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), 0);
  set_path(c, *sock, reinterpret_cast<const sockaddr*>(nowhere.data()), static_cast<socklen_t>(nowhere.size()));
  c.relay_peer = peer;
  return true;
}

// Writes whatever the connection has to send: stream data in turn, then acknowledgements and
// control frames; re-arms the timer.
void flush(const std::shared_ptr<Conn>& c) {
  if (!c->q || c->ended()) return;
  // Hands out the credit that the callbacks collected, and resets the counters so that none is
  // granted twice.
  if (c->stream_credit) ngtcp2_conn_extend_max_streams_bidi(c->q, std::exchange(c->stream_credit, 0));
  if (c->dropped) ngtcp2_conn_extend_max_offset(c->q, std::exchange(c->dropped, 0));
  std::vector<std::shared_ptr<StreamState>> ready;
  for (auto& [id, s] : c->streams)
    if (s->has_unsent()) ready.push_back(s);
  std::size_t next = 0;
  auto& buf = c->core->tx_buf;
  // Packets are limited to what ngtcp2 currently allows on this path, not to the size of the
  // buffer.
  const std::size_t size = std::min(buf.size(), ngtcp2_conn_get_max_tx_udp_payload_size(c->q));
  const ngtcp2_tstamp ts = now_ts();
  // Each turn offers ngtcp2 one stream's next bytes. With room left in the packet it asks for more
  // and the packet goes on filling, perhaps from the next stream; once no stream is left, id -1
  // completes the packet and sends pending control frames.
  for (;;) {
    StreamState* s = next < ready.size() ? ready[next].get() : nullptr;
    std::int64_t id = -1;
    ngtcp2_vec vec{};
    std::size_t veccnt = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      id = s->id;
      for (auto& chunk : s->tx) {
        // Skips chunks that were sent and merely await acknowledgement. With tx_sent at 1500000
        // and chunks of 1048576 bytes, the first is passed over and the second is sent from its
        // byte 451424.
        if (chunk.end() <= s->tx_sent) continue;
        const auto at = s->tx_sent - chunk.offset;
        vec.base = chunk.bytes.data() + at;
        vec.len = chunk.bytes.size() - at;
        veccnt = 1;
        break;
      }
      // The end may only go with the bytes that complete the stream. When everything was sent
      // before, vec.len is 0 and the end goes alone.
      if (s->fin_queued && s->tx_sent + vec.len == s->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_writev_stream(c->q, nullptr, &pi, buf.data(), size, &datalen, flags, id,
                                             veccnt ? &vec : nullptr, veccnt, ts);
    if (s && datalen >= 0) {
      // ngtcp2 may take fewer bytes than offered, so the position moves by what it reports.
      s->tx_sent += static_cast<std::uint64_t>(datalen);
      // The end went out only if all the bytes before it were taken too.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_sent == s->tx_end) s->fin_sent = true;
      fire_all(s->waiters);
      if (!s->has_unsent()) ++next;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      // These three concern one stream and not the connection: it is set aside for this round and
      // the others go on. A blocked stream is tried again at the next flush, for instance after
      // the peer has widened its window.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s && n != NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          // Shut without this side asking: the peer sent STOP_SENDING (ngtcp2 answers it with
          // a reset of its own).
          if (!s->reset_here && !s->stop_code) s->stop_code = s->peer_code.value_or(0);
          s->write_dead = true;
          fire_all(s->waiters);
        }
        ++next;
        continue;
      }
      close_liberr(c, static_cast<int>(n));
      return;
    }
    // Nothing more can be sent now, either because nothing is due or because congestion control
    // forbids it. A later packet or timer brings the next flush.
    if (n == 0) {
      if (s && datalen < 0) {  // nothing of this stream fits now: try the others
        ++next;
        if (next <= ready.size()) continue;
      }
      break;
    }
    send_datagram(*c, buf.data(), static_cast<std::size_t>(n));
  }
  // Sending and receiving both change the moment at which ngtcp2 next needs attention.
  arm_timer(c);
}

void arm_timer(const std::shared_ptr<Conn>& c) {
  if (!c->q || c->ended()) return;
  const auto gen = ++c->timer_gen;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c->q);
  // ngtcp2's value for having no deadline.
  if (expiry == UINT64_MAX) {
    c->timer->cancel();
    return;
  }
  const ngtcp2_tstamp now = now_ts();
  // A deadline that has already passed becomes a wait of zero, since the subtraction would wrap
  // around on unsigned values.
  c->timer->expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  c->timer->async_wait([core = c->core->shared_from_this(), w = std::weak_ptr<Conn>(c), gen](std::error_code ec) {
    if (ec) return;
    std::lock_guard lock(core->mu);
    auto c = w.lock();
    // The connection may have been ended, destroyed or given a newer timer between the expiry and
    // this point.
    if (!c || core->closed || c->timer_gen != gen || !c->q || c->ended()) return;
    const int rv = ngtcp2_conn_handle_expiry(c->q, now_ts());
    // An idle connection is dropped without a close packet, as the peer has timed out or will do
    // so by itself.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) return destroy(c, "the connection timed out");
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return destroy(c, "the handshake timed out");
    if (rv != 0) return close_liberr(c, rv);
    // Handling the expiry only marks lost packets and due probes; this sends them.
    flush(c);
  });
}

constexpr std::size_t kMaxSeen = 256;

// The peer's address of a direct connection; none for a relayed one (its path is a placeholder).
std::optional<asio::ip::udp::endpoint> direct_remote(const Conn& c) {
  if (c.relay_peer) return std::nullopt;
  asio::ip::udp::endpoint from;
  // Guards the copy below: a length of zero or beyond the endpoint's storage gives no address.
  if (c.remote_len == 0 || c.remote_len > from.capacity()) return std::nullopt;
  std::memcpy(from.data(), &c.remote_sa, c.remote_len);
  from.resize(c.remote_len);
  if (from.port() == 0 || from.address().is_unspecified()) return std::nullopt;
  return from;
}

void remember_source(Core& core, const Conn& c) {
  const auto from = direct_remote(c);
  if (!from) return;
  // Removing the node's old entry first keeps one entry per node and makes it the newest. It also
  // means that a known node coming back to a full list of 256 pushes nobody out.
  std::erase_if(core.seen, [&c](const auto& e) { return e.first == c.remote_node_id; });
  if (core.seen.size() >= kMaxSeen) core.seen.pop_front();
  core.seen.emplace_back(c.remote_node_id, *from);
}

// Opens a connection once its handshake is far enough: a server's when TLS is complete, a client's
// when it is confirmed. It runs after each packet read without error, and the phase check makes it
// act once.
void announce(const std::shared_ptr<Conn>& c) {
  if (c->phase != Phase::Handshake) return;
  if (c->server && c->tls_done) {
    remember_source(*c->core, *c);
    c->phase = Phase::Open;
    c->core->incoming.push_back(c);
    fire_all(c->core->accept_waiters);
  } else if (!c->server && c->confirmed) {
    c->phase = Phase::Open;
    fire_all(c->waiters);
  }
}

void on_packet(const std::shared_ptr<Conn>& c, const std::uint8_t* data, std::size_t len) {
  if (c->phase == Phase::Gone || !c->q) return;
  if (c->phase == Phase::Closing) {
    // The peer evidently missed the close, so it is told again.
    send_datagram(*c, c->close_pkt.data(), c->close_pkt.size());
    return;
  }
  // The peer has closed, and QUIC forbids sending anything more.
  if (c->phase == Phase::Draining) return;
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(c->q, &c->path, &pi, data, len, now_ts());
  if (rv == 0) {
    // The answer isn't written here: callers flush after on_packet, so a batch of datagrams leads
    // to one round of sending.
    announce(c);
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) return end_connection(c, Phase::Draining, peer_close_text(*c));
  // ngtcp2 asks for these connections to be dropped without a word, so no close packet is sent.
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) return destroy(c, handshake_failure(*c, rv));
  close_liberr(c, rv);
}

std::shared_ptr<Conn> new_conn(Core& core, bool server) {
  auto c = std::make_shared<Conn>();
  c->core = &core;
  c->server = server;
  c->timer = std::make_unique<asio::steady_timer>(core.ex);
  return c;
}

// A first packet for an unknown connection id: a new connection when it is an acceptable
// Initial and the limits allow one more.
// Relayed ones (`relay_peer`) count their handshakes per relayed node instead of per address.
std::shared_ptr<Conn> accept_conn(Core& core, Socket* sock, const std::uint8_t* data, std::size_t len,
                                  const sockaddr* from, socklen_t from_len, const asio::ip::address& ip,
                                  const std::optional<std::array<std::uint8_t, 32>>& relay_peer = std::nullopt) {
  ngtcp2_pkt_hd hd{};
  // Anything but a client's first packet in a usable form is ignored without an answer.
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
  std::size_t incoming = 0, from_ip = 0;
  for (const auto& c : core.conns) {
    if (!c->server) continue;
    ++incoming;
    // Direct connections both have an empty relay_peer and are then compared by address. Relayed
    // ones have no address of their own, so the node key alone decides.
    if (c->phase == Phase::Handshake && c->relay_peer == relay_peer && (relay_peer || c->remote_ip == ip)) ++from_ip;
  }
  // The first limit counts all incoming connections, even lingering ones, the second only
  // unfinished handshakes from the same source.
  if (incoming >= core.opt.max_incoming_connections || from_ip >= core.opt.max_handshakes_per_address) return nullptr;
  auto c = new_conn(core, true);
  if (relay_peer) {
    if (!set_relay_path(*c, core, *relay_peer)) return nullptr;
  } else {
    c->remote_ip = ip;
    set_path(*c, *sock, from, from_len);
  }
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  init_settings(core, settings, params, relay_peer.has_value());
  // The client compares this with the id it first used and fails the handshake when it is missing
  // or different.
  params.original_dcid = hd.dcid;
  const auto cb = callbacks(true);
  if (ngtcp2_conn_server_new(&c->q, &hd.scid, &scid, &c->path, hd.version, &cb, &settings, &params, nullptr, c.get()) !=
      0) {
    c->q = nullptr;
    return nullptr;
  }
  // The connection isn't registered yet, so dropping the pointer frees all of it.
  if (setup_tls(core, *c)) return nullptr;
  // The client keeps using the id it made up until it learns ours, so both must lead here.
  // Otherwise a repeated first packet would start a second connection.
  for (auto id : {cid_key(scid.data, scid.datalen), cid_key(hd.dcid.data, hd.dcid.datalen)}) {
    core.by_cid[id] = c;
    c->cids.push_back(std::move(id));
  }
  core.conns.insert(c);
  return c;
}

void on_datagram(Core& core, Socket& sock, std::size_t len, const sockaddr_storage& from, socklen_t from_len,
                 std::unordered_set<std::shared_ptr<Conn>>& touched) {
  const std::uint8_t* data = core.rx_buf.data();
  ngtcp2_version_cid vc{};
  // Packets that can't be parsed and versions that would need a negotiation are dropped here.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
  auto it = core.by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  std::shared_ptr<Conn> c;
  if (it != core.by_cid.end()) {
    c = it->second;
    if (c->relay_peer) return;  // a relayed connection's packets come through the relay only
  } else {
    asio::ip::address ip;
    if (from.ss_family == AF_INET)
      ip = asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr));
    else if (from.ss_family == AF_INET6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), reinterpret_cast<const sockaddr_in6&>(from).sin6_addr.s6_addr, 16);
      ip = asio::ip::address_v6(b);
    }
    c = accept_conn(core, &sock, data, len, reinterpret_cast<const sockaddr*>(&from), from_len, ip);
    if (!c) return;
  }
  on_packet(c, data, len);
  // Collected so that receive writes once for each connection after the whole batch.
  touched.insert(c);
}

// Waits for the socket to become readable, handles up to one batch, then waits again. Capturing
// Core also keeps `s` alive, as Core owns the socket.
void receive(const std::shared_ptr<Core>& core, Socket* s) {
  s->sock->async_wait(asio::ip::udp::socket::wait_read, [core, s](std::error_code ec) {
    // Closing the socket ends the wait with an error, and this stops the loop.
    if (ec) return;
    std::lock_guard lock(core->mu);
    if (core->closed) return;
    std::unordered_set<std::shared_ptr<Conn>> touched;
    for (int i = 0; i < kReadBatch; ++i) {
      sockaddr_storage from{};
      // Reset for each datagram, because recvfrom overwrites it with the length of the address it
      // found.
      socklen_t from_len = sizeof from;
      const auto n = ::recvfrom(s->sock->native_handle(), core->rx_buf.data(), core->rx_buf.size(), MSG_DONTWAIT,
                                reinterpret_cast<sockaddr*>(&from), &from_len);
      // Usually means that no datagram is left; the next wait picks up whatever comes later.
      if (n < 0) break;
      on_datagram(*core, *s, static_cast<std::size_t>(n), from, from_len, touched);
    }
    for (const auto& c : touched) flush(c);
    receive(core, s);
  });
}

// A QUIC datagram the relay brought from the node `from`.
void on_relay_datagram(const std::shared_ptr<Core>& core, const std::array<std::uint8_t, 32>& from,
                       std::span<const std::uint8_t> data) {
  // send_datagram calls the relay link with this mutex held, so the link must not invoke this
  // handler from inside its send.
  std::lock_guard lock(core->mu);
  if (core->closed) return;
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen) != 0) return;
  std::shared_ptr<Conn> c;
  if (auto it = core->by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != core->by_cid.end()) {
    c = it->second;
    if (c->relay_peer != from) return;  // a connection is bound to its path: direct, or this relayed node
  } else {
    // Neither a socket nor an address is passed: with a relay peer, accept_conn sets up the
    // placeholder path instead.
    c = accept_conn(*core, nullptr, data.data(), data.size(), nullptr, 0, asio::ip::address(), from);
    if (!c) return;
  }
  on_packet(c, data.data(), data.size());
  flush(c);
}

// The relay holds no registration for `node`: dials through it towards that node fail now.
void on_relay_unknown(const std::shared_ptr<Core>& core, const std::array<std::uint8_t, 32>& node) {
  std::lock_guard lock(core->mu);
  if (core->closed) return;
  // Collected first, since destroy erases from the set being walked. Relayed connections that are
  // already open are left alone.
  std::vector<std::shared_ptr<Conn>> waiting;
  for (const auto& c : core->conns)
    if (!c->server && c->relay_peer == node && c->phase == Phase::Handshake) waiting.push_back(c);
  for (const auto& c : waiting) destroy(c, "the device is not connected to the relay");
}

Result<std::unique_ptr<Socket>> open_socket(const asio::any_io_executor& ex, const asio::ip::udp::endpoint& at) {
  auto s = std::make_unique<Socket>();
  s->sock = std::make_unique<asio::ip::udp::socket>(ex);
  std::error_code ec;
  s->sock->open(at.protocol(), ec);
  // Keeps the IPv6 socket off IPv4 traffic, so that both sockets can be bound to the same port
  // number.
  if (!ec && at.address().is_v6()) s->sock->set_option(asio::ip::v6_only(true), ec);
  if (!ec) s->sock->bind(at, ec);
  if (ec) return fail(AppError::net(ec.message()));
  // A larger receive buffer is a wish, not a requirement: an error here is overwritten by the
  // calls that follow.
  s->sock->set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ec);
  s->sock->non_blocking(true, ec);
  // Asks for the bound address, since a requested port of 0 has been replaced by a real one.
  s->local = s->sock->local_endpoint(ec);
  if (ec) return fail(AppError::net(ec.message()));
  std::memcpy(&s->local_sa, s->local.data(), s->local.size());
  s->local_len = static_cast<socklen_t>(s->local.size());
  return s;
}

Status load_key(Core& core, std::span<const std::uint8_t> seed) {
  if (gnutls_certificate_allocate_credentials(&core.cred) != 0) return fail(AppError::net("could not set up TLS"));
  const char* err = nullptr;
  // QUIC requires TLS 1.3, and raw public keys replace certificates in both directions. The
  // ciphers are limited to ones QUIC can use.
  if (gnutls_priority_init(&core.priority,
                           "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:"
                           "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305",
                           &err) != 0)
    return fail(AppError::net("could not set the TLS priorities"));
  if (seed.size() != 32) return fail(AppError::net("the node key must be 32 bytes"));
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pub{};
  SecretBytes sk(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(pub.data(), sk.data(), seed.data());
  // The node id is the public key in hex, the same form in which verify_peer records the remote
  // one.
  core.node_id = hex_encode(pub);
  // The endpoint then has an id but shows no key, and a peer that runs verify_peer refuses it.
  if (!core.opt.present_key) return {};
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pubkey = nullptr;
  gnutls_datum_t x{pub.data(), static_cast<unsigned>(pub.size())};
  gnutls_datum_t k{const_cast<std::uint8_t*>(seed.data()), 32};
  if (gnutls_privkey_init(&priv) != 0 ||
      gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k) != 0) {
    if (priv) gnutls_privkey_deinit(priv);
    return fail(AppError::net("could not load the node key"));
  }
  if (gnutls_pubkey_init(&pubkey) != 0 ||
      gnutls_pubkey_import_ecc_raw(pubkey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr) != 0) {
    gnutls_privkey_deinit(priv);
    if (pubkey) gnutls_pubkey_deinit(pubkey);
    return fail(AppError::net("could not load the node key"));
  }
  // The credentials own the key and the raw public key from here on.
  gnutls_pcert_st pcert{};
  // Once this succeeds, pcert holds the public key, so the failure path below releases pcert and
  // not pubkey.
  if (gnutls_pcert_import_rawpk(&pcert, pubkey, 0) != 0) {
    gnutls_privkey_deinit(priv);
    gnutls_pubkey_deinit(pubkey);
    return fail(AppError::net("could not load the node key"));
  }
  if (gnutls_certificate_set_key(core.cred, nullptr, 0, &pcert, 1, priv) < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return fail(AppError::net("could not load the node key"));
  }
  return {};
}

// Handles on connections and streams -------------------------------------------------------

class QuicConnection;

// A stream handle. Its operations take the mutex for each look at the state and never hold it
// while suspended, so packets and timers go on being handled in between.
class QuicStream final : public Stream {
public:
  QuicStream(std::shared_ptr<QuicConnection> owner, std::shared_ptr<Core> core, std::shared_ptr<Conn> c,
             std::shared_ptr<StreamState> s)
      : owner_(std::move(owner)), core_(std::move(core)), c_(std::move(c)), s_(std::move(s)) {}

  // Gives up whatever the user left unfinished: a read side not yet at its end is stopped, and a
  // write side without finish() is reset. After finish() the queued data is left alone and still
  // goes out.
  ~QuicStream() override {
    std::lock_guard lock(core_->mu);
    if (!c_->q || c_->ended() || s_->closed) return;
    bool changed = false;
    if (!s_->fin && !s_->reset_code && !s_->read_stopped) {
      ngtcp2_conn_shutdown_stream_read(c_->q, s_->id, 0);
      s_->read_stopped = true;
      // Unread bytes will never be taken, so their share of the connection's window is returned.
      c_->dropped += s_->rx.size();
      s_->rx.clear();
      changed = true;
    }
    if (!s_->fin_queued && !s_->write_dead) {
      ngtcp2_conn_shutdown_stream_write(c_->q, s_->id, 0);
      s_->write_dead = true;
      s_->reset_here = true;
      changed = true;
    }
    if (changed) flush(c_);
  }

  // Copies the bytes into chunks and returns once ngtcp2 has taken them all, which doesn't mean
  // that the peer has them.
  asio::awaitable<Status> write_all(std::span<const std::uint8_t> bytes) override {
    std::uint64_t target = 0;
    {
      std::lock_guard lock(core_->mu);
      if (auto refused = write_refusal()) co_return fail(std::move(*refused));
      if (s_->fin_queued) co_return fail(AppError::net("closed stream"));
      // A write of 2.5 MiB becomes chunks of 1, 1 and 0.5 MiB at consecutive offsets.
      for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
        const auto piece = bytes.subspan(at, std::min(kChunk, bytes.size() - at));
        s_->tx.push_back(Chunk{s_->tx_end, std::vector<std::uint8_t>(piece.begin(), piece.end())});
        s_->tx_end += piece.size();
      }
      target = s_->tx_end;
      flush(c_);
    }
    for (;;) {
      {
        std::lock_guard lock(core_->mu);
        // Looked at before any refusal: bytes that all went out count as written even if the
        // connection has ended since.
        if (s_->tx_sent >= target) co_return Status{};
        if (auto refused = write_refusal()) co_return fail(std::move(*refused));
      }
      auto hold = [this, target](std::shared_ptr<Wake> w) {
        park(std::move(w), [this, target] { return s_->tx_sent >= target || write_refusal().has_value(); });
      };
      const bool woke = co_await suspend(std::move(hold));
      if (!woke) {
        // Part of the data may be on its way already, so a cancelled write can't be taken back and
        // the whole stream is reset.
        abandon(0);
        co_return fail(AppError::net("closed stream"));
      }
    }
  }

  // Queues the end behind the data and doesn't wait for delivery. It works once; a second call
  // fails.
  asio::awaitable<Status> finish() override {
    std::lock_guard lock(core_->mu);
    if (s_->fin_queued || s_->write_dead || c_->ended() || !c_->q) co_return fail(AppError::net("closed stream"));
    s_->fin_queued = true;
    flush(c_);
    co_return Status{};
  }

  asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(std::size_t max_bytes) override {
    std::vector<std::uint8_t> out;
    for (;;) {
      {
        std::lock_guard lock(core_->mu);
        // Taken before the end is looked at, so bytes that arrived together with the end are part
        // of the result.
        if (!s_->rx.empty()) {
          const auto n = s_->rx.size();
          if (out.empty())
            out.swap(s_->rx);
          else {
            out.insert(out.end(), s_->rx.begin(), s_->rx.end());
            s_->rx.clear();
          }
          if (c_->q && !c_->ended()) {
            // Returns the credit for the bytes taken to both windows, the stream's and the
            // connection's; without it the sender would stop once they are used up.
            ngtcp2_conn_extend_max_stream_offset(c_->q, s_->id, n);
            ngtcp2_conn_extend_max_offset(c_->q, n);
          }
          // Exactly max_bytes are allowed: with a limit of 10, ten bytes pass and the eleventh
          // fails the read.
          if (out.size() > max_bytes) {
            abandon_locked(0);
            co_return fail(AppError::net("stream too long"));
          }
          // Sends the new credit now, as the peer may be waiting for it and send nothing by
          // itself.
          flush(c_);
        }
        // Comes before the checks for an ended connection, so a complete message is returned even
        // if the peer closed right after sending it.
        if (s_->fin) co_return out;
        if (s_->reset_code)
          co_return fail(
              AppError::net("read error: the device reset the stream: error " + std::to_string(*s_->reset_code)));
        if (s_->read_stopped || (s_->closed && !c_->ended()))
          co_return fail(AppError::net("read error: closed stream"));
        if (c_->ended()) co_return fail(AppError::net("read error: " + c_->end));
      }
      auto hold = [this](std::shared_ptr<Wake> w) {
        // This condition must cover each state in which the loop above returns or takes bytes; one
        // left out could let the coroutine sleep on it forever.
        park(std::move(w), [this] {
          return !s_->rx.empty() || s_->fin || s_->reset_code || s_->read_stopped || s_->closed || c_->ended() ||
                 !c_->q;
        });
      };
      const bool woke = co_await suspend(std::move(hold));
      if (!woke) {
        abandon(0);
        co_return fail(AppError::net("read error: cancelled"));
      }
    }
  }

  void reset(std::uint64_t code) override { abandon(code); }

private:
  std::optional<AppError> write_refusal() const {
    // A stop by the peer also sets write_dead, so it is tested first to report the peer's code and
    // not a plain closed stream.
    if (s_->stop_code) return AppError::net("sending stopped by peer: error " + std::to_string(*s_->stop_code));
    if (c_->ended() || !c_->q) return AppError::net("connection lost");
    if (s_->write_dead) return AppError::net("closed stream");
    return std::nullopt;
  }

  // Registers `w` with the stream, or fires it at once when the state moved since it was read.
  template <class Ready>
  void park(std::shared_ptr<Wake> w, Ready ready) {
    std::lock_guard lock(core_->mu);
    // `ready` runs with the mutex held, so it may read the state but must not lock. Testing again
    // here closes the gap since the caller let go of the mutex, in which a wake would have been
    // missed.
    if (ready())
      w->fire(false);
    else
      s_->waiters.push_back(std::move(w));
  }

  void abandon(std::uint64_t code) {
    std::lock_guard lock(core_->mu);
    abandon_locked(code);
  }

  // Resets both directions, telling the peer `code`.
  void abandon_locked(std::uint64_t code) {
    if (c_->q && !c_->ended() && !s_->closed) ngtcp2_conn_shutdown_stream(c_->q, s_->id, code);
    s_->reset_here = true;
    s_->write_dead = true;
    s_->read_stopped = true;
    // The size is added before the buffer is cleared; the flush below returns it as credit and
    // sends the reset.
    c_->dropped += s_->rx.size();
    s_->rx.clear();
    fire_all(s_->waiters);
    flush(c_);
  }

  // Keeps the connection handle alive, whose destructor would otherwise close the connection under
  // a stream still in use.
  std::shared_ptr<QuicConnection> owner_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<Conn> c_;
  std::shared_ptr<StreamState> s_;
};

// The handle of an open connection. The connection is closed when the last reference goes, and
// streams count as references too.
class QuicConnection final : public Connection, public std::enable_shared_from_this<QuicConnection> {
public:
  QuicConnection(std::shared_ptr<Core> core, std::shared_ptr<Conn> c) : core_(std::move(core)), c_(std::move(c)) {
    // A copy, so that remote_node_id() can return a reference without taking the mutex.
    remote_ = c_->remote_node_id;
  }
  ~QuicConnection() override {
    std::lock_guard lock(core_->mu);
    if (c_->q && !c_->ended()) {
      // Does nothing for a connection that has already ended, whose first reason stays.
      close_app(c_, 0, "", "closed");
    }
  }

  const std::string& remote_node_id() const override { return remote_; }

  std::optional<asio::ip::udp::endpoint> remote_address() const override {
    std::lock_guard lock(core_->mu);
    return direct_remote(*c_);
  }

  asio::awaitable<Result<std::shared_ptr<Stream>>> open_stream() override {
    for (;;) {
      {
        std::lock_guard lock(core_->mu);
        if (c_->ended() || !c_->q) co_return fail(AppError::net(c_->end));
        std::int64_t id = -1;
        const int rv = ngtcp2_conn_open_bidi_stream(c_->q, &id, nullptr);
        if (rv == 0) {
          auto s = std::make_shared<StreamState>();
          s->id = id;
          // Registered before the mutex is released, so no callback can miss the new stream.
          c_->streams[id] = s;
          co_return std::shared_ptr<Stream>(std::make_shared<QuicStream>(shared_from_this(), core_, c_, s));
        }
        // Being blocked is the one failure worth waiting for, as it passes when the peer allows
        // more streams.
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return fail(AppError::net(ngtcp2_strerror(rv)));
      }
      auto hold = [this](std::shared_ptr<Wake> w) {
        std::lock_guard lock(core_->mu);
        if (c_->ended() || !c_->q || ngtcp2_conn_get_streams_bidi_left(c_->q) > 0)
          w->fire(false);
        else
          c_->waiters.push_back(std::move(w));
      };
      // After a wake the loop tries again from the start, because another caller may have taken
      // the free place first.
      if (!co_await suspend(std::move(hold))) co_return fail(AppError::net("cancelled"));
    }
  }

  asio::awaitable<Result<std::shared_ptr<Stream>>> accept_stream() override {
    for (;;) {
      {
        std::lock_guard lock(core_->mu);
        // Streams that arrived before the connection ended are still handed out, and the data they
        // received can be read.
        while (!c_->incoming.empty()) {
          auto s = c_->incoming.front();
          c_->incoming.pop_front();
          co_return std::shared_ptr<Stream>(std::make_shared<QuicStream>(shared_from_this(), core_, c_, s));
        }
        if (c_->ended() || !c_->q) co_return fail(AppError::net(c_->end));
      }
      auto hold = [this](std::shared_ptr<Wake> w) {
        std::lock_guard lock(core_->mu);
        if (c_->ended() || !c_->q || !c_->incoming.empty())
          w->fire(false);
        else
          c_->waiters.push_back(std::move(w));
      };
      if (!co_await suspend(std::move(hold))) co_return fail(AppError::net("cancelled"));
    }
  }

  Result<std::vector<std::uint8_t>> export_keying_material(std::string_view label,
                                                           std::span<const std::uint8_t> context,
                                                           std::size_t length) const override {
    std::lock_guard lock(core_->mu);
    // destroy frees the TLS session, so no keys can be derived after the end.
    if (!c_->tls || c_->ended()) return fail(AppError::net("connection lost"));
    std::vector<std::uint8_t> out(length);
    // Both ends of the same session get the same bytes for the same label, context and length,
    // which ties other data to this connection.
    const int rv =
        gnutls_prf_rfc5705(c_->tls, label.size(), label.data(), context.size(),
                           reinterpret_cast<const char*>(context.data()), length, reinterpret_cast<char*>(out.data()));
    if (rv != 0) return fail(AppError::net(std::string("could not export keying material: ") + gnutls_strerror(rv)));
    return out;
  }

  void close(std::uint64_t code, std::string_view reason) override {
    std::lock_guard lock(core_->mu);
    close_app(c_, code, reason,
              "closed: error " + std::to_string(code) + (reason.empty() ? "" : " (" + std::string(reason) + ")"));
  }

private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<Conn> c_;
  std::string remote_;
};

// A dialled connection, once its handshake is confirmed.
// Through the relay when `to` is none.
asio::awaitable<Result<std::shared_ptr<Conn>>> dial(std::shared_ptr<Core> core, std::array<std::uint8_t, 32> key,
                                                    std::optional<asio::ip::udp::endpoint> to) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(core->mu);
    if (core->closed) co_return fail(AppError::net("endpoint closed"));
    c = new_conn(*core, false);
    // Must be set before the handshake starts, since verify_peer compares the server's key with
    // it.
    c->expected_key = key;
    if (to) {
      Socket* sock = to->address().is_v4() ? core->v4.get() : core->v6.get();
      if (!sock) co_return fail(AppError::net("no socket for " + to->address().to_string()));
      c->remote_ip = to->address();
      set_path(*c, *sock, reinterpret_cast<const sockaddr*>(to->data()), static_cast<socklen_t>(to->size()));
    } else {
      if (!core->relay || !core->relay->connected()) co_return fail(AppError::net("the relay is not connected"));
      if (!set_relay_path(*c, *core, key)) co_return fail(AppError::net("no socket for the relay"));
    }
    ngtcp2_cid dcid, scid;
    dcid.datalen = kCidLen;
    scid.datalen = kCidLen;
    // A client makes up the first destination id itself; the server replaces it with one of its
    // own. Only the source id is registered below, because that is where the server's packets are
    // addressed.
    randombytes_buf(dcid.data, kCidLen);
    randombytes_buf(scid.data, kCidLen);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    init_settings(*core, settings, params, c->relay_peer.has_value());
    const auto cb = callbacks(false);
    if (ngtcp2_conn_client_new(&c->q, &dcid, &scid, &c->path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                               c.get()) != 0) {
      c->q = nullptr;
      co_return fail(AppError::net("could not start a connection"));
    }
    if (auto why = setup_tls(*core, *c)) co_return fail(AppError::net(*why));
    c->cids.push_back(cid_key(scid.data, scid.datalen));
    core->by_cid[c->cids.back()] = c;
    core->conns.insert(c);
    // Sends the first packet; from here on, packets and the timer drive the handshake.
    flush(c);
  }
  for (;;) {
    {
      std::lock_guard lock(core->mu);
      if (c->phase == Phase::Open) co_return c;
      if (c->ended() || !c->q) co_return fail(AppError::net(c->end));
    }
    auto hold = [&core, &c](std::shared_ptr<Wake> w) {
      std::lock_guard lock(core->mu);
      if (c->phase != Phase::Handshake || !c->q)
        w->fire(false);
      else
        c->waiters.push_back(std::move(w));
    };
    if (!co_await suspend(std::move(hold))) {
      std::lock_guard lock(core->mu);
      // No handle exists yet that would close the connection, so a cancelled dial has to do it
      // itself.
      close_app(c, 0, "", "cancelled");
      co_return fail(AppError::net("cancelled"));
    }
  }
}

// The address `node_id` last connected from, when it is not among `direct` yet.
void add_seen(Core& core, const std::string& node_id, std::vector<asio::ip::udp::endpoint>& direct) {
  std::lock_guard lock(core.mu);
  // Goes from the newest entry back. The address is appended, so those the caller supplied are
  // tried before it.
  for (auto it = core.seen.rbegin(); it != core.seen.rend(); ++it)
    if (it->first == node_id) {
      if (std::find(direct.begin(), direct.end(), it->second) == direct.end()) direct.push_back(it->second);
      return;
    }
}

}  // namespace
}  // namespace quic_detail

using namespace quic_detail;

QuicEndpoint::QuicEndpoint(std::shared_ptr<quic_detail::Core> core) : core_(std::move(core)) {}

QuicEndpoint::~QuicEndpoint() { close(); }

Result<std::shared_ptr<QuicEndpoint>> QuicEndpoint::bind(asio::any_io_executor executor,
                                                         std::span<const std::uint8_t> node_secret_key,
                                                         QuicOptions options) {
  auto core = std::make_shared<Core>();
  core->ex = executor;
  core->opt = std::move(options);
  BC_TRY_VOID(load_key(*core, node_secret_key));
  const auto v4_addr = core->opt.loopback_only ? asio::ip::address(asio::ip::address_v4::loopback())
                                               : asio::ip::address(asio::ip::address_v4::any());
  const auto v6_addr = core->opt.loopback_only ? asio::ip::address(asio::ip::address_v6::loopback())
                                               : asio::ip::address(asio::ip::address_v6::any());
  BC_TRY(core->v4, open_socket(executor, asio::ip::udp::endpoint(v4_addr, core->opt.port)));
  // Uses the port the IPv4 socket really got: if 0 was requested and 40000 assigned, IPv6 binds to
  // 40000 as well. Should that port be taken, the whole bind fails.
  BC_TRY(core->v6, open_socket(executor, asio::ip::udp::endpoint(v6_addr, core->v4->local.port())));
  if (!core->opt.relay_url.empty()) {
    auto target = relay_target(core->opt.relay_url);
    if (!target) return fail(AppError::net("Invalid relay URL"));
    if (node_secret_key.size() != 32) return fail(AppError::net("the node key must be 32 bytes"));
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pub{};
    SecretBytes sk(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(pub.data(), sk.data(), node_secret_key.data());
    RelayLink::Handlers handlers;
    // Core owns the link and the link holds the handlers, so a strong pointer here would keep both
    // alive forever.
    std::weak_ptr<Core> weak = core;
    handlers.datagram = [weak](const RelayLink::NodeKey& from, std::span<const std::uint8_t> datagram) {
      if (auto c = weak.lock()) on_relay_datagram(c, from, datagram);
    };
    handlers.unknown = [weak](const RelayLink::NodeKey& node) {
      if (auto c = weak.lock()) on_relay_unknown(c, node);
    };
    handlers.changed = core->opt.on_relay_change;
    RelayLinkOptions link;
    link.loopback_only = core->opt.loopback_only;
    link.keepalive = core->opt.relay_keepalive;
    core->relay = RelayLink::start(executor, std::move(*target), sk.span(), link, std::move(handlers));
  }
  {
    // Locked because the executor may already run on another thread, and a datagram could arrive
    // before both waits are set.
    std::lock_guard lock(core->mu);
    receive(core, core->v4.get());
    receive(core, core->v6.get());
  }
  return std::make_shared<QuicEndpoint>(std::move(core));
}

const std::string& QuicEndpoint::node_id() const { return core_->node_id; }

asio::awaitable<Result<std::shared_ptr<Connection>>> QuicEndpoint::connect(std::string node_id,
                                                                           PeerAddresses addresses) {
  const auto key = parse_node_id(node_id);
  if (!key) co_return fail(AppError::net("Could not connect: invalid node id"));
  add_seen(*core_, node_id, addresses.direct);
  std::vector<AddressLookup> lookups;
  {
    std::lock_guard lock(lookups_mu_);
    // Copied so that the lookups, which are foreign code, run without the mutex.
    lookups = lookups_;
  }
  for (const auto& lookup : lookups)
    for (const auto& e : lookup(node_id))
      if (std::find(addresses.direct.begin(), addresses.direct.end(), e) == addresses.direct.end())
        addresses.direct.push_back(e);
  const bool relay = core_->relay != nullptr;
  if (addresses.direct.empty() && !relay)
    co_return fail(AppError::net("Could not connect: no address is known for the device"));
  std::string last;
  // Without a relay the addresses are tried in turn, each with its own full handshake timeout.
  if (!relay) {
    for (const auto& to : addresses.direct) {
      auto c = co_await dial(core_, *key, to);
      if (c) co_return std::shared_ptr<Connection>(std::make_shared<QuicConnection>(core_, *c));
      last = c.error().detail();
      if (last == "cancelled") break;
    }
    co_return fail(AppError::net("Could not connect: " + last));
  }
  // With a relay, the direct addresses share a time budget; the relay is the fallback.
  const auto direct_until = std::chrono::steady_clock::now() + core_->opt.direct_budget;
  for (const auto& to : addresses.direct) {
    // Each address gets what the earlier ones left over. With a budget of 3 s and a first address
    // that fails after 2 s, the second has 1 s.
    const auto left = direct_until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      last = "the direct addresses did not answer in time";
      break;
    }
    // An empty result is taken to mean that the time ran out, and a filled one holds the dial's
    // own success or failure. Hence the double dereference below.
    auto c = co_await within(dial(core_, *key, std::optional<asio::ip::udp::endpoint>(to)), left);
    if (!c) {
      last = "the direct addresses did not answer in time";
      break;
    }
    if (*c) co_return std::shared_ptr<Connection>(std::make_shared<QuicConnection>(core_, **c));
    last = c->error().detail();
    if (last == "cancelled") co_return fail(AppError::net("Could not connect: cancelled"));
  }
  // Reached when no direct address is known, when all have failed or when their time is used up.
  auto relayed = co_await dial(core_, *key, std::nullopt);
  if (relayed) co_return std::shared_ptr<Connection>(std::make_shared<QuicConnection>(core_, *relayed));
  const std::string through = relayed.error().detail();
  co_return fail(
      AppError::net("Could not connect: " + (last.empty() ? through : last + "; through the relay: " + through)));
}

void QuicEndpoint::add_address_lookup(AddressLookup lookup) {
  std::lock_guard lock(lookups_mu_);
  lookups_.push_back(std::move(lookup));
}

asio::awaitable<Result<std::shared_ptr<Connection>>> QuicEndpoint::accept() {
  // A copy of its own keeps Core valid while the coroutine is suspended, even if the endpoint goes
  // away meanwhile.
  auto core = core_;
  for (;;) {
    {
      std::lock_guard lock(core->mu);
      if (!core->incoming.empty()) {
        auto c = core->incoming.front();
        core->incoming.pop_front();
        co_return std::shared_ptr<Connection>(std::make_shared<QuicConnection>(core, c));
      }
      if (core->closed) co_return fail(AppError::net("endpoint closed"));
    }
    auto hold = [&core](std::shared_ptr<Wake> w) {
      std::lock_guard lock(core->mu);
      if (core->closed || !core->incoming.empty())
        w->fire(false);
      else
        core->accept_waiters.push_back(std::move(w));
    };
    if (!co_await suspend(std::move(hold))) co_return fail(AppError::net("cancelled"));
  }
}

std::optional<std::uint16_t> QuicEndpoint::port_v4() const {
  std::lock_guard lock(core_->mu);
  if (!core_->v4) return std::nullopt;
  return core_->v4->local.port();
}

std::vector<asio::ip::udp::endpoint> QuicEndpoint::local_endpoints() const {
  std::lock_guard lock(core_->mu);
  std::vector<asio::ip::udp::endpoint> out;
  if (core_->v4) out.push_back(core_->v4->local);
  if (core_->v6) out.push_back(core_->v6->local);
  return out;
}

// Lists the addresses others may try. A socket bound to the unspecified address has none to show,
// so it is replaced by the addresses of the interfaces, with the socket's port.
LocalAddresses QuicEndpoint::local_addresses() const {
  LocalAddresses out;
  // This call and local_endpoints lock the mutex themselves, so it must not be held here.
  out.port = port_v4();
  if (core_->relay && core_->relay->connected()) {
    out.relay_url = core_->relay->target().url;
    out.relay_connected = true;
  }
  const auto bound = local_endpoints();
  bool any_v4 = false, any_v6 = false;
  std::uint16_t port4 = 0, port6 = 0;
  for (const auto& e : bound) {
    if (!e.address().is_unspecified()) {
      out.direct.push_back(e);
    } else if (e.address().is_v4()) {
      any_v4 = true;
      port4 = e.port();
    } else {
      any_v6 = true;
      port6 = e.port();
    }
  }
  if (!any_v4 && !any_v6) return out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    // Interfaces that are down or have no address are skipped; loopback ones are not.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET && any_v4) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.direct.emplace_back(asio::ip::address_v4(ntohl(a->sin_addr.s_addr)), port4);
    } else if (i->ifa_addr->sa_family == AF_INET6 && any_v6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), a->sin6_addr.s6_addr, 16);
      // A link-local IPv6 address is useless without its interface, so the scope id is kept.
      out.direct.emplace_back(asio::ip::address_v6(b, a->sin6_scope_id), port6);
    }
  }
  freeifaddrs(list);
  return out;
}

// Counts handshakes in progress and lingering connections too, not just open ones.
std::size_t QuicEndpoint::connection_count() const {
  std::lock_guard lock(core_->mu);
  return core_->conns.size();
}

// Ends everything at once; a second call, such as the destructor's, does nothing.
void QuicEndpoint::close() {
  std::lock_guard lock(core_->mu);
  if (core_->closed) return;
  // A copy, because destroy erases from the set.
  std::vector<std::shared_ptr<Conn>> all(core_->conns.begin(), core_->conns.end());
  for (auto& c : all) {
    // The peers are told first, while the sockets and the relay link can still carry the close
    // packets; both are shut further down. Nothing lingers, since no later packet could be
    // answered.
    if (!c->ended()) close_app(c, 0, "endpoint closed", "endpoint closed");
    destroy(c, "endpoint closed");
  }
  core_->closed = true;
  if (core_->relay) core_->relay->close();
  core_->incoming.clear();
  // Waiting accept() calls wake up, find the endpoint closed and fail.
  fire_all(core_->accept_waiters);
  std::error_code ec;
  if (core_->v4) core_->v4->sock->close(ec);
  if (core_->v6) core_->v6->sock->close(ec);
}

}  // namespace bc::net
