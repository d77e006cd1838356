// The request server against peers played by hand: its refusals, and hostile peers that must
// neither get anything stored nor stop the node from serving others.
#include <gtest/gtest.h>

#include <thread>

#include "db/peers.hpp"
#include "net/cert.hpp"
#include "net/server.hpp"
#include "net/sync.hpp"
#include "support/net_nodes.hpp"
#include "support/net_wire.hpp"
#include "util/hex.hpp"

namespace bc::test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using namespace net::protocol;

class RequestServerTest : public NetTest {
protected:
  RequestServerTest() {
    server_options.read_deadline = 300ms;
    server_options.close_grace = 100ms;
  }

  void SetUp() override {
    a = node("Alice");
    b = node("Bob");
    auto created = a->call("create_team", {{"name", "Ops"}, {"description", ""}});
    ASSERT_TRUE(created) << created.error().display();
    team = (*created)["teamId"].get<std::string>();
    auto token = a->call("create_invite", {{"teamId", team}, {"role", "EDITOR"}, {"hours", 24}});
    ASSERT_TRUE(token);
    auto joined = b->call("join_team", {{"token", (*token)["token"]}});
    ASSERT_TRUE(joined) << joined.error().display();
  }

  // A connection to A from an endpoint of its own (the transport proves that endpoint's id).
  std::shared_ptr<net::Connection> dial_a(const std::shared_ptr<net::Endpoint>& from) {
    auto c = run(from->connect(a->node_id(), {}));
    EXPECT_TRUE(c) << c.error().display();
    return c ? *c : nullptr;
  }
  std::shared_ptr<MemoryEndpoint> stranger() { return network->add(MemoryNetwork::new_node_id(), runtime->executor()); }

  Result<Response> ask(const std::shared_ptr<net::Connection>& c, Request r) { return run(exchange(c, std::move(r))); }

  static std::string error_of(const Result<Response>& r) {
    if (!r) return "failed: " + r.error().display();
    if (auto* e = std::get_if<resp::Error>(&*r)) return std::string(to_string(e->code)) + ": " + e->message;
    return "answered";
  }

  // Whether the connection still serves: a malformed request gets its answer.
  bool still_open(const std::shared_ptr<net::Connection>& c) {
    auto r = run(raw_exchange(c, "{}"));
    return static_cast<bool>(r);
  }

  // B's own, valid certificate for the node it runs on.
  DeviceCert cert_of(PeerNode& n) { return *net::server::own_cert(*n.ctx); }

  std::vector<oplog::WireOp> garbage_ops(std::size_t n, const std::string& team_id) {
    std::vector<oplog::WireOp> ops(n);
    for (std::size_t i = 0; i < n; ++i)
      ops[i] = {"op" + std::to_string(i), team_id, "connections", "r", "INSERT", "{}", "x", "U", "D", "00"};
    return ops;
  }

  // B syncs with A: the node serves others.
  void expect_serving() {
    auto r = run(net::sync::sync_device(b->endpoint, b->ctx, a->node_id(), sync_options()));
    EXPECT_TRUE(r) << r.error().display();
  }

  std::unique_ptr<PeerNode> a, b;
  std::string team;
};

TEST_F(RequestServerTest, Refusals) {
  // Before an introduction: refused, and the connection closed.
  auto early = dial_a(b->endpoint);
  EXPECT_EQ(error_of(ask(early, req::SyncLog{team, 0, 500})), "helloFirst: Introduce this device first");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(still_open(early));

  // A stranger's device is welcomed with nothing to share and may read or write nothing.
  auto outsider_node = node("Mallory");
  auto outsider = dial_a(outsider_node->endpoint);
  auto welcome = ask(outsider, req::Hello{cert_of(*outsider_node)});
  ASSERT_TRUE(welcome && std::holds_alternative<resp::Welcome>(*welcome)) << error_of(welcome);
  EXPECT_TRUE(std::get<resp::Welcome>(*welcome).shared_teams.empty());
  EXPECT_EQ(error_of(ask(outsider, req::SyncLog{team, 0, 500})), "forbidden: Not a member of this workspace");
  EXPECT_EQ(error_of(ask(outsider, req::SyncPush{team, {}, 1})), "forbidden: Not a member of this workspace");
  EXPECT_TRUE(still_open(outsider));

  // A member: the push bounds.
  auto member = dial_a(b->endpoint);
  auto hello = ask(member, req::Hello{cert_of(*b)});
  ASSERT_TRUE(hello && std::holds_alternative<resp::Welcome>(*hello)) << error_of(hello);
  EXPECT_EQ(std::get<resp::Welcome>(*hello).shared_teams, std::vector<std::string>{team});
  const auto stored = a->count("SELECT COUNT(*) FROM operations_log");
  EXPECT_EQ(error_of(ask(member, req::SyncPush{team, garbage_ops(1001, team), 1})),
            "badRequest: Too many operations in one push");
  auto thousand = ask(member, req::SyncPush{team, garbage_ops(1000, team), 1});
  ASSERT_TRUE(thousand && std::holds_alternative<resp::Pushed>(*thousand)) << error_of(thousand);
  EXPECT_EQ(std::get<resp::Pushed>(*thousand).rejected, 1000u);
  auto mixed = garbage_ops(3, team);
  mixed[1].team_id = a->db.personal_team_id();
  EXPECT_EQ(error_of(ask(member, req::SyncPush{team, mixed, 1})), "badRequest: Operations from another workspace");
  EXPECT_EQ(error_of(ask(member, req::SyncLog{a->db.personal_team_id(), 0, 5})),
            "forbidden: Not a member of this workspace");
  EXPECT_EQ(a->count("SELECT COUNT(*) FROM operations_log"), stored);
  // A page is capped, and a malformed request is answered without closing.
  auto page = ask(member, req::SyncLog{team, 0, 0});
  ASSERT_TRUE(page && std::holds_alternative<resp::Log>(*page)) << error_of(page);
  EXPECT_EQ(std::get<resp::Log>(*page).ops.size(), 1u);
  EXPECT_TRUE(std::get<resp::Log>(*page).more);
  auto bad = run(raw_exchange(member, R"({"type":"syncLog","teamId":"x","after":0})"));
  ASSERT_TRUE(bad);
  EXPECT_TRUE(still_open(member));
}

TEST_F(RequestServerTest, LargeRequestBeforeIntroduction) {
  // Exactly 64 KiB is read (and, being no message, answered as malformed); one byte more is
  // refused unread and the connection closed.
  auto fits = dial_a(stranger());
  auto answer = run(raw_exchange(fits, std::string(64 * 1024, ' ')));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_NE(std::string(answer->begin(), answer->end()).find("badRequest"), std::string::npos);
  EXPECT_TRUE(still_open(fits));

  auto over = dial_a(stranger());
  auto refused = run(raw_exchange(over, std::string(64 * 1024 + 1, ' ')));
  EXPECT_FALSE(refused);
  EXPECT_FALSE(still_open(over));

  // After an introduction the limit is the message limit.
  auto member = dial_a(b->endpoint);
  ASSERT_TRUE(ask(member, req::Hello{cert_of(*b)}));
  auto big = run(raw_exchange(member, std::string(200 * 1024, ' ')));
  ASSERT_TRUE(big) << big.error().display();
  expect_serving();
}

TEST_F(RequestServerTest, HostilePeers) {
  const auto peers = a->count("SELECT COUNT(*) FROM peers");
  const auto ops = a->count("SELECT COUNT(*) FROM operations_log");

  // A certificate whose signature is not its signing key's.
  {
    auto mallory = node("Mallory");
    auto c = dial_a(mallory->endpoint);
    auto forged = cert_of(*mallory);
    forged.signing_key = cert_of(*b).signing_key;
    forged.user_id = b->user_id();
    EXPECT_EQ(error_of(ask(c, req::Hello{forged})), "forbidden: the device certificate's signature is invalid");
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(still_open(c));
  }
  // B's own Hello replayed on another node's connection.
  {
    auto c = dial_a(stranger());
    EXPECT_EQ(error_of(ask(c, req::Hello{cert_of(*b)})), "forbidden: the device certificate is for another node");
  }
  EXPECT_EQ(a->count("SELECT COUNT(*) FROM peers"), peers);

  // Operations signed by a key nobody knows, pushed by a member: refused one by one, none stored.
  {
    auto c = dial_a(b->endpoint);
    ASSERT_TRUE(ask(c, req::Hello{cert_of(*b)}));
    std::array<std::uint8_t, 64> secret{};
    randombytes_buf(secret.data(), secret.size());
    const auto unknown = vault::KeySet::from_secret("UNKNOWN", new_ulid(), secret);
    oplog::Op op;
    op.op_id = new_ulid();
    op.team_id = team;
    op.target_table = "connections";
    op.record_id = new_ulid();
    op.action = "INSERT";
    op.payload_json = R"({"name":"evil","host":"evil.example","port":22,"notes":"","created_at":1,"is_deleted":0})";
    op.hlc = "0000000000001:0000:" + unknown.device_id();
    op.sign_with(unknown);
    auto pushed = ask(c, req::SyncPush{team, {op.to_wire()}, 1});
    ASSERT_TRUE(pushed && std::holds_alternative<resp::Pushed>(*pushed)) << error_of(pushed);
    EXPECT_EQ(std::get<resp::Pushed>(*pushed).applied, 0u);
    EXPECT_EQ(a->count("SELECT COUNT(*) FROM connections WHERE name = 'evil'"), 0);
  }
  // A peer that never finishes its request loses the connection after the read deadline.
  {
    auto c = dial_a(stranger());
    auto stream = run(c->open_stream());
    ASSERT_TRUE(stream);
    const std::string part = R"({"type":"hello",)";
    ASSERT_TRUE(run((*stream)->write_all(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()))));
    auto read = run((*stream)->read_to_end(1024));
    EXPECT_FALSE(read);
    EXPECT_FALSE(still_open(c));
  }
  // A stranger that connects and says nothing is let go too.
  {
    auto c = dial_a(stranger());
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(still_open(c));
  }
  EXPECT_EQ(a->count("SELECT COUNT(*) FROM peers"), peers);
  EXPECT_EQ(a->count("SELECT COUNT(*) FROM operations_log WHERE source_node IS NOT NULL AND source_node != '" +
                     b->node_id() + "'"),
            0);
  // A team keeps operations it cannot place yet as not counting (their author may turn out to be a
  // member); none of the unknown author's counts.
  EXPECT_EQ(a->count("SELECT COUNT(*) FROM operations_log WHERE author_user_id = 'UNKNOWN' AND valid = 1"), 0);
  EXPECT_LE(a->count("SELECT COUNT(*) FROM operations_log"), ops + 1);
  expect_serving();
}

TEST_F(RequestServerTest, ConnectionsPerPeerAreBounded) {
  auto mallory = node("Mallory");
  const auto cert = cert_of(*mallory);
  std::vector<std::shared_ptr<net::Connection>> held;
  for (std::size_t i = 0; i < server_options.max_connections_per_peer; ++i) {
    held.push_back(dial_a(mallory->endpoint));
    auto welcome = ask(held.back(), req::Hello{cert});
    EXPECT_TRUE(welcome && std::holds_alternative<resp::Welcome>(*welcome)) << i << ": " << error_of(welcome);
  }
  auto one_more = dial_a(mallory->endpoint);
  EXPECT_FALSE(still_open(one_more));
  // Others are still served.
  expect_serving();
  held.clear();
  std::this_thread::sleep_for(100ms);
  auto again = dial_a(mallory->endpoint);
  EXPECT_TRUE(still_open(again));
}

}  // namespace
}  // namespace bc::test
