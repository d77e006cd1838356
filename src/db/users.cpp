/*
 * Reads a user's row and reads or writes application settings, with one SQL statement per call.
 * The overloads on a Pool borrow a connection and call the overloads on a Connection, which hold
 * the SQL.
 */
#include "db/users.hpp"

namespace bc::db::users {

Result<UserRow> get_user(Connection& c, std::string_view user_id) {
  BC_TRY(auto st,
         c.prepare("SELECT user_id, display_name, ed25519_pubkey, x25519_pubkey FROM users WHERE user_id = ?"));
  st.bind_all(user_id);
  BC_TRY(bool row, st.step());
  if (!row) return fail(AppError::not_found("user"));
  // The keys are NOT NULL blobs; anything else means a damaged row, not a key to trust.
  for (int col : {2, 3})
    if (sqlite3_column_type(st.raw(), col) != SQLITE_BLOB)
      return fail(AppError::db(std::string("mismatched types; column \"") + st.column_name(col) + "\" is not a blob"));
  // The initialisers follow the field order of UserRow. Both keys have the same type, so swapping
  // columns 2 and 3 would still compile and silently exchange them.
  return UserRow{st.text(0), st.text(1), st.blob(2), st.blob(3)};
}

Result<UserRow> get_user(const Pool& pool, std::string_view user_id) {
  BC_TRY(auto c, pool.acquire());
  return get_user(*c, user_id);
}

Result<std::optional<std::string>> get_app_setting(Connection& c, std::string_view key) {
  BC_TRY(auto st, c.prepare("SELECT value FROM app_settings WHERE key = ?"));
  st.bind_all(key);
  BC_TRY(bool row, st.step());
  // A missing key is an ordinary answer, not an error, so callers can tell it from a stored empty
  // text.
  if (!row) return std::optional<std::string>{};
  return std::optional<std::string>{st.text(0)};
}

Result<std::optional<std::string>> get_app_setting(const Pool& pool, std::string_view key) {
  BC_TRY(auto c, pool.acquire());
  return get_app_setting(*c, key);
}

Status set_app_setting(Connection& c, std::string_view key, std::string_view value) {
  return c.run(
      "INSERT INTO app_settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value", key,
      value);
}

Status set_app_setting(const Pool& pool, std::string_view key, std::string_view value) {
  BC_TRY(auto c, pool.acquire());
  return set_app_setting(*c, key, value);
}

}  // namespace bc::db::users
