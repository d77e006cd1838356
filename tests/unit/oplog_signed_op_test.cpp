// Hybrid logical clock text form, the signed-operation framing (a committed vector pins the label,
// the field order and the signature), the wire conversion and the founder-digest test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oplog/access.hpp"
#include "oplog/op.hpp"
#include "util/hex.hpp"
#include "util/hlc.hpp"
#include "vault/keywrap.hpp"
#include "vault/vault.hpp"

using namespace bc;
using oplog::Hlc;
using oplog::Op;

namespace {

vault::KeySet fixed_keys() {
  std::vector<std::uint8_t> secret(64);
  for (std::size_t i = 0; i < 64; ++i) secret[i] = static_cast<std::uint8_t>(i);
  return vault::KeySet::from_secret("01HZXUSER00000000000000000", "01HZXDEVICE000000000000000", secret);
}

Op fixed_op() {
  Op op;
  op.op_id = "01HZXOP0000000000000000001";
  op.team_id = "01HZXTEAM00000000000000000";
  op.target_table = "connections";
  op.record_id = "01HZXCONN00000000000000000";
  op.action = "INSERT";
  op.payload_json = R"({"host":"example.org","name":"web","port":22})";
  op.hlc = "018f00000000-0000-01HZXDEVICE000000000000000";
  return op;
}

}  // namespace

TEST(OplogHlc, TextFormAndParse) {
  EXPECT_EQ((Hlc{255, 7, "DEV1"}.to_string()), "0000000000ff-0007-DEV1");
  EXPECT_EQ((Hlc{oplog::kHlcMaxWall, 0xFFFF, std::string(64, 'z')}.to_string()),
            "ffffffffffff-ffff-" + std::string(64, 'z'));

  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"0000000000ff-0007-DEV1", true},
      {"0000000000FF-0007-DEV1", false},   // upper-case digits
      {"00000000ff-0007-DEV1", false},     // 10 wall digits
      {"0000000000ff-007-DEV1", false},    // 3 counter digits
      {"0000000000ff-000G-DEV1", false},   // not hex
      {"0000000000ff-0007-", false},       // empty node
      {"0000000000ff-0007-DEV-1", false},  // "-" in the node
      {"0000000000ff-0007-DEV_1", false},
      {"0000000000ff-0007-" + std::string(65, 'a'), false},
      {"0000000000ff-0007-" + std::string(64, 'a'), true},
      {"0000000000ff-0007", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto h = Hlc::parse(c.text);
    EXPECT_EQ(h.has_value(), c.ok) << c.text;
    if (!h) {
      EXPECT_EQ(h.error(), AppError::validation("invalid HLC timestamp \"" + c.text + "\"")) << c.text;
    }
  }
  auto h = *Hlc::parse("00000000abcd-00ff-Node9");
  EXPECT_EQ(h.wall_ms, 0xabcdu);
  EXPECT_EQ(h.counter, 0xff);
  EXPECT_EQ(h.node, "Node9");
  // Byte order of the texts is timestamp order.
  EXPECT_LT((Hlc{5000, 0xFFFF, "Z"}.to_string()), (Hlc{5001, 0, "A"}.to_string()));
}

TEST(OplogSignedOp, CommittedVector) {
  const auto keys = fixed_keys();
  Op op = fixed_op();
  op.sign_with(keys);
  EXPECT_EQ(op.author_user_id, "01HZXUSER00000000000000000");
  EXPECT_EQ(op.author_device_id, "01HZXDEVICE000000000000000");
  // Label "brindlecrest-op-v1", 0x00, then each field as a 4-byte big-endian length and its bytes.
  EXPECT_EQ(hex_encode(op.signing_bytes()),
            "6272696e646c6563726573742d6f702d7631000000001a3031485a584f503030303030303030303030303030303030303100"
            "00001a3031485a585445414d30303030303030303030303030303030300000000b636f6e6e656374696f6e730000001a3031"
            "485a58434f4e4e303030303030303030303030303030303000000006494e534552540000002c303138663030303030303030"
            "2d303030302d3031485a584445564943453030303030303030303030303030300000001a3031485a58555345523030303030"
            "3030303030303030303030300000001a3031485a584445564943453030303030303030303030303030300000002d7b22686f"
            "7374223a226578616d706c652e6f7267222c226e616d65223a22776562222c22706f7274223a32327d");
  EXPECT_EQ(hex_encode(op.signature), "d97c2527ad991406facfabefe934157ec1884e789c4b91d95c1d17ba0157e61a"
                                      "830aa3a3f4ecca139c8222124defb5c6c3fd407109cf5c14922f5680d37c2b0c");
  EXPECT_TRUE(op.verify(keys.signing_public()));
}

TEST(OplogSignedOp, AnyChangeBreaksVerification) {
  const auto keys = fixed_keys();
  Op signed_op = fixed_op();
  signed_op.sign_with(keys);
  const auto pk = keys.signing_public();

  using Field = std::string Op::*;
  for (Field f : {&Op::op_id, &Op::team_id, &Op::target_table, &Op::record_id, &Op::action, &Op::hlc,
                  &Op::author_user_id, &Op::author_device_id, &Op::payload_json}) {
    Op changed = signed_op;
    changed.*f += "x";
    EXPECT_FALSE(changed.verify(pk)) << changed.*f;
  }
  // Same members, another order: the text is signed as it stands.
  Op reordered = signed_op;
  reordered.payload_json = R"({"name":"web","host":"example.org","port":22})";
  EXPECT_FALSE(reordered.verify(pk));
  // Moving a byte between two adjacent fields keeps the concatenation but not the framing.
  Op shifted = signed_op;
  shifted.record_id.pop_back();
  shifted.action = "0" + shifted.action;
  EXPECT_FALSE(shifted.verify(pk));
  // Another context label: rebuild the signing bytes by hand with a different label.
  auto bytes = signed_op.signing_bytes();
  bytes[0] ^= 0x20;
  EXPECT_FALSE(security::verify_signature(pk, bytes, signed_op.signature));

  Op short_sig = signed_op;
  short_sig.signature.pop_back();
  EXPECT_FALSE(short_sig.verify(pk));
  std::vector<std::uint8_t> key31(pk.begin(), pk.begin() + 31);
  EXPECT_FALSE(signed_op.verify(key31));
  EXPECT_TRUE(oplog::access::verify_cached(signed_op, pk));
  EXPECT_TRUE(oplog::access::verify_cached(signed_op, pk));  // from the cache
  EXPECT_FALSE(oplog::access::verify_cached(reordered, pk));
}

TEST(OplogSignedOp, WireForm) {
  const auto keys = fixed_keys();
  Op op = fixed_op();
  op.sign_with(keys);
  auto wire = op.to_wire();
  EXPECT_EQ(wire.signature, hex_encode(op.signature));
  const auto j = wire.to_json();
  std::vector<std::string> names;
  for (auto it = j.begin(); it != j.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"opId", "teamId", "targetTable", "recordId", "action", "payloadJson",
                                             "hlc", "authorUserId", "authorDeviceId", "signature"}));
  EXPECT_EQ(j["payloadJson"], op.payload_json);
  EXPECT_EQ(Op::from_wire(wire), op);

  auto upper = wire;
  for (auto& c : upper.signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(Op::from_wire(upper).verify(keys.signing_public()));
  auto odd = wire;
  odd.signature.pop_back();
  EXPECT_TRUE(Op::from_wire(odd).signature.empty());
  auto nonhex = wire;
  nonhex.signature[3] = 'g';
  EXPECT_TRUE(Op::from_wire(nonhex).signature.empty());
  auto list = oplog::ops_from_wire({wire, odd});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], op);
}

TEST(OplogSignedOp, FounderDigestOfTeamIds) {
  const std::string digest(32, 'a');
  const std::string ulid = "01HZXTEAM00000000000000000";
  EXPECT_EQ(oplog::team_founder_digest(ulid + "." + digest), digest);
  EXPECT_EQ(oplog::team_founder_digest(ulid + ".0123456789abcdef0123456789abcdef"), "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(oplog::team_founder_digest(ulid));
  EXPECT_FALSE(oplog::team_founder_digest(ulid + "." + std::string(31, 'a')));
  EXPECT_FALSE(oplog::team_founder_digest(ulid + "." + std::string(33, 'a')));
  EXPECT_FALSE(oplog::team_founder_digest(ulid + "." + std::string(31, 'a') + "A"));
  EXPECT_FALSE(oplog::team_founder_digest(ulid + "." + std::string(15, 'a') + "." + std::string(16, 'a')));

  // The founder digest of a key: first 16 bytes of SHA-256(label, 0x00, key), lowercase hex.
  const auto keys = fixed_keys();
  const auto d = oplog::access::founder_digest(keys.signing_public());
  EXPECT_EQ(d, "8e380133689d6804c1427a34cdb5e9b9");
  EXPECT_EQ(oplog::team_founder_digest(ulid + "." + d), d);
}
