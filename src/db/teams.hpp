#pragma once
// Teams and the local user's role in them: which workspace a new record goes to, whether the
// local user may change a workspace, and the team list shown to the user interface. Reads only;
// nothing here writes or starts a transaction.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "util/error.hpp"

namespace bc::db::teams {

// Member role, ordered READER < EDITOR < ADMIN; stored and sent as the upper-case text.
enum class Role { Reader, Editor, Admin };

// Byte-for-byte, case-sensitive: "ADMIN", "EDITOR", "READER"; anything else gives none.
std::optional<Role> parse_role(std::string_view text);
std::string_view role_text(Role role);

inline constexpr std::string_view kNotMemberText = "You're no longer a member of this team";
inline constexpr std::string_view kReaderText = "You're a Reader in this team, so you can't change it";
inline constexpr std::string_view kAdminOnlyText = "Only a team's admins can do that";

struct TeamSummary {
  std::string team_id;
  std::string name;
  std::string description;
  bool is_personal = false;
  std::optional<Role> role;
  std::int64_t members = 0;

  // {teamId, name, description, isPersonal, role, members} in this order.
  nlohmann::ordered_json to_json() const;
};

// Live workspaces: the Personal one first, then teams by name without regard to ASCII case.
Result<std::vector<TeamSummary>> list_teams(const Pool& pool);
Result<std::vector<TeamSummary>> list_teams(Connection& conn);
// One live workspace, or NotFound "workspace".
Result<TeamSummary> get_team(const Pool& pool, std::string_view team_id);
Result<TeamSummary> get_team(Connection& conn, std::string_view team_id);

inline constexpr std::size_t kTeamNameMax = 64;
// The name trimmed of Unicode white space; Validation "Give the team a name" when nothing is left,
// "Team names are 64 characters at most" beyond 64 Unicode scalar values.
Result<std::string> validate_team_name(std::string_view name);

// The local user's role: ADMIN in the live Personal workspace, the live member row's role in a
// live team, none otherwise.
Result<std::optional<Role>> my_role(const Pool& pool, std::string_view team_id);
Result<std::optional<Role>> my_role(Connection& conn, std::string_view team_id);

// ADMIN, or Validation "Only a team's admins can do that".
Status require_admin(const Pool& pool, std::string_view team_id);
Status require_admin(Connection& conn, std::string_view team_id);
// EDITOR or ADMIN; none: "You're no longer a member of this team"; READER: "You're a Reader in
// this team, so you can't change it".
Status require_write_access(const Pool& pool, std::string_view team_id);
Status require_write_access(Connection& conn, std::string_view team_id);

// The workspace a new record goes to: the given live team (NotFound "workspace"), or without an id
// the live Personal workspace (NotFound "personal workspace"). Existence only, not the right.
Result<std::string> resolve_team(const Pool& pool, const std::optional<std::string>& team_id);
Result<std::string> resolve_team(Connection& conn, const std::optional<std::string>& team_id);

// Whether `user_id` holds a wrapped key of the live team's current key version.
Result<bool> holds_current_key(const Pool& pool, std::string_view team_id, std::string_view user_id);
Result<bool> holds_current_key(Connection& conn, std::string_view team_id, std::string_view user_id);

}  // namespace bc::db::teams
