/*
 * Turns multicast events into peer rows, nearby entries and a limited flow of contacts.
 * start_lan_discovery adds the lookup to the endpoint and spawns lan_discovery_task, which runs
 * handle_events beside four contact_worker loops. The event loop puts the ids of due devices into
 * the shared ContactQueue; the workers take them out, space their starts and run contact_task,
 * which doesn't depend on the queue. The queue's mutex guards waiting and next_start, and
 * nearby_mu guards the network's nearby set; neither is held across a co_await.
 */
#include "net/discovery.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <optional>
#include <set>

#include "db/peers.hpp"
#include "net/node.hpp"
#include "net/server.hpp"
#include "util/async.hpp"
#include "util/log.hpp"
#include "util/notifier.hpp"
#include "util/time.hpp"

namespace bc::net {
namespace {

using Clock = std::chrono::steady_clock;

auto net_log() { return logger("brindlecrest_lib::net"); }

asio::awaitable<Result<PeerTrust>> contact_steps(std::shared_ptr<Endpoint> endpoint,
                                                 std::shared_ptr<const NodeContext> ctx, std::string node_id,
                                                 client::Deadlines deadlines) {
  BC_CO_TRY(auto peer, co_await client::connect(std::move(endpoint), ctx, std::move(node_id), deadlines));
  // Everything needed from the peer is already in the Connected value, so the connection is not
  // kept open during the database work.
  peer.connection->close(0, "done");
  const db::peers::HelloRecord record{peer.peer.cert.node_id, peer.peer.cert.user_id, peer.peer.cert.device_id,
                                      peer.peer.cert.display_name, peer.peer.signing_key};
  BC_CO_TRY_VOID(db::peers::record_hello(ctx->db, record, ctx->notifier.get()));
  BC_CO_TRY(const PeerTrust trust, server::peer_trust(*ctx, peer.peer.cert.user_id, peer.peer.signing_key));
  // An unknown user or a key mismatch is still a successful contact and is returned as such; it
  // just doesn't wake the sync.
  if ((trust == PeerTrust::SameUser || trust == PeerTrust::KnownUser) && ctx->sync) ctx->sync->trigger.notify();
  co_return trust;
}

// Notes a sighting: the row is created, or only its discovered_at moves.
Status record_sighting(const db::Pool& pool, const std::string& node_id, std::int64_t now) {
  BC_TRY(auto conn, pool.acquire());
  // A conflict leaves created_at alone: a device first seen at 1000 and again at 5000 has
  // created_at 1000 and discovered_at 5000.
  return conn->run("INSERT INTO peers (node_id, discovered_at, created_at) VALUES (?, ?, ?) "
                   "ON CONFLICT (node_id) DO UPDATE SET discovered_at = excluded.discovered_at",
                   node_id, now, now);
}

// Whether the device has no successful contact within RECONTACT_AFTER_MS (an unreadable row
// counts as none).
bool due_for_contact(const db::Pool& pool, const std::string& node_id, std::int64_t now) {
  auto row = db::peers::get_peer(pool, node_id);
  if (!row || !*row || !(*row)->last_seen) return true;
  // The limit itself is not yet due: a contact 600000 ms ago gives false, one 600001 ms ago gives
  // true. record_sighting doesn't write last_seen, so announcements alone don't put a contact off.
  return now - *(*row)->last_seen > RECONTACT_AFTER_MS;
}

std::string socket_text(const asio::ip::udp::endpoint& e) {
  const auto a = e.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    // A scope id names an interface of this machine only, and to_string would append it to the
    // address. The brackets keep the port apart from the address's own colons.
    v6.scope_id(0);
    return "[" + v6.to_string() + "]:" + std::to_string(e.port());
  }
  return a.to_string() + ":" + std::to_string(e.port());
}

// The contacts waiting for a turn, shared by the event loop and the contact workers.
struct ContactQueue {
  std::mutex mu;
  std::deque<std::string> waiting;
  // The earliest start open to the next contact. Its initial value is the clock's epoch, so the
  // first contact doesn't wait.
  Clock::time_point next_start{};
  Notify wake;
};

asio::awaitable<void> contact_worker(std::shared_ptr<ContactQueue> queue, std::shared_ptr<Endpoint> endpoint,
                                     std::shared_ptr<const NodeContext> ctx, DiscoveryOptions options) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<std::string> node_id;
    Clock::time_point start_at;
    {
      std::lock_guard lock(queue->mu);
      if (!queue->waiting.empty()) {
        node_id = std::move(queue->waiting.front());
        queue->waiting.pop_front();
        // Reserves a start time under the lock, so two workers can't pick the same one. With a gap
        // of 250 ms, three ids taken together at time 0 start at 0, 250 and 500.
        start_at = std::max(Clock::now(), queue->next_start);
        queue->next_start = start_at + options.contact_gap;
      }
    }
    // After a wake-up the loop looks at the queue again, as another worker may have taken the id
    // first.
    if (!node_id) {
      co_await queue->wake.wait();
      continue;
    }
    // The wait happens outside the lock, so the event loop can go on queueing and other workers
    // can reserve later starts.
    if (start_at > Clock::now()) {
      timer.expires_at(start_at);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // The outcome is recorded by the contact itself.
    (void)co_await contact_task(endpoint, ctx, std::move(*node_id), options.deadlines);
  }
}

asio::awaitable<void> handle_events(std::shared_ptr<ContactQueue> queue, std::shared_ptr<const NodeContext> ctx,
                                    std::weak_ptr<Network> weak, std::shared_ptr<mdns::EventSource> source,
                                    DiscoveryOptions options) {
  // Devices given a contact since they last joined the nearby set, and devices that were due
  // when the queue was full (queued at their next announcement instead).
  std::set<std::string> contacted;
  // Only this coroutine touches the two sets, so they need no lock.
  std::set<std::string> deferred;
  for (;;) {
    auto event = co_await source->next();
    if (!event) co_return;
    // The strong reference lasts for one event only; waiting for the next one doesn't keep the
    // network alive.
    auto net = weak.lock();
    if (!net) co_return;
    const std::string& id = event->node_id;
    if (event->kind == mdns::Event::Kind::Expired) {
      {
        std::lock_guard lock(net->nearby_mu);
        net->nearby.erase(id);
      }
      // Forgetting the device in both sets makes its next announcement count as a fresh arrival,
      // which may be contacted again if due.
      contacted.erase(id);
      deferred.erase(id);
      if (ctx->notifier) (*ctx->notifier)(false);
      continue;
    }
    // The node's own announcement must not make it a peer of itself.
    if (id == ctx->node_id) continue;
    const auto now = now_ms();
    bool added = false;
    {
      std::lock_guard lock(net->nearby_mu);
      auto [it, inserted] = net->nearby.try_emplace(id);
      added = inserted;
      it->second.node_id = id;
      // The addresses are replaced, not merged, so those a device no longer announces disappear.
      it->second.addresses.clear();
      for (const auto& e : event->addresses) it->second.addresses.push_back(socket_text(e));
      it->second.last_seen = now;
    }
    // Failures of the store are not the discovery's: the page still hears of the device.
    if (record_sighting(ctx->db, id, now)) (void)db::peers::prune(ctx->db);
    if (ctx->notifier) (*ctx->notifier)(false);
    if (!due_for_contact(ctx->db, id, now)) continue;
    // A device that stays nearby and keeps announcing itself is not queued again, even once its
    // last contact is old enough; it has to expire and return, or have been deferred.
    if (!(added || deferred.contains(id)) || contacted.contains(id)) continue;
    bool queued = false;
    {
      std::lock_guard lock(queue->mu);
      // Ids already taken by a worker no longer count here: with the default limit, 64 can wait
      // while four more are in progress.
      if (queue->waiting.size() < options.max_queued_contacts) {
        queue->waiting.push_back(id);
        queued = true;
      }
    }
    if (queued) {
      // Marked when queued, not when reached, so a failed contact isn't repeated at each
      // announcement.
      contacted.insert(id);
      deferred.erase(id);
      queue->wake.notify();
    } else {
      deferred.insert(id);
    }
  }
}

}  // namespace

asio::awaitable<Result<PeerTrust>> contact_task(std::shared_ptr<Endpoint> endpoint,
                                                std::shared_ptr<const NodeContext> ctx, std::string node_id,
                                                client::Deadlines deadlines) {
  // node_id is copied rather than moved, because the failure path below still needs it.
  auto outcome = co_await contact_steps(std::move(endpoint), ctx, node_id, deadlines);
  if (outcome) co_return outcome;
  const AppError error = std::move(outcome).error();
  net_log()->info("could not contact {}: {}", node_id, error.display());
  auto conn = ctx->db.acquire();
  if (!conn) co_return fail(conn.error());
  // An UPDATE creates no row, so the error of a node without one is only logged and returned. If
  // the store itself fails, its error is returned in place of the contact's.
  if (auto r = (*conn)->run("UPDATE peers SET last_error = ? WHERE node_id = ?", error.display(), node_id); !r)
    co_return fail(r.error());
  if (ctx->notifier) (*ctx->notifier)(false);
  co_return fail(error);
}

asio::awaitable<void> lan_discovery_task(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<const NodeContext> ctx,
                                         std::weak_ptr<Network> net, std::shared_ptr<mdns::EventSource> source,
                                         DiscoveryOptions options) {
  using namespace asio::experimental::awaitable_operators;
  static_assert(kMaxConcurrentContacts == 4, "one worker below per concurrent contact");
  auto queue = std::make_shared<ContactQueue>();
  // The contacts live as long as the event loop: when the stream ends, or the node stops and
  // cancels this task, unfinished contacts end with it.
  auto workers = contact_worker(queue, endpoint, ctx, options) && contact_worker(queue, endpoint, ctx, options) &&
                 contact_worker(queue, endpoint, ctx, options) && contact_worker(queue, endpoint, ctx, options);
  auto events = handle_events(queue, ctx, std::move(net), std::move(source), options);
  // The workers loop without returning, so normally it is handle_events that completes this, and
  // the operator then cancels the workers.
  auto all = std::move(events) || std::move(workers);
  co_await std::move(all);
}

std::optional<std::string> start_lan_discovery(Network& net, QuicNode& node, asio::any_io_executor executor) {
  const auto& endpoint = node.quic();
  auto port = endpoint->port_v4();
  // Without an IPv4 port, the port of the last local endpoint listed is announced, or 0 if there
  // is none.
  if (!port)
    for (const auto& e : endpoint->local_endpoints()) port = e.port();
  auto lookup = mdns::Lookup::start(std::move(executor), endpoint->node_id(), port.value_or(0));
  if (!lookup) return "LAN discovery isn't available on this network: " + lookup.error().detail();
  // The endpoint's callback holds the lookup weakly and gives no addresses once it is gone; the
  // spawned task holds the strong reference.
  std::weak_ptr<mdns::Lookup> weak = *lookup;
  endpoint->add_address_lookup([weak](std::string_view node_id) {
    auto l = weak.lock();
    return l ? l->addresses_of(node_id) : std::vector<asio::ip::udp::endpoint>{};
  });
  std::shared_ptr<mdns::EventSource> source = *lookup;
  node.spawn_task([endpoint, ctx = node.context(), net = net.weak_from_this(), source]() {
    return lan_discovery_task(endpoint, ctx, net, source);
  });
  return std::nullopt;
}

}  // namespace bc::net
