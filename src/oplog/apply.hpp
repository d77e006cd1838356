#pragma once
// Applying operations written on other devices: each operation is checked on its own, the
// acceptable ones are stored with the delivering peer's node id, the device clock observes them,
// the access rules decide which team operations count, every record whose counting operations
// changed is rebuilt, and duplicate tags the batch created are merged. A refused operation is not
// an error: it is listed with its reason and not stored; only a database or flush failure fails
// the batch.
//
// The whole batch (with the flushes around it) runs under the change-log lock. Key maintenance
// after membership changes sits above the log: oplog::apply_remote (membership/remote_ops.hpp)
// runs apply_batch and then maintains the teams it names.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.hpp"
#include "oplog/op.hpp"
#include "oplog/rebuild.hpp"
#include "util/error.hpp"

namespace bc::vault {
class Vault;
}

namespace bc::oplog {

struct ApplyOutcome {
  // Refused operations (op id, reason), in batch order; not stored.
  std::vector<std::pair<std::string, std::string>> rejected;
  // Records whose rebuild broke a constraint of the schema (record id, message); the table keeps
  // what it held.
  Conflicts conflicts;
  // Operations stored by this batch that count (after the access check).
  std::size_t applied = 0;
  // Operations whose op id was already stored (and whose stored copy stays).
  std::size_t duplicates = 0;
  // Team operations stored by this batch that the access check found not counting.
  std::size_t denied = 0;
  // Duplicate tags merged away after the batch.
  std::size_t merged_tags = 0;
  // Teams in which the access check changed whether a teams, team_keys or team_members operation
  // counts: their keys need maintenance.
  std::set<std::string> teams_to_maintain;
};

// Refusal texts with no placeholder.
inline constexpr std::string_view kMissingIdsText = "missing ids";
inline constexpr std::string_view kUnknownAuthorText = "unknown author";
inline constexpr std::string_view kBadSignatureText = "bad signature";
inline constexpr std::string_view kOtherDeviceText = "timestamp is from another device";
inline constexpr std::string_view kNotObjectText = "payload is not a JSON object";
inline constexpr std::string_view kTooDeepText = "payload is nested too deeply";
inline constexpr std::string_view kRecordIdShapeText = "record id doesn't match the record";
inline constexpr std::string_view kNoMembersText = "a Personal workspace has no members";
inline constexpr std::string_view kNotInWorkspaceText = "the author isn't a member of this workspace";
// How far ahead of this device's clock a received timestamp may be.
inline constexpr std::int64_t kMaxAheadMs = 86'400'000;

// How deep a received payload may nest (the object itself is level 1).
inline constexpr std::size_t kMaxPayloadDepth = 16;

// Whether a record id is a pair ("a:b"): it contains ":".
bool is_pair_record_id(std::string_view record_id);

// The body of a batch on `conn`, which is inside an open write transaction; the vault's clock
// observes every stored operation. Writes of the rebuilds are taken out of the outbox; the tag
// merge's writes stay there for the caller's next flush.
Result<ApplyOutcome> apply_ops(db::Connection& conn, vault::Vault& vault, std::span<const Op> ops,
                               std::string_view source_node);
// The same with the wall time the one-day bound is measured from (tests fix it).
Result<ApplyOutcome> apply_ops(db::Connection& conn, vault::Vault& vault, std::span<const Op> ops,
                               std::string_view source_node, std::int64_t now);

// Takes the change-log lock, flushes pending local changes, applies the batch in one BEGIN
// IMMEDIATE transaction and, when tags were merged, signs the merge. Everything oplog::apply_remote
// does except the key maintenance that follows.
asio::awaitable<Result<ApplyOutcome>> apply_batch(db::Pool pool, std::shared_ptr<vault::Vault> vault,
                                                  std::vector<Op> ops, std::string source_node);

}  // namespace bc::oplog
