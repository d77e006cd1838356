// Known peers over the real transport on loopback: a device added by its address text is
// contacted and listed with its identity, contacted again on demand and forgotten; discovery
// events (here from a source of the test's own, the multicast side has its own tests) record
// sightings, keep the nearby set and contact each device once, a few at a time.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <thread>

#include "db/peers.hpp"
#include "net/discovery.hpp"
#include "net/node_key.hpp"
#include "net/quic.hpp"
#include "net/server.hpp"
#include "net/settings.hpp"
#include "support/log_capture.hpp"
#include "support/quic_nodes.hpp"
#include "util/time.hpp"

namespace bc::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

// Discovery events the test hands in one by one.
class FakeSource final : public net::mdns::EventSource {
public:
  void discovered(std::string id, std::vector<udp::endpoint> addresses = {}) {
    push({net::mdns::Event::Kind::Discovered, std::move(id), std::move(addresses)});
  }
  void expired(std::string id) { push({net::mdns::Event::Kind::Expired, std::move(id), {}}); }
  void end() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    wake_.notify();
  }
  std::size_t waiting() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  asio::awaitable<std::optional<net::mdns::Event>> next() override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!events_.empty()) {
          auto e = std::move(events_.front());
          events_.pop_front();
          co_return e;
        }
        if (ended_) co_return std::nullopt;
      }
      co_await wake_.wait();
    }
  }

private:
  void push(net::mdns::Event e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    wake_.notify();
  }
  std::mutex mu_;
  std::deque<net::mdns::Event> events_;
  bool ended_ = false;
  Notify wake_;
};

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class PeerCommandsTest : public QuicNetTest {
protected:
  PeerCommandsTest() {
    server_options.read_deadline = 5s;
    server_options.close_grace = 200ms;
  }

  static udp::endpoint address_of(const net::RunningNode& n) {
    auto quic = std::dynamic_pointer_cast<net::QuicEndpoint>(n.endpoint);
    return udp::endpoint(asio::ip::make_address("127.0.0.1"), *quic->port_v4());
  }
  static std::string text_of(const net::RunningNode& n) {
    const auto e = address_of(n);
    return e.address().to_string() + ":" + std::to_string(e.port());
  }

  static std::optional<db::peers::PeerRow> row(PeerNode& n, const std::string& id) {
    auto r = db::peers::get_peer(n.db.pool, id);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  static bool nearby(PeerNode& n, const std::string& id) {
    std::lock_guard lock(n.state->net->nearby_mu);
    return n.state->net->nearby.contains(id);
  }
  static std::size_t contacts_failed(const LogCapture& logs) {
    std::size_t n = 0;
    for (const auto& l : logs.lines("brindlecrest_lib::net"))
      if (l.find("could not contact") != std::string::npos) ++n;
    return n;
  }

  // Runs the discovery task of `n` over `source` until the source ends.
  std::future<void> discover(PeerNode& n, const net::RunningNode& live, std::shared_ptr<FakeSource> source,
                             net::DiscoveryOptions options = {}) {
    auto done = std::make_shared<std::promise<void>>();
    auto task = net::lan_discovery_task(live.endpoint, live.context, n.state->net, source, options);
    asio::co_spawn(asio::make_strand(runtime->executor()), std::move(task),
                   [done](std::exception_ptr) { done->set_value(); });
    return done->get_future();
  }

  // The number of failed contacts once it has stopped growing for a while.
  static std::size_t settled_count(const LogCapture& logs) {
    auto last = contacts_failed(logs);
    auto since = std::chrono::steady_clock::now();
    const auto limit = since + 30s;
    while (std::chrono::steady_clock::now() < limit && std::chrono::steady_clock::now() - since < 500ms) {
      std::this_thread::sleep_for(20ms);
      if (const auto now = contacts_failed(logs); now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      }
    }
    return last;
  }

  static void exec(PeerNode& n, const std::string& sql) { EXPECT_TRUE(n.db.conn()->run(sql)) << sql; }

  static std::string fresh_id() {
    std::array<std::uint8_t, 32> seed{};
    randombytes_buf(seed.data(), seed.size());
    return net::node_id_of(seed);
  }
};

TEST_F(PeerCommandsTest, AddedByAddressContactedListedAndForgotten) {
  auto a = node("Alice");
  auto b = node("Bob");
  const auto live_a = go_live(*a);
  const auto live_b = go_live(*b);
  const std::string id_a = live_a.context->node_id;

  // Added by its address text: stored as manual and contacted at once.
  auto added = b->call("add_peer", {{"address", "  " + id_a + "@" + text_of(live_a) + ", " + text_of(live_a) + " "}});
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ((*added)["nodeId"], id_a);
  EXPECT_EQ((*added)["displayName"], "Alice");
  EXPECT_EQ((*added)["userId"], a->user_id());
  EXPECT_EQ((*added)["trust"], "unknown");
  EXPECT_EQ((*added)["addresses"], nlohmann::ordered_json::array({text_of(live_a)}));
  EXPECT_EQ((*added)["isManual"], true);
  EXPECT_EQ((*added)["nearby"], false);
  EXPECT_TRUE((*added)["lastSeen"].is_number());
  EXPECT_TRUE((*added)["lastError"].is_null());
  EXPECT_TRUE((*added)["fingerprint"].is_string());
  // The contacted device heard the introduction and lists the caller in turn.
  ASSERT_TRUE(eventually([&] { return row(*a, live_b.context->node_id).has_value(); }));
  auto listed_on_a = a->call("list_peers");
  ASSERT_TRUE(listed_on_a);
  ASSERT_EQ(listed_on_a->size(), 1u);
  EXPECT_EQ((*listed_on_a)[0]["displayName"], "Bob");

  // Contacted again on demand: last seen moves on.
  exec(*b, "UPDATE peers SET last_seen = 5 WHERE node_id = '" + id_a + "'");
  auto contacted = b->call("contact_peer", {{"nodeId", id_a}});
  ASSERT_TRUE(contacted) << contacted.error().display();
  EXPECT_GT((*contacted)["lastSeen"].get<std::int64_t>(), 5);

  // Its own address is refused, whether the node runs or only the identity is unlocked.
  auto own = b->call("add_peer", {{"address", live_b.context->node_id}});
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().display(), "That's this device's own address");

  // Forgotten: gone from the list with its sync positions; forgetting again is no error.
  ASSERT_TRUE(db::peers::advance_pulled(b->db.pool, id_a, b->db.personal_team_id(), 3));
  auto removed = b->call("remove_peer", {{"nodeId", id_a}});
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_TRUE(removed->is_null());
  EXPECT_EQ(b->count("SELECT COUNT(*) FROM sync_state"), 0);
  EXPECT_EQ(b->call("list_peers")->size(), 0u);
  EXPECT_TRUE(b->call("remove_peer", {{"nodeId", id_a}}));

  // A stored device that cannot be reached keeps the failure on its row.
  {
    LogCapture logs;
    ASSERT_TRUE(db::peers::add_manual(b->db.pool, id_a, {"127.0.0.1:9"}));
    net::client::Deadlines quick;
    quick.dial = 300ms;
    auto failed = run(net::contact_task(live_b.endpoint, live_b.context, id_a, quick));
    ASSERT_FALSE(failed);
    EXPECT_EQ(row(*b, id_a)->last_error, failed.error().display());
    EXPECT_EQ(contacts_failed(logs), 1u);
  }
  // Not stored and not reachable: the attempt fails, and the peer is not found.
  auto unknown = b->call("contact_peer", {{"nodeId", fresh_id()}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), AppError::not_found("peer").display());

  // With networking off: adding stores without contacting, contacting is refused, and the own
  // node id is still known from the identity.
  run(net::stop(*b->state->net));
  ASSERT_TRUE(b->call("remove_peer", {{"nodeId", id_a}}));
  auto offline = b->call("add_peer", {{"address", id_a}});
  ASSERT_TRUE(offline) << offline.error().display();
  EXPECT_TRUE((*offline)["lastSeen"].is_null());
  EXPECT_EQ((*offline)["addresses"], nlohmann::ordered_json::array());
  auto off = b->call("contact_peer", {{"nodeId", id_a}});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().display(), AppError::net("Peer networking is off").display());
  auto own_offline = b->call("add_peer", {{"address", live_b.context->node_id}});
  ASSERT_FALSE(own_offline);
  EXPECT_EQ(own_offline.error().display(), "That's this device's own address");
  auto bad = b->call("add_peer", {{"address", "nope"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "That isn't a valid node ID (64 hex characters)");

  run(net::stop(*a->state->net));
}

TEST_F(PeerCommandsTest, DiscoveryRecordsSightingsAndContactsEachDeviceOnce) {
  LogCapture logs;
  auto a = node("Alice");
  auto b = node("Bob");
  auto a2 = node("Alice's laptop", a.get());
  const auto live_a = go_live(*a);
  const auto live_b = go_live(*b);
  const auto live_a2 = go_live(*a2);
  const std::string id_a = live_a.context->node_id, id_b = live_b.context->node_id, id_a2 = live_a2.context->node_id;
  // What the multicast lookup would tell the endpoint.
  std::dynamic_pointer_cast<net::QuicEndpoint>(live_a.endpoint)->add_address_lookup([&](std::string_view id) {
    if (id == id_b) return std::vector<udp::endpoint>{address_of(live_b)};
    if (id == id_a2) return std::vector<udp::endpoint>{address_of(live_a2)};
    return std::vector<udp::endpoint>{};
  });
  auto source = std::make_shared<FakeSource>();
  auto finished = discover(*a, live_a, source);
  const auto settled = [&] { return eventually([&] { return source->waiting() == 0; }); };

  // Its own announcement leaves no trace.
  source->discovered(id_a);
  ASSERT_TRUE(settled());
  // A device of another user: recorded, nearby, contacted; nothing to sync with it.
  source->discovered(id_b, {address_of(live_b)});
  ASSERT_TRUE(eventually([&] { return row(*a, id_b) && row(*a, id_b)->last_seen; }));
  EXPECT_FALSE(row(*a, id_a));
  EXPECT_TRUE(nearby(*a, id_b));
  EXPECT_FALSE(nearby(*a, id_a));
  EXPECT_TRUE(row(*a, id_b)->discovered_at);
  EXPECT_EQ(row(*a, id_b)->display_name, "Bob");
  EXPECT_FALSE(a->state->net->sync->trigger.has_permit());
  {
    auto listed = a->call("list_peers");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["nearby"], true);
    EXPECT_EQ((*listed)[0]["trust"], "unknown");
  }

  // Announced again while still nearby: the sighting moves, no second contact (a contact would
  // clear the error set here).
  exec(*a, "UPDATE peers SET last_error = 'x', last_seen = 1, discovered_at = 1 WHERE node_id = '" + id_b + "'");
  source->discovered(id_b, {address_of(live_b)});
  ASSERT_TRUE(eventually([&] { return row(*a, id_b)->discovered_at > 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(row(*a, id_b)->last_error, "x");

  // Expired: no longer nearby, the row stays.
  source->expired(id_b);
  ASSERT_TRUE(eventually([&] { return !nearby(*a, id_b); }));
  EXPECT_TRUE(row(*a, id_b));
  EXPECT_EQ(a->call("list_peers")->at(0)["nearby"], false);

  // Rediscovered within ten minutes of its last contact: not contacted.
  exec(*a, "UPDATE peers SET last_seen = " + std::to_string(now_ms() - 300'000) + " WHERE node_id = '" + id_b + "'");
  source->discovered(id_b, {address_of(live_b)});
  ASSERT_TRUE(eventually([&] { return nearby(*a, id_b); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(row(*a, id_b)->last_error, "x");
  // After ten minutes it is contacted again when it next appears.
  source->expired(id_b);
  exec(*a, "UPDATE peers SET last_seen = " + std::to_string(now_ms() - 660'000) + " WHERE node_id = '" + id_b + "'");
  source->discovered(id_b, {address_of(live_b)});
  ASSERT_TRUE(eventually([&] { return !row(*a, id_b)->last_error; }));

  // Another device of the same user wakes the sync.
  source->discovered(id_a2, {address_of(live_a2)});
  ASSERT_TRUE(eventually([&] { return a->state->net->sync->trigger.has_permit(); }));
  EXPECT_EQ(row(*a, id_a2)->display_name, "Alice's laptop");

  // A device that cannot be reached: the failure is recorded, and it is tried once while it
  // stays announced.
  const std::string gone = fresh_id();
  source->discovered(gone);
  ASSERT_TRUE(eventually([&] { return row(*a, gone) && row(*a, gone)->last_error; }));
  source->discovered(gone);
  ASSERT_TRUE(settled());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(contacts_failed(logs), 1u);

  source->end();
  EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);
  run(net::stop(*a->state->net));
  run(net::stop(*b->state->net));
  run(net::stop(*a2->state->net));
}

TEST_F(PeerCommandsTest, DiscoveryContactsAreBoundedInRateAndNumber) {
  LogCapture logs;
  auto a = node("Alice");
  const auto live_a = go_live(*a);
  auto source = std::make_shared<FakeSource>();
  net::DiscoveryOptions options;
  options.contact_gap = 40ms;
  options.max_queued_contacts = 64;
  auto finished = discover(*a, live_a, source, options);

  // A hundred unreachable devices announce themselves at once: each contact fails at once (no
  // address is known), so only the bounds pace them.
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(fresh_id());
  const auto start = std::chrono::steady_clock::now();
  for (const auto& id : ids) source->discovered(id);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(a->state->net->nearby_mu);
    return a->state->net->nearby.size() == 100;
  }));
  const auto first = settled_count(logs);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The queue took 64 at least; those that found it full were left for their next announcement.
  EXPECT_GE(first, 64u);
  EXPECT_LT(first, 100u);
  // Contact starts are at least the gap apart.
  EXPECT_GE(elapsed, (first - 1) * options.contact_gap);
  // Announced again, the waiting ones get their turn, and the others none again.
  for (const auto& id : ids) source->discovered(id);
  EXPECT_EQ(settled_count(logs), 100u);

  source->end();
  EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);
  run(net::stop(*a->state->net));
}

}  // namespace
}  // namespace bc::test
