#pragma once
// The relay's datagram format, read and written by this one codec on both sides (the relay
// server and a node's relay link). Every frame is one UDP datagram: the magic byte 0xBC, the
// version 1, the frame type, then a body of a fixed size for its type, or for Send and Recv a
// node id followed by one QUIC datagram of 1 to kMaxPayload bytes. Anything else does not read.
//
// Registration proves the node key without the relay keeping state for strangers: Hello names
// a node id; the relay answers with a Challenge whose nonce it can recompute from the sender's
// address, the node id and the time; Register carries that nonce and the node key's Ed25519
// signature over registration_message(). Replies are never larger than what they answer (Hello
// is padded), so the relay cannot be used to amplify traffic.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace bc::net::relay_wire {

inline constexpr std::uint8_t kMagic = 0xBC;
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 3;
// The largest QUIC datagram carried; relayed connections send 1200-byte datagrams at most.
inline constexpr std::size_t kMaxPayload = 1500;
inline constexpr std::size_t kMaxFrame = kHeaderSize + 32 + kMaxPayload;
// The UDP port a relay listens on by default.
inline constexpr std::uint16_t kDefaultPort = 7842;

using NodeKey = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

enum class Type : std::uint8_t {
  Hello = 1,
  Challenge = 2,
  Register = 3,
  Registered = 4,
  Refused = 5,
  Ping = 6,
  Pong = 7,
  NotRegistered = 8,
  Send = 9,
  Recv = 10,
  Unknown = 11,
};

// Why a relay refused a registration.
enum class RefusedReason : std::uint8_t { Full = 1, AddressFull = 2 };

struct Hello {
  NodeKey node{};
  bool operator==(const Hello&) const = default;
};
struct Challenge {
  NodeKey node{};
  Nonce nonce{};
  bool operator==(const Challenge&) const = default;
};
struct Register {
  NodeKey node{};
  Nonce nonce{};
  Signature signature{};
  bool operator==(const Register&) const = default;
};
struct Registered {
  NodeKey node{};
  std::uint16_t lease_seconds = 0;
  bool operator==(const Registered&) const = default;
};
struct Refused {
  NodeKey node{};
  RefusedReason reason = RefusedReason::Full;
  bool operator==(const Refused&) const = default;
};
struct Ping {
  NodeKey node{};
  bool operator==(const Ping&) const = default;
};
struct Pong {
  NodeKey node{};
  bool operator==(const Pong&) const = default;
};
// The sender's address holds no registration (the relay restarted, or the lease ran out).
struct NotRegistered {
  bool operator==(const NotRegistered&) const = default;
};
// Node to relay: forward `datagram` to the node registered as `to`.
struct Send {
  NodeKey to{};
  std::vector<std::uint8_t> datagram;
  bool operator==(const Send&) const = default;
};
// Relay to node: `datagram` from the registered node `from`.
struct Recv {
  NodeKey from{};
  std::vector<std::uint8_t> datagram;
  bool operator==(const Recv&) const = default;
};
// Relay to node: nothing is registered as `node`, so what was sent to it was dropped.
struct Unknown {
  NodeKey node{};
  bool operator==(const Unknown&) const = default;
};

using Frame =
    std::variant<Hello, Challenge, Register, Registered, Refused, Ping, Pong, NotRegistered, Send, Recv, Unknown>;

// The frame in `bytes`, or none when they are not exactly one well-formed frame.
std::optional<Frame> decode(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode(const Frame& frame);

// A Send frame written straight from a datagram (the node's send path), without a copy into a
// Frame first. Empty when the datagram is empty or larger than kMaxPayload.
std::vector<std::uint8_t> encode_send(const NodeKey& to, std::span<const std::uint8_t> datagram);

// What a node signs to register: the registration label, 0x00, then the nonce and the node id,
// each as a 4-byte big-endian length followed by its bytes.
std::vector<std::uint8_t> registration_message(const NodeKey& node, const Nonce& nonce);

}  // namespace bc::net::relay_wire
