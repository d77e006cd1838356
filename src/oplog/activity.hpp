#pragma once
// The activity view: the newest operations of every workspace (or of one record), each with a
// human label of its record, its changed fields with secrets and keys masked, its author's name
// and whether its signature checks out against the author's known key. Reads only.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.hpp"
#include "util/error.hpp"

namespace bc::oplog {

struct ActivityEntry {
  std::string op_id;
  std::string team_id;
  std::string target_table;
  std::string record_id;
  std::string action;
  std::string label;
  nlohmann::ordered_json changes = nlohmann::ordered_json::object();
  std::int64_t time = 0;
  std::optional<std::string> author_name;
  std::string author_user_id;
  std::string author_device_id;
  bool verified = false;

  // {opId, teamId, targetTable, recordId, action, label, changes, time, authorName, authorUserId,
  //  authorDeviceId, verified}
  nlohmann::ordered_json to_json() const;
};

// Labels computed during one listing, keyed by (table, record id).
using LabelCache = std::map<std::pair<std::string, std::string>, std::string>;

Result<std::string> activity_label(db::Connection& conn, LabelCache& cache, std::string_view table,
                                   std::string_view record_id);

// Newest first by hlc; `limit` defaults to 200 and is clamped to 1..1000. With a record id: that
// record's operations and those of the tag links of a connection with that id. The caller signs
// pending changes first (the command does).
Result<std::vector<ActivityEntry>> list_activity(const db::Pool& pool, const std::optional<std::string>& record_id,
                                                 std::optional<std::int64_t> limit);

}  // namespace bc::oplog
