// The readers of bytes that come off a socket, apart from the socket: the host-certificate probe's
// packets, KEXINIT and ECDH reply, and the SSH agent's identities answer.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ssh/engine/agent.hpp"
#include "ssh/engine/probe.hpp"
#include "support/sshd_fixture.hpp"

using namespace bc;
using namespace bc::ssh;
using bc::test::TempDir;

namespace {

// Frames a payload as an unencrypted SSH packet. The length field counts the padding-length byte,
// the payload and the padding, but not its own four bytes: a 4-byte payload with 6 bytes of
// padding gets length 11 and takes 15 bytes in all.
wire::Bytes packet(const wire::Bytes& payload, std::uint8_t pad = 4) {
  wire::Writer w;
  w.u32(static_cast<std::uint32_t>(1 + payload.size() + pad)).u8(pad).raw(payload);
  w.raw(wire::Bytes(pad, 0xEE));
  return w.take();
}

// Builds a KEXINIT payload: message number 20, a 16-byte cookie, the two name lists under test,
// six filler lists for ciphers, MACs and compression, two empty language lists, the first-packet
// flag and the reserved word.
wire::Bytes kexinit(std::string_view kex, std::string_view host_keys) {
  wire::Writer w;
  w.u8(20).raw(wire::Bytes(16, 0x11)).string(kex).string(host_keys);
  for (int i = 0; i < 6; ++i) w.string("x");
  w.string("").string("").boolean(false).u32(0);
  return w.take();
}

// Has ssh-keygen sign a fresh host key with a fresh CA and returns the decoded certificate. A
// failure is recorded without stopping the test and gives an empty result, so the caller has to
// check for that.
wire::Bytes host_certificate_blob(const TempDir& dir) {
  auto ca = bc::test::make_key(dir.path().string(), "ca", "ed25519");
  auto host = bc::test::make_key(dir.path().string(), "host", "ed25519");
  auto r = bc::test::run_program(
      {"ssh-keygen", "-q", "-s", ca.private_path, "-I", "id", "-h", "-n", "h.example.com", host.public_path});
  EXPECT_EQ(r.status, 0);
  std::ifstream in(host.private_path + "-cert.pub");
  // A public key line holds the algorithm, the base64 blob and a comment; the first two words are
  // enough here.
  std::string alg, b64;
  in >> alg >> b64;
  auto blob = wire::base64_decode(b64);
  EXPECT_TRUE(blob);
  return blob.value_or(wire::Bytes{});
}

}  // namespace

TEST(ProbePackets, CutsWholePacketsAndRefusesImpossibleLengths) {
  const wire::Bytes payload = {31, 1, 2, 3};
  auto p = packet(payload, 6);
  auto cut = probe::cut_packet(p);
  ASSERT_EQ(cut.status, probe::Cut::Packet);
  EXPECT_EQ(cut.payload, payload);
  EXPECT_EQ(cut.used, p.size());

  // Two packets back to back: the first is cut, its length tells where the second begins.
  auto two = p;
  auto second = packet({20}, 4);
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_EQ(probe::cut_packet(two).used, p.size());

  // Each proper prefix, from 0 to 14 of the 15 bytes, has to ask for more data. Reporting Bad here
  // would break a reader whose socket delivers a packet in pieces.
  for (std::size_t n = 0; n < p.size(); ++n)
    EXPECT_EQ(probe::cut_packet(std::span(p).first(n)).status, probe::Cut::More) << n;

  struct Case {
    const char* what;
    std::uint32_t len;
    std::uint8_t pad;
  };
  // Length 4 can't hold the padding-length byte plus 4 bytes of padding. Only 13 bytes are
  // supplied each time, so the oversized lengths must be refused from the header, without waiting
  // for the rest. With 0xFFFFFFFF, adding the 4 header bytes in 32 bits would wrap to 3.
  for (auto c : {Case{"padding longer than the packet", 4, 4}, Case{"zero length", 0, 0},
                 Case{"over the size limit", probe::kMaxPacket + 1, 4}, Case{"length 0xFFFFFFFF", 0xFFFFFFFF, 4}}) {
    wire::Writer w;
    w.u32(c.len).u8(c.pad).raw(wire::Bytes(8, 0));
    EXPECT_EQ(probe::cut_packet(w.bytes()).status, probe::Cut::Bad) << c.what;
  }
}

TEST(ProbeKexinit, TakesOurFirstAlgorithmTheServerOffers) {
  const auto& ours = certificate_host_key_algorithms();
  ASSERT_GE(ours.size(), 2u);
  // The server lists our second choice first, yet our first is expected: the client's order
  // decides.
  const std::string both = ours[1] + ",ssh-ed25519," + ours[0];
  EXPECT_EQ(probe::choose_certificate_algorithm(kexinit("curve25519-sha256", both)), ours[0]);
  EXPECT_EQ(probe::choose_certificate_algorithm(kexinit("x,curve25519-sha256@libssh.org", ours[1])), ours[1]);

  struct Case {
    const char* what;
    wire::Bytes payload;
  };
  const Case refused[] = {
      {"no curve25519", kexinit("diffie-hellman-group14-sha256", ours[0])},
      {"no certificate algorithm", kexinit("curve25519-sha256", "ssh-ed25519,rsa-sha2-512")},
      {"a prefix of a name is not the name", kexinit("curve25519-sha256", ours[0].substr(0, 10))},
      {"not a KEXINIT",
       [] {
         auto k = kexinit("curve25519-sha256", certificate_host_key_algorithms()[0]);
         // Only the message number changes, so the refusal can't come from the lists.
         k[0] = 21;
         return k;
       }()},
      {"truncated in the cookie", {20, 1, 2, 3}},
      {"host-key list cut short",
       [] {
         auto k = kexinit("curve25519-sha256", certificate_host_key_algorithms()[0]);
         // Keeps 45 bytes: 17 for message number and cookie, 4 + 17 for the key exchange list, 4
         // for the next length and 3 of the bytes it promises.
         k.resize(17 + 4 + 17 + 4 + 3);
         return k;
       }()},
      {"empty", {}},
  };
  for (const auto& c : refused) EXPECT_FALSE(probe::choose_certificate_algorithm(c.payload)) << c.what;
}

TEST(ProbeEcdhReply, ReadsTheCertificateOfTheNegotiatedAlgorithmOnly) {
  TempDir dir;
  const auto blob = host_certificate_blob(dir);
  ASSERT_FALSE(blob.empty());
  wire::Writer w;
  // The ephemeral key and signature are plain words, so this covers reading the reply and not
  // verifying it.
  w.u8(31).string(blob).string("server ephemeral key").string("signature");
  const auto reply = w.take();

  auto got = probe::read_ecdh_reply(reply, "ssh-ed25519-cert-v01@openssh.com");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->negotiated, "ssh-ed25519-cert-v01@openssh.com");
  EXPECT_EQ(got->cert.principals, std::vector<std::string>{"h.example.com"});
  EXPECT_EQ(got->cert.blob, blob);

  EXPECT_FALSE(probe::read_ecdh_reply(reply, "ecdsa-sha2-nistp256-cert-v01@openssh.com"));
  auto wrong_type = reply;
  wrong_type[0] = 30;
  EXPECT_FALSE(probe::read_ecdh_reply(wrong_type, "ssh-ed25519-cert-v01@openssh.com"));
  // The cuts leave nothing, the message number alone, a partial blob length, and half of the blob.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{5} + blob.size() / 2}) {
    EXPECT_FALSE(probe::read_ecdh_reply(std::span(reply).first(n), "ssh-ed25519-cert-v01@openssh.com")) << n;
  }
  // A plain key in place of a certificate.
  wire::Writer plain;
  wire::Writer key;
  key.string("ssh-ed25519").string(wire::Bytes(32, 7));
  plain.u8(31).string(key.bytes());
  EXPECT_FALSE(probe::read_ecdh_reply(plain.bytes(), "ssh-ed25519-cert-v01@openssh.com"));
}

TEST(AgentAnswer, ReadsIdentitiesAndRefusesEveryMalformedAnswer) {
  wire::Writer two;
  two.u8(12).u32(2).string(wire::Bytes{1, 2, 3}).string("first").string(wire::Bytes{}).string("");
  auto got = agent::parse_identities_answer(two.bytes());
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].blob, (wire::Bytes{1, 2, 3}));
  EXPECT_EQ((*got)[0].comment, "first");
  EXPECT_TRUE((*got)[1].blob.empty());

  wire::Writer none;
  none.u8(12).u32(0);
  auto empty = agent::parse_identities_answer(none.bytes());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Message 5 is the agent's general failure, which gets its own error text apart from the
  // malformed answers below.
  auto refused = agent::parse_identities_answer(wire::Bytes{5});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::ssh("the agent refused to list its keys"));

  // Announces 4294967295 identities but carries one, so the count must not be believed beyond the
  // bytes present.
  wire::Writer too_many;
  too_many.u8(12).u32(0xFFFFFFFF).string("k").string("c");
  // The good answer ends with the four length bytes of an empty comment; dropping one leaves that
  // length incomplete.
  auto cut = two.bytes();
  cut.pop_back();
  for (const auto& bad : {wire::Bytes{}, wire::Bytes{6}, wire::Bytes{12, 0, 0}, too_many.bytes(), cut}) {
    auto r = agent::parse_identities_answer(bad);
    ASSERT_FALSE(r) << bad.size();
    EXPECT_EQ(r.error(), AppError::ssh("the agent sent a malformed answer"));
  }
}
