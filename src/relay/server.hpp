#pragma once
// The relay server: nodes that cannot reach each other directly exchange their QUIC datagrams
// through it. A node registers its node id by proving its key (net/relay_wire.hpp); a registered
// node's Send frames go to the node registered under the target id as Recv frames naming the
// sender. The relay sees node ids and encrypted QUIC datagrams only: encryption and the peers'
// authentication stay end to end. It keeps nothing but its live registrations, each with its
// lease and its sender's rate budget, and drops whatever exceeds its limits.
#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/error.hpp"

namespace bc::relay {

struct RelayLimits {
  // Registrations held at once, in all and from one IP address.
  std::size_t max_nodes = 10'000;
  std::size_t max_nodes_per_address = 32;
  // Each registered node's sending budget: bytes per second, refilled continuously, with one
  // second's worth as the burst. A frame counts at least 64 bytes. Unknown-target notices are
  // paid from the same budget.
  std::uint64_t bytes_per_second = 16 * 1024 * 1024;
  // A registration lapses this long after its last Register or Ping.
  std::chrono::seconds lease{60};
};

// What the relay counted since it started.
struct RelayStats {
  std::size_t registered = 0;  // live registrations now
  std::uint64_t forwarded = 0;
  std::uint64_t refused_full = 0;       // registrations refused by max_nodes or max_nodes_per_address
  std::uint64_t bad_proofs = 0;         // Register frames whose nonce or signature did not check
  std::uint64_t dropped_malformed = 0;  // datagrams that are not a frame (oversized ones included)
  std::uint64_t dropped_unregistered = 0;
  std::uint64_t dropped_unknown = 0;  // to a node id nobody holds
  std::uint64_t dropped_rate = 0;     // over the sender's budget
};

class RelayServer {
public:
  // Binds one UDP socket per address and starts serving them. Fails with Net carrying the
  // system's description when an address cannot be bound.
  static Result<std::shared_ptr<RelayServer>> start(asio::any_io_executor executor,
                                                    std::vector<asio::ip::udp::endpoint> listen, RelayLimits limits);
  ~RelayServer();

  std::vector<asio::ip::udp::endpoint> local_endpoints() const;
  RelayStats stats() const;
  // Stops serving and closes the sockets. Idempotent; also done by the destructor.
  void close();

  struct Core;
  explicit RelayServer(std::shared_ptr<Core> core);

private:
  std::shared_ptr<Core> core_;
};

}  // namespace bc::relay
