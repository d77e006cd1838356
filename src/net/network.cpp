#include "net/network.hpp"

#include "net/settings.hpp"
#include "util/log.hpp"
#include "util/notifier.hpp"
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

asio::awaitable<Status> start(Network& net) {
  auto guard = co_await net.node_lock.lock();
  if (net.node) co_return Status{};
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
  // The peer node is not part of this build: say so instead of pretending to be online.
  const auto error = AppError::net("peer networking is not available in this version yet");
  logger("brindlecrest_lib::net")->error("could not start peer networking: {}", error.display());
  set_state(net, NetState::Error, error.display());
  co_return fail(error);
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
