// The relay's frame codec (strict: one form per frame, every size fixed or bounded) and the
// reading of a relay URL into the relay's host and UDP port.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/relay_link.hpp"
#include "net/relay_wire.hpp"

namespace bc::net {
namespace {

namespace wire = relay_wire;

// Builds relay frames both as typed values and as raw bytes, and checks that the codec accepts the
// exact forms and turns down the rest. The small helpers assemble a three-byte head and a body of
// chosen length, so a malformed frame can be one byte or one field away from a good one. The URL
// tests are separate from the codec: they compare the parsed target with an expected host, or with
// no target. The tests share no state and need no order.
std::vector<std::uint8_t> header(wire::Type t) { return {wire::kMagic, wire::kVersion, static_cast<std::uint8_t>(t)}; }

// The fill goes only into the added bytes; the head keeps its values. For example, a Ping header
// with a body of 31 gives 3 + 31 = 34 bytes, one short of a whole Ping.
std::vector<std::uint8_t> with(std::vector<std::uint8_t> head, std::size_t body, std::uint8_t fill = 0) {
  head.resize(head.size() + body, fill);
  return head;
}

TEST(RelayWire, EveryFrameWritesAndReadsBack) {
  // Key, nonce and signature get different fill bytes, so a codec that mixed up two of these
  // fields would not read back an equal frame.
  wire::NodeKey node{};
  node.fill(7);
  wire::Nonce nonce{};
  nonce.fill(9);
  wire::Signature sig{};
  sig.fill(3);
  const std::vector<wire::Frame> frames = {
      wire::Hello{node},
      wire::Challenge{node, nonce},
      wire::Register{node, nonce, sig},
      wire::Registered{node, 60},
      wire::Refused{node, wire::RefusedReason::AddressFull},
      wire::Ping{node},
      wire::Pong{node},
      wire::NotRegistered{},
      wire::Send{node, std::vector<std::uint8_t>(wire::kMaxPayload, 0x40)},
      wire::Recv{node, {0xc0}},
      wire::Unknown{node},
  };
  for (const auto& f : frames) {
    const auto bytes = wire::encode(f);
    // An empty result is how encoding reports failure, so it is ruled out before decoding. The
    // variant index in the message tells which frame failed.
    ASSERT_FALSE(bytes.empty()) << f.index();
    auto back = wire::decode(bytes);
    ASSERT_TRUE(back) << f.index();
    EXPECT_EQ(*back, f) << f.index();
  }
}

TEST(RelayWire, RefusesEverythingButExactFrames) {
  // Most sizes sit right beside a valid one, so a loose length check would let them in: a Ping
  // body is 32 bytes, hence 31 and 33. The Refused case has its full 33 bytes and fails on its
  // reason byte, which is 0.
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"empty", {}},
      {"header only of a frame with a body", header(wire::Type::Ping)},
      {"wrong magic", with({0xBD, wire::kVersion, 6}, 32)},
      {"wrong version", with({wire::kMagic, 2, 6}, 32)},
      {"type 0", with({wire::kMagic, wire::kVersion, 0}, 32)},
      {"type past the last", with({wire::kMagic, wire::kVersion, 12}, 32)},
      {"ping one byte short", with(header(wire::Type::Ping), 31)},
      {"ping one byte long", with(header(wire::Type::Ping), 33)},
      {"hello without its padding", with(header(wire::Type::Hello), 32)},
      {"hello with padding that is not zero", with(header(wire::Type::Hello), 64, 1)},
      {"register one byte short", with(header(wire::Type::Register), 127)},
      {"refused for no reason", with(header(wire::Type::Refused), 33, 0)},
      {"send with no datagram", with(header(wire::Type::Send), 32)},
      {"send with a datagram past the bound", with(header(wire::Type::Send), 32 + wire::kMaxPayload + 1)},
      {"recv with a datagram past the bound", with(header(wire::Type::Recv), 32 + wire::kMaxPayload + 1)},
      {"not-registered with a body", with(header(wire::Type::NotRegistered), 1)},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(wire::decode(bytes)) << name;
  // Writing refuses what could not be read.
  EXPECT_TRUE(wire::encode_send({}, {}).empty());
  EXPECT_TRUE(wire::encode_send({}, std::vector<std::uint8_t>(wire::kMaxPayload + 1)).empty());
}

TEST(RelayWire, TheRegistrationMessageBindsNodeAndNonce) {
  wire::NodeKey a{}, b{};
  // The two keys differ in their first byte only and the two nonces in their last, so a message
  // that dropped either field would compare equal.
  b[0] = 1;
  wire::Nonce n{}, m{};
  m[31] = 1;
  EXPECT_NE(wire::registration_message(a, n), wire::registration_message(b, n));
  EXPECT_NE(wire::registration_message(a, n), wire::registration_message(a, m));
}

TEST(RelayTarget, TheUrlsHostWithTheRelayPort) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"https://relay.example.com", "relay.example.com"},
      {"https://relay.example.com/", "relay.example.com"},
      {"https://relay.example.com:443/path?x#y", "relay.example.com"},
      {"HTTPS://Relay.Example.com", "Relay.Example.com"},
      {"http://192.0.2.7:8080", "192.0.2.7"},
      {"https://[2001:db8::7]:443", "2001:db8::7"},
      {"https://user@relay.example.com", "relay.example.com"},
      {"https://", std::nullopt},
      {"https://:443", std::nullopt},
      {"https://[zz::1]", std::nullopt},
      {"https://[::1", std::nullopt},
      {"relay.example.com", std::nullopt},
      {"ftp://relay.example.com", std::nullopt},
      {"https://relay example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto t = relay_target(c.url);
    // Stops the test on a mismatch, because the host comparison below dereferences the expected
    // value.
    ASSERT_EQ(t.has_value(), c.host.has_value()) << c.url;
    if (!t) continue;
    EXPECT_EQ(t->host, *c.host) << c.url;
    // The port is fixed: 443 or 8080 in the URL does not carry over. The URL itself is kept
    // unchanged, with its path and letter case.
    EXPECT_EQ(t->port, 7842) << c.url;
    EXPECT_EQ(t->url, c.url);
  }
}

}  // namespace
}  // namespace bc::net
