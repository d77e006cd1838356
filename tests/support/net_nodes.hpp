#pragma once
// Peer nodes in one process over the in-memory transport: each with its own database, vault,
// identity and application state, its request server answering connections, and the command
// table reachable as on a real device (the node is set as the running node of its Network).
//
//   class MyTest : public bc::test::NetTest {};   (or a bc::test::Nodes of its own outside gtest)
//   TEST_F(MyTest, X) { auto a = node("Alice"); auto b = node("Bob"); ... a->call("create_team", ...) }
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "commands/dispatch.hpp"
#include "commands/table.hpp"
#include "net/network.hpp"
#include "net/server.hpp"
#include "net/sync.hpp"
#include "oplog/flush.hpp"
#include "support/db_fixture.hpp"
#include "support/memory_transport.hpp"
#include "util/notifier.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "util/ulid.hpp"
#include "vault/vault.hpp"

namespace bc::test {

class MemoryNode : public net::Node {
public:
  MemoryNode(std::shared_ptr<MemoryEndpoint> endpoint, std::shared_ptr<const net::NodeContext> ctx)
      : endpoint_(std::move(endpoint)), ctx_(std::move(ctx)) {}
  asio::awaitable<void> shutdown() override {
    endpoint_->shut();
    co_return;
  }
  std::shared_ptr<net::Endpoint> endpoint() const override { return endpoint_; }
  std::shared_ptr<const net::NodeContext> context() const override { return ctx_; }

private:
  std::shared_ptr<MemoryEndpoint> endpoint_;
  std::shared_ptr<const net::NodeContext> ctx_;
};

struct PeerNode {
  TestDb db;
  std::string name;
  std::shared_ptr<AppState> state;
  std::shared_ptr<MemoryEndpoint> endpoint;
  std::shared_ptr<const net::NodeContext> ctx;
  std::shared_ptr<std::atomic<int>> data_changed = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> network_changed = std::make_shared<std::atomic<int>>(0);

  const std::string& node_id() const { return ctx->node_id; }
  std::string user_id() const { return (*state->vault->keys())->user_id(); }

  // Runs one command through the command table and waits for its answer.
  Result<nlohmann::ordered_json> call(std::string command,
                                      nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
    auto done = std::make_shared<std::promise<Result<nlohmann::ordered_json>>>();
    auto answer = done->get_future();
    commands::Call c;
    c.name = std::move(command);
    c.args = std::move(args);
    commands::dispatch(commands::CommandTable::instance(), state, std::move(c),
                       [done](Result<nlohmann::ordered_json> r) { done->set_value(std::move(r)); });
    return answer.get();
  }

  std::int64_t count(std::string_view sql) const { return db.scalar(sql); }
};

// The nodes of one test or benchmark, their runtime and the transport between them.
class Nodes {
public:
  Nodes() {
    if (sodium_init() < 0) std::abort();
  }
  ~Nodes() { runtime->stop(); }
  Nodes(const Nodes&) = delete;
  Nodes& operator=(const Nodes&) = delete;

  // A device of a new user (or, with `same_user_as`, another device of that node's user).
  std::unique_ptr<PeerNode> node(const std::string& name, const PeerNode* same_user_as = nullptr) {
    auto n = std::make_unique<PeerNode>();
    n->name = name;
    auto notifier = std::make_shared<ChangeNotifier>(
        [data = n->data_changed, network = n->network_changed](std::string_view event, const nlohmann::ordered_json&) {
          if (event == "data-changed") ++*data;
          if (event == "network-changed") ++*network;
        });
    n->state = std::make_shared<AppState>();
    n->state->db = n->db.pool;
    n->state->vault = vault::Vault::create();
    n->state->runtime = runtime;
    n->state->notifier = notifier;
    n->state->net = std::make_shared<net::Network>(n->db.pool, n->state->vault, notifier);

    std::array<std::uint8_t, 64> secret{};
    std::string user = new_ulid();
    if (same_user_as) {
      auto other = *same_user_as->state->vault->keys();
      const auto s = other->identity_secret();
      std::copy(s.data(), s.data() + 64, secret.begin());
      user = other->user_id();
    } else {
      randombytes_buf(secret.data(), secret.size());
    }
    n->state->vault->unlock(vault::KeySet::from_secret(user, new_ulid(), secret));
    sodium_memzero(secret.data(), secret.size());
    auto keys = *n->state->vault->keys();
    {
      auto c = n->db.conn();
      EXPECT_TRUE(c->run("INSERT INTO app_settings (key, value) VALUES ('identity.user_id', ?)", user));
      EXPECT_TRUE(c->run("INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, "
                         "updated_at) VALUES (?, ?, ?, ?, 1, 1)",
                         user, name, std::span<const std::uint8_t>(keys->signing_public()),
                         std::span<const std::uint8_t>(keys->encryption_public())));
    }
    std::array<std::uint8_t, 32> personal_key{};
    randombytes_buf(personal_key.data(), personal_key.size());
    EXPECT_TRUE(n->state->vault->insert_team_key(n->db.personal_team_id(), 1, personal_key));

    const std::string node_id = MemoryNetwork::new_node_id();
    n->endpoint = network->add(node_id, runtime->executor());
    n->ctx = std::make_shared<net::NodeContext>(
        net::NodeContext{node_id, n->db.pool, n->state->vault, notifier, n->state->net->sync, n->state->net->pairing});
    auto handler = net::server::make_request_server(server_options);
    n->endpoint->on_accept([rt = runtime.get(), handler, ctx = n->ctx](std::shared_ptr<net::Connection> c) {
      rt->spawn(handler(ctx, std::move(c)));
    });
    n->state->net->node = std::make_shared<MemoryNode>(n->endpoint, n->ctx);
    net::set_state(*n->state->net, net::NetState::Online);
    return n;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime->block_on(std::move(task));
  }

  // `n` new connections in the team, signed into the log.
  void add_connections(PeerNode& node, const std::string& team, int n, const std::string& prefix = "c") {
    {
      auto c = node.db.conn();
      auto tx = db::Transaction::begin(*c, db::Transaction::Mode::Immediate);
      ASSERT_TRUE(tx);
      for (int i = 0; i < n; ++i)
        ASSERT_TRUE(c->run("INSERT INTO connections (id, team_id, name, host, port, created_at, updated_at) "
                           "VALUES (?, ?, ?, ?, 22, 1, 1)",
                           new_ulid(), team, prefix + std::to_string(i), "host" + std::to_string(i) + ".example"));
      ASSERT_TRUE(tx->commit());
    }
    auto flushed = run(oplog::flush(node.db.pool, node.state->vault));
    ASSERT_TRUE(flushed) << flushed.error().display();
  }

  // The team's connections, one line each, to compare two devices' stores.
  static std::string records(PeerNode& node, const std::string& team) {
    auto c = node.db.conn();
    auto st =
        c->prepare("SELECT id, name, host, port, notes, is_deleted FROM connections WHERE team_id = ? ORDER BY id");
    EXPECT_TRUE(st);
    st->bind(1, team);
    std::string out;
    while (*st->step())
      out += st->text(0) + "|" + st->text(1) + "|" + st->text(2) + "|" + std::to_string(st->int64(3)) + "|" +
             st->text(4) + "|" + std::to_string(st->int64(5)) + "\n";
    return out;
  }

  net::sync::SyncOptions sync_options() const {
    net::sync::SyncOptions o;
    o.now = [clock = clock] { return clock->load(); };
    return o;
  }

  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(4, 2);
  std::shared_ptr<MemoryNetwork> network = MemoryNetwork::create();
  net::server::ServerOptions server_options;
  // The wall clock the sync engine's back-off reads in these tests.
  std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
};

class NetTest : public ::testing::Test, public Nodes {};

}  // namespace bc::test
