#pragma once
// Record rebuild: a synced record's state is a function of the operations that count for it (per
// field, the value of the operation with the greatest (hlc, op_id) wins). Arrival order plays no
// part, so two devices holding the same counting operations write the same record.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"
#include "oplog/tables.hpp"
#include "util/error.hpp"

namespace bc::oplog {

// Recomputes one record from its counting operations and writes it with the registry's upsert, or
// takes it out of use with the registry's delete when a required field has no winner. Runs inside
// the caller's write transaction; its writes fire the outbox triggers, which the caller clears.
// A reference to a record this device does not hold (a workspace, credential, jump host,
// connection or tag) is never written: a field that may be NULL is written NULL, a record that
// cannot exist without the other (a tag link, a record of an unknown workspace) is not written.
// The record is noted as waiting for the missing one and rebuilt when that is written, so the
// result does not depend on which came first.
Status rebuild_record(db::Connection& conn, const tables::SyncedTable& table, std::string_view record_id,
                      std::string_view team_id);

// Records whose rebuild broke a constraint while applying received operations: (record id,
// message).
using Conflicts = std::vector<std::pair<std::string, std::string>>;

// rebuild_record for the apply path: a broken constraint of the schema (a unique key, NOT NULL,
// CHECK) is recorded in `conflicts` and treated as done, the table keeping what it held, so one
// poisoned record cannot fail every batch that touches it; any other error is returned.
Status apply_record(db::Connection& conn, const tables::SyncedTable& table, std::string_view record_id,
                    std::string_view team_id, Conflicts& conflicts);

}  // namespace bc::oplog
