// The pairing exchange over the in-memory transport, with the initiator played by hand so each
// step can be taken alone: the responder's try counter, wrong and stale proofs, a code replaced
// mid-exchange, the grant and what the responder records; and hostile responders whose grants the
// initiator must refuse.
#include <gtest/gtest.h>

#include <mutex>

#include "db/peers.hpp"
#include "net/cert.hpp"
#include "net/node_key.hpp"
#include "net/pairing.hpp"
#include "net/pairing_grant.hpp"
#include "net/pairing_responder.hpp"
#include "net/server.hpp"
#include "support/net_nodes.hpp"
#include "support/net_wire.hpp"
#include "util/hex.hpp"

// g++ 12 reports Asio's awaitable frames (allocated by its recycling allocator and freed by the
// matching operator delete) as mismatched once it inlines them; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bc::test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using namespace net::protocol;
namespace pairing = net::pairing;

std::string error_of(const Result<Response>& r) {
  if (!r) return "failed: " + r.error().display();
  if (auto* e = std::get_if<resp::Error>(&*r)) return std::string(to_string(e->code)) + ": " + e->message;
  return "answered";
}

// The initiator's side of one connection, played by hand.
struct Initiator {
  std::shared_ptr<net::Connection> connection;
  pairing::Exporter exporter{};
  pairing::FreshNonce nonce;
  std::optional<pairing::KeySchedule> schedule;
};

class PairingExchangeTest : public NetTest {
protected:
  void SetUp() override {
    a = node("Alice");
    b = node("Bob");
  }

  // B's introduced connection to `to`.
  Initiator introduce(PeerNode& to) {
    Initiator i;
    auto c = run(b->endpoint->connect(to.node_id(), {}));
    EXPECT_TRUE(c) << c.error().display();
    i.connection = *c;
    auto hello = run(test::exchange(i.connection, req::Hello{*net::server::own_cert(*b->ctx)}));
    EXPECT_TRUE(hello && std::holds_alternative<resp::Welcome>(*hello)) << error_of(hello);
    i.exporter = *pairing::exporter(*i.connection);
    return i;
  }

  std::string show(PeerNode& n) {
    auto shown = n.call("show_pairing_code");
    EXPECT_TRUE(shown) << shown.error().display();
    return *pairing::normalize_code((*shown)["code"].get<std::string>());
  }

  // PairStart; on a challenge, the schedule for `code` (whose responder proof must match).
  Result<Response> start(Initiator& i, const std::string& code) {
    i.nonce = pairing::random_nonce();
    auto answer = run(test::exchange(i.connection, req::PairStart{i.nonce.hex}));
    if (answer)
      if (auto* ch = std::get_if<resp::PairChallenge>(&*answer)) {
        i.schedule = pairing::derive_code_key(code, i.exporter, i.nonce.bytes, *pairing::decode_nonce(ch->nonce));
        EXPECT_TRUE(pairing::check_proof(*i.schedule, pairing::Role::Responder, ch->proof));
      }
    return answer;
  }
  Result<Response> finish(Initiator& i, std::string proof) {
    return run(test::exchange(i.connection, req::PairFinish{std::move(proof)}));
  }
  Result<Response> finish(Initiator& i) { return finish(i, pairing::proof(*i.schedule, pairing::Role::Initiator)); }

  // The tries left on the shown code, read without a snapshot (which would remove a spent code).
  std::optional<int> tries_left(PeerNode& n) {
    std::lock_guard lock(n.state->net->pairing->mu);
    const auto& shown = n.state->net->pairing->state.shown;
    return shown ? std::optional<int>(shown->tries_left) : std::nullopt;
  }

  std::unique_ptr<PeerNode> a, b;
};

TEST_F(PairingExchangeTest, ACodeAcceptsFiveStartsAndRefusesTheSixth) {
  const std::string code = show(*a);
  auto i = introduce(*a);
  // A malformed nonce uses no try.
  EXPECT_EQ(error_of(run(test::exchange(i.connection, req::PairStart{"abc"}))), "badRequest: malformed nonce");
  EXPECT_EQ(tries_left(*a), 5);
  for (int n = 1; n <= 5; ++n) {
    auto challenged = start(i, code);
    ASSERT_TRUE(challenged && std::holds_alternative<resp::PairChallenge>(*challenged)) << error_of(challenged);
    EXPECT_EQ(tries_left(*a), 5 - n);
  }
  // The fifth attempt may still finish; a sixth start finds no code.
  auto sixth_conn = introduce(*a);
  EXPECT_EQ(error_of(start(sixth_conn, code)),
            "forbidden: This device isn't showing a pairing code (or it expired). Show a new one and try again.");
  EXPECT_FALSE(tries_left(*a)) << "the spent code is gone";
  EXPECT_EQ(error_of(finish(i)), "forbidden: The pairing code expired or was cancelled");
}

TEST_F(PairingExchangeTest, AWrongProofKeepsTheCodeAndTheConnectionMustStartAgain) {
  const std::string code = show(*a);
  auto i = introduce(*a);
  EXPECT_EQ(error_of(finish(i, std::string(64, '0'))), "badRequest: Start pairing first");
  ASSERT_TRUE(start(i, code));
  const auto wrong = pairing::derive_code_key("0000000000AB", i.exporter, i.nonce.bytes, i.nonce.bytes);
  EXPECT_EQ(error_of(finish(i, pairing::proof(wrong, pairing::Role::Initiator))), "forbidden: Wrong pairing code");
  EXPECT_EQ(tries_left(*a), 4);
  EXPECT_EQ(error_of(finish(i)), "badRequest: Start pairing first");
  // A fresh start with the right code still pairs.
  ASSERT_TRUE(start(i, code));
  auto granted = finish(i);
  EXPECT_TRUE(granted && std::holds_alternative<resp::PairGrant>(*granted)) << error_of(granted);
}

TEST_F(PairingExchangeTest, ACodeReplacedOrCancelledMidExchangeCannotFinish) {
  {
    const std::string first = show(*a);
    auto i = introduce(*a);
    ASSERT_TRUE(start(i, first));
    show(*a);  // a new code while B is between its start and its finish
    EXPECT_EQ(error_of(finish(i)), "forbidden: The pairing code expired or was cancelled");
  }
  {
    const std::string code = show(*a);
    auto i = introduce(*a);
    ASSERT_TRUE(start(i, code));
    auto cancelled = a->call("cancel_pairing");
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->is_null());
    EXPECT_EQ(error_of(finish(i)), "forbidden: The pairing code expired or was cancelled");
  }
}

TEST_F(PairingExchangeTest, TheRightProofGetsOneGrantOfTheIdentityAndMovesManualAddresses) {
  // A knows B by hand, at an address B keeps after pairing.
  ASSERT_TRUE(db::peers::add_manual(a->db.pool, b->node_id(), {"192.0.2.7:47474"}));
  ASSERT_TRUE(db::peers::record_hello(a->db.pool,
                                      {b->node_id(), b->user_id(), (*b->state->vault->keys())->device_id(), "Bob",
                                       (*b->state->vault->keys())->signing_public()},
                                      nullptr));
  const std::string code = show(*a);
  auto i = introduce(*a);
  ASSERT_TRUE(start(i, code));
  auto granted = finish(i);
  ASSERT_TRUE(granted && std::holds_alternative<resp::PairGrant>(*granted)) << error_of(granted);

  auto grant = pairing::open_grant(*i.schedule, std::get<resp::PairGrant>(*granted).sealed);
  ASSERT_TRUE(grant) << grant.error().display();
  const auto a_keys = *a->state->vault->keys();
  EXPECT_EQ(grant->user_id, a_keys->user_id());
  EXPECT_EQ(grant->display_name, "Alice");
  EXPECT_EQ(std::string(grant->secret.view()), hex_encode(a_keys->identity_secret().span()));
  EXPECT_EQ(grant->signing_key, hex_encode(a_keys->signing_public()));
  EXPECT_EQ(grant->personal_team_id, a->db.personal_team_id());
  EXPECT_FALSE(grant->team_ops.empty()) << "the Personal workspace's founding operation travels with it";

  // The code is gone, B is the last paired device, and B's manual addresses wait for its next id.
  EXPECT_FALSE(tries_left(*a));
  EXPECT_EQ(error_of(start(i, code)),
            "forbidden: This device isn't showing a pairing code (or it expired). Show a new one and try again.");
  {
    std::lock_guard lock(a->state->net->pairing->mu);
    const auto& last = a->state->net->pairing->state.last_paired;
    ASSERT_TRUE(last);
    EXPECT_EQ(last->display_name, "Bob");
    EXPECT_EQ(last->device_id, (*b->state->vault->keys())->device_id());
  }
  auto predicted = pairing::predicted_node_id(*a->ctx, (*b->state->vault->keys())->device_id());
  ASSERT_TRUE(predicted);
  auto moved = db::peers::get_peer(a->db.pool, *predicted);
  ASSERT_TRUE(moved && *moved);
  EXPECT_TRUE((*moved)->is_manual);
  EXPECT_EQ(net::server::parse_addresses((*moved)->addresses), std::vector<std::string>{"192.0.2.7:47474"});
  EXPECT_FALSE(*db::peers::get_peer(a->db.pool, b->node_id()));
  auto status = a->call("net_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["lastPaired"]["displayName"], "Bob");
  EXPECT_TRUE((*status)["pairing"].is_null());
}

TEST_F(PairingExchangeTest, ShowingACodeNeedsARunningNodeAndTheStatusShowsIt) {
  auto shown = a->call("show_pairing_code");
  ASSERT_TRUE(shown);
  auto status = a->call("net_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["pairing"], *shown);
  EXPECT_EQ((*shown)["triesLeft"], 5);
  EXPECT_EQ((*shown)["code"].get<std::string>().size(), 14u);

  run(net::stop(*a->state->net));
  auto refused = a->call("show_pairing_code");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::validation(std::string(pairing::kNoNodeText)));
}

// A responder that runs the real exchange but spoils the grant it sends.
enum class Spoil { FlipAByte, AnotherIdentity };

asio::awaitable<void> spoiling_responder(std::shared_ptr<const net::NodeContext> ctx,
                                         std::shared_ptr<net::Connection> c, Spoil spoil) {
  std::optional<net::CheckedCert> peer;
  std::optional<pairing::Attempt> attempt;
  for (;;) {
    auto stream = co_await c->accept_stream();
    if (!stream) co_return;
    auto request = co_await read_request(**stream);
    if (!request) co_return;
    Response answer = resp::Error{ErrorCode::BadRequest, "unexpected"};
    if (auto* hello = std::get_if<req::Hello>(&*request)) {
      peer = *net::client::verify_cert(hello->cert, c->remote_node_id());
      answer = resp::Welcome{*net::server::own_cert(*ctx), "1.1.0", {}};
    } else if (auto* s = std::get_if<req::PairStart>(&*request)) {
      answer = pairing::answer_pair_start(*ctx, *c, *s, attempt);
    } else if (auto* f = std::get_if<req::PairFinish>(&*request)) {
      pairing::KeySchedule copy{attempt->schedule.transcript, attempt->schedule.key.clone()};
      answer = co_await pairing::answer_pair_finish(ctx, *peer, *f, attempt);
      if (auto* g = std::get_if<resp::PairGrant>(&answer)) {
        if (spoil == Spoil::FlipAByte) {
          g->sealed[20] = g->sealed[20] == 'a' ? 'b' : 'a';
        } else {
          auto grant = co_await pairing::assemble_grant(ctx);
          grant->user_id = "01HSOMEBODYELSE0000000000";
          g->sealed = *pairing::seal_grant(copy, *grant);
        }
      }
    }
    (void)co_await write_message(**stream, answer);
  }
}

TEST_F(PairingExchangeTest, TheInitiatorRefusesASpoiledGrantAndKeepsItsIdentity) {
  const std::string user_before = b->user_id();
  for (auto [spoil, error] :
       {std::pair{Spoil::FlipAByte, AppError::net("The other device sent an unreadable pairing grant")},
        std::pair{Spoil::AnotherIdentity, AppError::crypto("The other device sent an identity that isn't its own")}}) {
    auto m = node("Mallory");
    m->endpoint->on_accept([rt = runtime.get(), ctx = m->ctx, spoil](std::shared_ptr<net::Connection> c) {
      rt->spawn(spoiling_responder(ctx, std::move(c), spoil));
    });
    auto shown = m->call("show_pairing_code");
    ASSERT_TRUE(shown);
    auto paired = b->call("pair_device", {{"nodeId", m->node_id()}, {"code", (*shown)["code"]}, {"keepData", true}});
    ASSERT_FALSE(paired);
    EXPECT_EQ(paired.error(), error);
    EXPECT_EQ(b->user_id(), user_before);
    EXPECT_EQ(b->state->net->status().state, net::NetState::Online) << "nothing was stopped for a refused grant";
  }
}

TEST_F(PairingExchangeTest, TheInitiatorChecksTheCodeBeforeUsingATry) {
  const std::string code = show(*a);
  for (const char* typed : {"7K4M-Q2XD-9WP", "7K4M-Q2XD-9WPAB", "7K4M-Q2XD-9WPU"}) {
    auto refused = b->call("pair_device", {{"nodeId", a->node_id()}, {"code", typed}, {"keepData", false}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppError::validation("A pairing code has 12 letters and digits, like 7K4M-Q2XD-9WPA"));
  }
  EXPECT_EQ(tries_left(*a), 5);
  // A wrong code is found out by the initiator itself and costs one try.
  std::string wrong = code;
  wrong[0] = wrong[0] == '7' ? '8' : '7';
  auto mismatch = b->call("pair_device", {{"nodeId", a->node_id()}, {"code", wrong}, {"keepData", false}});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(
      mismatch.error(),
      AppError::validation(
          "That code doesn't match the one on Alice. Check the code, and that you picked the device showing it."));
  EXPECT_EQ(tries_left(*a), 4);
  // A device of the own user is refused before the code is looked at.
  auto twin = node("Alice's laptop", a.get());
  auto own = twin->call("pair_device", {{"nodeId", a->node_id()}, {"code", code}, {"keepData", false}});
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), AppError::validation("That device is already one of yours"));
  EXPECT_EQ(tries_left(*a), 4);
}

}  // namespace
}  // namespace bc::test
