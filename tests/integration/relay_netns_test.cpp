// Three network namespaces made by the test (root only; skipped elsewhere): Alice's and Bob's
// devices each on a link of their own to a relay host that does not forward between its links,
// so neither device can reach the other. With the relay mode "Custom" pointing at the relay (each
// by the relay's address on its own link), a change on Alice's device reaches Bob's, also after
// the relay restarted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/peers.hpp"
#include "db/sqlite.hpp"
#include "net/network.hpp"
#include "net/server.hpp"
#include "net/settings.hpp"
#include "net/status.hpp"
#include "net/sync.hpp"
#include "oplog/flush.hpp"
#include "support/net_nodes.hpp"
#include "util/ulid.hpp"

extern char** environ;

namespace bc::test {
namespace {

using namespace std::chrono_literals;

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The three namespaces and their links, removed again with the fixture.
class Namespaces {
public:
  Namespaces() {
    const std::string id = std::to_string(::getpid());
    a_ = "bc-relay-a-" + id;
    b_ = "bc-relay-b-" + id;
    r_ = "bc-relay-r-" + id;
    ok_ = sh("ip netns add " + a_) == 0 && sh("ip netns add " + b_) == 0 && sh("ip netns add " + r_) == 0 &&
          link(a_, "bca" + id, "bcra" + id, "10.201.1.2/24", "10.201.1.1/24") &&
          link(b_, "bcb" + id, "bcrb" + id, "10.201.2.2/24", "10.201.2.1/24") &&
          sh("ip netns exec " + r_ + " ip link set lo up") == 0 &&
          sh("ip netns exec " + r_ + " sysctl -w net.ipv4.ip_forward=0") == 0;
  }
  ~Namespaces() {
    for (const auto& ns : {a_, b_, r_}) sh("ip netns del " + ns);
  }
  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  const std::string& r() const { return r_; }

private:
  // A veth pair between `ns` (address `inner`) and the relay's namespace (address `outer`).
  bool link(const std::string& ns, const std::string& dev, const std::string& peer, const std::string& inner,
            const std::string& outer) {
    return sh("ip link add " + dev + " netns " + ns + " type veth peer name " + peer + " netns " + r_) == 0 &&
           sh("ip netns exec " + ns + " ip addr add " + inner + " dev " + dev) == 0 &&
           sh("ip netns exec " + ns + " ip link set " + dev + " up") == 0 &&
           sh("ip netns exec " + ns + " ip link set lo up") == 0 &&
           sh("ip netns exec " + r_ + " ip addr add " + outer + " dev " + peer) == 0 &&
           sh("ip netns exec " + r_ + " ip link set " + peer + " up") == 0;
  }

  std::string a_, b_, r_;
  bool ok_ = false;
};

// A runtime whose threads live in the namespace `ns`: every socket its tasks open is in there.
std::shared_ptr<Runtime> runtime_in(const std::string& ns) {
  std::shared_ptr<Runtime> rt;
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) rt = std::make_shared<Runtime>(2, 1);
  });
  t.join();
  return rt;
}

// The relay program in the relay's namespace, listening on every address there.
class NamespacedRelay {
public:
  explicit NamespacedRelay(std::string ns) : ns_(std::move(ns)) {}
  ~NamespacedRelay() { stop(); }
  bool start() {
    std::vector<std::string> args = {
        "ip", "netns", "exec", ns_, std::string(BC_BINARY_DIR) + "/brindlecrest-relay", "--listen", "0.0.0.0:7842"};
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const bool spawned = posix_spawnp(&pid_, "ip", &fa, nullptr, av.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    if (!spawned) pid_ = -1;
    return spawned;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

private:
  std::string ns_;
  pid_t pid_ = -1;
};

class RelayNamespacesTest : public NetTest {
protected:
  RelayNamespacesTest() {
    server_options.read_deadline = 5s;
    server_options.close_grace = 200ms;
  }

  net::RunningNode go_live(PeerNode& n, Runtime& rt, const std::string& relay_url) {
    auto& network = *n.state->net;
    network.node = nullptr;
    network.sync_scheduler = false;
    network.relay_keepalive = 200ms;
    network.serve_connection = net::server::make_request_server(server_options);
    {
      auto c = n.db.conn();
      EXPECT_TRUE(
          c->run("INSERT INTO app_settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET "
                 "value = excluded.value",
                 net::kSettingsKey,
                 R"({"enabled":true,"discovery":false,"port":0,"relay":"custom","relayUrl":")" + relay_url + R"("})"));
    }
    EXPECT_TRUE(rt.block_on(net::start(network)));
    auto live = rt.block_on(net::running_node(network));
    EXPECT_TRUE(live) << live.error().display();
    return *live;
  }

  static bool relay_connected_within(PeerNode& n, Runtime& rt, bool want, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (rt.block_on(net::status(*n.state->net)).relay_connected == want) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  static void add_rows(PeerNode& n, Runtime& rt, const std::string& team, int count, const std::string& prefix) {
    {
      auto c = n.db.conn();
      auto tx = db::Transaction::begin(*c, db::Transaction::Mode::Immediate);
      ASSERT_TRUE(tx);
      for (int i = 0; i < count; ++i)
        ASSERT_TRUE(c->run("INSERT INTO connections (id, team_id, name, host, port, created_at, updated_at) "
                           "VALUES (?, ?, ?, 'h.example', 22, 1, 1)",
                           new_ulid(), team, prefix + std::to_string(i)));
      ASSERT_TRUE(tx->commit());
    }
    ASSERT_TRUE(rt.block_on(oplog::flush(n.db.pool, n.state->vault)));
  }
};

TEST_F(RelayNamespacesTest, AChangeCrossesTheRelayBetweenDevicesThatCannotReachEachOther) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces ns;
  if (!ns.ok()) GTEST_SKIP() << "could not make network namespaces here";
  auto rt_a = runtime_in(ns.a());
  auto rt_b = runtime_in(ns.b());
  ASSERT_TRUE(rt_a && rt_b);
  NamespacedRelay relay(ns.r());
  ASSERT_TRUE(relay.start());

  // Both devices are made (and Bob joins Alice's team) over the in-memory transport, each on the
  // runtime of its namespace.
  const auto home = runtime;
  runtime = rt_a;
  auto a = node("Alice");
  runtime = rt_b;
  auto b = node("Bob");
  runtime = home;
  auto team = a->call("create_team", {{"name", "Ops"}, {"description", ""}});
  ASSERT_TRUE(team) << team.error().display();
  const std::string team_id = (*team)["teamId"];
  auto invite = a->call("create_invite", {{"teamId", team_id}, {"role", "EDITOR"}, {"hours", 24}});
  ASSERT_TRUE(invite);
  ASSERT_TRUE(b->call("join_team", {{"token", (*invite)["token"]}}));

  const auto live_a = go_live(*a, *rt_a, "https://10.201.1.1");
  const auto live_b = go_live(*b, *rt_b, "https://10.201.2.1");
  ASSERT_TRUE(relay_connected_within(*a, *rt_a, true, 10s));
  ASSERT_TRUE(relay_connected_within(*b, *rt_b, true, 10s));

  // Bob adds Alice by the address she shares: her direct address (which Bob cannot reach) and
  // her relay.
  const auto status_a = rt_a->block_on(net::status(*a->state->net));
  ASSERT_TRUE(status_a.share_address);
  EXPECT_NE(status_a.share_address->find("10.201.1.2:"), std::string::npos) << *status_a.share_address;
  EXPECT_EQ(status_a.addresses.back(), "https://10.201.1.1");
  ASSERT_TRUE(db::peers::add_manual(b->db.pool, live_a.context->node_id, status_a.addresses));

  add_rows(*a, *rt_a, team_id, 100, "first");
  auto first =
      rt_b->block_on(net::sync::sync_device(live_b.endpoint, live_b.context, live_a.context->node_id, sync_options()));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(b->count(("SELECT COUNT(*) FROM connections WHERE team_id = '" + team_id + "'").c_str()), 100);

  // The relay restarts: both devices register again and the next change crosses it too.
  relay.stop();
  ASSERT_TRUE(relay_connected_within(*a, *rt_a, false, 5s));
  ASSERT_TRUE(relay.start());
  ASSERT_TRUE(relay_connected_within(*a, *rt_a, true, 10s));
  ASSERT_TRUE(relay_connected_within(*b, *rt_b, true, 10s));
  add_rows(*a, *rt_a, team_id, 10, "second");
  auto second =
      rt_b->block_on(net::sync::sync_device(live_b.endpoint, live_b.context, live_a.context->node_id, sync_options()));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(b->count(("SELECT COUNT(*) FROM connections WHERE team_id = '" + team_id + "'").c_str()), 110);

  rt_a->block_on(net::stop(*a->state->net));
  rt_b->block_on(net::stop(*b->state->net));
  relay.stop();
}

}  // namespace
}  // namespace bc::test
