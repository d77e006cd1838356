// The peer protocol's codec, device certificates and the address and invite-link readers.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>

#include "membership/invite_link.hpp"
#include "net/address.hpp"
#include "net/cert.hpp"
#include "net/client.hpp"
#include "net/protocol.hpp"
#include "util/hex.hpp"
#include "vault/vault.hpp"

namespace bc::net {
namespace {

using namespace protocol;

std::string node_key() {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  return hex_encode(pk);
}

// The secret is random, so two calls give different keys under the same user and device ids. A
// test must sign again with the KeySet it started from.
vault::KeySet user_keys() {
  std::array<std::uint8_t, 64> secret{};
  randombytes_buf(secret.data(), secret.size());
  return vault::KeySet::from_secret("U1", "D1", secret);
}

// The signature is filled in last because it is made over the other fields. Changing any of those
// afterwards makes it invalid until the certificate is signed again.
DeviceCert signed_cert(const vault::KeySet& keys, const std::string& node, std::string name = "Alice") {
  DeviceCert c{keys.user_id(),
               keys.device_id(),
               std::move(name),
               node,
               hex_encode(keys.signing_public()),
               hex_encode(keys.encryption_public()),
               ""};
  c.signature = hex_encode(keys.sign(cert_signing_bytes(c)));
  return c;
}

// The row is JSON carried as text inside a JSON message, so its quotes must be escaped when
// written and restored when read.
oplog::WireOp wire_op(std::string team = "T") {
  return {"op1", std::move(team), "connections", "r1", "INSERT", "{\"name\":\"x\"}", "h", "U1", "D1", "00"};
}

// Gives the assertions below something to print for either outcome.
std::string malformed(const Result<Response>& r) { return r ? "parsed" : r.error().display(); }

TEST(WireCodec, EveryMessageReadsBackAsWritten) {
  const auto keys = user_keys();
  const auto cert = signed_cert(keys, node_key());
  // SyncPush appears with and without its last value, because an absent one must come back as
  // nullopt and not as 0.
  const std::vector<Request> requests = {
      req::Hello{cert},
      req::SyncLog{"T", 42, 500},
      req::SyncPush{"T", {wire_op(), wire_op()}, 7},
      req::SyncPush{"T", {}, std::nullopt},
      req::PairStart{"n"},
      req::PairFinish{"p"},
      req::JoinTeam{"T", "I", "s"},
  };
  for (const auto& m : requests) {
    auto back = decode_request(encode(m));
    // Comparing whole variants checks both which message was read and every field in it.
    ASSERT_TRUE(back) << back.error().display() << " for " << encode(m);
    EXPECT_EQ(*back, m) << encode(m);
  }
  // 18446744073709551615 is the largest unsigned 64-bit number. It would be lost if counts passed
  // through a signed integer or a double.
  const std::vector<Response> responses = {
      resp::Welcome{cert, "1.1.0", {"A", "B"}},
      resp::Log{{wire_op()}, 9, true},
      resp::Pushed{1, 2, 18446744073709551615ULL},
      resp::PairChallenge{"n", "p"},
      resp::PairGrant{"s"},
      resp::Joined{"T", "Ops"},
      resp::Error{ErrorCode::HelloFirst, "Introduce this device first"},
  };
  for (const auto& m : responses) {
    auto back = decode_response(encode(m));
    ASSERT_TRUE(back) << back.error().display() << " for " << encode(m);
    EXPECT_EQ(*back, m) << encode(m);
  }
  // The exact text is pinned, member order included, because reading back alone would not notice a
  // renamed member that both sides agree on.
  EXPECT_EQ(encode(Request(req::SyncLog{"T", -1, 0})), R"({"type":"syncLog","teamId":"T","after":-1,"limit":0})");
  EXPECT_EQ(encode(Response(resp::Error{ErrorCode::BadRequest, "x"})),
            R"({"type":"error","code":"badRequest","message":"x"})");
}

TEST(WireCodec, ReadingRules) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Members may come in any order and unknown ones are skipped, but a repeated or missing one, or
  // text after the object, refuses the message. Counts must be whole and not negative, so 1.0
  // fails as well as -1. "next" is a signed 64-bit number: 9223372036854775807 is read and one
  // more is refused.
  const Case cases[] = {
      {R"({"appVersion":"9","sharedTeams":[],"cert":{"userId":"u","deviceId":"d","displayName":"n","nodeId":"x","signingKey":"k","encryptionKey":"e","signature":"s"},"type":"welcome"})",
       true},
      {R"({"type":"pushed","applied":1,"duplicates":0,"rejected":0,"extra":{"a":[1,2]}})", true},
      {R"( {"type":"joined","teamId":"T","name":"N"} )", true},
      {R"({"type":"pushed","applied":-1,"duplicates":0,"rejected":0})", false},
      {R"({"type":"pushed","applied":1.0,"duplicates":0,"rejected":0})", false},
      {R"({"type":"error","code":"teapot","message":"m"})", false},
      {R"({"type":"error","code":"internal","message":"m","message":"n"})", false},
      {R"({"type":"joined","type":"joined","teamId":"T","name":"N"})", false},
      {R"({"type":"joined","teamId":"T","name":"N"}{"type":"joined","teamId":"T","name":"N"})", false},
      {R"({"type":"joined","teamId":"T"})", false},
      {R"({"type":"nope"})", false},
      {R"({"teamId":"T","name":"N"})", false},
      {R"(["type","joined"])", false},
      {R"({"type":"log","ops":[{"opId":"o"}],"next":1,"more":false})", false},
      {R"({"type":"log","ops":[],"next":9223372036854775808,"more":false})", false},
      {R"({"type":"log","ops":[],"next":9223372036854775807,"more":false})", true},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = decode_response(c.text);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text << ": " << malformed(r);
    if (!r) {
      // Whatever was wrong, the error carries the same prefix and the Net kind, so a caller can
      // recognise it without knowing the reason.
      EXPECT_TRUE(r.error().display().starts_with("malformed message: ")) << r.error().display();
      EXPECT_EQ(r.error().kind(), AppError::Kind::Net);
    }
  }
  struct RequestCase {
    const char* text;
    bool ok;
  };
  // "through" may be null or left out, but "limit" is required and must fit 32 unsigned bits, so
  // 4294967295 passes and 4294967296 does not. "welcome" is a response and is unknown to the
  // request reader.
  const RequestCase requests[] = {
      {R"({"type":"syncPush","teamId":"T","ops":[]})", true},
      {R"({"type":"syncPush","teamId":"T","ops":[],"through":null})", true},
      {R"({"type":"syncLog","teamId":"T","after":0})", false},
      {R"({"type":"syncLog","teamId":"T","after":0,"limit":4294967296})", false},
      {R"({"type":"syncLog","teamId":"T","after":0,"limit":4294967295})", true},
      {R"({"type":"welcome"})", false},
  };
  for (const auto& c : requests) {
    auto r = decode_request(c.text);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text;
  }
  // Index 2 is SyncPush, which the std::get on the next line needs as well.
  EXPECT_FALSE(decode_request(R"({"type":"syncPush","teamId":"T","ops":[]})")->index() != 2);
  EXPECT_EQ(std::get<req::SyncPush>(*decode_request(R"({"type":"syncPush","teamId":"T","ops":[]})")).through,
            std::nullopt);
}

TEST(WireCodec, DeepNestingIsRefusedWithoutBuildingIt) {
  // A member a newer peer might add may nest a little; a hostile depth is refused.
  std::string deep = R"({"type":"joined","teamId":"T","name":"N","x":)";
  // The brackets are never closed. The expected error names the depth and not the end of the text,
  // so reading stops at the limit.
  for (int i = 0; i < 100000; ++i) deep += '[';
  auto r = decode_response(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("nested too deeply"), std::string::npos) << r.error().display();
}

TEST(DeviceCertificate, ChecksInOrder) {
  const auto keys = user_keys();
  const auto node = node_key();
  const auto good = signed_cert(keys, node);
  auto upper = node;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(client::verify_cert(good, node));
  // The node id compared without regard to case.
  auto upper_cert = signed_cert(keys, upper);
  EXPECT_TRUE(client::verify_cert(upper_cert, node));

  struct Case {
    std::function<void(DeviceCert&)> change;
    // When true, the changed certificate is signed again, so the refusal must come from the check
    // under test and not from a stale signature.
    bool resign;
    // Null means the changed certificate is still accepted.
    const char* error;
  };
  // Sixty-four characters of two bytes each, 128 bytes in all. The name is accepted, and refused
  // with one more letter, so the limit counts characters and not bytes.
  const std::string name64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\xc3\xa9";
    return s;
  }();
  // A signing key one byte short or long is reported as a malformed key although the signature is
  // stale too, so keys are checked before the signature. The encryption key of 64 "z" has the
  // right length but is not hex. An unreadable signature and a wrong one give the same error.
  const Case cases[] = {
      {[](DeviceCert& c) { c.user_id = std::string(65, 'a'); }, true, "malformed device certificate"},
      {[](DeviceCert& c) { c.device_id = "a-b"; }, true, "malformed device certificate"},
      {[](DeviceCert& c) { c.user_id = "a_b"; }, true, "malformed device certificate"},
      {[](DeviceCert& c) { c.display_name = ""; }, true, "malformed display name"},
      {[&](DeviceCert& c) { c.display_name = name64 + "x"; }, true, "malformed display name"},
      {[&](DeviceCert& c) { c.display_name = name64; }, true, nullptr},
      {[](DeviceCert& c) { c.node_id = node_key(); }, true, "the device certificate is for another node"},
      {[](DeviceCert& c) { c.signing_key.pop_back(), c.signing_key.pop_back(); }, false, "malformed public key"},
      {[](DeviceCert& c) { c.signing_key += "00"; }, false, "malformed public key"},
      {[](DeviceCert& c) { c.encryption_key = std::string(64, 'z'); }, true, "malformed public key"},
      {[](DeviceCert& c) { c.signature = "not hex"; }, false, "the device certificate's signature is invalid"},
      {[](DeviceCert& c) { c.display_name = "Alicf"; }, false, "the device certificate's signature is invalid"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so changes do not add up.
    DeviceCert cert = good;
    c.change(cert);
    if (c.resign) cert.signature = hex_encode(keys.sign(cert_signing_bytes(cert)));
    auto r = client::verify_cert(cert, node);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The signature is not part of what is signed.
  DeviceCert other = good;
  other.signature = "00";
  EXPECT_EQ(cert_signing_bytes(other), cert_signing_bytes(good));
  // Six fields are covered, each adding four bytes to its text: "U1", "D1", "Alice" and three hex
  // values of 64 characters. With the 28 fixed bytes that makes 28 + 24 + 9 + 192 = 253.
  EXPECT_EQ(cert_signing_bytes(good).size(), 28u + 6 * 4 + 2 + 2 + 5 + 64 + 64 + 64);
}

TEST(StoredAddresses, OnlyAnArrayOfTexts) {
  // The result is all or nothing: a wrong element type or text after the array gives an empty
  // list, which a caller cannot tell from a stored "[]".
  EXPECT_EQ(server::parse_addresses(R"(["a:1","https://r.example"])"),
            (std::vector<std::string>{"a:1", "https://r.example"}));
  EXPECT_TRUE(server::parse_addresses("[]").empty());
  EXPECT_TRUE(server::parse_addresses("not json").empty());
  EXPECT_TRUE(server::parse_addresses("[1,2]").empty());
  EXPECT_TRUE(server::parse_addresses(R"(["a"] x)").empty());
}

TEST(PeerAddressText, Pieces) {
  const auto id = node_key();
  auto r = address::parse_peer_address(
      "  " + id +
      "@192.0.2.7:47474, [2001:db8::7]:1 10.0.0.1\thost.example:22 box https://relay.example/ 192.0.2.7:47474");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->node_id, id);
  EXPECT_EQ(r->addresses, (std::vector<std::string>{"192.0.2.7:47474", "[2001:db8::7]:1", "10.0.0.1:47474",
                                                    "host.example:22", "box:47474", "https://relay.example/"}));
  struct Case {
    std::string text;
    std::string error;
  };
  // The second id has the right length but begins with an upper-case "A", which the hex form does
  // not allow.
  const Case cases[] = {
      {id.substr(1), "That isn't a valid node ID (64 hex characters)"},
      {"A" + id.substr(1), "That isn't a valid node ID (64 hex characters)"},
      {id + "@host:0", "Invalid address: host:0"},
      {id + "@-host:1", "Invalid address: -host:1"},
      {id + "@host:70000", "Invalid port in host:70000"},
      {id + "@host:", "Invalid port in host:"},
      {id + "@HTTPS://relay.example", "Invalid port in HTTPS://relay.example"},
  };
  for (const auto& c : cases) {
    auto bad = address::parse_peer_address(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_EQ(bad.error().display(), c.error) << c.text;
  }
  std::string many = id + "@";
  // One more than the sixteen allowed. All names differ, so dropping repeats does not bring the
  // list under the limit.
  for (int i = 1; i <= 17; ++i) many += "h" + std::to_string(i) + ":1 ";
  EXPECT_EQ(address::parse_peer_address(many).error().display(), "Too many addresses (16 at most)");
}

TEST(InviteLinkText, ReadsWrappedAndBareLinks) {
  // A team id here has two parts joined by a dot. The refused links below include one with the
  // first part alone.
  const std::string team = "01HZXTEAM00000000000000000.0123456789abcdef0123456789abcdef";
  const std::string query = "v=1&team=" + team + "&id=INV1&secret=00112233445566778899AABBCCDDEEFF&role=EDITOR&exp=" +
                            "2000&name=Ops&from=Al%20ice&peer=abc%40127.0.0.1%3A1";
  for (const std::string& text :
       {"brindlecrest://invite?" + query, "  <\"BrindleCrest://Invite?" + query + "\">  ", query}) {
    // The time is 1000, before the expiry. The same fields must come out of the plain link, of one
    // in quotes and angle brackets with a mixed-case scheme, and of the bare query.
    auto link = membership::read_invite_link(text, 1000);
    ASSERT_TRUE(link) << link.error().display() << " for " << text;
    EXPECT_EQ(link->team_id, team);
    EXPECT_EQ(link->invite_id, "INV1");
    EXPECT_EQ(link->secret, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(link->peer, "abc@127.0.0.1:1");
  }
  // The time equals the expiry, and that already counts as expired: a link is good only while the
  // time is below it.
  EXPECT_EQ(membership::read_invite_link("brindlecrest://invite?" + query, 2000).error().display(),
            "This invite expired. Ask for a new one.");
  const std::string not_invite(membership::kNotAnInviteText);
  // In turn: a foreign scheme and host, a link cut off before its secret, a team id without its
  // second part, and a broken percent escape. The escape sits in a member the link does not need,
  // yet it still refuses the whole link.
  for (const std::string& text :
       {"https://example.com/?" + query, "brindlecrest://invite?" + query.substr(0, query.find("&secret")),
        std::string("team=01HZXTEAM00000000000000000&id=I&secret=00112233445566778899aabbccddeeff&peer=x"),
        "brindlecrest://invite?" + query + "&x=%zz"}) {
    // With the time at 0 no expiry can be the cause, so the refusal has to come from the link's
    // form.
    auto r = membership::read_invite_link(text, 0);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().display(), not_invite) << text;
  }
  // A non-numeric expiry counts as none.
  auto link = membership::read_invite_link("brindlecrest://invite?" + query + "&exp=soon", 5000);
  // The query already holds exp=2000 and the time is 5000. The link is accepted, so the later
  // "exp=soon" replaces the earlier value before it is set aside as no number.
  EXPECT_TRUE(link) << link.error().display();
}

}  // namespace
}  // namespace bc::net
