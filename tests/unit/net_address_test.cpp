// The peer address text a user pastes: every kind of piece, its stored form, and each refusal
// with the text the user reads.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "net/address.hpp"
#include "net/mdns.hpp"
#include "util/hex.hpp"

namespace bc::net::address {
namespace {

// Makes a new key on each call, so a test must keep the result to compare against it. The id has
// to be a real public key because the parser refuses values that are not.
std::string new_id() {
  EXPECT_GE(sodium_init(), 0);
  unsigned char pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  return hex_encode(std::span<const std::uint8_t>(pk, 32));
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(PeerAddressText, StoresEachPieceInItsCanonicalForm) {
  const std::string id = new_id();
  struct Case {
    // The part after the "@". When it is empty the test leaves out the "@" as well.
    std::string list;
    std::vector<std::string> stored;
  };
  // A piece without a port gets 47474, and IPv6 is stored in brackets and lower case. The long
  // name is 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, the longest accepted. Relay URLs are
  // kept as typed, with no port added.
  const Case cases[] = {
      {"", {}},
      {"192.0.2.7", {"192.0.2.7:47474"}},
      {"192.0.2.7:22", {"192.0.2.7:22"}},
      {"192.0.2.7:+22", {"192.0.2.7:22"}},
      {"2001:db8::7", {"[2001:db8::7]:47474"}},
      {"[2001:db8::7]", {"[2001:db8::7]:47474"}},
      {"[[2001:DB8::7]]", {"[2001:db8::7]:47474"}},
      {"[2001:db8::7]:9", {"[2001:db8::7]:9"}},
      {"box", {"box:47474"}},
      {"box.example.:+22", {"box.example.:22"}},
      {"under_score-1.example:65535", {"under_score-1.example:65535"}},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
       {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd') +
        ":47474"}},
      {"https://relay.example", {"https://relay.example"}},
      {"http://relay.example:8080/x", {"http://relay.example:8080/x"}},
      // Every separator, empty pieces skipped, repeats dropped keeping the first.
      {" a:1,,b:2\tc:3\n\nd:4 , a:1 192.0.2.7:47474 192.0.2.7", {"a:1", "b:2", "c:3", "d:4", "192.0.2.7:47474"}},
  };
  for (const auto& c : cases) {
    // The spaces before and the newline after stand for a careless paste and must not reach the
    // node id or the last piece.
    const std::string text = "  " + id + (c.list.empty() ? "" : "@" + c.list) + "\n";
    auto r = parse_peer_address(text);
    ASSERT_TRUE(r) << c.list << ": " << r.error().display();
    EXPECT_EQ(r->node_id, id);
    EXPECT_EQ(r->addresses, c.stored) << c.list;
  }
  // Repeats count once toward the limit.
  std::string sixteen;
  // Each name is written twice, which makes 32 pieces but 16 different addresses. Counting before
  // dropping repeats would refuse this list.
  for (int i = 1; i <= 16; ++i) sixteen += "h" + std::to_string(i) + ":1 h" + std::to_string(i) + ":1,";
  auto r = parse_peer_address(id + "@" + sixteen);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->addresses.size(), 16u);
}

TEST(PeerAddressText, ReadsTheNodeIdAsHexOrBase32) {
  const std::string id = new_id();
  // The mDNS instance label is the same key in base32, so an id copied from there can be pasted as
  // well.
  const std::string b32 = mdns::instance_label(id);
  ASSERT_EQ(b32.size(), 52u);
  for (const auto& text : {b32, upper(b32), " " + b32 + " @ box"}) {
    auto r = parse_peer_address(text);
    ASSERT_TRUE(r) << text << ": " << r.error().display();
    EXPECT_EQ(r->node_id, id) << text;
  }
  // One text covers every bad id, whichever form was meant. Base32 is read in either case, but hex
  // only in lower case, so upper(id) is refused. The last entry has the right length of 52 but
  // ends in "1", which is not a base32 character.
  const std::string bad = "That isn't a valid node ID (64 hex characters)";
  // 32 zero bytes are not a valid public key, whichever way they are written.
  for (const auto& text : {upper(id), id.substr(1), id + "0", std::string(64, '0'), std::string(52, 'a'), b32.substr(1),
                           b32 + "a", std::string("@box"), std::string(""), b32.substr(0, 51) + "1"}) {
    auto r = parse_peer_address(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().display(), bad) << text;
  }
}

TEST(PeerAddressText, RefusesBadPiecesWithTheirText) {
  const std::string id = new_id();
  struct Case {
    std::string list;
    std::string error;
  };
  // Port 0 after a host name is an invalid address, while a port that is not a number up to 65535
  // is an invalid port. An IP address with port 0 gets through, as the second case shows by
  // failing on box:0. The long name here is 254 characters, one too many. URL schemes are matched
  // in lower case only, so "HTTPS" is taken for a host and the rest for its port.
  const Case cases[] = {
      {"box:0", "Invalid address: box:0"},
      {"192.0.2.7:0 box:0", "Invalid address: box:0"},
      {"-box:1", "Invalid address: -box:1"},
      {"a.-b", "Invalid address: a.-b"},
      {"bo$x", "Invalid address: bo$x"},
      {"b\xc3\xa9.example", "Invalid address: b\xc3\xa9.example"},
      {std::string(64, 'a') + ".example", "Invalid address: " + std::string(64, 'a') + ".example"},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'),
       "Invalid address: " + std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd')},
      {"box:65536", "Invalid port in box:65536"},
      {"box:", "Invalid port in box:"},
      {"box:-1", "Invalid port in box:-1"},
      {"box:1x", "Invalid port in box:1x"},
      {"192.0.2.7:99999", "Invalid port in 192.0.2.7:99999"},
      {"[2001:db8::7]:", "Invalid port in [2001:db8::7]:"},
      {"HTTPS://relay.example", "Invalid port in HTTPS://relay.example"},
      {"https://", "Invalid relay URL: https://"},
      {"http:///path", "Invalid relay URL: http:///path"},
      // The first failing piece ends the parse.
      {"box:1 -bad b:99999", "Invalid address: -bad"},
  };
  for (const auto& c : cases) {
    auto r = parse_peer_address(id + "@" + c.list);
    ASSERT_FALSE(r) << c.list;
    EXPECT_EQ(r.error().display(), c.error) << c.list;
  }
  std::string seventeen;
  // Seventeen different addresses, one past the limit, each of them valid by itself.
  for (int i = 1; i <= 17; ++i) seventeen += "h" + std::to_string(i) + ":1 ";
  auto r = parse_peer_address(id + "@" + seventeen);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Too many addresses (16 at most)");
}

}  // namespace
}  // namespace bc::net::address
