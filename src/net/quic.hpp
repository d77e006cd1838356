#pragma once
// The node's QUIC endpoint: ngtcp2 over two UDP sockets (IPv4 and IPv6, one port), TLS 1.3 by
// GnuTLS with raw Ed25519 public keys on both ends (the node key is the node id), one
// application protocol. Dialling pins the key of the node dialled; accepting requires a key and
// records it as the remote node id. All ngtcp2 and GnuTLS calls of one endpoint are serialised
// by its lock and never made from inside an ngtcp2 callback.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/protocol.hpp"
#include "net/status.hpp"
#include "net/transport.hpp"
#include "util/error.hpp"

namespace bc::net {

struct QuicOptions {
  // Bind 127.0.0.1 and ::1 instead of 0.0.0.0 and ::.
  bool loopback_only = false;
  // The UDP port of both sockets; 0 lets the system pick one (the IPv6 socket takes the IPv4's).
  std::uint16_t port = 0;
  // The application protocol offered and required (tests offer another).
  std::string alpn = std::string(protocol::kAlpn);
  // Present the node key when dialling (tests dial without one).
  bool present_key = true;
  // A connection without any packet for this long ends.
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds handshake_timeout{10'000};
  // Bounds that strangers meet before anything is known about them: connections other nodes
  // opened to this one, handshakes in progress from one IP address, and streams a peer may have
  // open on one connection at once.
  std::size_t max_incoming_connections = 512;
  std::size_t max_handshakes_per_address = 16;
  std::uint64_t max_streams_per_connection = 8;
  // The relay (a relay URL) this node registers with and dials through when a device's direct
  // addresses do not answer in time; empty: none.
  std::string relay_url;
  // How often the relay registration is renewed.
  std::chrono::milliseconds relay_keepalive{10'000};
  // With a relay: how long the direct addresses are tried before the relay is.
  std::chrono::milliseconds direct_budget{3'000};
  // Called (from the runtime, without locks held) when the relay registration comes or goes.
  std::function<void()> on_relay_change;
};

namespace quic_detail {
struct Core;
}

class QuicEndpoint final : public Endpoint, public AddressReport {
public:
  // Binds both sockets on `options.port`. Fails with Net carrying the system's description (the
  // port is in use, the address is not available).
  static Result<std::shared_ptr<QuicEndpoint>> bind(asio::any_io_executor executor,
                                                    std::span<const std::uint8_t> node_secret_key, QuicOptions options);
  ~QuicEndpoint() override;

  const std::string& node_id() const override;
  // Dials each direct address in turn until one handshake succeeds, then the address the node
  // last connected to this one from (when it did). With a relay, those direct addresses get
  // `direct_budget` and then the device is dialled through this node's own relay (the relay URLs
  // in `addresses` are not dialled: a node dials through its own relay only).
  asio::awaitable<Result<std::shared_ptr<Connection>>> connect(std::string node_id, PeerAddresses addresses) override;

  // An address lookup the endpoint asks, besides the addresses a dial is given, for where a node
  // may be reached (LAN discovery). Its answers are tried after the given addresses.
  using AddressLookup = std::function<std::vector<asio::ip::udp::endpoint>(std::string_view node_id)>;
  void add_address_lookup(AddressLookup lookup);

  // Waits for the next connection another node opened whose handshake has completed. Fails with
  // Net "endpoint closed" once the endpoint is closed. Supports terminal cancellation.
  asio::awaitable<Result<std::shared_ptr<Connection>>> accept();

  // The port of the IPv4 socket, when there is one.
  std::optional<std::uint16_t> port_v4() const;
  // The bound socket addresses (the wildcard or loopback address with the bound port).
  std::vector<asio::ip::udp::endpoint> local_endpoints() const;
  // The port of the IPv4 socket and the addresses the node is reachable on directly: each
  // address of the machine's interfaces that are up, of the family of a socket bound to the
  // wildcard address, with that socket's port (the bound address itself otherwise). No relay.
  LocalAddresses local_addresses() const override;
  // How many connections the endpoint holds (any state).
  std::size_t connection_count() const;

  // Closes every connection (application code 0, "endpoint closed"), both sockets and every
  // waiting call, and the relay link. Idempotent; also done by the destructor.
  void close();

  explicit QuicEndpoint(std::shared_ptr<quic_detail::Core> core);

private:
  std::shared_ptr<quic_detail::Core> core_;
  mutable std::mutex lookups_mu_;
  std::vector<AddressLookup> lookups_;
};

}  // namespace bc::net
