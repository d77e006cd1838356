#pragma once
// A node's link to its relay: one UDP socket to the relay's address, the registration that
// proves the node key (renewed by pings, made again whenever the relay has forgotten it, as
// after a restart), and the relay's framing of the node's QUIC datagrams. The QUIC endpoint sends
// a relayed connection's datagrams through send() and gets the ones relayed to it from the
// `datagram` handler; what the datagrams carry stays between the two nodes.
#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/relay_wire.hpp"

namespace bc::net {

// The relay a relay URL names: its host, and the relay's UDP port (always kDefaultPort: a port
// in the URL belongs to the URL's own scheme, not to the relay's datagrams).
struct RelayTarget {
  std::string url;
  std::string host;
  std::uint16_t port = relay_wire::kDefaultPort;
};
// None when the text is not an http or https URL with a host.
std::optional<RelayTarget> relay_target(std::string_view url);

struct RelayLinkOptions {
  // Bind the link's socket to the loopback address of the relay's family.
  bool loopback_only = false;
  // How often a registered link pings the relay; three silent intervals mean the relay is gone.
  std::chrono::milliseconds keepalive{10'000};
};

class RelayLink : public std::enable_shared_from_this<RelayLink> {
public:
  using NodeKey = relay_wire::NodeKey;
  // Called without any lock of the link held, on the endpoint's executor.
  struct Handlers {
    std::function<void(const NodeKey& from, std::span<const std::uint8_t> datagram)> datagram;
    std::function<void(const NodeKey& node)> unknown;  // the relay holds no registration for it
    std::function<void()> changed;                     // registered, or no longer
  };

  // Starts resolving the relay and registering with it. `secret_key` is the node's 64-byte
  // Ed25519 secret key (libsodium form).
  static std::shared_ptr<RelayLink> start(asio::any_io_executor executor, RelayTarget target,
                                          std::span<const std::uint8_t> secret_key, RelayLinkOptions options,
                                          Handlers handlers);
  ~RelayLink();

  const RelayTarget& target() const;
  // Whether the relay holds this node's registration (as far as the link heard last).
  bool connected() const;
  // Hands one QUIC datagram to the relay for `to`; false when the link is not registered or the
  // datagram is too large to relay.
  bool send(const NodeKey& to, std::span<const std::uint8_t> datagram);
  // Stops the link and closes its socket. Idempotent; the handlers are not called afterwards.
  void close();

  struct State;
  explicit RelayLink(std::shared_ptr<State> state);

private:
  std::shared_ptr<State> s_;
};

}  // namespace bc::net
