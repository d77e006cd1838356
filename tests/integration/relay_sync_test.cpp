// Two devices whose direct path does not answer sync through the relay program on loopback: in
// the relay mode "Custom" each node registers with the relay, shows it in its status, dials the
// other through it once the direct address fails, and registers again after the relay restarts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "db/peers.hpp"
#include "db/sqlite.hpp"
#include "net/network.hpp"
#include "net/quic.hpp"
#include "net/server.hpp"
#include "net/settings.hpp"
#include "net/status.hpp"
#include "net/sync.hpp"
#include "oplog/flush.hpp"
#include "support/net_nodes.hpp"
#include "support/relay_process.hpp"
#include "util/ulid.hpp"

namespace bc::test {
namespace {

using namespace std::chrono_literals;

class RelaySyncTest : public NetTest {
protected:
  RelaySyncTest() {
    server_options.read_deadline = 5s;
    server_options.close_grace = 200ms;
  }

  // Replaces the node's in-memory endpoint with its real node, started from `settings`.
  net::RunningNode go_live(PeerNode& n, const std::string& settings) {
    auto& network = *n.state->net;
    network.node = nullptr;
    network.loopback_only = true;
    network.sync_scheduler = false;
    network.relay_keepalive = 200ms;
    network.serve_connection = net::server::make_request_server(server_options);
    {
      auto c = n.db.conn();
      EXPECT_TRUE(c->run("INSERT INTO app_settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET "
                         "value = excluded.value",
                         net::kSettingsKey, settings));
    }
    EXPECT_TRUE(run(net::start(network)));
    EXPECT_EQ(network.status().state, net::NetState::Online);
    auto live = run(net::running_node(network));
    EXPECT_TRUE(live) << live.error().display();
    return *live;
  }

  // Waits up to `limit` for the node's status to show the relay connected (or not).
  bool relay_connected_within(PeerNode& n, bool want, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (run(net::status(*n.state->net)).relay_connected == want) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  static void add_rows(PeerNode& n, const std::string& team, int count, const std::string& prefix) {
    auto c = n.db.conn();
    auto tx = db::Transaction::begin(*c, db::Transaction::Mode::Immediate);
    ASSERT_TRUE(tx);
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(c->run("INSERT INTO connections (id, team_id, name, host, port, created_at, updated_at) "
                         "VALUES (?, ?, ?, ?, 22, 1, 1)",
                         new_ulid(), team, prefix + std::to_string(i), prefix + std::to_string(i) + ".example"));
    ASSERT_TRUE(tx->commit());
  }

  static std::int64_t rows(PeerNode& n, const std::string& team) {
    return n.count(("SELECT COUNT(*) FROM connections WHERE team_id = '" + team + "'").c_str());
  }

  // Alice's team with Bob as a member, joined over the in-memory transport before going live.
  std::string shared_team(PeerNode& a, PeerNode& b) {
    auto team = a.call("create_team", {{"name", "Ops"}, {"description", ""}});
    EXPECT_TRUE(team) << team.error().display();
    const std::string team_id = (*team)["teamId"];
    auto invite = a.call("create_invite", {{"teamId", team_id}, {"role", "EDITOR"}, {"hours", 24}});
    EXPECT_TRUE(invite) << invite.error().display();
    auto joined = b.call("join_team", {{"token", (*invite)["token"]}});
    EXPECT_TRUE(joined) << joined.error().display();
    return team_id;
  }
};

// A UDP port on 127.0.0.1 where nothing answers.
std::uint16_t dead_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

TEST_F(RelaySyncTest, DevicesSyncThroughTheRelayAndRejoinItAfterItRestarts) {
  RelayProcess relay;
  ASSERT_TRUE(relay.running());
  auto a = node("Alice");
  auto b = node("Bob");
  const std::string team_id = shared_team(*a, *b);

  const std::string settings = R"({"enabled":true,"port":0,"relay":"custom","relayUrl":")" + relay.url() + R"("})";
  const auto live_a = go_live(*a, settings);
  const auto live_b = go_live(*b, settings);
  ASSERT_TRUE(relay_connected_within(*a, true, 5s));
  ASSERT_TRUE(relay_connected_within(*b, true, 5s));

  // The status shows the relay as the node's only address (loopback ones are not offered).
  const auto status = run(net::status(*a->state->net));
  EXPECT_EQ(status.relay_url, relay.url());
  EXPECT_EQ(status.addresses, std::vector<std::string>{relay.url()});
  EXPECT_EQ(status.share_address, live_a.context->node_id + "@" + relay.url());
  EXPECT_GT(a->network_changed->load(), 0);

  // Bob knows Alice by a direct address that does not answer, and by her relay.
  ASSERT_TRUE(db::peers::add_manual(b->db.pool, live_a.context->node_id,
                                    {"127.0.0.1:" + std::to_string(dead_udp_port()), relay.url()}));
  add_rows(*a, team_id, 300, "first");
  ASSERT_TRUE(run(oplog::flush(a->db.pool, a->state->vault)));
  auto first = run(net::sync::sync_device(live_b.endpoint, live_b.context, live_a.context->node_id, sync_options()));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(rows(*b, team_id), 300);
  {
    // A relayed connection has no address of the peer to keep.
    net::PeerAddresses dead{{asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), dead_udp_port())}, {}};
    auto relayed = run(live_b.endpoint->connect(live_a.context->node_id, dead));
    ASSERT_TRUE(relayed) << relayed.error().display();
    EXPECT_EQ((*relayed)->remote_address(), std::nullopt);
    (*relayed)->close(0, "done");
  }

  // The relay goes away: both nodes notice; it comes back on the same address: both register
  // again, and the next change travels through it.
  const std::string said = relay.stop();
  EXPECT_EQ(said.find(" 0 datagrams forwarded"), std::string::npos) << said;
  ASSERT_TRUE(relay_connected_within(*a, false, 5s));
  ASSERT_TRUE(relay.start());
  ASSERT_TRUE(relay_connected_within(*a, true, 10s));
  ASSERT_TRUE(relay_connected_within(*b, true, 10s));
  add_rows(*a, team_id, 50, "second");
  ASSERT_TRUE(run(oplog::flush(a->db.pool, a->state->vault)));
  auto second = run(net::sync::sync_device(live_b.endpoint, live_b.context, live_a.context->node_id, sync_options()));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(rows(*b, team_id), 350);
  const std::string said_again = relay.stop();
  EXPECT_EQ(said_again.find(" 0 datagrams forwarded"), std::string::npos) << said_again;

  run(net::stop(*a->state->net));
  run(net::stop(*b->state->net));
}

TEST_F(RelaySyncTest, WithoutTheRelayADeviceWhoseDirectPathFailsIsNotReached) {
  // The same set-up with relays off: the dead direct address is all Bob has, and the dial fails.
  auto a = node("Alice");
  auto b = node("Bob");
  (void)shared_team(*a, *b);
  const auto live_a = go_live(*a, R"({"enabled":true,"port":0})");
  const auto live_b = go_live(*b, R"({"enabled":true,"port":0})");
  EXPECT_FALSE(run(net::status(*a->state->net)).relay_connected);
  ASSERT_TRUE(db::peers::add_manual(b->db.pool, live_a.context->node_id,
                                    {"127.0.0.1:" + std::to_string(dead_udp_port()), "https://127.0.0.1"}));
  auto options = sync_options();
  options.deadlines.dial = 1500ms;
  auto synced = run(net::sync::sync_device(live_b.endpoint, live_b.context, live_a.context->node_id, options));
  EXPECT_FALSE(synced);
  run(net::stop(*a->state->net));
  run(net::stop(*b->state->net));
}

TEST_F(RelaySyncTest, ADeviceNotRegisteredWithTheRelayFailsFast) {
  RelayProcess relay;
  ASSERT_TRUE(relay.running());
  auto a = node("Alice");
  auto b = node("Bob");
  (void)shared_team(*a, *b);
  // Alice is not on the relay (relays off); Bob only knows her by the relay.
  const auto live_a = go_live(*a, R"({"enabled":true,"port":0})");
  const auto live_b = go_live(*b, R"({"enabled":true,"port":0,"relay":"custom","relayUrl":")" + relay.url() + R"("})");
  ASSERT_TRUE(relay_connected_within(*b, true, 5s));
  ASSERT_TRUE(db::peers::add_manual(b->db.pool, live_a.context->node_id, {relay.url()}));
  const auto t0 = std::chrono::steady_clock::now();
  auto synced = run(net::sync::sync_device(live_b.endpoint, live_b.context, live_a.context->node_id, sync_options()));
  ASSERT_FALSE(synced);
  EXPECT_NE(synced.error().display().find("not connected to the relay"), std::string::npos) << synced.error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  run(net::stop(*a->state->net));
  run(net::stop(*b->state->net));
}

}  // namespace
}  // namespace bc::test
