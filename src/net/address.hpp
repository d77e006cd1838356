#pragma once
// A peer address as the user pastes it (or an invite carries it): a node id, optionally "@" and
// the addresses the device can be reached at (relay URLs, IP socket addresses, bare IPs, host
// names with or without a port), separated by commas or white space.
#include <asio/ip/udp.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace bc::net::address {

inline constexpr std::uint16_t kDefaultPort = 47474;
inline constexpr std::size_t kMaxAddresses = 16;

struct PeerAddress {
  std::string node_id;  // 64 lowercase hex digits
  std::vector<std::string> addresses;
};

// Validation errors: "That isn't a valid node ID (64 hex characters)", "Invalid relay URL: {}",
// "Invalid port in {}", "Invalid address: {}", "Too many addresses (16 at most)".
Result<PeerAddress> parse_peer_address(std::string_view text);

// A node id written as 64 lowercase hex digits, or as RFC 4648 base32 without padding (either
// case) of 32 bytes; the key must be a valid Ed25519 public key. Gives the 64 hex digits.
std::optional<std::string> read_node_id(std::string_view text);

// Whether `text` reads as a relay server's URL (http or https, with a host).
bool reads_as_relay_url(std::string_view text);

// An IP socket address in the stored form of an address list: "a.b.c.d:port" or "[v6]:port".
std::string socket_text(const asio::ip::udp::endpoint& at);

}  // namespace bc::net::address
