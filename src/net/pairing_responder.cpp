/*
 * Answers the two requests of a pairing exchange and builds the grant that ends it.
 * answer_pair_start spends a try, derives the key schedule from the shown code and leaves it
 * behind as an Attempt; answer_pair_finish takes that Attempt, checks the other side's proof,
 * retires the code, then seals the grant and records the pairing. The shown code and the last
 * paired device sit in ctx.pairing and are touched here only under its mutex, which is released
 * before each co_await and each notification.
 */
#include "net/pairing_responder.hpp"

#include <sodium.h>

#include <mutex>

#include "db/peers.hpp"
#include "db/users.hpp"
#include "net/node_key.hpp"
#include "net/server.hpp"
#include "oplog/flush.hpp"
#include "util/hex.hpp"
#include "util/notifier.hpp"
#include "util/time.hpp"
#include "vault/vault.hpp"

// g++ 12 reports Asio's awaitable frames (allocated by its recycling allocator and freed by the
// matching operator delete) as mismatched once it inlines them; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bc::net::pairing {
namespace {

using protocol::ErrorCode;
using protocol::Response;

// The notifier is optional. Callers let go of the pairing lock first, so a listener may take it to
// read the new state.
void tell(const NodeContext& ctx) {
  if (ctx.notifier) (*ctx.notifier)(false);
}

// For refusals made before the lock is taken; those decided under it are built with error_reply
// and notified after the unlock.
Response refuse(const NodeContext& ctx, ErrorCode code, std::string_view message) {
  tell(ctx);
  return server::error_reply(code, message);
}

// Lowercase hex of a secret, in wiping storage.
SecretBytes secret_hex(const SecretBytes& secret) {
  // sodium_bin2hex ends its text with a zero byte, so a 64-byte secret needs 129 bytes, which
  // truncate then cuts to the 128 characters.
  SecretBytes out(secret.size() * 2 + 1);
  sodium_bin2hex(reinterpret_cast<char*>(out.data()), out.size(), secret.data(), secret.size());
  out.truncate(secret.size() * 2);
  return out;
}

Result<std::string> personal_workspace(db::Connection& conn) {
  BC_TRY(auto st, conn.prepare("SELECT team_id FROM teams WHERE is_personal = 1 AND is_deleted = 0"));
  BC_TRY(const bool row, st.step());
  if (!row) return fail(AppError::not_found("personal workspace"));
  return st.text(0);
}

// Records the grant: the other device's manual addresses follow it to its coming node id, its
// present node is forgotten, and it becomes the last paired device.
Status record_pairing(const NodeContext& ctx, const CheckedCert& peer) {
  // Worked out before anything is written, so a failure here leaves the peer records as they were.
  BC_TRY(const std::string predicted, predicted_node_id(ctx, peer.cert.device_id));
  BC_TRY(auto row, db::peers::get_peer(ctx.db, peer.cert.node_id));
  if (row) {
    // The addresses go under the coming id before the present one is forgotten, so a failed add
    // does not lose them. A row that is not manual is just forgotten.
    if (row->is_manual) BC_TRY_VOID(db::peers::add_manual(ctx.db, predicted, server::parse_addresses(row->addresses)));
    BC_TRY_VOID(db::peers::forget(ctx.db, peer.cert.node_id));
  }
  {
    std::lock_guard lock(ctx.pairing->mu);
    ctx.pairing->state.last_paired = LastPaired{peer.cert.display_name, peer.cert.device_id, now_ms()};
  }
  tell(ctx);
  return {};
}

// The grant sealed for one exchange; the grant (and its copy of the identity secret) is gone when
// this returns.
asio::awaitable<Result<std::string>> sealed_grant(std::shared_ptr<const NodeContext> ctx, const KeySchedule& schedule) {
  // schedule is a reference held across this co_await, so the caller must keep it alive;
  // answer_pair_finish does so with its local attempt.
  BC_CO_TRY(auto grant, co_await assemble_grant(ctx));
  co_return seal_grant(schedule, grant);
}

}  // namespace

// Builds the key set the other device will have, from this user's id and identity secret but that
// device's id, and derives the node key and node id from it.
Result<std::string> predicted_node_id(const NodeContext& ctx, std::string_view device_id) {
  BC_TRY(auto keys, ctx.vault->keys());
  SecretBytes secret = keys->identity_secret();
  const auto theirs = vault::KeySet::from_secret(keys->user_id(), std::string(device_id), secret.span());
  // Drops this copy of the secret as soon as the key set exists, not at the end of the function.
  secret = SecretBytes();
  const SecretBytes node_key = node_secret_key(theirs);
  return node_id_of(node_key.span());
}

Response answer_pair_start(const NodeContext& ctx, const Connection& connection,
                           const protocol::req::PairStart& request, std::optional<Attempt>& attempt) {
  // Done before the lock and before a try is spent, so a connection that cannot be bound costs the
  // code nothing.
  auto bound = exporter(connection);
  if (!bound) return refuse(ctx, ErrorCode::Internal, bound.error().display());
  std::optional<Response> answer;
  {
    std::lock_guard lock(ctx.pairing->mu);
    auto& state = ctx.pairing->state;
    const auto theirs = decode_nonce(request.nonce);
    if (!theirs) {
      answer = server::error_reply(ErrorCode::BadRequest, kMalformedNonceText);
    } else if (!code_snapshot(state)) {
      // code_snapshot has removed a code that is out of time or tries, so the next branch can rely
      // on state.shown. With 5 tries the fifth start is still answered and the sixth ends up here.
      answer = server::error_reply(ErrorCode::Forbidden, kNotShowingText);
    } else {
      --state.shown->tries_left;  // every accepted start uses a try, whatever happens next
      FreshNonce mine = random_nonce();
      // The initiator's nonce comes first at both ends, or the transcripts differ. The generation
      // ties the attempt to this one code, so it cannot finish against a later one.
      Attempt fresh{derive_code_key(state.shown->code, *bound, *theirs, mine.bytes), state.shown->generation};
      // Computed before fresh is moved away. Only a successful start replaces an earlier attempt;
      // a refused one leaves it in place.
      std::string proof_text = proof(fresh.schedule, Role::Responder);
      attempt = std::move(fresh);
      answer = protocol::resp::PairChallenge{std::move(mine.hex), std::move(proof_text)};
    }
  }
  tell(ctx);
  return std::move(*answer);
}

asio::awaitable<Response> answer_pair_finish(std::shared_ptr<const NodeContext> ctx, const CheckedCert& peer,
                                             protocol::req::PairFinish request, std::optional<Attempt>& attempt) {
  // Emptied before any check, so each start pays for one look at a proof, right or wrong.
  std::optional<Attempt> taken = std::exchange(attempt, std::nullopt);
  if (!taken) co_return refuse(*ctx, ErrorCode::BadRequest, kStartFirstText);
  std::optional<std::string_view> refusal;
  {
    // Checking the proof and retiring the code share one lock, so of two connections with good
    // proofs only the first gets a grant.
    std::lock_guard lock(ctx->pairing->mu);
    auto& state = ctx->pairing->state;
    // Since the start, the code may have been cancelled, replaced by a newer one or run out of
    // time.
    if (!state.shown || state.shown->generation != taken->generation ||
        state.shown->expires <= std::chrono::steady_clock::now()) {
      refusal = kCodeGoneText;
    } else if (!check_proof(taken->schedule, Role::Initiator, request.proof)) {
      // The code stays up after a wrong proof; its try was charged by answer_pair_start.
      refusal = kWrongCodeText;
    } else {
      state.shown.reset();  // a code is good for one grant
    }
  }
  tell(*ctx);
  if (refusal) co_return server::error_reply(ErrorCode::Forbidden, *refusal);

  // Sealed before the pairing is recorded, so a grant that could not be made leaves no record. The
  // code is gone by now, and an error from here on does not bring it back.
  auto sealed = co_await sealed_grant(ctx, taken->schedule);
  if (!sealed) co_return server::error_reply(ErrorCode::Internal, sealed.error().display());
  if (auto recorded = record_pairing(*ctx, peer); !recorded)
    co_return server::error_reply(ErrorCode::Internal, recorded.error().display());
  co_return protocol::resp::PairGrant{std::move(*sealed)};
}

asio::awaitable<Result<Grant>> assemble_grant(std::shared_ptr<const NodeContext> ctx) {
  // Comes first so that waiting operations are in the log when it is read below.
  BC_CO_TRY_VOID(co_await oplog::flush(ctx->db, ctx->vault));
  BC_CO_TRY(auto keys, ctx->vault->keys());
  BC_CO_TRY(auto user, db::users::get_user(ctx->db, keys->user_id()));
  Grant g;
  g.user_id = keys->user_id();
  g.display_name = user.display_name;
  g.secret = secret_hex(keys->identity_secret());
  g.signing_key = hex_encode(keys->signing_public());
  g.encryption_key = hex_encode(keys->encryption_public());

  BC_CO_TRY(auto conn, ctx->db.acquire());
  BC_CO_TRY(g.personal_team_id, personal_workspace(*conn));
  {
    // All versions of the workspace key wrapped for this user, lowest first. The other device
    // takes on the same identity, so they go out as stored, without new wrapping.
    BC_CO_TRY(auto st, conn->prepare("SELECT team_id, key_version, wrapped_key, created_by, created_at FROM team_keys "
                                     "WHERE recipient_user_id = ? AND team_id = ? ORDER BY key_version"));
    st.bind_all(g.user_id, g.personal_team_id);
    for (;;) {
      BC_CO_TRY(const bool row, st.step());
      if (!row) break;
      g.team_keys.push_back(GrantedKey{st.text(0), st.int64(1), hex_encode(st.blob(2)), st.text(3), st.int64(4)});
    }
  }
  {
    // Picks the operations on the workspace's own record, not those on its contents, in rowid
    // order. Both placeholders take the same id.
    BC_CO_TRY(auto st, conn->prepare("SELECT " + std::string(oplog::kOpColumns) +
                                     " FROM operations_log WHERE target_table = 'teams' AND record_id = ? "
                                     "AND team_id = ? ORDER BY rowid"));
    st.bind_all(g.personal_team_id, g.personal_team_id);
    for (;;) {
      BC_CO_TRY(const bool row, st.step());
      if (!row) break;
      BC_CO_TRY(auto op, oplog::read_op(st, 0));
      g.team_ops.push_back(op.to_wire());
    }
  }
  co_return g;
}

}  // namespace bc::net::pairing
