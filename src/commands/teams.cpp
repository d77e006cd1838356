// Commands of the teams, members, invites and activity area. Placeholder registrations until the area is built: each name
// answers with a clear "not available" error, never a fake success.
#include "commands/table.hpp"

namespace bc::commands {

void register_team_commands(CommandTable& t) {
  add_unavailable(t, "list_teams");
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
  add_unavailable(t, "list_activity");
}

}  // namespace bc::commands
