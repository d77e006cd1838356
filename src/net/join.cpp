/*
 * Joins a team over a single connection to the device named in the invite link. join_team stores
 * that device's addresses, connects, and leaves the exchange to joined_steps, which presents the
 * invite, pulls the team's records and confirms that the current key is held. Whatever
 * joined_steps returns, join_team then closes the connection, logs the outcome and wakes the sync.
 */
#include "net/join.hpp"

#include "db/peers.hpp"
#include "db/teams.hpp"
#include "db/users.hpp"
#include "membership/teams.hpp"
#include "net/address.hpp"
#include "net/sync.hpp"
#include "util/log.hpp"
#include "util/notifier.hpp"
#include "vault/vault.hpp"

namespace bc::net {
namespace {

namespace resp = protocol::resp;

asio::awaitable<Status> joined_steps(std::shared_ptr<const NodeContext> ctx, client::Connected& peer,
                                     const membership::InviteLink& link, const client::Deadlines& deadlines) {
  const db::peers::HelloRecord record{peer.peer.cert.node_id, peer.peer.cert.user_id, peer.peer.cert.device_id,
                                      peer.peer.cert.display_name, peer.peer.signing_key};
  BC_CO_TRY_VOID(db::peers::record_hello(ctx->db, record, ctx->notifier.get()));
  BC_CO_TRY(const PeerTrust trust, server::peer_trust(*ctx, peer.peer.cert.user_id, peer.peer.signing_key));
  // Refused before the JoinTeam request, so the invite's secret isn't sent.
  if (trust == PeerTrust::SameUser) co_return fail(AppError::validation(std::string(kOwnDeviceInviteText)));

  protocol::Request join = protocol::req::JoinTeam{link.team_id, link.invite_id, link.secret};
  BC_CO_TRY(auto answer, co_await client::request(peer.connection, std::move(join), deadlines.request));
  const auto* joined = std::get_if<resp::Joined>(&answer);
  // A Joined answer for another team counts as a wrong answer too.
  if (!joined || joined->team_id != link.team_id) co_return fail(client::unexpected_answer(answer));

  BC_CO_TRY(auto forgotten, membership::forgotten_teams(ctx->db));
  // Reached only after the peer has accepted, so a refused join leaves the forgotten list as it
  // was.
  if (forgotten.erase(link.team_id) > 0) {
    const nlohmann::json ids(forgotten);
    BC_CO_TRY_VOID(db::users::set_app_setting(ctx->db, membership::kForgottenTeamsSetting, ids.dump()));
  }
  BC_CO_TRY_VOID(co_await sync::pull_team(ctx, peer.connection, peer.peer.cert.node_id, link.team_id, deadlines));
  BC_CO_TRY(auto keys, ctx->vault->keys());
  // A pull that succeeds doesn't prove the key came with it, so the store is asked.
  BC_CO_TRY(const bool holds, db::teams::holds_current_key(ctx->db, link.team_id, keys->user_id()));
  if (!holds) co_return fail(AppError::net(std::string(kRecordsMissingText)));
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> join_team(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<const NodeContext> ctx,
                                  membership::InviteLink link, client::Deadlines deadlines) {
  BC_CO_TRY(auto address, address::parse_peer_address(link.peer));
  if (address.node_id == ctx->node_id) co_return fail(AppError::validation(std::string(kOwnInviteText)));
  // Must come before the connect, which takes its addresses from the peers row.
  BC_CO_TRY_VOID(db::peers::add_manual(ctx->db, address.node_id, address.addresses));
  BC_CO_TRY(auto peer, co_await client::connect(endpoint, ctx, address.node_id, deadlines));

  auto outcome = co_await joined_steps(ctx, peer, link, deadlines);
  peer.connection->close(0, "done");
  auto log = logger("brindlecrest_lib::net");
  if (outcome)
    log->info("joined team {} through {}", link.team_id, address.node_id);
  else
    log->warn("joining team {} through {} failed: {}", link.team_id, address.node_id, outcome.error().display());
  // Runs after a failure as well, since joined_steps may already have recorded the peer or part of
  // the team.
  if (ctx->notifier) (*ctx->notifier)(true);
  if (ctx->sync) ctx->sync->trigger.notify();
  co_return outcome;
}

}  // namespace bc::net
