/*
 * Looks up the local user's role in a workspace, the workspaces to show, and where a record should
 * go, by queries that write nothing. The local user is whoever the identity.user_id setting names.
 * my_role is the base of the permission checks: require_admin and require_write_access turn its
 * answer into a pass or a validation error. The overloads on a Connection do the work; those on a
 * Pool borrow a connection and forward to them.
 */
#include "db/teams.hpp"

#include "util/text.hpp"

namespace bc::db::teams {
namespace {

// The local user's id is read inside each statement, so a changed identity needs no cache.
constexpr std::string_view kListSql =
    "SELECT t.team_id, t.name, t.description, t.is_personal, "
    "CASE WHEN t.is_personal = 1 THEN 'ADMIN' ELSE "
    "(SELECT m.role FROM team_members m WHERE m.team_id = t.team_id AND m.is_deleted = 0 "
    "AND m.user_id = (SELECT value FROM app_settings WHERE key = 'identity.user_id')) END, "
    "CASE WHEN t.is_personal = 1 THEN 1 ELSE "
    "(SELECT COUNT(*) FROM team_members m WHERE m.team_id = t.team_id AND m.is_deleted = 0) END "
    "FROM teams t WHERE t.is_deleted = 0 "
    "ORDER BY t.is_personal DESC, t.name COLLATE NOCASE";

// A live team without a live member row for the local user still yields a row, with NULL as the
// role; an unknown or deleted team yields no row. my_role folds both into none. The CASE repeats
// the one in kListSql, so change both together or the list and the permission checks disagree.
constexpr std::string_view kRoleSql =
    "SELECT CASE WHEN t.is_personal = 1 THEN 'ADMIN' ELSE "
    "(SELECT m.role FROM team_members m WHERE m.team_id = t.team_id AND m.is_deleted = 0 "
    "AND m.user_id = (SELECT value FROM app_settings WHERE key = 'identity.user_id')) END "
    "FROM teams t WHERE t.team_id = ? AND t.is_deleted = 0";

// The lease is a local, so the connection stays borrowed until f has returned. Taking the return
// type from f serves Result and Status callers alike.
template <class F>
auto with_conn(const Pool& pool, F&& f) -> decltype(f(std::declval<Connection&>())) {
  BC_TRY(auto lease, pool.acquire());
  return f(*lease);
}

}  // namespace

std::optional<Role> parse_role(std::string_view text) {
  if (text == "ADMIN") return Role::Admin;
  if (text == "EDITOR") return Role::Editor;
  if (text == "READER") return Role::Reader;
  return std::nullopt;
}

std::string_view role_text(Role role) {
  switch (role) {
    case Role::Admin: return "ADMIN";
    case Role::Editor: return "EDITOR";
    case Role::Reader: return "READER";
  }
  // Reached only by a value outside the enumerators; it falls back to the role with the fewest
  // rights.
  return "READER";
}

nlohmann::ordered_json TeamSummary::to_json() const {
  nlohmann::ordered_json j;
  j["teamId"] = team_id;
  j["name"] = name;
  j["description"] = description;
  j["isPersonal"] = is_personal;
  j["role"] = role ? nlohmann::ordered_json(std::string(role_text(*role))) : nlohmann::ordered_json(nullptr);
  j["members"] = members;
  return j;
}

Result<std::vector<TeamSummary>> list_teams(Connection& conn) {
  BC_TRY(auto st, conn.prepare(kListSql));
  std::vector<TeamSummary> out;
  for (;;) {
    BC_TRY(bool row, st.step());
    if (!row) break;
    TeamSummary t;
    t.team_id = st.text(0);
    t.name = st.text(1);
    t.description = st.text(2);
    t.is_personal = st.int64(3) == 1;
    // Stays empty when the role is NULL or a text that parse_role does not know; to_json then
    // sends null.
    if (auto r = st.opt_text(4)) t.role = parse_role(*r);
    t.members = st.int64(5);
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<TeamSummary>> list_teams(const Pool& pool) {
  return with_conn(pool, [](Connection& c) { return list_teams(c); });
}

// Searches the full list, so role and member count follow the same rules as in list_teams. The id
// must match exactly.
Result<TeamSummary> get_team(Connection& conn, std::string_view team_id) {
  BC_TRY(auto all, list_teams(conn));
  for (auto& t : all)
    if (t.team_id == team_id) return std::move(t);
  return fail(AppError::not_found("workspace"));
}

Result<TeamSummary> get_team(const Pool& pool, std::string_view team_id) {
  return with_conn(pool, [&](Connection& c) { return get_team(c, team_id); });
}

Result<std::string> validate_team_name(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return fail(AppError::validation("Give the team a name"));
  if (text::char_count(trimmed) > kTeamNameMax)
    return fail(AppError::validation("Team names are 64 characters at most"));
  return std::string(trimmed);
}

Result<std::optional<Role>> my_role(Connection& conn, std::string_view team_id) {
  BC_TRY(auto st, conn.prepare(kRoleSql));
  st.bind(1, team_id);
  BC_TRY(bool row, st.step());
  if (!row) return std::optional<Role>{};
  const auto text = st.opt_text(0);
  return text ? parse_role(*text) : std::optional<Role>{};
}

Result<std::optional<Role>> my_role(const Pool& pool, std::string_view team_id) {
  return with_conn(pool, [&](Connection& c) { return my_role(c, team_id); });
}

Status require_admin(Connection& conn, std::string_view team_id) {
  BC_TRY(auto role, my_role(conn, team_id));
  // An empty optional compares unequal to Admin, so a non-member and an unknown team get the same
  // refusal as an Editor.
  if (role != Role::Admin) return fail(AppError::validation(std::string(kAdminOnlyText)));
  return {};
}

Status require_admin(const Pool& pool, std::string_view team_id) {
  return with_conn(pool, [&](Connection& c) { return require_admin(c, team_id); });
}

Status require_write_access(Connection& conn, std::string_view team_id) {
  BC_TRY(auto role, my_role(conn, team_id));
  // Has to come before the dereference below. An unknown or deleted workspace ends here too, with
  // the non-member text.
  if (!role) return fail(AppError::validation(std::string(kNotMemberText)));
  if (*role == Role::Reader) return fail(AppError::validation(std::string(kReaderText)));
  return {};
}

Status require_write_access(const Pool& pool, std::string_view team_id) {
  return with_conn(pool, [&](Connection& c) { return require_write_access(c, team_id); });
}

Result<std::string> resolve_team(Connection& conn, const std::optional<std::string>& team_id) {
  // A given id that names no live team is an error; it never falls back to the Personal workspace.
  if (team_id) {
    BC_TRY(auto st, conn.prepare("SELECT team_id FROM teams WHERE team_id = ? AND is_deleted = 0"));
    st.bind(1, *team_id);
    BC_TRY(bool row, st.step());
    if (!row) return fail(AppError::not_found("workspace"));
    return st.text(0);
  }
  BC_TRY(auto st, conn.prepare("SELECT team_id FROM teams WHERE is_personal = 1 AND is_deleted = 0"));
  BC_TRY(bool row, st.step());
  if (!row) return fail(AppError::not_found("personal workspace"));
  return st.text(0);
}

Result<std::string> resolve_team(const Pool& pool, const std::optional<std::string>& team_id) {
  return with_conn(pool, [&](Connection& c) { return resolve_team(c, team_id); });
}

// The join compares versions, so a key row from an earlier version does not count: with the team
// at key_version 3 and only a version 2 row for the user, the answer is false.
Result<bool> holds_current_key(Connection& conn, std::string_view team_id, std::string_view user_id) {
  BC_TRY(auto st, conn.prepare("SELECT 1 FROM teams t JOIN team_keys k ON k.team_id = t.team_id "
                               "AND k.key_version = t.key_version "
                               "WHERE t.team_id = ? AND t.is_deleted = 0 AND k.recipient_user_id = ? LIMIT 1"));
  st.bind_all(team_id, user_id);
  return st.step();
}

Result<bool> holds_current_key(const Pool& pool, std::string_view team_id, std::string_view user_id) {
  return with_conn(pool, [&](Connection& c) { return holds_current_key(c, team_id, user_id); });
}

}  // namespace bc::db::teams
