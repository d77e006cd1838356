// Commands of the teams, members, invites and activity area. The workspace list and the activity
// view are built; the other team, member and invite commands answer with a clear "not available" error until their area lands,
// never a fake success.
#include "db/teams.hpp"

#include "commands/table.hpp"
#include "lib/sign.hpp"
#include "oplog/activity.hpp"
#include "util/runtime.hpp"

namespace bc::commands {
namespace {

asio::awaitable<Result<json>> list_activity(std::shared_ptr<AppState> state, Args args) {
  BC_CO_TRY(auto record_id, args.opt_str("recordId"));
  BC_CO_TRY(auto limit, args.opt_integer("limit"));
  // Local changes not yet signed must show up.
  co_await sign_changes(*state);
  // Up to a thousand signature checks: on the blocking pool when the program's runtime is there.
  auto list = [db = state->db, record = record_id, n = limit] { return oplog::list_activity(db, record, n); };
  Result<std::vector<oplog::ActivityEntry>> entries = fail(AppError::db("activity not read"));
  if (state->runtime) {
    entries = co_await state->runtime->run_blocking(list);
  } else {
    entries = list();
  }
  if (!entries) co_return fail(entries.error());
  json out = json::array();
  for (const auto& e : *entries) out.push_back(e.to_json());
  co_return out;
}

// The workspaces as the store lists them: the Personal workspace first, then teams by name.
asio::awaitable<Result<json>> list_teams(std::shared_ptr<AppState> state, Args) {
  BC_CO_TRY(auto teams, db::teams::list_teams(state->db));
  json out = json::array();
  for (const auto& t : teams) out.push_back(t.to_json());
  co_return out;
}

}  // namespace

void register_team_commands(CommandTable& t) {
  t.add_task("list_teams", list_teams);
  add_unavailable(t, "create_team");
  add_unavailable(t, "update_team");
  add_unavailable(t, "leave_team");
  add_unavailable(t, "remove_team_from_device");
  add_unavailable(t, "rotate_team_key");
  add_unavailable(t, "team_exposure");
  add_unavailable(t, "dismiss_exposure");
  add_unavailable(t, "list_team_members");
  add_unavailable(t, "remove_member");
  add_unavailable(t, "set_member_role");
  add_unavailable(t, "create_invite");
  add_unavailable(t, "list_invites");
  add_unavailable(t, "revoke_invite");
  add_unavailable(t, "join_team");
  t.add_task("list_activity", list_activity);
}

}  // namespace bc::commands
