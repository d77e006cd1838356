#pragma once
// The peer store: this device's memory of the other devices it can reach (`peers`) and how far
// each shared workspace's log has been synced with each of them (`sync_state`). Both tables are
// device-local and never enter the change log. No operation opens a transaction of its own.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.hpp"
#include "util/error.hpp"

namespace bc {
class ChangeNotifier;
}

namespace bc::db::peers {

// How many non-manual rows pruning keeps.
inline constexpr std::int64_t KEEP_PEERS = 500;

struct PeerRow {
  std::string node_id;
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
  std::optional<std::string> display_name;
  std::optional<std::vector<std::uint8_t>> user_key;
  std::string addresses;
  bool is_manual = false;
  std::optional<std::int64_t> discovered_at;
  std::optional<std::int64_t> last_seen;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> last_sync_at;
  std::optional<std::string> sync_error;
};

// What a checked device certificate says of its device.
struct HelloRecord {
  std::string node_id;  // lower-cased before it is stored
  std::string user_id;
  std::string device_id;
  std::string display_name;
  std::span<const std::uint8_t> user_key;
};

// Keeps the KEEP_PEERS non-manual rows with the latest activity; gives the number deleted.
Result<std::int64_t> prune(const Pool& pool);
Result<std::optional<PeerRow>> get_peer(const Pool& pool, std::string_view node_id);
// Upserts the identity and last-seen time (clearing last_error), prunes, then reports
// "network-changed" through `notifier` when given.
Status record_hello(const Pool& pool, const HelloRecord& hello, const ChangeNotifier* notifier);
Status add_manual(const Pool& pool, std::string_view node_id, const std::vector<std::string>& addresses);
Status forget(const Pool& pool, std::string_view node_id);
// Most recently seen first.
Result<std::vector<PeerRow>> list(const Pool& pool);

// The end of a sync with one device: the workspaces synced, or the error text.
struct SyncSuccess {
  std::vector<std::string> teams;
};
struct SyncFailure {
  std::string error;
};
Status record_sync_result(const Pool& pool, std::string_view node_id, const SyncSuccess& outcome);
Status record_sync_result(const Pool& pool, std::string_view node_id, const SyncFailure& outcome);

// (pulled_after, pushed_after); (0, 0) without a row.
Result<std::pair<std::int64_t, std::int64_t>> cursors(const Pool& pool, std::string_view node_id,
                                                      std::string_view team_id);
// Raise a position (never lowers it).
Status advance_pulled(const Pool& pool, std::string_view node_id, std::string_view team_id, std::int64_t position);
Status advance_pushed(const Pool& pool, std::string_view node_id, std::string_view team_id, std::int64_t position);

}  // namespace bc::db::peers
