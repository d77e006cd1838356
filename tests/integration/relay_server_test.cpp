// The relay server on loopback, spoken to frame by frame by nodes made in the test: what it
// forwards, and what its limits make it refuse or drop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/relay_wire.hpp"
#include "relay/server.hpp"
#include "util/runtime.hpp"

namespace bc::test {
namespace {

namespace wire = net::relay_wire;
using asio::ip::udp;

// A node as the relay sees it: a UDP socket on one loopback address and an Ed25519 key.
class RawNode {
public:
  explicit RawNode(const std::string& ip = "127.0.0.1") {
    crypto_sign_keypair(pk_.data(), sk_.data());
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawNode() { ::close(fd_); }

  const wire::NodeKey& id() const { return pk_; }

  void send_raw(const udp::endpoint& relay, const std::vector<std::uint8_t>& bytes) const {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(relay.data()),
             static_cast<socklen_t>(relay.size()));
  }
  void send(const udp::endpoint& relay, const wire::Frame& f) const { send_raw(relay, wire::encode(f)); }

  // The next frame that arrives within `ms`.
  std::optional<wire::Frame> next(int ms = 500) const {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::uint8_t> buf(4096);
    const auto n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return wire::decode(buf);
  }

  // Hello, then Register for `as` (this node's own id unless given) signed with this node's key.
  std::optional<wire::Frame> register_with(const udp::endpoint& relay, std::optional<wire::NodeKey> as = {}) const {
    const wire::NodeKey node = as.value_or(pk_);
    send(relay, wire::Hello{node});
    auto challenge = next();
    if (!challenge || !std::holds_alternative<wire::Challenge>(*challenge)) return std::nullopt;
    const auto nonce = std::get<wire::Challenge>(*challenge).nonce;
    return register_nonce(relay, node, nonce);
  }

  std::optional<wire::Frame> register_nonce(const udp::endpoint& relay, const wire::NodeKey& node,
                                            const wire::Nonce& nonce) const {
    send_raw(relay, signed_register(node, nonce));
    return next();
  }

  // A Register frame for `node` and `nonce`, signed with this node's key.
  std::vector<std::uint8_t> signed_register(const wire::NodeKey& node, const wire::Nonce& nonce) const {
    wire::Register r{node, nonce, {}};
    const auto message = wire::registration_message(node, nonce);
    crypto_sign_detached(r.signature.data(), nullptr, message.data(), message.size(), sk_.data());
    return wire::encode(r);
  }

private:
  int fd_ = -1;
  wire::NodeKey pk_{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk_{};
};

bool registered(const std::optional<wire::Frame>& f) { return f && std::holds_alternative<wire::Registered>(*f); }

class RelayServerTest : public ::testing::Test {
protected:
  void start(relay::RelayLimits limits) {
    auto s = relay::RelayServer::start(rt_.executor(), {udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)}, limits);
    ASSERT_TRUE(s) << s.error().display();
    server_ = *s;
    relay_ = server_->local_endpoints().at(0);
  }
  ~RelayServerTest() override {
    if (server_) server_->close();
    rt_.stop();
  }

  Runtime rt_{1, 1};
  std::shared_ptr<relay::RelayServer> server_;
  udp::endpoint relay_;
};

TEST_F(RelayServerTest, ForwardsBetweenRegisteredNodesAndNamesTheSender) {
  start({});
  RawNode a, b;
  ASSERT_TRUE(registered(a.register_with(relay_)));
  ASSERT_TRUE(registered(b.register_with(relay_)));

  const std::vector<std::uint8_t> datagram = {0xc0, 1, 2, 3, 4};
  a.send(relay_, wire::Send{b.id(), datagram});
  auto got = b.next();
  ASSERT_TRUE(got && std::holds_alternative<wire::Recv>(*got));
  EXPECT_EQ(std::get<wire::Recv>(*got).from, a.id());
  EXPECT_EQ(std::get<wire::Recv>(*got).datagram, datagram);

  // A ping renews the registration; the answer names the node.
  a.send(relay_, wire::Ping{a.id()});
  auto pong = a.next();
  ASSERT_TRUE(pong && std::holds_alternative<wire::Pong>(*pong));
  EXPECT_EQ(server_->stats().registered, 2u);
  EXPECT_EQ(server_->stats().forwarded, 1u);
}

TEST_F(RelayServerTest, NoNodeRegistersUnderAnotherNodesId) {
  start({});
  RawNode alice, mallory("127.0.0.2");
  ASSERT_TRUE(registered(alice.register_with(relay_)));

  // Mallory asks for a challenge on Alice's id and signs it with her own key.
  EXPECT_FALSE(mallory.register_with(relay_, alice.id()));
  // Nor does a proof Alice made help from another address: the nonce is bound to Alice's.
  alice.send(relay_, wire::Hello{alice.id()});
  auto challenge = alice.next();
  ASSERT_TRUE(challenge && std::holds_alternative<wire::Challenge>(*challenge));
  mallory.send_raw(relay_, alice.signed_register(alice.id(), std::get<wire::Challenge>(*challenge).nonce));
  EXPECT_FALSE(mallory.next(200));
  EXPECT_EQ(server_->stats().bad_proofs, 2u);

  // Mallory is not registered: what she sends is refused, and nothing reaches Alice.
  mallory.send(relay_, wire::Send{alice.id(), {0x40, 1}});
  auto answer = mallory.next();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<wire::NotRegistered>(*answer));
  EXPECT_FALSE(alice.next(200));

  // Alice's registration stands: another node still reaches her.
  RawNode bob;
  ASSERT_TRUE(registered(bob.register_with(relay_)));
  bob.send(relay_, wire::Send{alice.id(), {0x40, 9}});
  auto to_alice = alice.next();
  ASSERT_TRUE(to_alice && std::holds_alternative<wire::Recv>(*to_alice));
  EXPECT_EQ(std::get<wire::Recv>(*to_alice).from, bob.id());
  EXPECT_EQ(server_->stats().registered, 2u);
}

struct FullCase {
  const char* name;
  std::size_t max_nodes;
  std::size_t max_per_address;
  std::vector<std::string> addresses;  // one node each, in order
  wire::RefusedReason reason;          // what the last one meets
};

TEST_F(RelayServerTest, RegistrationsBeyondTheLimitsAreRefused) {
  const std::vector<FullCase> cases = {
      {"relay full", 2, 8, {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, wire::RefusedReason::Full},
      {"address full", 8, 2, {"127.0.0.1", "127.0.0.1", "127.0.0.1"}, wire::RefusedReason::AddressFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay::RelayLimits limits;
    limits.max_nodes = c.max_nodes;
    limits.max_nodes_per_address = c.max_per_address;
    start(limits);
    std::vector<std::unique_ptr<RawNode>> nodes;
    for (const auto& ip : c.addresses) nodes.push_back(std::make_unique<RawNode>(ip));
    for (std::size_t i = 0; i + 1 < nodes.size(); ++i) ASSERT_TRUE(registered(nodes[i]->register_with(relay_)));
    auto last = nodes.back()->register_with(relay_);
    ASSERT_TRUE(last && std::holds_alternative<wire::Refused>(*last));
    EXPECT_EQ(std::get<wire::Refused>(*last).reason, c.reason);
    EXPECT_EQ(server_->stats().registered, nodes.size() - 1);
    EXPECT_EQ(server_->stats().refused_full, 1u);
    // A registered node renewing itself is not a new registration.
    EXPECT_TRUE(registered(nodes.front()->register_with(relay_)));
    server_->close();
  }
}

TEST_F(RelayServerTest, DropsWhatItCannotOrMayNotForward) {
  relay::RelayLimits limits;
  limits.bytes_per_second = 20'000;
  start(limits);
  RawNode a, b;
  ASSERT_TRUE(registered(a.register_with(relay_)));
  ASSERT_TRUE(registered(b.register_with(relay_)));

  // The largest datagram passes; one byte more is not a frame and is dropped.
  a.send(relay_, wire::Send{b.id(), std::vector<std::uint8_t>(wire::kMaxPayload, 0x40)});
  auto largest = b.next();
  ASSERT_TRUE(largest && std::holds_alternative<wire::Recv>(*largest));
  std::vector<std::uint8_t> oversized = wire::encode(wire::Send{b.id(), {0x40}});
  oversized.resize(wire::kHeaderSize + 32 + wire::kMaxPayload + 1, 0x40);
  a.send_raw(relay_, oversized);
  EXPECT_FALSE(b.next(200));
  EXPECT_EQ(server_->stats().dropped_malformed, 1u);

  // To a node nobody registered: dropped, and the sender is told.
  RawNode stranger;
  a.send(relay_, wire::Send{stranger.id(), {0x40, 1}});
  auto unknown = a.next();
  ASSERT_TRUE(unknown && std::holds_alternative<wire::Unknown>(*unknown));
  EXPECT_EQ(std::get<wire::Unknown>(*unknown).node, stranger.id());
  EXPECT_EQ(server_->stats().dropped_unknown, 1u);

  // Over the sender's budget (20,000 bytes a second, one second's burst): the rest is dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (int i = 0; i < 100; ++i) a.send(relay_, wire::Send{b.id(), std::vector<std::uint8_t>(1000, 0x40)});
  int delivered = 0;
  while (b.next(300)) ++delivered;
  EXPECT_GE(delivered, 15);
  EXPECT_LE(delivered, 25);
  EXPECT_GE(server_->stats().dropped_rate, 75u);
}

TEST_F(RelayServerTest, FramesFromUnregisteredAddressesAreNotForwarded) {
  start({});
  RawNode a, b;
  ASSERT_TRUE(registered(b.register_with(relay_)));
  a.send(relay_, wire::Send{b.id(), {0x40, 1}});
  auto answer = a.next();
  ASSERT_TRUE(answer && std::holds_alternative<wire::NotRegistered>(*answer));
  a.send(relay_, wire::Ping{a.id()});
  answer = a.next();
  ASSERT_TRUE(answer && std::holds_alternative<wire::NotRegistered>(*answer));
  EXPECT_FALSE(b.next(200));
  EXPECT_EQ(server_->stats().dropped_unregistered, 1u);
}

}  // namespace
}  // namespace bc::test
