// Devices whose real nodes run on loopback, over QUIC: joining a team through the command, the
// request server's refusals, hostile peers that get nothing stored while the node keeps serving,
// a large log in pages, an interrupted sync resumed, a change relayed through a device, a change
// waking the scheduler, and the back-off against a node that went away.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/peers.hpp"
#include "db/teams.hpp"
#include "net/client.hpp"
#include "net/node_key.hpp"
#include "net/server.hpp"
#include "net/sync.hpp"
#include "support/net_wire.hpp"
#include "support/quic_nodes.hpp"

namespace bc::test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using namespace net::protocol;

// A device that plays a trusted peer: it welcomes the first connection with `cert` and `teams`,
// then answers every SyncLog with what `answer` makes of it (given how many came before).
using LogAnswer = std::function<resp::Log(const req::SyncLog&, int)>;
asio::awaitable<void> play_peer(std::shared_ptr<net::QuicEndpoint> endpoint, DeviceCert cert,
                                std::vector<std::string> teams, LogAnswer answer) {
  auto connection = co_await endpoint->accept();
  if (!connection) co_return;
  for (int logs = 0;;) {
    auto stream = co_await (*connection)->accept_stream();
    if (!stream) co_return;
    auto request = co_await read_request(**stream);
    if (!request) co_return;
    Response out = resp::Error{ErrorCode::BadRequest, "not played"};
    if (std::holds_alternative<req::Hello>(*request))
      out = resp::Welcome{cert, std::string(kAppVersion), teams};
    else if (auto* log = std::get_if<req::SyncLog>(&*request))
      out = answer(*log, logs++);
    if (!co_await write_message(**stream, out)) co_return;
  }
}

class QuicPeersTest : public QuicNetTest {
protected:
  QuicPeersTest() {
    server_options.read_deadline = 5s;
    server_options.close_grace = 200ms;
  }
  ~QuicPeersTest() override {
    for (auto& e : strangers_) e->close();
  }

  std::string create_team(PeerNode& admin) {
    auto team = admin.call("create_team", {{"name", "Ops"}, {"description", ""}});
    EXPECT_TRUE(team) << team.error().display();
    return team ? (*team)["teamId"].get<std::string>() : std::string();
  }

  // An invite of `admin`'s live node that reaches it on loopback.
  std::string invite(PeerNode& admin, const std::string& team) {
    auto created = admin.call("create_invite", {{"teamId", team}, {"role", "EDITOR"}, {"hours", 24}});
    EXPECT_TRUE(created) << created.error().display();
    return created ? reachable_invite(admin, (*created)["token"].get<std::string>()) : std::string();
  }

  void join(PeerNode& admin, PeerNode& member, const std::string& team) {
    auto joined = member.call("join_team", {{"token", invite(admin, team)}});
    ASSERT_TRUE(joined) << joined.error().display();
    EXPECT_EQ((*joined)["teamId"], team);
  }

  // An endpoint of a node nobody knows, on loopback.
  std::shared_ptr<net::QuicEndpoint> stranger() {
    std::array<std::uint8_t, 32> key{};
    randombytes_buf(key.data(), key.size());
    net::QuicOptions o;
    o.loopback_only = true;
    auto e = net::QuicEndpoint::bind(runtime->executor(), key, o);
    EXPECT_TRUE(e) << e.error().display();
    strangers_.push_back(*e);
    return *e;
  }

  // A QUIC connection to `to`'s node from `from` (the handshake proves `from`'s key).
  std::shared_ptr<net::Connection> dial(const std::shared_ptr<net::Endpoint>& from, const PeerNode& to) {
    net::PeerAddresses at{{asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), *quic(to)->port_v4())}, {}};
    auto c = run(from->connect(live_id(to), at));
    EXPECT_TRUE(c) << c.error().display();
    return c ? *c : nullptr;
  }

  // The certificate `n`'s user gives the device running `endpoint`.
  DeviceCert cert_for(const PeerNode& n, const net::Endpoint& endpoint) {
    net::NodeContext ctx = *n.ctx;
    ctx.node_id = endpoint.node_id();
    auto cert = net::server::own_cert(ctx);
    EXPECT_TRUE(cert) << cert.error().display();
    return *cert;
  }

  Result<Response> ask(const std::shared_ptr<net::Connection>& c, Request r) { return run(exchange(c, std::move(r))); }

  static std::string error_of(const Result<Response>& r) {
    if (!r) return "failed: " + r.error().display();
    if (auto* e = std::get_if<resp::Error>(&*r)) return std::string(to_string(e->code)) + ": " + e->message;
    return "answered";
  }

  // Whether the connection still serves: a malformed request gets its answer.
  bool still_open(const std::shared_ptr<net::Connection>& c) { return static_cast<bool>(run(raw_exchange(c, "{}"))); }

  // Waits until the node has had time to close a refused connection.
  void after_refusal() { std::this_thread::sleep_for(server_options.close_grace + 400ms); }

  std::vector<oplog::WireOp> garbage_ops(std::size_t n, const std::string& team_id) {
    std::vector<oplog::WireOp> ops(n);
    for (std::size_t i = 0; i < n; ++i)
      ops[i] = {"op" + std::to_string(i), team_id, "connections", "r", "INSERT", "{}", "x", "U", "D", "00"};
    return ops;
  }

private:
  std::vector<std::shared_ptr<net::QuicEndpoint>> strangers_;
};

TEST_F(QuicPeersTest, JoinTeamThroughTheCommandEndToEnd) {
  auto a = node("Alice");
  auto b = node("Bob");
  go_live(*a);
  go_live(*b);
  const auto team = create_team(*a);
  auto secret =
      a->call("create_credential",
              {{"input", {{"teamId", team}, {"name", "db"}, {"credType", "PASSWORD"}, {"password", "s3cret!"}}}});
  ASSERT_TRUE(secret) << secret.error().display();

  const auto token = invite(*a, team);
  auto joined = b->call("join_team", {{"token", token}});
  ASSERT_TRUE(joined) << joined.error().display();
  EXPECT_EQ((*joined)["teamId"], team);
  EXPECT_EQ((*joined)["name"], "Ops");

  // B holds the team's current key and opens the credential made on A.
  auto holds = db::teams::holds_current_key(b->db.pool, team, b->user_id());
  ASSERT_TRUE(holds);
  EXPECT_TRUE(*holds);
  auto revealed = b->call("reveal_credential", {{"id", (*secret)["id"]}});
  ASSERT_TRUE(revealed) << revealed.error().display();
  EXPECT_NE(revealed->dump().find("s3cret!"), std::string::npos);

  // Each side knows the other's real node with its identity; B keeps A's address as given.
  auto row = db::peers::get_peer(b->db.pool, live_id(*a));
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->is_manual);
  EXPECT_EQ((*row)->user_id, a->user_id());
  EXPECT_EQ(net::server::parse_addresses((*row)->addresses), std::vector<std::string>{address_of(*a)});
  auto known = db::peers::get_peer(a->db.pool, live_id(*b));
  ASSERT_TRUE(known && *known);
  EXPECT_EQ((*known)->user_id, b->user_id());

  // The invite is spent for anyone else.
  auto c = node("Carol");
  go_live(*c);
  auto used = c->call("join_team", {{"token", token}});
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().display(), "This invite was already used. Ask for a new one.");

  // B's edit reaches A through B's sync_now, and a second device of A's user gets it from A.
  auto a2 = node("Alice", a.get());
  go_live(*a2);
  EXPECT_NE(live_id(*a2), live_id(*a));
  add_connections(*b, team, 1, "from-bob");
  auto round = b->call("sync_now");
  ASSERT_TRUE(round) << round.error().display();
  EXPECT_EQ((*round)["synced"], 1) << round->dump();
  EXPECT_GE((*round)["pushed"].get<int>(), 1) << round->dump();
  introduce(*a2, *a);
  auto second = sync(*a2, *a);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->synced_teams, std::vector<std::string>{team});
  EXPECT_NE(records(*a2, team).find("from-bob0"), std::string::npos);
  EXPECT_EQ(records(*a2, team), records(*b, team));
  EXPECT_EQ(records(*a, team), records(*b, team));
  // The second device opens B's team credential too: it holds the team key through its user.
  auto on_a2 = a2->call("reveal_credential", {{"id", (*secret)["id"]}});
  ASSERT_TRUE(on_a2) << on_a2.error().display();
  EXPECT_NE(on_a2->dump().find("s3cret!"), std::string::npos);
}

class QuicRequestServerTest : public QuicPeersTest {
protected:
  QuicRequestServerTest() {
    server_options.read_deadline = 500ms;
    server_options.close_grace = 100ms;
  }

  void SetUp() override {
    a = node("Alice");
    b = node("Bob");
    go_live(*a);
    go_live(*b);
    team = create_team(*a);
    join(*a, *b, team);
  }

  // B syncs with A over QUIC: the node serves others.
  void expect_serving() {
    auto r = sync(*b, *a);
    EXPECT_TRUE(r) << r.error().display();
  }

  std::unique_ptr<PeerNode> a, b;
  std::string team;
};

TEST_F(QuicRequestServerTest, Refusals) {
  // Before an introduction: refused, and the connection closed.
  auto early = dial(live(*b).endpoint, *a);
  EXPECT_EQ(error_of(ask(early, req::SyncLog{team, 0, 500})), "helloFirst: Introduce this device first");
  after_refusal();
  EXPECT_FALSE(still_open(early));

  // A stranger's device is welcomed with nothing to share and may read or write nothing.
  auto mallory = node("Mallory");
  auto outsider_end = stranger();
  auto outsider = dial(outsider_end, *a);
  auto welcome = ask(outsider, req::Hello{cert_for(*mallory, *outsider_end)});
  ASSERT_TRUE(welcome && std::holds_alternative<resp::Welcome>(*welcome)) << error_of(welcome);
  EXPECT_TRUE(std::get<resp::Welcome>(*welcome).shared_teams.empty());
  EXPECT_EQ(error_of(ask(outsider, req::SyncLog{team, 0, 500})), "forbidden: Not a member of this workspace");
  EXPECT_EQ(error_of(ask(outsider, req::SyncPush{team, {}, 1})), "forbidden: Not a member of this workspace");
  EXPECT_EQ(error_of(ask(outsider, req::JoinTeam{team, "nope", std::string(32, '0')})).rfind("forbidden: ", 0), 0u);
  EXPECT_TRUE(still_open(outsider));

  // A member: the push bounds, nothing of a refused push stored.
  auto member = dial(live(*b).endpoint, *a);
  auto hello = ask(member, req::Hello{cert_for(*b, *live(*b).endpoint)});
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
  EXPECT_TRUE(still_open(member));

  // Exactly 64 KiB before an introduction is read (and answered as malformed); one byte more is
  // refused unread and the connection closed.
  auto fits = dial(stranger(), *a);
  auto answer = run(raw_exchange(fits, std::string(64 * 1024, ' ')));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_NE(std::string(answer->begin(), answer->end()).find("badRequest"), std::string::npos);
  EXPECT_TRUE(still_open(fits));
  auto over = dial(stranger(), *a);
  EXPECT_FALSE(run(raw_exchange(over, std::string(64 * 1024 + 1, ' '))));
  after_refusal();
  EXPECT_FALSE(still_open(over));
  // After an introduction the limit is the message limit.
  auto big = run(raw_exchange(member, std::string(200 * 1024, ' ')));
  ASSERT_TRUE(big) << big.error().display();
  EXPECT_TRUE(still_open(member));
  expect_serving();
}

TEST_F(QuicRequestServerTest, HostilePeers) {
  const auto peers = a->count("SELECT COUNT(*) FROM peers");
  const auto ops = a->count("SELECT COUNT(*) FROM operations_log");
  auto bystander = dial(live(*b).endpoint, *a);
  ASSERT_TRUE(ask(bystander, req::Hello{cert_for(*b, *live(*b).endpoint)}));

  // A certificate whose signature is not its signing key's.
  {
    auto mallory = node("Mallory");
    auto own = stranger();
    auto c = dial(own, *a);
    auto forged = cert_for(*mallory, *own);
    forged.signing_key = cert_for(*b, *own).signing_key;
    forged.user_id = b->user_id();
    EXPECT_EQ(error_of(ask(c, req::Hello{forged})), "forbidden: the device certificate's signature is invalid");
    after_refusal();
    EXPECT_FALSE(still_open(c));
  }
  // B's own Hello replayed on another node's connection.
  {
    auto c = dial(stranger(), *a);
    EXPECT_EQ(error_of(ask(c, req::Hello{cert_for(*b, *live(*b).endpoint)})),
              "forbidden: the device certificate is for another node");
    after_refusal();
    EXPECT_FALSE(still_open(c));
  }
  EXPECT_EQ(a->count("SELECT COUNT(*) FROM peers"), peers);

  // Operations signed by a key nobody knows, pushed by a member: none applied.
  {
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
    auto pushed = ask(bystander, req::SyncPush{team, {op.to_wire()}, 1});
    ASSERT_TRUE(pushed && std::holds_alternative<resp::Pushed>(*pushed)) << error_of(pushed);
    EXPECT_EQ(std::get<resp::Pushed>(*pushed).applied, 0u);
    EXPECT_EQ(a->count("SELECT COUNT(*) FROM connections WHERE name = 'evil'"), 0);
  }
  // A peer that never finishes its request loses the connection after the read deadline.
  {
    auto c = dial(stranger(), *a);
    auto stream = run(c->open_stream());
    ASSERT_TRUE(stream);
    const std::string part = R"({"type":"hello",)";
    ASSERT_TRUE(run((*stream)->write_all(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()))));
    const auto begun = std::chrono::steady_clock::now();
    auto read = run((*stream)->read_to_end(1024));
    EXPECT_FALSE(read);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    EXPECT_FALSE(still_open(c));
  }
  // A member that never finishes its request loses the connection as well.
  {
    auto c = dial(live(*b).endpoint, *a);
    ASSERT_TRUE(ask(c, req::Hello{cert_for(*b, *live(*b).endpoint)}));
    auto stream = run(c->open_stream());
    ASSERT_TRUE(stream);
    const std::string part = R"({"type":"syncLog",)";
    ASSERT_TRUE(run((*stream)->write_all(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()))));
    EXPECT_FALSE(run((*stream)->read_to_end(1024)));
    EXPECT_FALSE(still_open(c));
  }
  // A stranger that connects and says nothing is let go too.
  {
    auto c = dial(stranger(), *a);
    std::this_thread::sleep_for(server_options.read_deadline + 500ms);
    EXPECT_FALSE(still_open(c));
  }
  EXPECT_EQ(a->count("SELECT COUNT(*) FROM peers"), peers);
  EXPECT_EQ(a->count("SELECT COUNT(*) FROM operations_log WHERE source_node IS NOT NULL AND source_node != '" +
                     live_id(*b) + "'"),
            0);
  EXPECT_EQ(a->count("SELECT COUNT(*) FROM operations_log WHERE author_user_id = 'UNKNOWN' AND valid = 1"), 0);
  EXPECT_LE(a->count("SELECT COUNT(*) FROM operations_log"), ops + 1);
  // The introduced connection held meanwhile still serves, and so do new ones.
  EXPECT_TRUE(still_open(bystander));
  expect_serving();
}

TEST_F(QuicPeersTest, AnswersThatBreakThePagingFailTheSyncBeforeAnythingOfThemIsApplied) {
  auto a = node("Alice");
  auto b = node("Bob");
  go_live(*a);
  go_live(*b);
  const auto team = create_team(*a);
  join(*a, *b, team);
  add_connections(*a, team, 600);
  // A's new operations, each validly signed: applied one by one, any of them would be stored.
  auto page = net::server::log_page(a->db.pool, team, 0, std::nullopt, 1000);
  ASSERT_TRUE(page);
  std::vector<oplog::WireOp> ops;
  for (const auto& op : page->ops)
    if (op.target_table == "connections") ops.push_back(op.to_wire());
  ASSERT_EQ(ops.size(), 600u);
  auto slice = [&ops](std::size_t from, std::size_t n) {
    return std::vector<oplog::WireOp>(ops.begin() + from, ops.begin() + from + n);
  };
  auto other_workspace = slice(0, 3);
  other_workspace[2].team_id = b->db.personal_team_id();

  struct Case {
    const char* name;
    LogAnswer answer;
    std::string error;
    std::int64_t applied;  // by the pages before the broken one
  };
  const Case cases[] = {
      {"more than asked",
       [&](const req::SyncLog&, int) {
         return resp::Log{slice(0, 501), 9'000, true};
       },
       std::string(net::sync::kTooManyText), 0},
      {"another workspace",
       [&](const req::SyncLog&, int) {
         return resp::Log{other_workspace, 9'000, false};
       },
       std::string(net::sync::kOtherWorkspaceText), 0},
      {"more without moving on",
       [&](const req::SyncLog& r, int) {
         return resp::Log{slice(0, 2), r.after, true};
       },
       std::string(net::sync::kWentBackwardsText), 0},
      {"a position before the last",
       [&](const req::SyncLog&, int n) {
         return n == 0 ? resp::Log{slice(0, 10), 100, true} : resp::Log{slice(10, 10), 50, false};
       },
       std::string(net::sync::kWentBackwardsText), 10},
  };
  const std::string count = "SELECT COUNT(*) FROM connections WHERE team_id = '" + team + "'";
  std::int64_t expected = b->count(count);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Another device of A's user each time, so that each starts from the beginning of the log.
    auto player = stranger();
    asio::co_spawn(runtime->executor(), play_peer(player, cert_for(*a, *player), {team}, c.answer), asio::detached);
    ASSERT_TRUE(
        db::peers::add_manual(b->db.pool, player->node_id(), {"127.0.0.1:" + std::to_string(*player->port_v4())}));
    auto r = run(net::sync::sync_device(live(*b).endpoint, live(*b).context, player->node_id(), sync_options()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    expected += c.applied;
    EXPECT_EQ(b->count(count), expected);
  }
  // A itself still syncs B whole.
  ASSERT_TRUE(sync(*b, *a));
  EXPECT_EQ(records(*b, team), records(*a, team));
}

TEST_F(QuicPeersTest, TenThousandOperationsInPagesThenNothing) {
  auto a = node("Alice");
  auto b = node("Bob");
  go_live(*a);
  go_live(*b);
  const auto team = create_team(*a);
  join(*a, *b, team);
  add_connections(*a, team, 10'000);

  auto first = sync(*b, *a);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_GE(first->received, 10'000u);
  EXPECT_EQ(records(*b, team), records(*a, team));
  EXPECT_EQ(b->count("SELECT COUNT(*) FROM connections WHERE team_id = '" + team + "'"), 10'000);

  auto again = sync(*b, *a);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->received, 0u);
  EXPECT_EQ(again->sent, 0u);
  EXPECT_EQ(again->synced_teams, std::vector<std::string>{team});
}

TEST_F(QuicPeersTest, InterruptedPullResumesWithoutDuplicates) {
  auto a = node("Alice");
  auto b = node("Bob");
  go_live(*a);
  go_live(*b);
  const auto team = create_team(*a);
  join(*a, *b, team);
  add_connections(*a, team, 2'000);
  const auto before = b->count("SELECT COUNT(*) FROM operations_log");

  // Exchange 1 is the Hello; 2 and 3 bring pages; the answer of 4 is lost and the connection cut.
  auto breaking = std::make_shared<BreakingEndpoint>(live(*b).endpoint, 4);
  auto cut = run(net::sync::sync_device(breaking, live(*b).context, live_id(*a), sync_options()));
  ASSERT_FALSE(cut);
  EXPECT_EQ(breaking->counters().ops_received, 1000);
  EXPECT_EQ(b->count("SELECT COUNT(*) FROM operations_log") - before, 1000);

  auto counting = std::make_shared<BreakingEndpoint>(live(*b).endpoint, 0);
  auto resumed = run(net::sync::sync_device(counting, live(*b).context, live_id(*a), sync_options()));
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_GE(counting->counters().ops_received, 1000);
  EXPECT_EQ(breaking->counters().ops_received + counting->counters().ops_received,
            b->count("SELECT COUNT(*) FROM operations_log") - before);
  EXPECT_EQ(records(*b, team), records(*a, team));
}

TEST_F(QuicPeersTest, AChangeTravelsOnThroughADevice) {
  auto a = node("Alice");
  auto b = node("Bob");
  auto c = node("Carol");
  go_live(*a);
  go_live(*b);
  go_live(*c);
  const auto team = create_team(*a);
  join(*a, *b, team);
  join(*a, *c, team);
  // B learns of C as a member from A, then C introduces itself to B. A and C never sync again.
  // B knows C's node only from C's dial: it reaches C back at the address C came from.
  ASSERT_TRUE(sync(*b, *a));
  introduce(*c, *b);
  ASSERT_TRUE(sync(*c, *b));
  auto& trigger = live(*b).context->sync->trigger;
  add_connections(*a, team, 1, "relayed");
  while (trigger.has_permit()) run(trigger.wait());

  auto round = run(net::sync::run_round(live(*b).endpoint, live(*b).context, false, sync_options()));
  EXPECT_EQ(round.peers, 2u) << round.to_json().dump();
  EXPECT_TRUE(round.errors.empty()) << round.to_json().dump();
  EXPECT_GE(round.pulled, 1u);
  EXPECT_TRUE(trigger.has_permit());
  auto next = run(net::sync::run_round(live(*b).endpoint, live(*b).context, false, sync_options()));
  EXPECT_TRUE(next.errors.empty()) << next.to_json().dump();
  EXPECT_NE(records(*c, team).find("relayed0"), std::string::npos);
  EXPECT_EQ(records(*c, team), records(*a, team));
}

TEST_F(QuicPeersTest, AnEditWakesTheSchedulerOfItsNode) {
  auto a = node("Alice");
  auto b = node("Bob");
  // Only a wake-up can start a round after the first one: the interval is an hour.
  scheduler_options.interval = std::chrono::hours(1);
  go_live(*a, true);
  go_live(*b, true);
  const auto team = create_team(*a);
  join(*a, *b, team);
  // Let the rounds the start and the join woke (and those their pushes woke) pass: quiet for
  // longer than a wake-up's settle time, no round is left to come.
  auto busy = [&] {
    for (const PeerNode* n : {a.get(), b.get()}) {
      auto& sync = *live(*n).context->sync;
      if (sync.syncing || sync.trigger.has_permit()) return true;
    }
    return false;
  };
  auto quiet_since = std::chrono::steady_clock::now();
  for (const auto until = quiet_since + 20s; std::chrono::steady_clock::now() < until;) {
    if (busy()) quiet_since = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - quiet_since > 2s) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(busy());

  const auto edited = std::chrono::steady_clock::now();
  auto made = a->call("create_connection", {{"input", {{"name", "woken"}, {"host", "w.example"}, {"teamId", team}}}});
  ASSERT_TRUE(made) << made.error().display();
  bool arrived = false;
  while (!arrived && std::chrono::steady_clock::now() - edited < 10s) {
    std::this_thread::sleep_for(20ms);
    arrived = b->count("SELECT COUNT(*) FROM connections WHERE name = 'woken'") == 1;
  }
  ASSERT_TRUE(arrived);
  const auto took = std::chrono::steady_clock::now() - edited;
  // The settle time of a wake-up passes first; the round itself is quick on loopback.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 6s);
}

TEST_F(QuicPeersTest, BackOffAgainstANodeThatWentAwayAndSyncNowBypassesIt) {
  auto a = node("Alice");
  auto b = node("Bob");
  go_live(*a);
  go_live(*b);
  const auto team = create_team(*a);
  join(*a, *b, team);
  const std::string a_id = live_id(*a);
  run(net::stop(*a->state->net));

  auto options = sync_options();
  options.deadlines.dial = 1s;
  const std::int64_t expected[] = {30, 60, 120};
  for (std::uint32_t n = 1; n <= 3; ++n) {
    auto round = run(net::sync::run_round(live(*b).endpoint, live(*b).context, false, options));
    ASSERT_EQ(round.peers, 1u) << n;
    EXPECT_EQ(round.synced, 0u);
    ASSERT_EQ(round.errors.size(), 1u);
    const auto entry = live(*b).context->sync->backoff.at(a_id);
    EXPECT_EQ(entry.failures, n);
    EXPECT_EQ(entry.next_attempt, clock->load() + expected[n - 1] * 1000) << n;
    *clock += expected[n - 1] * 1000 - 1000;
    EXPECT_EQ(run(net::sync::run_round(live(*b).endpoint, live(*b).context, false, options)).peers, 0u) << n;
    *clock += 1000;
  }
  auto row = db::peers::get_peer(b->db.pool, a_id);
  ASSERT_TRUE(row && *row && (*row)->sync_error);

  // Back on its port: sync_now tries it at once, whatever the back-off, and a success ends it.
  *clock -= 1000;
  restart(*a);
  ASSERT_EQ(live_id(*a), a_id);
  add_connections(*a, team, 1, "back");
  auto now = b->call("sync_now");
  ASSERT_TRUE(now) << now.error().display();
  EXPECT_EQ((*now)["peers"], 1);
  EXPECT_EQ((*now)["synced"], 1) << now->dump();
  EXPECT_FALSE(live(*b).context->sync->backoff.contains(a_id));
  row = db::peers::get_peer(b->db.pool, a_id);
  EXPECT_FALSE((*row)->sync_error);
  EXPECT_EQ(b->count("SELECT COUNT(*) FROM connections WHERE name = 'back0'"), 1);
}

}  // namespace
}  // namespace bc::test
