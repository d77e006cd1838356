// The peer protocol over the real transport: two devices whose nodes were started from their
// settings on loopback introduce themselves over QUIC and sync a workspace's log in pages.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "db/peers.hpp"
#include "db/sqlite.hpp"
#include "net/network.hpp"
#include "net/quic.hpp"
#include "net/server.hpp"
#include "net/settings.hpp"
#include "net/sync.hpp"
#include "oplog/flush.hpp"
#include "support/quic_nodes.hpp"
#include "util/ulid.hpp"

namespace bc::test {
namespace {

using namespace std::chrono_literals;

// Bob pulls a bulk change from Alice over loopback sockets, then pulls again to find nothing left.
// The order matters: Bob joins the team first, both nodes go live, Bob is given Alice's address by
// hand, and Alice's new rows are flushed to her log before he syncs. Both sync runs are started
// from Bob's side, and the results are judged by his counters and database.
class QuicSyncTest : public QuicNetTest {
protected:
  QuicSyncTest() {
    server_options.read_deadline = 5s;
    server_options.close_grace = 200ms;
  }

  static std::string address_of(const net::RunningNode& n) {
    auto quic = std::dynamic_pointer_cast<net::QuicEndpoint>(n.endpoint);
    // The node must be live with a QUIC endpoint bound on IPv4: the cast gives null for another
    // endpoint type, and the port is read without a check.
    return "127.0.0.1:" + std::to_string(*quic->port_v4());
  }
};

TEST_F(QuicSyncTest, DevicesIntroduceThemselvesAndSyncPagesOverQuic) {
  auto a = node("Alice");
  auto b = node("Bob");
  // Bob joins Alice's team (over the in-memory transport), then both go live.
  auto team = a->call("create_team", {{"name", "Ops"}, {"description", ""}});
  ASSERT_TRUE(team) << team.error().display();
  const std::string team_id = (*team)["teamId"];
  auto invite = a->call("create_invite", {{"teamId", team_id}, {"role", "EDITOR"}, {"hours", 24}});
  ASSERT_TRUE(invite) << invite.error().display();
  auto joined = b->call("join_team", {{"token", (*invite)["token"]}});
  ASSERT_TRUE(joined) << joined.error().display();

  const auto live_a = go_live(*a);
  const auto live_b = go_live(*b);
  EXPECT_NE(live_a.context->node_id, a->node_id());  // the real node key, not the test's id
  // Only Bob needs an address, because he is the one who dials.
  ASSERT_TRUE(db::peers::add_manual(b->db.pool, live_a.context->node_id, {address_of(live_a)}));

  {
    // The block ends the transaction and lets go of the connection before the flush below works on
    // the same pool.
    auto c = a->db.conn();
    auto tx = db::Transaction::begin(*c, db::Transaction::Mode::Immediate);
    ASSERT_TRUE(tx);
    for (int i = 0; i < 1200; ++i)
      ASSERT_TRUE(c->run("INSERT INTO connections (id, team_id, name, host, port, created_at, updated_at) "
                         "VALUES (?, ?, ?, ?, 22, 1, 1)",
                         new_ulid(), team_id, "c" + std::to_string(i), "host" + std::to_string(i) + ".example"));
    ASSERT_TRUE(tx->commit());
  }
  ASSERT_TRUE(run(oplog::flush(a->db.pool, a->state->vault)));

  auto first = run(net::sync::sync_device(live_b.endpoint, live_b.context, live_a.context->node_id, sync_options()));
  ASSERT_TRUE(first) << first.error().display();
  // A lower bound, since records other than the 1200 rows may come along.
  EXPECT_GE(first->received, 1200u);
  EXPECT_EQ(records(*b, team_id), records(*a, team_id));
  EXPECT_EQ(b->count(("SELECT COUNT(*) FROM connections WHERE team_id = '" + team_id + "'").c_str()), 1200);

  auto again = run(net::sync::sync_device(live_b.endpoint, live_b.context, live_a.context->node_id, sync_options()));
  ASSERT_TRUE(again) << again.error().display();
  // Zero both ways also shows that Bob does not send back what he has just received.
  EXPECT_EQ(again->received, 0u);
  EXPECT_EQ(again->sent, 0u);

  run(net::stop(*a->state->net));
  run(net::stop(*b->state->net));
}

}  // namespace
}  // namespace bc::test
