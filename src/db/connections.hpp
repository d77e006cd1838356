#pragma once
// The store of saved connections: reading them joined with this device's own state and their live
// tags, creating and updating them with their tag links, soft delete and restore, and the
// device-local favourite mark, OS choice and usage figures.
//
// None of these operations signs the change log; the commands (and other callers that write
// through them, such as import) run the signing step afterwards. Every write of several
// statements runs in one BEGIN IMMEDIATE transaction that also holds the checks it depends on,
// so a concurrent writer waits for the lock instead of failing, and nothing checked can change
// between the check and the write.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_types.hpp"
#include "db/pool.hpp"

namespace bc::db::connections {

// In this namespace `Connection` is the saved-connection record; `db::Connection` is a database
// connection.

// Pure: trims, defaults and checks the input (host, port, name, user, forwards), in that order.
Result<NormalizedInput> validate_input(const ConnectionInput& input);

// The credential and jump host an input refers to must be live in `team_id` (credential first).
// On update `own_id` is the connection's id, and a jump host equal to it is refused unread.
Status check_references(db::Connection& conn, std::string_view team_id, const ConnectionInput& input,
                        const std::optional<std::string>& own_id);

// The live connection, or NotFound "connection". Does not look at who may read it.
Result<Connection> get_connection(const Pool& pool, std::string_view id);
Result<Connection> get_connection(db::Connection& conn, std::string_view id);

// Live connections of one workspace, or of every workspace, by name without regard to ASCII case.
Result<std::vector<Connection>> list_connections(const Pool& pool, const std::optional<std::string>& team_id);
// The same on a connection the caller holds inside a transaction of its own (one snapshot).
Result<std::vector<Connection>> list_connections(db::Connection& conn, const std::optional<std::string>& team_id);
// The live connections among `ids`, in the same order and form (unknown and deleted ids are left
// out): the rows a change touched, read again without reading the whole list.
Result<std::vector<Connection>> list_connections(const Pool& pool, std::span<const std::string> ids);

Result<Connection> create_connection(const Pool& pool, const ConnectionInput& input);
// The checks and writes of create_connection on a connection inside the caller's write
// transaction, which commits them; gives the new id.
Result<std::string> insert_connection(db::Connection& conn, const ConnectionInput& input);
Result<Connection> update_connection(const Pool& pool, std::string_view id, const ConnectionInput& input);

// One more use on this device: last_connected_at = now, connect_count + 1. Device-local.
Status record_use(const Pool& pool, std::string_view id);

// Points a live connection at a credential of its own workspace (saving a typed secret), after
// the write check. Not signed here.
Status set_credential(const Pool& pool, std::string_view connection_id, std::string_view credential_id);

// The write check of every id's workspace (deleted connections included, unknown ids skipped);
// the first refusal is returned.
Status require_writable(db::Connection& conn, std::span<const std::string> ids);
Status require_writable(const Pool& pool, std::span<const std::string> ids);

// Soft delete: the connections and their live links, all with one timestamp.
Status delete_connections(const Pool& pool, std::span<const std::string> ids);
// Brings back the connections and the links that their delete took with them.
Status restore_connections(const Pool& pool, std::span<const std::string> ids);

// Device-local marks; no write right needed. An id with no connection row fails (foreign key).
Status set_favorites(const Pool& pool, std::span<const std::string> ids, bool favorite);
Status set_os_override(const Pool& pool, std::span<const std::string> ids, const std::optional<std::string>& os);

// "none" or one of the known OS ids (exact, lower case).
bool is_known_os(std::string_view os);

}  // namespace bc::db::connections
