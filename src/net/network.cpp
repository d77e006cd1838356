#include "net/network.hpp"

#include "net/node.hpp"
#include "net/settings.hpp"
#include "util/log.hpp"
#include "util/notifier.hpp"
#include "util/time.hpp"
#include "vault/vault.hpp"

namespace bc::net {

const char* to_string(NetState s) {
  switch (s) {
    case NetState::Off: return "off";
    case NetState::Starting: return "starting";
    case NetState::Online: return "online";
    case NetState::Error: return "error";
  }
  return "off";
}

void set_state(Network& net, NetState state, std::optional<std::string> error, std::optional<std::string> warning) {
  {
    std::lock_guard lock(net.status_mu_);
    net.status_ = NodeStatus{state, std::move(error), std::move(warning)};
  }
  if (net.notifier) (*net.notifier)(false);
}

namespace {

// Peers found on the local network and not heard of for this long are forgotten at each start.
constexpr std::int64_t kStalePeerAgeMs = 2'592'000'000;

void prune_stale_peers(const db::Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return;
  (void)(*conn)->run(
      "DELETE FROM peers WHERE is_manual = 0 AND MAX(COALESCE(discovered_at, 0), COALESCE(last_seen, 0)) < ?",
      now_ms() - kStalePeerAgeMs);
}

}  // namespace

asio::awaitable<Status> start(Network& net) {
  auto guard = co_await net.node_lock.lock();
  // A start on a running node is a restart: the old node is gone before the new one binds, so
  // its port is free again.
  if (auto old = std::exchange(net.node, nullptr)) co_await old->shutdown();
  {
    std::lock_guard lock(net.nearby_mu);
    net.nearby.clear();
  }
  // Settings the node cannot read leave it in the error state; they are not logged.
  auto settings = load_settings(net.db);
  if (!settings) {
    set_state(net, NetState::Error, settings.error().display());
    co_return fail(settings.error());
  }
  // Networking turned off (the default), or no identity to run a node with: off, and nothing to
  // report.
  if (!settings->enabled || !net.vault || !net.vault->is_unlocked()) {
    set_state(net, NetState::Off);
    co_return Status{};
  }
  set_state(net, NetState::Starting);
  auto started = co_await start_node(net, *settings);
  Status outcome;
  if (started) {
    net.node = std::move(started->node);
    set_state(net, NetState::Online, std::nullopt, std::move(started->warning));
  } else {
    const auto& error = started.error();
    logger("brindlecrest_lib::net")->error("could not start peer networking: {}", error.display());
    set_state(net, NetState::Error, error.display());
    outcome = fail(error);
  }
  prune_stale_peers(net.db);
  co_return outcome;
}

asio::awaitable<Result<RunningNode>> running_node(Network& net) {
  auto guard = co_await net.node_lock.lock();
  if (!net.node) co_return fail(AppError::net("Peer networking is off"));
  co_return RunningNode{net.node->endpoint(), net.node->context()};
}

asio::awaitable<void> stop(Network& net) {
  {
    auto guard = co_await net.node_lock.lock();
    if (auto node = std::exchange(net.node, nullptr)) {
      logger("brindlecrest_lib::net")->info("peer networking off");
      co_await node->shutdown();
    }
  }
  {
    std::lock_guard lock(net.nearby_mu);
    net.nearby.clear();
  }
  set_state(net, NetState::Off);
}

}  // namespace bc::net
