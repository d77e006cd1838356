#pragma once
// What the peer protocol needs of the transport between two nodes: authenticated connections
// carrying bidirectional streams. The QUIC endpoint implements it; tests may implement it in
// memory. Every exchange is one stream opened by the client: one message each way, each ended by
// finishing that direction.
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace bc::net {

// Every awaiting call below supports asio's terminal per-operation cancellation, so a caller can
// race it against a timer with `||`; a cancelled read or write resets its stream.

// One bidirectional stream. Calls on one stream are not made concurrently.
class Stream {
public:
  virtual ~Stream() = default;

  // Sends all of `bytes`. Fails with Net "sending stopped by peer: error {code}", "connection
  // lost" or "closed stream".
  virtual asio::awaitable<Status> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Ends the sending direction; the reader then sees the end of the message.
  virtual asio::awaitable<Status> finish() = 0;
  // Reads the receiving direction to its end, at most `max_bytes`: more fails with Net "stream too
  // long" (and resets the stream); a transport failure is Net "read error: {description}".
  virtual asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(std::size_t max_bytes) = 0;
  // Abandons both directions at once, telling the peer `code`.
  virtual void reset(std::uint64_t code) = 0;
};

// One authenticated connection to another node. The remote node id is the peer's raw Ed25519
// public key, proven in the handshake, as 64 lowercase hex digits.
class Connection {
public:
  virtual ~Connection() = default;

  virtual const std::string& remote_node_id() const = 0;
  // Opens a stream towards the peer. Fails with Net and the description of the connection's end.
  virtual asio::awaitable<Result<std::shared_ptr<Stream>>> open_stream() = 0;
  // Waits for the next stream the peer opens. Fails with Net once the connection has ended.
  virtual asio::awaitable<Result<std::shared_ptr<Stream>>> accept_stream() = 0;
  // Keying material both ends derive equally from the handshake (TLS exporter).
  virtual Result<std::vector<std::uint8_t>> export_keying_material(std::string_view label,
                                                                   std::span<const std::uint8_t> context,
                                                                   std::size_t length) const = 0;
  // Closes the connection with an application code and reason; streams in flight fail.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  // The peer's UDP address when the connection runs directly between the two nodes: where the
  // peer proved its key. None through a relay, or on a transport without such addresses.
  virtual std::optional<asio::ip::udp::endpoint> remote_address() const { return std::nullopt; }
};

// Where a peer may be reached: direct socket addresses and relay URLs. Empty leaves the finding
// of the node to the endpoint's own address lookup.
struct PeerAddresses {
  std::vector<asio::ip::udp::endpoint> direct;
  std::vector<std::string> relays;
};

// This node's endpoint, as far as dialling other nodes goes.
class Endpoint {
public:
  virtual ~Endpoint() = default;

  // This node's id: its public key as 64 lowercase hex digits.
  virtual const std::string& node_id() const = 0;
  // Dials `node_id` (64 lowercase hex digits): the handshake proves the peer holds that key and
  // agrees on the application protocol. Fails with Net "Could not connect: {description}"; the
  // caller puts the deadline around it.
  virtual asio::awaitable<Result<std::shared_ptr<Connection>>> connect(std::string node_id,
                                                                       PeerAddresses addresses) = 0;
};

}  // namespace bc::net
