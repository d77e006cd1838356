#pragma once
// The outbox flush: turns every pending entry of `oplog_outbox` (written by the schema's triggers
// in the same transaction as the change) into a signed, clock-stamped operation of the change log,
// lets the access rules decide whether new team operations count, undoes those that do not, and
// empties the outbox, all in one BEGIN IMMEDIATE transaction.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "db/pool.hpp"
#include "util/error.hpp"

namespace bc::vault { class Vault; }

namespace bc::oplog {

// Takes the vault's change-log lock, runs flush_outbox, releases the lock. Gives the number of
// operations stored. While the vault is locked the outbox is left untouched and 0 is returned, so
// the entries are signed by the first flush after unlock.
asio::awaitable<Result<std::size_t>> flush(db::Pool pool, std::shared_ptr<vault::Vault> vault);

// The same without taking the change-log lock, for callers that already hold it.
Result<std::size_t> flush_outbox(const db::Pool& pool, const vault::Vault& vault);
// The same on a connection that is NOT inside a transaction (the flush begins its own).
Result<std::size_t> flush_outbox(db::Connection& conn, const vault::Vault& vault);

// "SELECT COALESCE(MAX(rowid), 0) FROM operations_log": the mark handed to the access check.
Result<std::int64_t> max_rowid(db::Connection& conn);

}  // namespace bc::oplog
