// Starting peer networking reads the device's stored network settings: turned off (the default)
// or without an unlocked identity the node stays off and nothing is logged, so an ordinary start
// is quiet; only a start that was asked for and cannot happen is an error.
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "net/network.hpp"
#include "net/node.hpp"
#include "net/node_key.hpp"
#include "net/quic.hpp"
#include "net/settings.hpp"
#include "net/within.hpp"
#include "support/app_fixture.hpp"
#include "support/log_capture.hpp"
#include "util/notifier.hpp"
#include "vault/vault.hpp"

namespace bc::test {
namespace {

using namespace std::chrono_literals;

TEST(NetSettingsTest, ReadsTheStoredRecord) {
  const net::NetSettings defaults;
  const auto with = [&](auto change) {
    net::NetSettings s = defaults;
    change(s);
    return std::optional(s);
  };
  const std::optional<net::NetSettings> invalid;
  const std::pair<std::string, std::optional<net::NetSettings>> cases[] = {
      {"{}", defaults},
      {R"( {"enabled":true} )", with([](auto& s) { s.enabled = true; })},
      {R"({"enabled":true,"colour":{"r":[1,2]}})", with([](auto& s) { s.enabled = true; })},
      {R"({"discovery":false,"relay":"custom","relayUrl":"https://relay.example","port":0})", with([](auto& s) {
         s.discovery = false;
         s.relay = net::RelayMode::Custom;
         s.relay_url = "https://relay.example";
         s.port = 0;
       })},
      {R"({"relay":{"public":null},"port":65535})", with([](auto& s) {
         s.relay = net::RelayMode::Public;
         s.port = 65535;
       })},
      // One bad member spoils the whole record.
      {R"({"enabled":true,"port":70000})", invalid},
      {R"({"enabled":true,"port":-1})", invalid},
      {R"({"enabled":true,"port":1.5})", invalid},
      {R"({"enabled":true,"enabled":false})", invalid},
      {R"({"enabled":null})", invalid},
      {R"({"enabled":"true"})", invalid},
      {R"({"relay":"Public"})", invalid},
      {R"({"relay":{"custom":1}})", invalid},
      {R"({"relay":{"off":null,"public":null}})", invalid},
      {R"({"relay":{}})", invalid},
      {R"({"enabled":true} x)", invalid},
      {R"([true])", invalid},
      {"", invalid},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(net::read_settings(text), want) << text;
}

class NetStartTest : public AppTest {
protected:
  NetStartTest() {
    notifier = std::make_shared<ChangeNotifier>([this](std::string_view event, const json&) {
      std::lock_guard lock(mu);
      events.emplace_back(event);
    });
    state->net = std::make_shared<net::Network>(state->db, state->vault, notifier);
    state->net->loopback_only = true;
  }
  ~NetStartTest() override { stop(); }

  void stop() { state->runtime->block_on(net::stop(*state->net)); }

  // Starts the node and answers the state it was left in, with its error text.
  std::string start() {
    (void)state->runtime->block_on(net::start(*state->net));
    const auto status = state->net->status();
    return std::string(net::to_string(status.state)) + (status.error ? ": " + *status.error : "");
  }

  std::shared_ptr<ChangeNotifier> notifier;
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(NetStartTest, StaysOffAndQuietUnlessTurnedOnAndUnlocked) {
  LogCapture logs;
  // Locked: off whatever the settings say.
  EXPECT_EQ(start(), "off");
  set_setting(net::kSettingsKey, R"({"enabled":true})");
  EXPECT_EQ(start(), "off");

  unlock();
  struct Case {
    const char* stored;  // nullptr: no row
    std::string state;
  };
  const Case off[] = {{nullptr, "off"}, {R"({"enabled":false})", "off"}, {R"({"enabled":true,"port":70000})", "off"}};
  for (const auto& c : off) {
    if (c.stored)
      set_setting(net::kSettingsKey, c.stored);
    else
      exec("DELETE FROM app_settings WHERE key = ?", net::kSettingsKey);
    EXPECT_EQ(start(), c.state) << (c.stored ? c.stored : "no row");
  }
  EXPECT_TRUE(logs.lines("brindlecrest_lib::net").empty());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(events, std::vector<std::string>(5, "network-changed"));  // every start tells the page
  }

  // Turned on and unlocked: the node starts, and says so once.
  set_setting(net::kSettingsKey, R"({"enabled":true,"port":0})");
  EXPECT_EQ(start(), "online");
  const auto on = logs.lines("brindlecrest_lib::net");
  ASSERT_EQ(on.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      on[0], std::regex("brindlecrest_lib::net\\|info\\|peer networking on: node [0-9a-f]{64}, UDP port [0-9]+, LAN "
                        "discovery true, relay Off")))
      << on[0];
  stop();
}

TEST(NodeKeyTest, OneIdentityOnOneDeviceHasOneNodeId) {
  ASSERT_GE(sodium_init(), 0);
  std::array<std::uint8_t, 64> secret{};
  randombytes_buf(secret.data(), secret.size());
  const auto id = [&](std::string device) {
    auto keys = vault::KeySet::from_secret("user", std::move(device), secret);
    auto key = net::node_secret_key(keys);
    EXPECT_EQ(key.size(), 32u);
    return net::node_id_of(key.span());
  };
  const auto first = id("device-1");
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(id("device-1"), first);
  EXPECT_NE(id("device-2"), first);
  secret[40] ^= 1;  // the encryption half of the identity counts too
  EXPECT_NE(id("device-1"), first);
}

// A running node on loopback, reached from a test endpoint of its own.
class NodeLifecycleTest : public NetStartTest {
protected:
  NodeLifecycleTest() {
    unlock();
    // By default a connection is held open until the peer ends it.
    state->net->serve_connection = [](std::shared_ptr<const net::NodeContext>,
                                      std::shared_ptr<net::Connection> c) -> asio::awaitable<void> {
      while (co_await c->accept_stream()) {
      }
    };
  }
  ~NodeLifecycleTest() override {
    if (client) client->close();
  }

  std::shared_ptr<net::QuicEndpoint> running() {
    auto node = state->runtime->block_on(net::running_node(*state->net));
    if (!node) return nullptr;
    return std::dynamic_pointer_cast<net::QuicEndpoint>(node->endpoint);
  }

  Result<std::shared_ptr<net::Connection>> dial(const net::QuicEndpoint& to) {
    if (!client) {
      std::array<std::uint8_t, 32> key{};
      randombytes_buf(key.data(), key.size());
      net::QuicOptions o;
      o.loopback_only = true;
      client = *net::QuicEndpoint::bind(state->runtime->executor(), key, o);
    }
    net::PeerAddresses at{{asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), *to.port_v4())}, {}};
    return state->runtime->block_on(client->connect(to.node_id(), at));
  }

  // Whether the connection ends within `wait` (the peer closed it), with the reason.
  std::optional<std::string> ends_within(const std::shared_ptr<net::Connection>& c, std::chrono::milliseconds wait) {
    auto race = [c, wait]() -> asio::awaitable<std::optional<std::string>> {
      auto r = co_await net::within(c->accept_stream(), wait);
      if (!r) co_return std::nullopt;
      co_return *r ? std::string("a stream") : r->error().display();
    };
    return state->runtime->block_on(race());
  }

  std::shared_ptr<net::QuicEndpoint> client;
};

TEST_F(NodeLifecycleTest, ServesConnectionsWhileRunningAndEndsEverythingAtStop) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> peers;
    int serving = 0;
    bool scheduler_ended = false;
  };
  auto seen = std::make_shared<Seen>();
  // The request server stand-in answers one echo per stream until the connection ends.
  state->net->serve_connection = [seen](std::shared_ptr<const net::NodeContext>,
                                        std::shared_ptr<net::Connection> c) -> asio::awaitable<void> {
    {
      std::lock_guard lock(seen->mu);
      seen->peers.push_back(c->remote_node_id());
      ++seen->serving;
    }
    for (;;) {
      auto st = co_await c->accept_stream();
      if (!st) break;
      auto got = co_await (*st)->read_to_end(1024);
      if (!got) break;
      const auto wrote = co_await (*st)->write_all(*got);
      if (!wrote) break;
      const auto finished = co_await (*st)->finish();
      if (!finished) break;
    }
    std::lock_guard lock(seen->mu);
    --seen->serving;
  };
  // The scheduler stand-in waits until it is cancelled.
  state->net->run_scheduler = [seen](std::shared_ptr<const net::NodeContext>,
                                     std::shared_ptr<net::Endpoint>) -> asio::awaitable<void> {
    struct Mark {
      std::shared_ptr<Seen> seen;
      ~Mark() {
        std::lock_guard lock(seen->mu);
        seen->scheduler_ended = true;
      }
    } mark{seen};
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await forever.async_wait(asio::use_awaitable);
  };
  set_setting(net::kSettingsKey, R"({"enabled":true,"port":0})");
  ASSERT_EQ(start(), "online");
  auto node = running();
  ASSERT_TRUE(node);
  const auto keys = *state->vault->keys();
  EXPECT_EQ(node->node_id(), net::node_id_of(net::node_secret_key(*keys).span()));
  {
    auto ctx = state->runtime->block_on(net::running_node(*state->net));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->context->node_id, node->node_id());
  }

  auto conn = dial(*node);
  ASSERT_TRUE(conn) << conn.error().display();
  auto echo = [c = *conn]() -> asio::awaitable<std::string> {
    auto st = co_await c->open_stream();
    if (!st) co_return st.error().display();
    const std::string text = "ping";
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    const auto wrote = co_await (*st)->write_all(bytes);
    const auto finished = co_await (*st)->finish();
    if (!wrote || !finished) co_return "write failed";
    auto r = co_await (*st)->read_to_end(1024);
    co_return r ? std::string(r->begin(), r->end()) : r.error().display();
  };
  EXPECT_EQ(state->runtime->block_on(echo()), "ping");
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->peers, std::vector<std::string>{client->node_id()});
    EXPECT_EQ(seen->serving, 1);
  }

  // A restart keeps the node id; the old node's connections and tasks are gone.
  const auto id = node->node_id();
  ASSERT_EQ(start(), "online");
  EXPECT_TRUE(ends_within(*conn, 2000ms).has_value());
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->serving, 0);
  }
  node = running();
  ASSERT_TRUE(node);
  EXPECT_EQ(node->node_id(), id);
  conn = dial(*node);
  ASSERT_TRUE(conn) << conn.error().display();

  stop();
  EXPECT_EQ(state->net->status().state, net::NetState::Off);
  EXPECT_FALSE(running());
  EXPECT_TRUE(ends_within(*conn, 2000ms).has_value());
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->serving, 0);
  EXPECT_TRUE(seen->scheduler_ended);
}

TEST_F(NodeLifecycleTest, ConnectionsOfOnePeerAreBounded) {
  set_setting(net::kSettingsKey, R"({"enabled":true,"port":0})");
  ASSERT_EQ(start(), "online");
  auto node = running();
  ASSERT_TRUE(node);
  std::vector<std::shared_ptr<net::Connection>> held;
  for (std::size_t i = 0; i < net::kMaxConnectionsPerPeer; ++i) {
    auto c = dial(*node);
    ASSERT_TRUE(c) << c.error().display();
    held.push_back(*c);
  }
  // The fifth is closed as soon as the node has it: while the dialler still completes its
  // handshake, or just after.
  auto extra = dial(*node);
  if (extra)
    EXPECT_EQ(ends_within(*extra, 2000ms), "closed by the device: error 2 (busy)");
  else
    EXPECT_EQ(extra.error().display(), "Could not connect: closed by the device: error 2 (busy)");
  for (auto& c : held) EXPECT_EQ(ends_within(c, 100ms), std::nullopt);
  // One ends: room for another.
  held.front()->close(0, "done");
  std::this_thread::sleep_for(200ms);
  auto again = dial(*node);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(ends_within(*again, 300ms), std::nullopt);
}

TEST_F(NodeLifecycleTest, ATakenPortGivesWayToAnotherWithAWarning) {
  LogCapture logs;
  // A free port, then held by another program.
  asio::ip::udp::socket probe(state->runtime->io(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = probe.local_endpoint().port();
  probe.close();
  set_setting(net::kSettingsKey, R"({"enabled":true,"port":)" + std::to_string(port) + "}");

  // Free: bound as configured, twice in a row (the first node lets go of it before the second binds).
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(start(), "online");
    EXPECT_EQ(state->net->status().warning, std::nullopt);
    EXPECT_EQ(running()->port_v4(), port);
  }
  const auto id = running()->node_id();
  stop();

  asio::ip::udp::socket holder(state->runtime->io(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port));
  ASSERT_EQ(start(), "online");
  EXPECT_EQ(state->net->status().warning,
            "UDP port " + std::to_string(port) +
                " is in use, so another port was picked. Devices that added this one by hand need its new address.");
  auto node = running();
  ASSERT_TRUE(node);
  EXPECT_NE(node->port_v4(), port);
  EXPECT_EQ(node->node_id(), id);
  const auto warns = logs.lines("brindlecrest_lib::net");
  EXPECT_TRUE(std::any_of(warns.begin(), warns.end(), [&](const std::string& l) {
    return l.starts_with("brindlecrest_lib::net|warning|could not listen on UDP port " + std::to_string(port) + ": ") &&
           l.ends_with("; picking another");
  })) << testing::PrintToString(warns);
  auto conn = dial(*node);
  EXPECT_TRUE(conn) << conn.error().display();

  // Port 0 is never retried: nothing to fall back on. (Not reachable by a bind failure here;
  // the relay address is the other start failure before binding.)
  set_setting(net::kSettingsKey, R"({"enabled":true,"port":0,"relay":"custom","relayUrl":"relay.example"})");
  EXPECT_EQ(start(), "error: Invalid relay URL");
  EXPECT_FALSE(running());
  set_setting(net::kSettingsKey, R"({"enabled":true,"port":0,"relay":"custom","relayUrl":"https://relay.example"})");
  EXPECT_EQ(start(), "online");
  // The settings command accepts a scheme in any case, and so does the start.
  set_setting(net::kSettingsKey, R"({"enabled":true,"port":0,"relay":"custom","relayUrl":"HTTPS://relay.example"})");
  EXPECT_EQ(start(), "online");
  set_setting(net::kSettingsKey, R"({"enabled":true,"port":0,"relay":"public"})");
  EXPECT_EQ(start(), "online");
}

TEST_F(NodeLifecycleTest, AnyPortStaysTheSameAcrossRestartsWhileItIsFree) {
  LogCapture logs;
  set_setting(net::kSettingsKey, R"({"enabled":true,"port":0})");
  ASSERT_EQ(start(), "online");
  const auto port = *running()->port_v4();
  // A restart, and a stop then a start (as pairing does), bind the port picked first, so the
  // addresses other devices stored for this one keep reaching it.
  ASSERT_EQ(start(), "online");
  EXPECT_EQ(running()->port_v4(), port);
  stop();
  ASSERT_EQ(start(), "online");
  EXPECT_EQ(running()->port_v4(), port);
  auto conn = dial(*running());
  EXPECT_TRUE(conn) << conn.error().display();
  stop();

  // Taken meanwhile by another program: any other port, quietly, since any port was asked for.
  asio::ip::udp::socket holder(state->runtime->io(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port));
  ASSERT_EQ(start(), "online");
  EXPECT_EQ(state->net->status().warning, std::nullopt);
  const auto other = running()->port_v4();
  EXPECT_NE(other, port);
  EXPECT_TRUE(logs.lines("brindlecrest_lib::net|warning").empty())
      << testing::PrintToString(logs.lines("brindlecrest_lib::net"));
  // From then on that one is kept.
  holder.close();
  ASSERT_EQ(start(), "online");
  EXPECT_EQ(running()->port_v4(), other);
}

}  // namespace
}  // namespace bc::test
