#pragma once
// The local user's row and the key-value application settings. Every accessor works on the pool
// (one statement on a pooled connection) or on a caller's connection, which may be inside an open
// transaction (pass `tx.conn()`), so that a write joins the caller's transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"

namespace bc::db::users {

struct UserRow {
  std::string user_id;
  std::string display_name;
  std::vector<std::uint8_t> ed25519_pubkey;
  std::vector<std::uint8_t> x25519_pubkey;
};

// NotFound "user" when there is no row.
Result<UserRow> get_user(const Pool& pool, std::string_view user_id);
Result<UserRow> get_user(Connection& c, std::string_view user_id);

// The value text, or nothing when the key was never written. Never creates a row.
Result<std::optional<std::string>> get_app_setting(const Pool& pool, std::string_view key);
Result<std::optional<std::string>> get_app_setting(Connection& c, std::string_view key);

// Upsert: an existing row's value is replaced as a whole.
Status set_app_setting(const Pool& pool, std::string_view key, std::string_view value);
Status set_app_setting(Connection& c, std::string_view key, std::string_view value);

}  // namespace bc::db::users
