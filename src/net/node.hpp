#pragma once
// The running peer node over the QUIC endpoint: it accepts connections and serves each on a
// task of its own, runs the node's long-lived task (the sync scheduler), and on shutdown closes
// the endpoint, cancels every task and waits for them to end.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/network.hpp"
#include "net/quic.hpp"
#include "net/settings.hpp"

namespace bc::net {

// Connections one remote node may have served at once; a further one is closed at once with
// application code 2 and the reason "busy".
inline constexpr std::size_t kMaxConnectionsPerPeer = 4;

class QuicNode final : public Node {
public:
  // Starts serving `endpoint`: every accepted connection goes to `serve` (none: it is closed),
  // and `task` runs until shutdown (none: nothing runs).
  static std::shared_ptr<QuicNode> start(asio::any_io_executor executor, std::shared_ptr<QuicEndpoint> endpoint,
                                         std::shared_ptr<const NodeContext> context, ConnectionHandler serve,
                                         NodeTask task);
  ~QuicNode() override;

  asio::awaitable<void> shutdown() override;
  std::shared_ptr<Endpoint> endpoint() const override;
  std::shared_ptr<const NodeContext> context() const override;
  const std::shared_ptr<QuicEndpoint>& quic() const;
  // Runs `work` as one more of the node's tasks, cancelled at shutdown like the others.
  void spawn_task(std::function<asio::awaitable<void>()> work);

  struct Shared;
  explicit QuicNode(std::shared_ptr<Shared> shared);

private:
  std::shared_ptr<Shared> shared_;
};

// Builds, binds and starts the node for `settings` (steps 7 to 15 of a start). The port warning,
// when another port had to be picked, comes back with the node.
struct StartedNode {
  std::shared_ptr<QuicNode> node;
  std::optional<std::string> warning;
};
asio::awaitable<Result<StartedNode>> start_node(Network& net, const NetSettings& settings);

}  // namespace bc::net
