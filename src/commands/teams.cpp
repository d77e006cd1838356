// Commands of the teams, members, invites and activity area: thin entries over the membership
// module. Commands that change a team, its members or its keys flush the change log themselves
// (their answer depends on it) and wake the sync scheduler; they are also registered as signing,
// so that a change left in the outbox by a failure half-way is signed at once. Invites and the
// exposure mark are device-local and never signed. Joining a team reaches the inviting device over
// the peer network.
#include "db/teams.hpp"

#include <limits>

#include "commands/table.hpp"
#include "lib/sign.hpp"
#include "membership/exposure.hpp"
#include "membership/invite_link.hpp"
#include "membership/invites.hpp"
#include "membership/members.hpp"
#include "membership/teams.hpp"
#include "net/join.hpp"
#include "net/network.hpp"
#include "net/status.hpp"
#include "oplog/activity.hpp"
#include "security/identity/fingerprint.hpp"
#include "util/json_refusal.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"

// g++ 12 reports Asio's awaitable frames (allocated by its recycling allocator and freed by the
// matching operator delete) as mismatched once it inlines them; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bc::commands {
namespace {

using Role = db::teams::Role;

// Does nothing when there is no network state. The work coroutines below call it only after their
// membership call succeeded, because BC_CO_TRY returns before reaching it on an error.
void wake_sync(const AppState& state) {
  if (state.net) state.net->sync->trigger.notify();
}

// Refuses in two steps: a missing or non-text value fails in `args.str`, and text that names no
// role gets the invalid-arguments answer listing the accepted spellings.
Result<Role> role_arg(const Args& args, std::string_view key) {
  BC_TRY(auto text, args.str(key));
  const auto role = db::teams::parse_role(text);
  if (!role) return fail(args.invalid(key, "unknown variant, expected one of `READER`, `EDITOR`, `ADMIN`"));
  return *role;
}

// A non-negative whole number; values beyond the signed range read as the largest one (the
// lifetime check refuses them like any other too-long lifetime).
Result<std::int64_t> hours_arg(const Args& args) {
  BC_TRY(json v, args.value("hours"));
  // Must come before the signed test: the JSON library's is_number_integer is also true for
  // unsigned values, and reading a huge one as int64 would wrap to a negative number. A parsed 24
  // returns 24 here, while 18446744073709551615 becomes 9223372036854775807.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  // Reached by signed integers only. A parsed -1 is stored as signed and refused below; a
  // non-negative value can still arrive here when the JSON was built in code from a signed
  // integer.
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return i;
    return fail(args.invalid("hours", "invalid value: integer, expected u64"));
  }
  // Everything that is not an integer ends here, including fractions such as 1.5 and numbers sent
  // as text such as "24".
  return fail(args.invalid("hours", invalid_type(v, "u64")));
}

// The device's share address: its node id and the addresses it knows of itself; none while no
// peer node runs.
asio::awaitable<std::optional<std::string>> share_address(AppState& state) {
  // An empty optional is an ordinary outcome, not an error: create_invite_work passes it on as it
  // is.
  if (!state.net) co_return std::nullopt;
  auto status = co_await net::status(*state.net);
  co_return status.share_address;
}

// ---- teams --------------------------------------------------------------------------------------

asio::awaitable<Result<json>> list_teams(std::shared_ptr<AppState> state, Args) {
  // Takes no arguments and reads the database directly in the task, so it needs no decoder and no
  // signing step; having no teams gives an empty array, not null.
  BC_CO_TRY(auto teams, db::teams::list_teams(state->db));
  json out = json::array();
  for (const auto& t : teams) out.push_back(t.to_json());
  co_return out;
}

// The strings are taken by value because a coroutine keeps its by-value parameters in its frame;
// references to the caller's strings could dangle once the await below suspends.
asio::awaitable<Result<json>> create_team_work(std::shared_ptr<AppState> s, std::string name, std::string description) {
  BC_CO_TRY(auto team, co_await membership::create_team(s->db, s->vault, std::move(name), std::move(description)));
  wake_sync(*s);
  co_return team.to_json();
}

// Reads both arguments before any work exists, so a missing one ends the call with the database
// untouched. The closure is not a coroutine itself: it hands copies to create_team_work, whose
// frame then owns them, and its shared pointer keeps the application state alive.
Result<AsyncStoreWork> create_team(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto name, a.str("name"));
  BC_TRY(auto description, a.str("description"));
  return AsyncStoreWork([s, name, description] { return create_team_work(s, name, description); });
}

asio::awaitable<Result<json>> update_team_work(std::shared_ptr<AppState> s, std::string team_id, std::string name,
                                               std::string description) {
  // On failure this returns before the sync wake-up, but the signing wrapper in the command table
  // still runs, because the error travels back to it as an ordinary result.
  BC_CO_TRY(auto team, co_await membership::update_team(s->db, s->vault, std::move(team_id), std::move(name),
                                                        std::move(description)));
  wake_sync(*s);
  co_return team.to_json();
}

Result<AsyncStoreWork> update_team(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto team, a.str("teamId"));
  BC_TRY(auto name, a.str("name"));
  BC_TRY(auto description, a.str("description"));
  return AsyncStoreWork([s, team, name, description] { return update_team_work(s, team, name, description); });
}

Result<StoreWork> remove_team_from_device(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto team, a.str("teamId"));
  // Nothing is removed while decoding; the closure runs later, when the table's task calls it.
  // This work never suspends, so a plain StoreWork is enough.
  return StoreWork([s, team]() -> Result<json> {
    BC_TRY_VOID(membership::remove_team_from_device(s->db, team));
    return json(nullptr);
  });
}

// ---- members ------------------------------------------------------------------------------------

Result<StoreWork> list_team_members(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto team, a.str("teamId"));
  return StoreWork([s, team]() -> Result<json> {
    BC_TRY(auto members, membership::list_team_members(s->db, *s->vault, team));
    json out = json::array();
    // The fingerprint is computed from each member's public key for every answer and passed into
    // to_json, so what is displayed follows the key that was just read.
    for (const auto& m : members) out.push_back(m.to_json(security::identity::fingerprint(m.ed25519_pubkey)));
    return out;
  });
}

asio::awaitable<Result<json>> set_member_role_work(std::shared_ptr<AppState> s, std::string team_id,
                                                   std::string user_id, Role role) {
  // The role was already parsed by the decoder, so unknown role text never gets this far. Success
  // carries no data and answers null.
  BC_CO_TRY_VOID(co_await membership::set_member_role(s->db, s->vault, std::move(team_id), std::move(user_id), role));
  wake_sync(*s);
  co_return json(nullptr);
}

Result<AsyncStoreWork> set_member_role(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto team, a.str("teamId"));
  BC_TRY(auto user, a.str("userId"));
  BC_TRY(auto role, role_arg(a, "role"));
  return AsyncStoreWork([s, team, user, role] { return set_member_role_work(s, team, user, role); });
}

asio::awaitable<Result<json>> remove_member_work(std::shared_ptr<AppState> s, std::string team_id,
                                                 std::string user_id) {
  // Unlike the other member changes, this one answers with the report that the removal returns, so
  // the report must be kept until after the wake-up.
  BC_CO_TRY(auto report, co_await membership::remove_member(s->db, s->vault, std::move(team_id), std::move(user_id)));
  wake_sync(*s);
  co_return report.to_json();
}

Result<AsyncStoreWork> remove_member(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto team, a.str("teamId"));
  BC_TRY(auto user, a.str("userId"));
  return AsyncStoreWork([s, team, user] { return remove_member_work(s, team, user); });
}

asio::awaitable<Result<json>> leave_team_work(std::shared_ptr<AppState> s, std::string team_id) {
  // The sync wake-up comes after the await, so the scheduler is not notified until the membership
  // change has returned successfully.
  BC_CO_TRY_VOID(co_await membership::leave_team(s->db, s->vault, std::move(team_id)));
  wake_sync(*s);
  co_return json(nullptr);
}

Result<AsyncStoreWork> leave_team(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto team, a.str("teamId"));
  return AsyncStoreWork([s, team] { return leave_team_work(s, team); });
}

asio::awaitable<Result<json>> rotate_team_key_work(std::shared_ptr<AppState> s, std::string team_id) {
  // Only the team id is passed on; the answer is null, and no key material goes back to the
  // caller.
  BC_CO_TRY_VOID(co_await membership::rotate_team_key(s->db, s->vault, std::move(team_id)));
  wake_sync(*s);
  co_return json(nullptr);
}

Result<AsyncStoreWork> rotate_team_key(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto team, a.str("teamId"));
  return AsyncStoreWork([s, team] { return rotate_team_key_work(s, team); });
}

// ---- exposure report ----------------------------------------------------------------------------

Result<StoreWork> team_exposure(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto team, a.str("teamId"));
  return StoreWork([s, team]() -> Result<json> {
    BC_TRY(auto report, membership::exposure_report(s->db, team));
    return report.to_json();
  });
}

Result<StoreWork> dismiss_exposure(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto team, a.str("teamId"));
  return StoreWork([s, team]() -> Result<json> {
    // Unlike the membership changes above, this neither wakes the sync scheduler nor is registered
    // as signing, since the mark stays on this device.
    BC_TRY_VOID(membership::dismiss_exposure(s->db, team));
    return json(nullptr);
  });
}

// ---- invites ------------------------------------------------------------------------------------

asio::awaitable<Result<json>> create_invite_work(std::shared_ptr<AppState> s, std::string team, Role role,
                                                 std::int64_t hours) {
  // The address is fetched first because it is the only step here that waits; the invite is then
  // created without a suspension point between its creation and the answer.
  auto share = co_await share_address(*s);
  BC_CO_TRY(auto created, membership::create_invite(s->db, *s->vault, share, team, role, hours));
  co_return created.to_json();
}

Result<AsyncStoreWork> create_invite(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto team, a.str("teamId"));
  BC_TRY(auto role, role_arg(a, "role"));
  // Only the type and sign are checked at this point. A clamped, enormous value passes the decoder
  // and is left to the lifetime check inside the invite creation.
  BC_TRY(auto hours, hours_arg(a));
  return AsyncStoreWork([s, team, role, hours] { return create_invite_work(s, team, role, hours); });
}

Result<StoreWork> list_invites(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto team, a.str("teamId"));
  return StoreWork([s, team]() -> Result<json> {
    BC_TRY(auto invites, membership::list_invites(s->db, team));
    json out = json::array();
    for (const auto& i : invites) out.push_back(i.to_json());
    return out;
  });
}

Result<StoreWork> revoke_invite(const std::shared_ptr<AppState>& s, const Args& a) {
  // The key is the invite's own `id`, not a `teamId` as in the neighbouring invite commands.
  BC_TRY(auto id, a.str("id"));
  return StoreWork([s, id]() -> Result<json> {
    BC_TRY_VOID(membership::revoke_invite(s->db, id));
    return json(nullptr);
  });
}

// ---- joining ------------------------------------------------------------------------------------

asio::awaitable<Result<json>> join_team(std::shared_ptr<AppState> state, Args args) {
  BC_CO_TRY(auto token, args.str("token"));
  // Called directly because this command is registered as a plain task, without the table's
  // signing wrapper. It runs before the link is read, so pending local changes are signed even
  // when the link is then refused.
  co_await sign_changes(*state);
  // The link is checked against the current time before the node is looked up, so a bad link is
  // reported as such even while peer networking is off.
  BC_CO_TRY(auto link, membership::read_invite_link(token, now_ms()));
  auto node = co_await net::running_node(*state->net);
  if (!node) co_return fail(AppError::validation("Turn on peer networking first, so you can reach the team"));
  BC_CO_TRY_VOID(co_await net::join_team(node->endpoint, node->context, link));
  // The answer comes from the local database, not from the peer's reply, so the row must be there
  // by the time the join returns. An error here fails the command although the join itself
  // succeeded.
  BC_CO_TRY(auto team, db::teams::get_team(state->db, link.team_id));
  co_return team.to_json();
}

// ---- activity -----------------------------------------------------------------------------------

asio::awaitable<Result<json>> list_activity(std::shared_ptr<AppState> state, Args args) {
  BC_CO_TRY(auto record_id, args.opt_str("recordId"));
  BC_CO_TRY(auto limit, args.opt_integer("limit"));
  // Local changes not yet signed must show up.
  co_await sign_changes(*state);
  // Up to a thousand signature checks: on the blocking pool when the program's runtime is there.
  auto list = [db = state->db, record = record_id, n = limit] { return oplog::list_activity(db, record, n); };
  // Result needs some initial value; this error is a placeholder that both branches below
  // overwrite.
  Result<std::vector<oplog::ActivityEntry>> entries = fail(AppError::db("activity not read"));
  if (state->runtime) {
    // The closure owns copies of the database handle and both filters, so it does not depend on
    // this frame while it runs on another thread.
    entries = co_await state->runtime->run_blocking(list);
  } else {
    // Without a runtime the same closure runs inline and holds up the current thread until the
    // list is complete.
    entries = list();
  }
  if (!entries) co_return fail(entries.error());
  json out = json::array();
  for (const auto& e : *entries) out.push_back(e.to_json());
  co_return out;
}

}  // namespace

// The handler's signature picks the add_task overload. Decoders returning StoreWork or
// AsyncStoreWork must state whether they sign; list_teams, join_team and list_activity are
// complete handlers that take no such flag, so any signing they need happens in their own bodies.
void register_team_commands(CommandTable& t) {
  t.add_task("list_teams", list_teams);
  t.add_task("create_team", create_team, Signs::Yes);
  t.add_task("update_team", update_team, Signs::Yes);
  t.add_task("leave_team", leave_team, Signs::Yes);
  t.add_task("remove_team_from_device", remove_team_from_device, Signs::No);
  t.add_task("rotate_team_key", rotate_team_key, Signs::Yes);
  t.add_task("team_exposure", team_exposure, Signs::No);
  t.add_task("dismiss_exposure", dismiss_exposure, Signs::No);
  t.add_task("list_team_members", list_team_members, Signs::No);
  t.add_task("remove_member", remove_member, Signs::Yes);
  t.add_task("set_member_role", set_member_role, Signs::Yes);
  // This is an asynchronous decoder only because reading the share address waits; being
  // asynchronous does not imply signing.
  t.add_task("create_invite", create_invite, Signs::No);
  t.add_task("list_invites", list_invites, Signs::No);
  t.add_task("revoke_invite", revoke_invite, Signs::No);
  t.add_task("join_team", join_team);
  t.add_task("list_activity", list_activity);
}

}  // namespace bc::commands
