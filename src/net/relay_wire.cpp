/*
 * Turns relay frames into datagram bytes and back. encode() visits the variant with Encoder, which
 * writes the three header bytes through a Writer and then the fields in wire order; decode()
 * checks header, type and body length before it cuts a field out. The layout is thus spelled out
 * in body_size(), Encoder and decode(), and the three have to change together. No state is kept:
 * malformed input gives nullopt, and a Send or Recv datagram of unusable size gives an empty
 * vector.
 */
#include "net/relay_wire.hpp"

#include <algorithm>
#include <string_view>

#include "util/big_endian.hpp"

namespace bc::net::relay_wire {
namespace {

// These bytes are part of what gets signed, so two sides with different labels would build
// different messages for the same registration.
constexpr std::string_view kRegistrationLabel = "brindlecrest relay registration v1";

// Body sizes of the fixed frames; Send and Recv are a node id and a datagram.
constexpr std::size_t body_size(Type t) {
  switch (t) {
    case Type::Hello: return 64;  // the node id, then 32 bytes of padding (as long as a Challenge)
    case Type::Challenge: return 64;
    case Type::Register: return 128;
    case Type::Registered: return 34;
    case Type::Refused: return 33;
    case Type::Ping: return 32;
    case Type::Pong: return 32;
    case Type::NotRegistered: return 0;
    case Type::Unknown: return 32;
    case Type::Send:
    case Type::Recv: return 0;
  }
  return 0;
}

// Has no bounds check of its own: the caller must ensure at + N <= b.size(). decode() calls it
// only once the body length is verified.
template <std::size_t N>
std::array<std::uint8_t, N> take(std::span<const std::uint8_t> b, std::size_t at) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
  return out;
}

struct Writer {
  std::vector<std::uint8_t> out;
  // `body` only sizes the reservation; nothing checks that the fields put afterwards add up to it.
  // A wrong count costs an allocation at most, but a missing field makes a frame that decode()
  // turns down.
  explicit Writer(Type t, std::size_t body) {
    out.reserve(kHeaderSize + body);
    out.push_back(kMagic);
    out.push_back(kVersion);
    out.push_back(static_cast<std::uint8_t>(t));
  }
  template <std::size_t N>
  void put(const std::array<std::uint8_t, N>& a) {
    out.insert(out.end(), a.begin(), a.end());
  }
  void put(std::span<const std::uint8_t> s) { out.insert(out.end(), s.begin(), s.end()); }
};

struct Encoder {
  std::vector<std::uint8_t> operator()(const Hello& f) const {
    Writer w(Type::Hello, 64);
    w.put(f.node);
    // Appends the 32 zero bytes decode() insists on, for 3 + 32 + 32 = 67 bytes in all.
    w.out.resize(w.out.size() + 32, 0);
    return w.out;
  }
  std::vector<std::uint8_t> operator()(const Challenge& f) const {
    Writer w(Type::Challenge, 64);
    w.put(f.node);
    w.put(f.nonce);
    return w.out;
  }
  std::vector<std::uint8_t> operator()(const Register& f) const {
    Writer w(Type::Register, 128);
    w.put(f.node);
    w.put(f.nonce);
    w.put(f.signature);
    return w.out;
  }
  std::vector<std::uint8_t> operator()(const Registered& f) const {
    Writer w(Type::Registered, 34);
    w.put(f.node);
    // High byte first: a lease of 300 goes out as 0x01 0x2C, and decode() rebuilds (1 << 8) | 44 =
    // 300.
    w.out.push_back(static_cast<std::uint8_t>(f.lease_seconds >> 8));
    w.out.push_back(static_cast<std::uint8_t>(f.lease_seconds));
    return w.out;
  }
  std::vector<std::uint8_t> operator()(const Refused& f) const {
    Writer w(Type::Refused, 33);
    w.put(f.node);
    w.out.push_back(static_cast<std::uint8_t>(f.reason));
    return w.out;
  }
  std::vector<std::uint8_t> operator()(const Ping& f) const {
    Writer w(Type::Ping, 32);
    w.put(f.node);
    return w.out;
  }
  std::vector<std::uint8_t> operator()(const Pong& f) const {
    Writer w(Type::Pong, 32);
    w.put(f.node);
    return w.out;
  }
  std::vector<std::uint8_t> operator()(const NotRegistered&) const { return Writer(Type::NotRegistered, 0).out; }
  std::vector<std::uint8_t> operator()(const Send& f) const { return encode_send(f.to, f.datagram); }
  std::vector<std::uint8_t> operator()(const Recv& f) const {
    // An empty vector means no frame was made, so a caller has to check for it before sending.
    if (f.datagram.empty() || f.datagram.size() > kMaxPayload) return {};
    Writer w(Type::Recv, 32 + f.datagram.size());
    w.put(f.from);
    w.put(f.datagram);
    return w.out;
  }
  std::vector<std::uint8_t> operator()(const Unknown& f) const {
    Writer w(Type::Unknown, 32);
    w.put(f.node);
    return w.out;
  }
};

}  // namespace

std::optional<Frame> decode(std::span<const std::uint8_t> b) {
  if (b.size() < kHeaderSize || b.size() > kMaxFrame || b[0] != kMagic || b[1] != kVersion) return std::nullopt;
  const std::uint8_t raw = b[2];
  // Relies on the Type values running from 1 to 11 without a gap; a new last type needs this bound
  // moved.
  if (raw < static_cast<std::uint8_t>(Type::Hello) || raw > static_cast<std::uint8_t>(Type::Unknown))
    return std::nullopt;
  const auto type = static_cast<Type>(raw);
  const std::size_t body = b.size() - kHeaderSize;
  if (type == Type::Send || type == Type::Recv) {
    // At least one datagram byte must follow the node id, so the body runs from 33 to 1532 bytes.
    if (body <= 32 || body > 32 + kMaxPayload) return std::nullopt;
    std::vector<std::uint8_t> datagram(b.begin() + kHeaderSize + 32, b.end());
    if (type == Type::Send) return Send{take<32>(b, kHeaderSize), std::move(datagram)};
    return Recv{take<32>(b, kHeaderSize), std::move(datagram)};
  }
  // An exact match, not a minimum: trailing bytes are refused, and the fixed offsets below stay
  // inside the buffer.
  if (body != body_size(type)) return std::nullopt;
  constexpr std::size_t at = kHeaderSize;
  switch (type) {
    case Type::Hello:
      // The padding is zeros, so that a frame has one form only.
      if (!std::all_of(b.begin() + at + 32, b.end(), [](std::uint8_t x) { return x == 0; })) return std::nullopt;
      return Hello{take<32>(b, at)};
    case Type::Challenge: return Challenge{take<32>(b, at), take<32>(b, at + 32)};
    case Type::Register: return Register{take<32>(b, at), take<32>(b, at + 32), take<64>(b, at + 64)};
    case Type::Registered:
      return Registered{take<32>(b, at), static_cast<std::uint16_t>((b[at + 32] << 8) | b[at + 33])};
    case Type::Refused: {
      const std::uint8_t r = b[at + 32];
      // Checked before the cast, so that a decoded Refused holds only a named reason.
      if (r != static_cast<std::uint8_t>(RefusedReason::Full) &&
          r != static_cast<std::uint8_t>(RefusedReason::AddressFull))
        return std::nullopt;
      return Refused{take<32>(b, at), static_cast<RefusedReason>(r)};
    }
    case Type::Ping: return Ping{take<32>(b, at)};
    case Type::Pong: return Pong{take<32>(b, at)};
    case Type::NotRegistered: return NotRegistered{};
    case Type::Unknown: return Unknown{take<32>(b, at)};
    case Type::Send:
    case Type::Recv: break;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> encode(const Frame& frame) { return std::visit(Encoder{}, frame); }

std::vector<std::uint8_t> encode_send(const NodeKey& to, std::span<const std::uint8_t> datagram) {
  if (datagram.empty() || datagram.size() > kMaxPayload) return {};
  Writer w(Type::Send, 32 + datagram.size());
  w.put(to);
  w.put(datagram);
  return w.out;
}

std::vector<std::uint8_t> registration_message(const NodeKey& node, const Nonce& nonce) {
  std::vector<std::uint8_t> out(kRegistrationLabel.begin(), kRegistrationLabel.end());
  // With the 34-byte label the message is 34 + 1 + 36 + 36 = 107 bytes. The nonce comes before the
  // node id here, the reverse of their order in a Register body.
  out.push_back(0);
  for (std::span<const std::uint8_t> field :
       {std::span<const std::uint8_t>(nonce), std::span<const std::uint8_t>(node)}) {
    std::uint8_t len[4];
    store_u32_be(len, static_cast<std::uint32_t>(field.size()));
    out.insert(out.end(), len, len + 4);
    out.insert(out.end(), field.begin(), field.end());
  }
  return out;
}

}  // namespace bc::net::relay_wire
