/*
 * Serves the connections other nodes open, within limits on their number, time and request size.
 * The handler from make_request_server() takes a place in a shared ConnectionCount, then runs
 * serve_connection(), whose loop reads one request per stream, passes it to dispatch() and writes
 * the answer. The introduced peer and the pairing attempt live in that loop's frame and are lent
 * to dispatch() by reference, so they last exactly as long as the connection. Hello has to succeed
 * first, since it fills in the peer that later requests are judged by. Log requests then check
 * team access again each time.
 */
#include "net/server.hpp"

#include <map>
#include <mutex>

#include "db/peers.hpp"
#include "db/teams.hpp"
#include "membership/redeem.hpp"
#include "membership/remote_ops.hpp"
#include "net/pairing_responder.hpp"
#include "net/within.hpp"
#include "oplog/flush.hpp"
#include "util/notifier.hpp"

namespace bc::net::server {
namespace {

using protocol::ErrorCode;
using protocol::Request;
using protocol::Response;
namespace req = protocol::req;
namespace resp = protocol::resp;

// Application codes a connection is closed with.
constexpr std::uint64_t kRefusedCode = 1;
constexpr std::string_view kRefusedReason = "refused";
// The stream code of a request refused unread.
constexpr std::uint64_t kStreamRefused = 1;

// What the loop sends back, and whether the connection ends after it. Errors built with refuse()
// end it; an Answer made with false lets the peer go on with another request.
struct Answer {
  Response response;
  bool close_after = false;
};

Answer refuse(ErrorCode code, std::string_view message) { return {error_reply(code, message), true}; }

// Lists the undeleted teams for which the user holds a key of the current version. With a team at
// key_version 3, a user whose only key is version 2 doesn't see it.
Result<std::vector<std::string>> shared_teams(const db::Pool& pool, std::string_view user_id) {
  BC_TRY(auto conn, pool.acquire());
  BC_TRY(auto st, conn->prepare("SELECT t.team_id FROM teams t JOIN team_keys k ON k.team_id = t.team_id "
                                "AND k.key_version = t.key_version "
                                "WHERE t.is_deleted = 0 AND k.recipient_user_id = ? ORDER BY t.team_id"));
  st.bind(1, user_id);
  std::vector<std::string> out;
  for (;;) {
    BC_TRY(const bool row, st.step());
    if (!row) break;
    out.push_back(st.text(0));
  }
  return out;
}

// Ties the certificate to the node id of the connection, then to the user key already known, and
// records the peer only after both hold. An unknown user is still recorded and welcomed, but with
// an empty team list. `peer` is set last, when nothing can fail any more, so a refused Hello never
// introduces anyone.
Answer introduce(const NodeContext& ctx, const std::string& remote_node_id, const protocol::DeviceCert& cert,
                 std::optional<CheckedCert>& peer) {
  auto checked = client::verify_cert(cert, remote_node_id);
  if (!checked) return refuse(ErrorCode::Forbidden, checked.error());
  auto trust = peer_trust(ctx, checked->cert.user_id, checked->signing_key);
  if (!trust) return refuse(ErrorCode::Internal, trust.error().display());
  if (*trust == PeerTrust::KeyMismatch) return refuse(ErrorCode::Forbidden, kKeyMismatchText);
  const db::peers::HelloRecord record{checked->cert.node_id, checked->cert.user_id, checked->cert.device_id,
                                      checked->cert.display_name, checked->signing_key};
  if (auto r = db::peers::record_hello(ctx.db, record, ctx.notifier.get()); !r)
    return refuse(ErrorCode::Internal, r.error().display());
  std::vector<std::string> teams;
  if (*trust != PeerTrust::Unknown) {
    auto listed = shared_teams(ctx.db, checked->cert.user_id);
    if (!listed) return refuse(ErrorCode::Internal, listed.error().display());
    teams = std::move(*listed);
  }
  auto own = own_cert(ctx);
  if (!own) return refuse(ErrorCode::Internal, own.error().display());
  peer = std::move(*checked);
  return {resp::Welcome{std::move(*own), std::string(protocol::kAppVersion), std::move(teams)}, false};
}

// Gives a refused peer `grace` to take its answer (it usually drops the connection at once), then
// closes the connection. Streams it opens meanwhile are reset unread.
asio::awaitable<void> close_refused(std::shared_ptr<Connection> connection, std::chrono::steady_clock::duration grace) {
  // The end is fixed once, so new streams can't extend it: with 5 seconds of grace, a stream
  // arriving after 2 leaves 3 to wait.
  const auto until = std::chrono::steady_clock::now() + grace;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    auto next = co_await within(connection->accept_stream(), until - now);
    // Running out of time and a failed accept both end the wait; close() follows either way.
    if (!next || !*next) break;
    (**next)->reset(kStreamRefused);
  }
  connection->close(kRefusedCode, kRefusedReason);
}

// Hello is taken at any point, and a later one that succeeds replaces the peer. Other requests
// before it are refused and end the connection, while pairing and handler errors are answered and
// leave it open.
asio::awaitable<Answer> dispatch(std::shared_ptr<const NodeContext> ctx, const Connection& connection, Request request,
                                 std::optional<CheckedCert>& peer, std::optional<pairing::Attempt>& attempt) {
  if (auto* hello = std::get_if<req::Hello>(&request))
    co_return introduce(*ctx, connection.remote_node_id(), hello->cert, peer);
  if (!peer) co_return refuse(ErrorCode::HelloFirst, kIntroduceFirstText);
  if (std::holds_alternative<req::PairStart>(request) || std::holds_alternative<req::PairFinish>(request)) {
    if (!ctx->pairing) co_return Answer{error_reply(ErrorCode::Forbidden, kNoPairingText), false};
    if (auto* start = std::get_if<req::PairStart>(&request))
      co_return Answer{pairing::answer_pair_start(*ctx, connection, *start, attempt), false};
    auto finished =
        co_await pairing::answer_pair_finish(ctx, *peer, std::move(std::get<req::PairFinish>(request)), attempt);
    co_return Answer{std::move(finished), false};
  }
  auto answer = co_await handle_request(std::move(request), ctx, *peer);
  if (!answer) co_return Answer{error_reply(ErrorCode::Internal, answer.error().display()), false};
  co_return Answer{std::move(*answer), false};
}

// Access is checked before any work is done for the peer. The flush comes before the read, and if
// it fails the request fails instead of returning a page. Passing the peer's own node id to
// log_page() keeps the operations it sent from coming back to it.
asio::awaitable<Result<Response>> serve_log(const req::SyncLog& r, std::shared_ptr<const NodeContext> ctx,
                                            const CheckedCert& peer) {
  BC_CO_TRY(const bool allowed, check_team_access(*ctx, peer, r.team_id));
  if (!allowed) co_return error_reply(ErrorCode::Forbidden, kNotMemberText);
  BC_CO_TRY_VOID(co_await oplog::flush(ctx->db, ctx->vault));
  BC_CO_TRY(auto page, log_page(ctx->db, r.team_id, r.after, peer.cert.node_id, r.limit));
  BC_CO_TRY_VOID(db::peers::advance_pushed(ctx->db, peer.cert.node_id, r.team_id, page.next));
  resp::Log out;
  out.ops.reserve(page.ops.size());
  for (const auto& op : page.ops) out.ops.push_back(op.to_wire());
  out.next = page.next;
  out.more = page.more;
  co_return Response(std::move(out));
}

// The checks come before anything is applied, so one operation from another team turns down the
// whole push. A push of 1000 operations passes the size check, one of 1001 doesn't.
asio::awaitable<Result<Response>> serve_push(req::SyncPush r, std::shared_ptr<const NodeContext> ctx,
                                             const CheckedCert& peer) {
  BC_CO_TRY(const bool allowed, check_team_access(*ctx, peer, r.team_id));
  if (!allowed) co_return error_reply(ErrorCode::Forbidden, kNotMemberText);
  if (r.ops.size() > kMaxPush) co_return error_reply(ErrorCode::BadRequest, kTooManyOpsText);
  for (const auto& op : r.ops)
    if (op.team_id != r.team_id) co_return error_reply(ErrorCode::BadRequest, kOtherWorkspaceText);
  auto ops = oplog::ops_from_wire(std::move(r.ops));
  BC_CO_TRY(auto outcome, co_await oplog::apply_remote(ctx->db, ctx->vault, std::move(ops), peer.cert.node_id));
  // Comes after apply_remote() so that an error there leaves the pulled position where it was, and
  // the peer's operations aren't counted as received.
  if (r.through) BC_CO_TRY_VOID(db::peers::advance_pulled(ctx->db, peer.cert.node_id, r.team_id, *r.through));
  // A push that brought only duplicates or rejected operations changed nothing, so nobody is woken
  // for it.
  if (outcome.applied > 0) {
    if (ctx->notifier) (*ctx->notifier)(true);
    if (ctx->sync) ctx->sync->trigger.notify();
  }
  co_return Response(resp::Pushed{outcome.applied, outcome.duplicates, outcome.rejected.size()});
}

// Has no check_team_access() call, because someone redeeming an invite doesn't hold the team's key
// yet; redeem_invite() decides instead. The identity it gets comes from the verified certificate,
// not from the request. A refused invite is an ordinary Forbidden answer, and the connection stays
// open.
asio::awaitable<Result<Response>> serve_join(req::JoinTeam r, std::shared_ptr<const NodeContext> ctx,
                                             const CheckedCert& peer) {
  membership::InvitePeer who{peer.cert.user_id, peer.cert.display_name, peer.cert.signing_key,
                             peer.cert.encryption_key};
  membership::JoinRequest join{std::move(r.team_id), std::move(r.invite_id), std::move(r.secret)};
  BC_CO_TRY(auto answer, co_await membership::redeem_invite(ctx->db, ctx->vault, std::move(who), std::move(join)));
  if (auto* refused = std::get_if<membership::Refused>(&answer))
    co_return error_reply(ErrorCode::Forbidden, refused->message);
  auto& joined = std::get<membership::Joined>(answer);
  if (ctx->notifier) (*ctx->notifier)(true);
  if (ctx->sync) ctx->sync->trigger.notify();
  co_return Response(resp::Joined{std::move(joined.team_id), std::move(joined.name)});
}

// Connections being served, by peer node id and in all.
struct ConnectionCount {
  // Guards both fields below. Outside the lock `total` equals the sum of the per-peer counts, and
  // no entry stays at zero.
  std::mutex mu;
  std::map<std::string, std::size_t> per_peer;
  std::size_t total = 0;

  bool enter(const std::string& node_id, const ServerOptions& o) {
    std::lock_guard lock(mu);
    auto& n = per_peer[node_id];
    if (n >= o.max_connections_per_peer || total >= o.max_connections) {
      // The lookup above creates an entry for a new node id. Dropping it again when the server is
      // full keeps turned-away peers from growing the map.
      if (n == 0) per_peer.erase(node_id);
      return false;
    }
    ++n;
    ++total;
    return true;
  }
  void leave(const std::string& node_id) {
    std::lock_guard lock(mu);
    if (auto it = per_peer.find(node_id); it != per_peer.end() && --it->second == 0) per_peer.erase(it);
    --total;
  }
};

// Gives the place back when the serving coroutine's frame goes away, however it ends. It must not
// be copied, as each copy would call leave() once more. Create one only after enter() returned
// true.
struct Seat {
  std::shared_ptr<ConnectionCount> count;
  std::string node_id;
  ~Seat() { count->leave(node_id); }
};

}  // namespace

asio::awaitable<void> serve_connection(std::shared_ptr<const NodeContext> ctx, std::shared_ptr<Connection> connection,
                                       ServerOptions options);

namespace {

asio::awaitable<void> serve_counted(std::shared_ptr<ConnectionCount> count, ServerOptions options,
                                    std::shared_ptr<const NodeContext> ctx, std::shared_ptr<Connection> connection) {
  // Copied out because `connection` is moved into serve_connection() below while the Seat still
  // needs the id.
  const std::string node_id = connection->remote_node_id();
  if (!count->enter(node_id, options)) {
    connection->close(kRefusedCode, kRefusedReason);
    co_return;
  }
  Seat seat{count, node_id};
  co_await serve_connection(std::move(ctx), std::move(connection), options);
}

}  // namespace

Response error_reply(ErrorCode code, std::string_view message) { return resp::Error{code, std::string(message)}; }

asio::awaitable<void> serve_connection(std::shared_ptr<const NodeContext> ctx, std::shared_ptr<Connection> connection,
                                       ServerOptions options) {
  std::optional<CheckedCert> peer;
  // The pairing exchange in progress on this connection, if any.
  std::optional<pairing::Attempt> attempt;
  for (;;) {
    // Before an introduction even the first stream must come within the read deadline.
    Result<std::shared_ptr<Stream>> next = fail(AppError::net("connection lost"));
    // Once introduced, a peer may stay idle between requests without limit; the deadline then
    // covers only the reading and the writing.
    if (peer) {
      next = co_await connection->accept_stream();
    } else {
      // Two layers: an empty `waited` means the deadline passed, while a value may still hold the
      // error of a failed accept, which is handled below.
      auto waited = co_await within(connection->accept_stream(), options.read_deadline);
      if (!waited) {
        connection->close(kRefusedCode, kRefusedReason);
        co_return;
      }
      next = std::move(*waited);
    }
    if (!next) co_return;
    std::shared_ptr<Stream> stream = std::move(*next);

    // Chosen anew for each stream, so the larger limit applies from the first request after a
    // successful Hello.
    const std::size_t limit = peer ? protocol::MAX_MESSAGE_BYTES : options.pre_hello_max_bytes;
    auto read = co_await within(protocol::read_request(*stream, limit), options.read_deadline);
    if (!read) {
      // A peer that does not finish its request in time loses the connection.
      stream->reset(kStreamRefused);
      connection->close(kRefusedCode, kRefusedReason);
      co_return;
    }
    Answer answer;
    if (!*read) {
      // Recognised by the error's text, so this has to match the wording read_request() uses.
      // Other unreadable requests, and too long ones from an introduced peer, get a BadRequest
      // answer and the loop goes on.
      if (!peer && read->error().display() == "stream too long") {
        stream->reset(kStreamRefused);
        connection->close(kRefusedCode, kRefusedReason);
        co_return;
      }
      answer = Answer{error_reply(ErrorCode::BadRequest, read->error().display()), false};
    } else {
      answer = co_await dispatch(ctx, *connection, std::move(**read), peer, attempt);
    }

    auto written = co_await within(protocol::write_message(*stream, answer.response), options.read_deadline);
    if (!written || !*written) {
      connection->close(kRefusedCode, kRefusedReason);
      co_return;
    }
    if (answer.close_after) {
      co_await close_refused(connection, options.close_grace);
      co_return;
    }
  }
}

ConnectionHandler make_request_server(ServerOptions options) {
  // One count per call, shared by the copies of the returned handler, so the limits hold across
  // its connections.
  auto count = std::make_shared<ConnectionCount>();
  // The coroutine gets its state as parameters: a capturing lambda's frame would point into a
  // handler copy that may be gone before the connection ends.
  return [count, options](std::shared_ptr<const NodeContext> ctx, std::shared_ptr<Connection> connection) {
    return serve_counted(count, options, std::move(ctx), std::move(connection));
  };
}

// Owns `request` and `peer` by value because the serve functions borrow references to them across
// suspensions. Each is awaited right here, which keeps this frame alive until it is done.
asio::awaitable<Result<Response>> handle_request(Request request, std::shared_ptr<const NodeContext> ctx,
                                                 CheckedCert peer) {
  if (auto* r = std::get_if<req::SyncLog>(&request)) co_return co_await serve_log(*r, ctx, peer);
  if (auto* r = std::get_if<req::SyncPush>(&request)) co_return co_await serve_push(std::move(*r), ctx, peer);
  if (auto* r = std::get_if<req::JoinTeam>(&request)) co_return co_await serve_join(std::move(*r), ctx, peer);
  co_return error_reply(ErrorCode::BadRequest, "This request isn't served here");
}

// Looks trust and key up again on each call instead of relying on the Hello, so a peer that loses
// the current key is turned away at its next request on an open connection.
Result<bool> check_team_access(const NodeContext& ctx, const CheckedCert& peer, std::string_view team_id) {
  BC_TRY(const PeerTrust trust, peer_trust(ctx, peer.cert.user_id, peer.signing_key));
  if (trust == PeerTrust::Unknown || trust == PeerTrust::KeyMismatch) return false;
  return db::teams::holds_current_key(ctx.db, team_id, peer.cert.user_id);
}

Result<LogPage> log_page(const db::Pool& pool, std::string_view team_id, std::int64_t after,
                         const std::optional<std::string>& exclude_node, std::uint32_t limit) {
  // 0 becomes 1 and 5000 becomes 1000. A limit of 0 would give an empty page with `more` set and
  // `next` equal to `after`, and a caller following it would never advance.
  limit = std::clamp<std::uint32_t>(limit, 1, kMaxPage);
  BC_TRY(auto conn, pool.acquire());
  // One read transaction: `next` never passes an operation the page left out for another reason
  // than its source.
  BC_TRY(auto tx, db::Transaction::begin(*conn));
  // A null exclude_node switches the filter off. Rows without a source need their own test, since
  // comparing NULL with != isn't true in SQL and would drop them.
  BC_TRY(auto st, conn->prepare("SELECT " + std::string(oplog::kOpColumns) +
                                ", rowid FROM operations_log WHERE team_id = ? AND rowid > ? "
                                "AND (? IS NULL OR source_node IS NULL OR source_node != ?) ORDER BY rowid LIMIT ?"));
  // Asks for one row more than the page holds. If that row turns up, it sets `more` and is left
  // for the next page.
  st.bind_all(team_id, after, exclude_node, exclude_node, static_cast<std::int64_t>(limit) + 1);
  LogPage page;
  std::int64_t last = after;
  for (;;) {
    BC_TRY(const bool row, st.step());
    if (!row) break;
    if (page.ops.size() == limit) {
      page.more = true;
      break;
    }
    BC_TRY(auto op, oplog::read_op(st, 0));
    // The rowid comes after the columns of kOpColumns, so index 10 is right only while that list
    // has ten of them.
    last = st.int64(10);
    page.ops.push_back(std::move(op));
  }
  // After a full page the statement still has a row pending; the reset ends it before the commit.
  st.reset();
  if (page.more) {
    page.next = last;
  } else {
    // The last page moves `next` past excluded rows too. With `after` 10, rows 11 and 12 served
    // and row 13 sent by the excluded node, `next` is 13, so row 13 isn't scanned again.
    BC_TRY(auto top, conn->prepare("SELECT MAX(rowid) FROM operations_log WHERE team_id = ? AND rowid > ?"));
    top.bind_all(team_id, after);
    BC_TRY(const bool row, top.step());
    // MAX over no rows yields one row holding NULL, which leaves the position at `after`.
    page.next = row && !top.is_null(0) ? top.int64(0) : after;
  }
  BC_TRY_VOID(tx.commit());
  return page;
}

}  // namespace bc::net::server
