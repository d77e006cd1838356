#pragma once
// The outbox flush: turns every pending entry of `oplog_outbox` (written by the schema's triggers
// in the same transaction as the change) into a signed, clock-stamped operation of the change log,
// lets the access rules decide whether new team operations count, undoes those that do not, and
// empties the outbox, all in one BEGIN IMMEDIATE transaction.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "util/error.hpp"

namespace bc::vault {
class Vault;
}
namespace bc::oplog {
struct Op;
}

namespace bc::oplog {

struct FlushOptions {
  // An executor of the blocking pool: a large flush computes its signatures there, beside the
  // calling thread, while the calling thread stores the operations signed before. None: the
  // calling thread signs alone. The stored log is the same bytes in the same order either way.
  std::optional<asio::any_io_executor> signers;
  // Where operation ids come from; empty: new ULIDs. Tests give fixed ids to compare two flushes.
  std::function<std::string()> new_op_id;
};

// Takes the vault's change-log lock, runs flush_outbox, releases the lock. Gives the number of
// operations stored. While the vault is locked the outbox is left untouched and 0 is returned, so
// the entries are signed by the first flush after unlock.
asio::awaitable<Result<std::size_t>> flush(db::Pool pool, std::shared_ptr<vault::Vault> vault,
                                           FlushOptions options = {});

// The same without taking the change-log lock, for callers that already hold it.
Result<std::size_t> flush_outbox(const db::Pool& pool, vault::Vault& vault, const FlushOptions& options = {});
// The same on a connection that is NOT inside a transaction (the flush begins its own).
Result<std::size_t> flush_outbox(db::Connection& conn, vault::Vault& vault, const FlushOptions& options = {});

// "SELECT COALESCE(MAX(rowid), 0) FROM operations_log": the mark handed to the access check.
Result<std::int64_t> max_rowid(db::Connection& conn);

// Stores an operation with received_at = now, the delivering peer (none: written here) and
// valid = 1 without a founder digest, 0 with one (the access check decides). A duplicate op_id is
// a Db error.
Status insert_op(db::Connection& conn, const Op& op, const std::optional<std::string>& source_node);
// The same with the flag decided by the caller: a team's operation whose access check has been
// done as it is stored.
Status insert_op(db::Connection& conn, const Op& op, const std::optional<std::string>& source_node, bool valid);

// Whether one after-image field differs from the before-image: no before-image, field absent,
// another JSON type or another value (numbers equal only in the same representation).
bool field_changed(const nlohmann::json* before, std::string_view field, const nlohmann::json& value);

// Notes a stored operation's team (only ids with a founder digest): flag |= targets team_members.
void affected_teams(std::map<std::string, bool>& teams, const Op& op);

// Copies a team's members into the known users (never replacing a user), then renames known users
// whose member row in this team has the same key and another name (never the local user).
Status refresh_users(db::Connection& conn, std::string_view team_id);

}  // namespace bc::oplog
