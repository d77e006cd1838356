// The pairing exchange's pieces that need no network: the typed code, the shown code's life, the
// key schedule and proofs, and the sealed grant with its reader.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <string>

#include "net/pairing.hpp"
#include "net/pairing_grant.hpp"
#include "util/hex.hpp"

namespace bc::net::pairing {
namespace {

using namespace std::chrono_literals;

class PairingCodes : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

  static Exporter some_exporter(std::uint8_t fill) {
    Exporter e{};
    e.fill(fill);
    return e;
  }
  // Both ends' schedules of one exchange, each with the code it typed or shows.
  static std::pair<KeySchedule, KeySchedule> exchange(std::string_view initiator_code, std::string_view responder_code,
                                                      const Exporter& initiator_exporter,
                                                      const Exporter& responder_exporter) {
    const auto i = random_nonce();
    const auto r = random_nonce();
    return {derive_code_key(initiator_code, initiator_exporter, i.bytes, r.bytes),
            derive_code_key(responder_code, responder_exporter, i.bytes, r.bytes)};
  }

  static Grant sample_grant() {
    Grant g;
    g.user_id = "01HUSER";
    g.display_name = "Ana \"the\" admin\n";
    g.secret = SecretBytes::from(std::string(128, 'a'));
    g.signing_key = std::string(64, '1');
    g.encryption_key = std::string(64, '2');
    g.personal_team_id = "01HPERSONAL";
    g.team_keys = {{"01HPERSONAL", 1, "0a0b", "01HUSER", 1700000000000},
                   {"01HPERSONAL", 2, "0c0d", "01HUSER", 1700000000001}};
    oplog::WireOp op;
    op.op_id = "OP1";
    op.team_id = "01HPERSONAL";
    op.target_table = "teams";
    op.record_id = "01HPERSONAL";
    op.action = "insert";
    op.payload_json = R"({"name":"Personal"})";
    op.hlc = "h";
    op.author_user_id = "01HUSER";
    op.author_device_id = "D";
    op.signature = "00";
    g.team_ops = {op};
    return g;
  }
};

TEST_F(PairingCodes, TypedCodesNormaliseToTheTwelveSymbolsOrToNothing) {
  struct Case {
    std::string typed;
    std::optional<std::string> want;
  } cases[] = {
      {"7K4MQ2XD9WPA", "7K4MQ2XD9WPA"},
      {"7k4m q2xd 9wpa", "7K4MQ2XD9WPA"},
      {"7K4M-Q2XD-9WPA", "7K4MQ2XD9WPA"},
      {" 7k4m-q2xd\t9wpa ", "7K4MQ2XD9WPA"},
      {"i1l1 o0o0 abcd", "1111"
                         "0000"
                         "ABCD"},
      {"7K4MQ2XD9WP", std::nullopt},    // 11 symbols
      {"7K4MQ2XD9WPAB", std::nullopt},  // 13 symbols
      {"7K4MQ2XD9WPU", std::nullopt},   // U is not a symbol
      {"7K4MQ2XD\n9WPA", std::nullopt},
      {"7K4M_Q2XD9WPA", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_code(c.typed), c.want) << "typed: " << c.typed;
}

TEST_F(PairingCodes, NewCodesUseTheAlphabetAndShowInThreeGroups) {
  for (int i = 0; i < 50; ++i) {
    const std::string code = new_code();
    ASSERT_EQ(code.size(), kCodeLength);
    for (char c : code) EXPECT_NE(kAlphabet.find(c), std::string_view::npos) << code;
    const std::string shown = display_form(code);
    EXPECT_EQ(shown.size(), 14u);
    EXPECT_EQ(shown[4], '-');
    EXPECT_EQ(shown[9], '-');
    EXPECT_EQ(normalize_code(shown), code);
  }
}

TEST_F(PairingCodes, ASnapshotRemovesACodeAtItsEndOrWithoutTries) {
  const auto t = std::chrono::steady_clock::now();
  PairingState state;
  state.shown = ShownCode{"7K4MQ2XD9WPA", t + kCodeLifetime, 1, 123, kTries};
  auto before_end = code_snapshot(state, t + kCodeLifetime - 1ms);
  ASSERT_TRUE(before_end);
  EXPECT_EQ(*before_end, (PairingCode{"7K4M-Q2XD-9WPA", 123, 5}));
  EXPECT_FALSE(code_snapshot(state, t + kCodeLifetime));
  EXPECT_FALSE(state.shown) << "an expired code is removed by the snapshot";

  state.shown = ShownCode{"7K4MQ2XD9WPA", t + kCodeLifetime, 2, 123, 0};
  EXPECT_FALSE(code_snapshot(state, t));
  EXPECT_FALSE(state.shown) << "a code without tries is removed by the snapshot";
}

TEST_F(PairingCodes, ProofsMatchOnlyForTheSameCodeOnTheSameConnection) {
  const auto e = some_exporter(7);
  {
    auto [initiator, responder] = exchange("7K4MQ2XD9WPA", "7K4MQ2XD9WPA", e, e);
    EXPECT_TRUE(check_proof(initiator, Role::Responder, proof(responder, Role::Responder)));
    EXPECT_TRUE(check_proof(responder, Role::Initiator, proof(initiator, Role::Initiator)));
    // One role's proof is not the other's.
    EXPECT_FALSE(check_proof(responder, Role::Initiator, proof(initiator, Role::Responder)));
    EXPECT_EQ(expand(initiator, "grant").view(), expand(responder, "grant").view());
  }
  {
    auto [initiator, responder] = exchange("7K4MQ2XD9WPB", "7K4MQ2XD9WPA", e, e);
    EXPECT_FALSE(check_proof(initiator, Role::Responder, proof(responder, Role::Responder))) << "another code";
  }
  {
    auto [initiator, responder] = exchange("7K4MQ2XD9WPA", "7K4MQ2XD9WPA", e, some_exporter(8));
    EXPECT_FALSE(check_proof(initiator, Role::Responder, proof(responder, Role::Responder))) << "another connection";
  }
}

TEST_F(PairingCodes, AProofTextMustMatchByteForByte) {
  const auto e = some_exporter(1);
  auto [initiator, responder] = exchange("7K4MQ2XD9WPA", "7K4MQ2XD9WPA", e, e);
  const std::string good = proof(initiator, Role::Initiator);
  ASSERT_EQ(good.size(), 64u);
  std::string one_off = good;
  one_off[17] = one_off[17] == '0' ? '1' : '0';
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, good) << "a proof without letters cannot show the case rule";
  EXPECT_TRUE(check_proof(responder, Role::Initiator, good));
  EXPECT_FALSE(check_proof(responder, Role::Initiator, one_off));
  EXPECT_FALSE(check_proof(responder, Role::Initiator, good + "0"));
  EXPECT_FALSE(check_proof(responder, Role::Initiator, good.substr(0, 63)));
  EXPECT_FALSE(check_proof(responder, Role::Initiator, upper));
  EXPECT_FALSE(check_proof(responder, Role::Initiator, ""));
}

TEST_F(PairingCodes, NoncesAreThirtyTwoBytesOfHexInEitherCase) {
  const auto n = random_nonce();
  EXPECT_EQ(n.hex.size(), 64u);
  EXPECT_EQ(decode_nonce(n.hex), n.bytes);
  std::string upper = n.hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(decode_nonce(upper), n.bytes);
  EXPECT_FALSE(decode_nonce(n.hex.substr(2)));
  EXPECT_FALSE(decode_nonce(n.hex + "00"));
  EXPECT_FALSE(decode_nonce(std::string(63, '0') + "g"));
  EXPECT_FALSE(decode_nonce(""));
}

TEST_F(PairingCodes, ASealedGrantOpensOnlyWithTheSameScheduleAndUntouched) {
  const auto e = some_exporter(3);
  auto [initiator, responder] = exchange("7K4MQ2XD9WPA", "7K4MQ2XD9WPA", e, e);
  const Grant grant = sample_grant();
  auto sealed = seal_grant(responder, grant);
  ASSERT_TRUE(sealed) << sealed.error().display();

  auto opened = open_grant(initiator, *sealed);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_TRUE(same_grant(*opened, grant));

  std::string tampered = *sealed;
  tampered[10] = tampered[10] == 'a' ? 'b' : 'a';
  auto [other_initiator, _] = exchange("7K4MQ2XD9WPA", "7K4MQ2XD9WPA", e, e);
  for (const auto& [schedule, text] : {std::pair<const KeySchedule*, std::string>{&initiator, tampered},
                                       {&initiator, sealed->substr(0, sealed->size() - 2)},
                                       {&initiator, *sealed + "zz"},
                                       {&initiator, ""},
                                       {&other_initiator, *sealed}}) {
    auto refused = open_grant(*schedule, text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppError::net(std::string(kUnreadableGrantText)));
  }
}

TEST_F(PairingCodes, TheGrantReaderIsStrict) {
  const Grant grant = sample_grant();
  const SecretBytes text = encode_grant(grant);
  const std::string good(text.view());
  ASSERT_TRUE(decode_grant(good));
  EXPECT_TRUE(good.starts_with(R"({"userId":"01HUSER","displayName":)")) << good;

  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  // Accepted: unknown members, white space after the object.
  EXPECT_TRUE(decode_grant(replace(R"("userId")", R"("later":[1,{"x":2}],"userId")")));
  EXPECT_TRUE(decode_grant(good + " \n"));
  // Refused.
  const std::string refused[] = {
      replace(R"("userId":"01HUSER",)", ""),                                   // a member missing
      replace(R"("userId":"01HUSER")", R"("userId":"01HUSER","userId":"X")"),  // given twice
      replace(R"("keyVersion":1)", R"("keyVersion":1,"keyVersion":2)"),        // given twice inside a key
      replace(R"("keyVersion":1)", R"("keyVersion":"1")"),                     // of the wrong kind
      replace(R"("createdAt":1700000000000)", R"("createdAt":1.5)"),
      replace(R"("teamOps":[)", R"("teamOps":{"a":)"),
      replace(R"("opId":"OP1",)", ""),  // an operation missing a member
      replace(R"("displayName":)", R"("displayName":7,"x":)"),
      good + "x",
      good.substr(0, good.size() - 1),
      "[]",
      "",
  };
  for (const auto& text : refused) EXPECT_FALSE(decode_grant(text)) << text;
}

}  // namespace
}  // namespace bc::net::pairing
