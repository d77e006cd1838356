/*
 * Runs multicast DNS discovery on one strand: packets become announcements, announcements update a
 * table of devices, and changes to that table become queued events. Lookup is a handle on a shared
 * Core; start opens the sockets and spawns a receive loop for each plus a tick loop, and the loops
 * hold the Core until they end. Sockets, timer and device table belong to the strand and take no
 * lock, while the queue, the ended flag and the known addresses are shared under mu. stop ends the
 * stream first, then posts the goodbye and the closing to the strand.
 */
#include "net/mdns.hpp"

#include <arpa/inet.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "net/address.hpp"
#include "net/mdns_codec.hpp"
#include "util/async.hpp"
#include "util/hex.hpp"

namespace bc::net::mdns {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::udp;

// Bounds the merged list kept for one heard device, and also the A and AAAA records announced on
// one interface, both families counted together.
constexpr std::size_t kMaxAddresses = 16;
constexpr auto kTick = std::chrono::milliseconds(250);
constexpr auto kRescanEvery = std::chrono::seconds(5);
// Caps a heard lifetime, so a device that announces a huge TTL still leaves the table at most 75
// minutes after it was last heard.
constexpr std::uint32_t kMaxTtlSeconds = 4500;

const asio::ip::address_v4 kGroupV4 = asio::ip::make_address_v4("224.0.0.251");
const asio::ip::address_v6 kGroupV6 = asio::ip::make_address_v6("ff02::fb");

Name service_name(std::string_view service) { return {"_" + std::string(service), "_udp", "local"}; }

// Whether another device may dial `a` as it was heard (a link-local IPv6 address needs the
// interface it came in on, which only a packet's source address carries).
bool dialable(const asio::ip::address& a, bool with_scope) {
  if (a.is_unspecified() || a.is_multicast()) return false;
  if (a.is_v6()) {
    const auto v6 = a.to_v6();
    // A mapped address is an IPv4 peer in IPv6 form; it would escape both the duplicate check and
    // the IPv4-first order.
    if (v6.is_v4_mapped()) return false;
    if (v6.is_link_local() && (!with_scope || v6.scope_id() == 0)) return false;
  }
  return true;
}

void add_address(std::vector<udp::endpoint>& out, const udp::endpoint& e) {
  // A full list drops further addresses silently, so a caller learns whether something was added
  // by comparing sizes.
  if (out.size() < kMaxAddresses && std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
}

// IPv4 addresses before IPv6 ones, otherwise in the order heard.
void order_addresses(std::vector<udp::endpoint>& v) {
  std::stable_partition(v.begin(), v.end(), [](const udp::endpoint& e) { return e.address().is_v4(); });
}

struct Iface {
  unsigned index = 0;
  std::vector<asio::ip::address_v4> v4;
  std::vector<asio::ip::address_v6> v6;
};

// The interfaces that are up and take multicast, loopback excepted, with their addresses.
std::vector<Iface> scan_interfaces() {
  // getifaddrs yields one entry per address, so the entries of one interface are gathered under
  // its index.
  std::map<unsigned, Iface> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) || (i->ifa_flags & IFF_LOOPBACK))
      continue;
    const unsigned index = if_nametoindex(i->ifa_name);
    if (index == 0) continue;
    auto& iface = found[index];
    iface.index = index;
    // The interface is recorded before this check, so one without an address is still joined and
    // announced on, just without A or AAAA records.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // sin_addr is in network order and this constructor takes a host-order number, hence ntohl;
      // the IPv6 bytes below are copied as they stand.
      iface.v4.emplace_back(ntohl(a->sin_addr.s_addr));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), a->sin6_addr.s6_addr, 16);
      iface.v6.emplace_back(b);
    }
  }
  freeifaddrs(list);
  std::vector<Iface> out;
  for (auto& [_, iface] : found) out.push_back(std::move(iface));
  return out;
}

}  // namespace

// Encodes the id's bytes as unpadded base32, five bits per character from the top bit down. Text
// that is not valid hex gives an empty label, which Lookup::start takes as an invalid node id.
std::string instance_label(std::string_view node_id_hex) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  const auto bytes = hex_decode(node_id_hex);
  std::string out;
  if (!bytes) return out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (auto b : *bytes) {
    // At most 4 bits are left over when a byte arrives, so no more than 12 matter at once; what
    // shifts off the top has already been written.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(buffer >> bits) & 31];
    }
  }
  // The leftover bits are filled with zeros on the right. The byte ff gives 11111, then 111 padded
  // to 11100, so the text is "74"; a 32-byte id leaves one bit after 51 characters and ends at 52.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

// Starts from each PTR record of the service, finds the SRV record of the instance it names, then
// the addresses of the host that SRV names. The records may stand in any order in the packet,
// since each step searches the whole list. A packet that does not decode, or is a query, gives an
// empty result.
std::vector<Heard> read_announcements(std::span<const std::uint8_t> packet, const udp::endpoint& from,
                                      std::string_view service) {
  std::vector<Heard> out;
  auto message = decode(packet);
  if (!message || !message->is_response()) return out;
  const Name svc = service_name(service);
  const auto& records = message->records;
  std::set<std::string> seen;
  for (const auto& ptr : records) {
    if (ptr.type != static_cast<std::uint16_t>(Type::PTR) || !same_name(ptr.name, svc)) continue;
    const Name& instance = ptr.target;
    // The size test comes first: it guarantees a front label to read and makes the remaining
    // labels comparable with the service name.
    if (instance.size() != svc.size() + 1 || !same_name(Name(instance.begin() + 1, instance.end()), svc)) continue;
    auto id = address::read_node_id(instance.front());
    // The id is marked as seen before its SRV record is looked for, so the first PTR for a node
    // decides and later ones in the same packet are ignored.
    if (!id || !seen.insert(*id).second) continue;
    Heard h;
    h.event.node_id = std::move(*id);
    // A withdrawal needs no SRV record, so it is settled before the search for one.
    if (ptr.ttl == 0) {
      h.event.kind = Event::Kind::Expired;
      out.push_back(std::move(h));
      continue;
    }
    const Record* srv = nullptr;
    for (const auto& r : records)
      if (r.type == static_cast<std::uint16_t>(Type::SRV) && same_name(r.name, instance)) {
        srv = &r;
        break;
      }
    if (!srv || srv->port == 0) continue;
    if (srv->ttl == 0) {
      h.event.kind = Event::Kind::Expired;
      out.push_back(std::move(h));
      continue;
    }
    // The source address is paired with the SRV port, not with the port the packet came from,
    // which is the multicast one. It is added first, so within its family it stays ahead of the
    // addresses from records.
    if (dialable(from.address(), true)) add_address(h.event.addresses, udp::endpoint(from.address(), srv->port));
    for (const auto& r : records) {
      const bool a = r.type == static_cast<std::uint16_t>(Type::A);
      const bool aaaa = r.type == static_cast<std::uint16_t>(Type::AAAA);
      if ((!a && !aaaa) || !same_name(r.name, srv->target) || !dialable(r.address, false)) continue;
      add_address(h.event.addresses, udp::endpoint(r.address, srv->port));
    }
    order_addresses(h.event.addresses);
    // The announcement holds only as long as both of its records do: a PTR of 120 seconds with an
    // SRV of 75 gives 75.
    h.ttl = std::chrono::seconds(std::min({ptr.ttl, srv->ttl, kMaxTtlSeconds}));
    out.push_back(std::move(h));
  }
  return out;
}

struct Lookup::Core : std::enable_shared_from_this<Lookup::Core> {
  // The timer is built on the strand, so strand has to stay declared before tick.
  Core(asio::any_io_executor ex) : strand(asio::make_strand(ex)), tick(strand) {}

  asio::strand<asio::any_io_executor> strand;
  Options opt;
  std::string node_id;
  std::uint16_t node_port = 0;
  Name service, instance, host;

  // On the strand only:
  std::unique_ptr<udp::socket> v4, v6;
  asio::steady_timer tick;
  bool stopped = false;
  std::vector<Iface> ifaces;
  // Indexes of the interfaces where each socket is a group member; send_on skips the others, and
  // rescan tries again to join them.
  std::set<unsigned> joined4, joined6;
  Clock::time_point next_scan{}, next_announce{}, next_answer{};
  int early_announcements = 3;  // sent 0, 1 and 3 seconds after the start, then every ttl/3
  // Set by any matching query and cleared by the next announcement, so a burst of queries costs
  // one answer.
  bool answer_pending = false;
  struct Device {
    std::vector<udp::endpoint> addresses;
    Clock::time_point expires;
    // When this device last produced an event, which limits repeats while its addresses stay the
    // same.
    Clock::time_point reported;
  };
  std::map<std::string, Device> devices;

  // Shared with the reader:
  mutable std::mutex mu;
  std::deque<Event> events;
  bool ended = false;
  std::map<std::string, std::vector<udp::endpoint>> known;  // addresses by node id, under mu
  Notify ready;

  // Updates the known addresses and queues the event under one lock, so the reader never sees an
  // event ahead of its addresses. After stop it does nothing.
  void emit(Event e) {
    {
      std::lock_guard lock(mu);
      if (ended) return;
      if (e.kind == Event::Kind::Discovered)
        known[e.node_id] = e.addresses;
      else
        known.erase(e.node_id);
      // The map is already updated here, so with a full queue the event is lost but addresses_of
      // still answers correctly.
      if (events.size() >= opt.max_pending_events) return;
      events.push_back(std::move(e));
    }
    ready.notify();
  }

  // Builds the answer for one interface: PTR to the instance, SRV to host and port, a TXT record,
  // then that interface's own addresses. With a ttl of 0 the same records serve as the goodbye.
  Message announcement(const Iface& iface, std::uint32_t ttl) const {
    Message m;
    m.flags = kFlagResponse | kFlagAuthoritative;
    Record ptr;
    ptr.name = service;
    ptr.type = static_cast<std::uint16_t>(Type::PTR);
    // The PTR record goes without the cache-flush bit because every node shares the service name;
    // flushing would make listeners forget the other nodes. The records below belong to this node
    // alone and carry it.
    ptr.ttl = ttl;
    ptr.target = instance;
    m.records.push_back(ptr);
    Record srv;
    srv.name = instance;
    srv.type = static_cast<std::uint16_t>(Type::SRV);
    srv.cache_flush = true;
    srv.ttl = ttl;
    srv.port = node_port;
    srv.target = host;
    m.records.push_back(srv);
    Record txt;
    txt.name = instance;
    txt.type = static_cast<std::uint16_t>(Type::TXT);
    txt.cache_flush = true;
    txt.ttl = ttl;
    txt.txt = {"v=1"};
    m.records.push_back(txt);
    std::size_t n = 0;
    for (const auto& a : iface.v4) {
      if (n++ >= kMaxAddresses) break;
      Record r;
      r.name = host;
      r.type = static_cast<std::uint16_t>(Type::A);
      r.cache_flush = true;
      r.ttl = ttl;
      r.address = a;
      m.records.push_back(r);
    }
    for (const auto& a : iface.v6) {
      // A link-local address means nothing without the receiver's own interface, and listeners get
      // it from the packet's source anyway. It is skipped before the count, so it takes no place
      // among the 16.
      if (a.is_link_local()) continue;
      if (n++ >= kMaxAddresses) break;
      Record r;
      r.name = host;
      r.type = static_cast<std::uint16_t>(Type::AAAA);
      r.cache_flush = true;
      r.ttl = ttl;
      r.address = a;
      m.records.push_back(r);
    }
    return m;
  }

  Message query() const {
    Message m;
    Question q;
    q.name = service;
    q.type = static_cast<std::uint16_t>(Type::PTR);
    m.questions.push_back(q);
    return m;
  }

  // Sends `bytes` to the group out of interface `index`, on both sockets that have joined there.
  void send_on(unsigned index, const std::vector<std::uint8_t>& bytes) {
    std::error_code ec;
    if (v4 && joined4.contains(index)) {
      ip_mreqn m{};
      m.imr_ifindex = static_cast<int>(index);
      // The outgoing interface is a setting of the whole socket, so it is set before each send.
      // Both calls run on the strand without suspending, so no other send comes between them. Send
      // errors are dropped; a later announcement tries again.
      if (::setsockopt(v4->native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) == 0)
        v4->send_to(asio::buffer(bytes), udp::endpoint(kGroupV4, opt.port), 0, ec);
    }
    if (v6 && joined6.contains(index)) {
      const int i = static_cast<int>(index);
      if (::setsockopt(v6->native_handle(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &i, sizeof i) == 0) {
        auto group = kGroupV6;
        group.scope_id(index);
        v6->send_to(asio::buffer(bytes), udp::endpoint(group, opt.port), 0, ec);
      }
    }
  }

  void announce(std::uint32_t ttl, bool with_query) {
    for (const auto& iface : ifaces) {
      if (auto bytes = encode(announcement(iface, ttl))) send_on(iface.index, *bytes);
      if (with_query)
        if (auto q = encode(query())) send_on(iface.index, *q);
    }
  }

  // Joins the group on interfaces that came up since the last scan; a new one is announced on
  // and asked at once.
  void rescan() {
    ifaces = scan_interfaces();
    bool fresh = false;
    for (const auto& iface : ifaces) {
      if (v4 && !joined4.contains(iface.index)) {
        ip_mreqn m{};
        m.imr_multiaddr.s_addr = htonl(kGroupV4.to_uint());
        m.imr_ifindex = static_cast<int>(iface.index);
        // EADDRINUSE means the socket is already a member, which happens when joined4 was emptied
        // by a failed scan while the membership stayed. Any other failure leaves the index out,
        // and the next scan retries.
        if (::setsockopt(v4->native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 ||
            errno == EADDRINUSE) {
          joined4.insert(iface.index);
          fresh = true;
        }
      }
      if (v6 && !joined6.contains(iface.index)) {
        ipv6_mreq m{};
        const auto b = kGroupV6.to_bytes();
        std::memcpy(m.ipv6mr_multiaddr.s6_addr, b.data(), 16);
        m.ipv6mr_interface = iface.index;
        if (::setsockopt(v6->native_handle(), IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &m, sizeof m) == 0 ||
            errno == EADDRINUSE) {
          joined6.insert(iface.index);
          fresh = true;
        }
      }
    }
    // Interfaces that went away leave their memberships with them.
    std::erase_if(joined4, [this](unsigned i) {
      return std::none_of(ifaces.begin(), ifaces.end(), [i](const Iface& f) { return f.index == i; });
    });
    std::erase_if(joined6, [this](unsigned i) {
      return std::none_of(ifaces.begin(), ifaces.end(), [i](const Iface& f) { return f.index == i; });
    });
    if (fresh) {
      next_announce = Clock::now();
      // At least one early round is left, because only early announcements carry a query; a new
      // network is thus asked as well as told.
      early_announcements = std::max(early_announcements, 1);
    }
  }

  // Handles one datagram on the strand. A query only sets answer_pending, and on_tick sends the
  // answer; a response updates the device table and emits what changed.
  void heard(std::span<const std::uint8_t> packet, const udp::endpoint& from) {
    auto message = decode(packet);
    if (!message) return;
    if (!message->is_response()) {
      for (const auto& q : message->questions)
        if ((q.type == static_cast<std::uint16_t>(Type::PTR) || q.type == static_cast<std::uint16_t>(Type::ANY)) &&
            same_name(q.name, service))
          answer_pending = true;
      return;
    }
    const auto now = Clock::now();
    for (auto& h : read_announcements(packet, from, opt.service)) {
      // Multicast loop is on, so this node's own announcements come back here.
      if (h.event.node_id == node_id) continue;
      auto it = devices.find(h.event.node_id);
      if (h.event.kind == Event::Kind::Expired) {
        if (it == devices.end()) continue;
        devices.erase(it);
        emit(std::move(h.event));
        continue;
      }
      if (it == devices.end()) {
        // With the table full a newcomer is passed over, and gets its chance at its next
        // announcement once a place is free.
        if (devices.size() >= opt.max_devices) continue;
        it = devices.emplace(h.event.node_id, Device{{}, now, now}).first;
      } else {
        // The addresses heard before stay (one device answers on each of its interfaces and
        // both families); new ones join them.
        auto merged = it->second.addresses;
        const auto before = merged.size();
        for (const auto& e : h.event.addresses) add_address(merged, e);
        order_addresses(merged);
        // The later expiry wins, so a shorter lifetime never cuts an earlier one, and it is
        // extended even when nothing is reported below.
        it->second.expires = std::max(it->second.expires, now + h.ttl);
        // Equal sizes mean no new address. With the default of 10 seconds, a device repeating
        // itself every second is reported about every tenth time.
        if (merged.size() == before && now - it->second.reported < opt.report_again_after) continue;
        h.event.addresses = std::move(merged);
      }
      it->second.addresses = h.event.addresses;
      it->second.expires = std::max(it->second.expires, now + h.ttl);
      it->second.reported = now;
      emit(std::move(h.event));
    }
  }

  // The steps run in this order so that announcements go to the current interfaces.
  void on_tick() {
    const auto now = Clock::now();
    if (now >= next_scan) {
      rescan();
      next_scan = now + kRescanEvery;
    }
    for (auto it = devices.begin(); it != devices.end();) {
      if (it->second.expires > now) {
        ++it;
        continue;
      }
      Event e;
      e.kind = Event::Kind::Expired;
      // The id is copied out before the erase destroys the key.
      e.node_id = it->first;
      it = devices.erase(it);
      emit(std::move(e));
    }
    const auto ttl = static_cast<std::uint32_t>(opt.ttl.count());
    // rescan may set next_announce a moment later than this now; the announcement then goes out on
    // the following tick.
    if (now >= next_announce) {
      const bool early = early_announcements > 0;
      announce(ttl, early);
      if (early) {
        --early_announcements;
        // Counting down from 3, the gaps are 1, 2 and 2 seconds: queries go out at about 0, 1 and
        // 3 seconds, a plain announcement at 5, and then one every 25 with a ttl of 75.
        next_announce = now + std::chrono::seconds(early_announcements == 2 ? 1 : 2);
      } else {
        next_announce = now + opt.ttl / 3;
      }
      // A full announcement is an answer too, so it settles waiting queries and restarts the gap.
      next_answer = now + opt.answer_gap;
      answer_pending = false;
    } else if (answer_pending && now >= next_answer) {
      announce(ttl, false);
      next_answer = now + opt.answer_gap;
      answer_pending = false;
    }
  }

  static asio::awaitable<void> run_ticks(std::shared_ptr<Core> self) {
    for (;;) {
      if (self->stopped) co_return;
      self->on_tick();
      self->tick.expires_after(kTick);
      std::error_code ec;
      co_await self->tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  static asio::awaitable<void> receive(std::shared_ptr<Core> self, udp::socket* sock) {
    // The extra byte exposes oversized datagrams: one cut off by the buffer still arrives as
    // kMaxPacket + 1 bytes, and decode refuses it instead of reading a truncated packet.
    std::vector<std::uint8_t> buf(kMaxPacket + 1);
    int failures = 0;
    for (;;) {
      udp::endpoint from;
      std::error_code ec;
      const auto n =
          co_await sock->async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (self->stopped || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // A socket that keeps failing is given up rather than spun on.
        if (++failures > 100) co_return;
        continue;
      }
      failures = 0;
      self->heard(std::span<const std::uint8_t>(buf.data(), n), from);
    }
  }

  // On the strand: the goodbye, then the sockets close and the stream ends.
  void shut() {
    if (stopped) return;
    // The goodbye needs open sockets, so it precedes the closing.
    announce(0, false);
    stopped = true;
    std::error_code ec;
    if (v4) v4->close(ec);
    if (v6) v6->close(ec);
    // Closing ends the pending receives and this ends the pending wait; each loop then sees
    // stopped and returns.
    tick.cancel();
  }
};

namespace {

// Each step runs only if those before it succeeded, so `why` describes the first failure. The
// reuse options must be set before the bind to have effect.
std::unique_ptr<udp::socket> open_socket(asio::any_io_executor ex, bool v6, std::uint16_t port, std::string& why) {
  auto s = std::make_unique<udp::socket>(ex);
  std::error_code ec;
  s->open(v6 ? udp::v6() : udp::v4(), ec);
  // Without this the IPv6 socket could claim the port for IPv4 too and clash with the other
  // socket.
  if (!ec && v6) s->set_option(asio::ip::v6_only(true), ec);
  if (!ec) s->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) {
    const int on = 1;
    if (::setsockopt(s->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
      ec = std::error_code(errno, std::system_category());
  }
  if (!ec) s->set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (!ec) s->set_option(asio::ip::multicast::hops(255), ec);
  if (!ec)
    s->bind(udp::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::any())
                             : asio::ip::address(asio::ip::address_v4::any()),
                          port),
            ec);
  if (ec) {
    why = ec.message();
    return nullptr;
  }
  return s;
}

}  // namespace

Lookup::Lookup(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Lookup::~Lookup() { stop(); }

Result<std::shared_ptr<Lookup>> Lookup::start(asio::any_io_executor executor, std::string node_id,
                                              std::uint16_t node_port, Options options) {
  auto core = std::make_shared<Core>(executor);
  core->opt = std::move(options);
  core->node_id = std::move(node_id);
  core->node_port = node_port;
  core->service = service_name(core->opt.service);
  const auto label = instance_label(core->node_id);
  if (label.empty()) return fail(AppError::net("invalid node id"));
  core->instance = core->service;
  core->instance.insert(core->instance.begin(), label);
  core->host = {label, "local"};
  std::string why4, why6;
  core->v4 = open_socket(core->strand, false, core->opt.port, why4);
  core->v6 = open_socket(core->strand, true, core->opt.port, why6);
  if (!core->v4 && !core->v6) return fail(AppError::net(why4));
  // The loops are started from the strand, and each takes its own reference to the Core, so they
  // may outlive the Lookup.
  asio::post(core->strand, [core] {
    if (core->v4) asio::co_spawn(core->strand, Core::receive(core, core->v4.get()), asio::detached);
    if (core->v6) asio::co_spawn(core->strand, Core::receive(core, core->v6.get()), asio::detached);
    asio::co_spawn(core->strand, Core::run_ticks(core), asio::detached);
  });
  return std::make_shared<Lookup>(std::move(core));
}

// Events still queued when the stream ends are delivered before the empty result. The lock is
// released before waiting, and the queue is checked anew after each wake.
asio::awaitable<std::optional<Event>> Lookup::next() {
  for (;;) {
    {
      std::lock_guard lock(core_->mu);
      if (!core_->events.empty()) {
        auto e = std::move(core_->events.front());
        core_->events.pop_front();
        co_return e;
      }
      if (core_->ended) co_return std::nullopt;
    }
    co_await core_->ready.wait();
  }
}

std::vector<udp::endpoint> Lookup::addresses_of(std::string_view node_id) const {
  std::lock_guard lock(core_->mu);
  auto it = core_->known.find(std::string(node_id));
  return it == core_->known.end() ? std::vector<udp::endpoint>{} : it->second;
}

void Lookup::stop() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->ended) return;
    core_->ended = true;
    core_->known.clear();
  }
  // Wakes a waiting reader so it sees the end at once, without waiting for the strand.
  core_->ready.notify();
  // The capture holds the Core itself, so the goodbye is still sent when stop is called from the
  // destructor.
  asio::post(core_->strand, [core = core_] { core->shut(); });
}

}  // namespace bc::net::mdns
