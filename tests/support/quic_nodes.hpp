#pragma once
// Peer nodes of bc::test::Nodes brought onto the real transport: `go_live` replaces a node's
// in-memory endpoint with its QUIC node, started from its stored settings on loopback (the node
// key derived from its identity, its request server answering), so that commands such as
// `create_invite`, `join_team` and `sync_now` run over QUIC.
//
//   class MyTest : public bc::test::QuicNetTest {};
//   TEST_F(MyTest, X) { auto a = node("Alice"); auto live = go_live(*a); ... }
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "db/peers.hpp"
#include "net/network.hpp"
#include "net/quic.hpp"
#include "net/server.hpp"
#include "net/settings.hpp"
#include "net/sync.hpp"
#include "support/net_nodes.hpp"

namespace bc::test {

class QuicNodes : public Nodes {
public:
  QuicNodes() = default;
  // Nodes still running stop here, before the runtime does.
  ~QuicNodes() {
    for (auto& [n, l] : live_) run(net::stop(*l.network));
  }
  QuicNodes(const QuicNodes&) = delete;
  QuicNodes& operator=(const QuicNodes&) = delete;

  // Starts `n`'s real node on loopback with the stored settings turned on; with `scheduler` its
  // sync scheduler runs too, with `scheduler_options`.
  net::RunningNode go_live(PeerNode& n, bool scheduler = false) {
    auto& network = *n.state->net;
    network.node = nullptr;
    network.loopback_only = true;
    network.sync_scheduler = scheduler;
    network.run_scheduler = net::sync::make_scheduler(scheduler_options);
    network.serve_connection = net::server::make_request_server(server_options);
    set_settings(n, R"({"enabled":true,"port":0})");
    EXPECT_TRUE(run(net::start(network)));
    EXPECT_EQ(network.status().state, net::NetState::Online);
    auto live = run(net::running_node(network));
    EXPECT_TRUE(live) << live.error().display();
    if (!live) return {};
    live_[&n] = Live{*live, n.state->net};
    return *live;
  }

  // Stops `n`'s node and starts it again on the same port.
  net::RunningNode restart(PeerNode& n) {
    const auto port = *quic(n)->port_v4();
    run(net::stop(*n.state->net));
    set_settings(n, R"({"enabled":true,"port":)" + std::to_string(port) + "}");
    EXPECT_TRUE(run(net::start(*n.state->net)));
    auto live = run(net::running_node(*n.state->net));
    EXPECT_TRUE(live) << live.error().display();
    if (!live) return {};
    EXPECT_EQ(*std::dynamic_pointer_cast<net::QuicEndpoint>(live->endpoint)->port_v4(), port);
    live_[&n] = Live{*live, n.state->net};
    return *live;
  }

  const net::RunningNode& live(const PeerNode& n) const { return live_.at(&n).node; }
  std::shared_ptr<net::QuicEndpoint> quic(const PeerNode& n) const {
    return std::dynamic_pointer_cast<net::QuicEndpoint>(live(n).endpoint);
  }
  const std::string& live_id(const PeerNode& n) const { return live(n).context->node_id; }

  // Where `n`'s node answers on loopback, as a stored address text.
  std::string address_of(const PeerNode& n) const { return "127.0.0.1:" + std::to_string(*quic(n)->port_v4()); }

  // Tells `n` where `peer`'s node is, as a device added by hand.
  void introduce(const PeerNode& n, const PeerNode& peer) {
    EXPECT_TRUE(db::peers::add_manual(n.db.pool, live_id(peer), {address_of(peer)}));
  }

  // An invite link of `admin`'s live node whose peer text also carries its loopback address (a
  // node bound to loopback alone shares its node id only).
  std::string reachable_invite(const PeerNode& admin, const std::string& token) const {
    const std::string tail = "&peer=" + live_id(admin);
    EXPECT_TRUE(token.ends_with(tail)) << token;
    return token + "%40127.0.0.1%3A" + std::to_string(*quic(admin)->port_v4());
  }

  // `from` syncs with `to` over QUIC, as one device of a round.
  Result<net::sync::DeviceOutcome> sync(const PeerNode& from, const PeerNode& to) {
    return run(net::sync::sync_device(live(from).endpoint, live(from).context, live_id(to), sync_options()));
  }

  // The node's sync scheduler, when `go_live` starts one.
  net::sync::SyncOptions scheduler_options;

private:
  void set_settings(PeerNode& n, const std::string& value) {
    auto c = n.db.conn();
    EXPECT_TRUE(c->run("INSERT INTO app_settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET "
                       "value = excluded.value",
                       net::kSettingsKey, value));
  }

  struct Live {
    net::RunningNode node;
    std::shared_ptr<net::Network> network;
  };
  std::map<const PeerNode*, Live> live_;
};

class QuicNetTest : public ::testing::Test, public QuicNodes {};

}  // namespace bc::test
