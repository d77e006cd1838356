/*
 * Builds the activity listing from the operations log, joined with what is known of each author.
 * list_activity reads the rows in one query, then for each row checks the signature, masks the
 * payload and asks activity_label for a readable name. The labels come from further queries on the
 * same connection, so the log rows are collected first, and a cache that lives for one listing
 * avoids repeating a lookup.
 */
#include "oplog/activity.hpp"

#include <algorithm>

#include "oplog/access.hpp"
#include "oplog/op.hpp"
#include "util/hlc.hpp"

namespace bc::oplog {
namespace {

using ojson = nlohmann::ordered_json;

// The first ten columns are laid out as read_op expects; the author's name and key follow at 10
// and 11. The LEFT JOIN keeps operations of unknown authors, and the valid flag is not consulted,
// so operations that do not count are listed too. For "c1" the prefix test compares three
// characters with "c1:", which matches "c1:t9" but not "c12:t9".
constexpr std::string_view kActivitySql =
    "SELECT o.op_id, o.team_id, o.target_table, o.record_id, o.action, o.payload_json, o.hlc,\n"
    "o.author_user_id, o.author_device_id, o.signature, u.display_name, u.ed25519_pubkey\n"
    "FROM operations_log o LEFT JOIN users u ON u.user_id = o.author_user_id\n"
    "WHERE ?1 IS NULL OR o.record_id = ?1\n"
    "OR (o.target_table = 'connection_tags' AND substr(o.record_id, 1, length(?1) + 1) = ?1 || ':')\n"
    "ORDER BY o.hlc DESC\n"
    "LIMIT ?2";

// Each query takes the record id as its one parameter and returns the label in column 0. None
// filters on deletion, so a record marked deleted keeps its name while its row exists.
std::optional<std::string_view> label_query(std::string_view table) {
  if (table == "tags")
    return "SELECT CASE WHEN key = '' THEN value ELSE key || ':' || value END FROM tags WHERE id = ?";
  if (table == "teams") return "SELECT name FROM teams WHERE team_id = ?";
  if (table == "connections") return "SELECT name FROM connections WHERE id = ?";
  if (table == "credentials") return "SELECT name FROM credentials WHERE id = ?";
  // Port 22 is left out: a host on 22 shows as "host", on 2222 as "host:2222".
  if (table == "known_hosts")
    return "SELECT CASE WHEN is_cert_authority = 1 THEN 'CA for ' || host WHEN port = 22 THEN host "
           "ELSE host || ':' || port END FROM known_hosts WHERE id = ?";
  if (table == "team_members") return "SELECT display_name FROM team_members WHERE user_id = ? LIMIT 1";
  // The record id is matched against key version and recipient joined by a colon, such as
  // "3:alice"; the label falls back to the recipient's id when the user is unknown.
  if (table == "team_keys")
    return "SELECT 'Workspace key for ' || COALESCE(u.display_name, k.recipient_user_id) FROM team_keys k "
           "LEFT JOIN users u ON u.user_id = k.recipient_user_id "
           "WHERE k.key_version || ':' || k.recipient_user_id = ? LIMIT 1";
  return std::nullopt;
}

ojson masked_changes(const std::string& payload_json) {
  ojson changes = ojson::parse(payload_json, nullptr, false);
  if (changes.is_discarded() || !changes.is_object()) return ojson::object();
  static constexpr std::pair<std::string_view, std::string_view> masks[] = {
      {"encrypted_secret", "(encrypted)"},
      {"wrapped_key", "(encrypted)"},
      {"ed25519_pubkey", "(public key)"},
      {"x25519_pubkey", "(public key)"},
  };
  for (const auto& [member, placeholder] : masks) {
    auto it = changes.find(member);
    // A null stays null, so a cleared secret can be told from one that was set.
    if (it != changes.end() && !it->is_null()) *it = std::string(placeholder);
  }
  return changes;
}

}  // namespace

// An ordered_json keeps insertion order, so the order of these assignments is the order of the
// output.
ojson ActivityEntry::to_json() const {
  ojson j;
  j["opId"] = op_id;
  j["teamId"] = team_id;
  j["targetTable"] = target_table;
  j["recordId"] = record_id;
  j["action"] = action;
  j["label"] = label;
  j["changes"] = changes;
  j["time"] = time;
  j["authorName"] = author_name ? ojson(*author_name) : ojson(nullptr);
  j["authorUserId"] = author_user_id;
  j["authorDeviceId"] = author_device_id;
  j["verified"] = verified;
  return j;
}

// Falls back to the record id when the table has no label query, the row is gone or its name is
// NULL. A tag link is labelled from its two halves by calling this function again, one level deep,
// which also caches each half for other rows.
Result<std::string> activity_label(db::Connection& conn, LabelCache& cache, std::string_view table,
                                   std::string_view record_id) {
  const auto key = std::make_pair(std::string(table), std::string(record_id));
  if (auto it = cache.find(key); it != cache.end()) return it->second;

  std::string label;
  if (table == "connection_tags") {
    // "c1:t1" splits into connection "c1" and tag "t1". Without a colon, substr takes the whole id
    // as the connection and the tag id is empty.
    const auto colon = record_id.find(':');
    const auto connection_id = record_id.substr(0, colon);
    const auto tag_id = colon == std::string_view::npos ? std::string_view{} : record_id.substr(colon + 1);
    BC_TRY(auto left, activity_label(conn, cache, "connections", connection_id));
    BC_TRY(auto right, activity_label(conn, cache, "tags", tag_id));
    label = left + " \u00b7 " + right;
  } else {
    label = std::string(record_id);
    if (auto sql = label_query(table)) {
      BC_TRY(auto st, conn.prepare(*sql));
      st.bind(1, record_id);
      BC_TRY(bool row, st.step());
      if (row && !st.is_null(0)) label = st.text(0);
    }
  }
  cache.emplace(key, label);
  return label;
}

Result<std::vector<ActivityEntry>> list_activity(const db::Pool& pool, const std::optional<std::string>& record_id,
                                                 std::optional<std::int64_t> limit) {
  // A missing limit gives 200, 0 or a negative one gives 1, and 5000 gives 1000.
  const std::int64_t n = std::clamp<std::int64_t>(limit.value_or(200), 1, 1000);
  BC_TRY(auto conn, pool.acquire());
  BC_TRY(auto st, conn->prepare(kActivitySql));
  st.bind(1, record_id).bind(2, n);

  // Read every row first: the label queries run on the same connection.
  struct Row {
    Op op;
    std::optional<std::string> name;
    std::optional<std::vector<std::uint8_t>> key;
  };
  std::vector<Row> rows;
  for (;;) {
    BC_TRY(bool more, st.step());
    if (!more) break;
    BC_TRY(auto op, read_op(st));
    Row r{std::move(op), st.opt_text(10), std::nullopt};
    if (!st.is_null(11)) r.key = st.blob(11);
    rows.push_back(std::move(r));
  }
  // Lets go of the log query before the label queries are prepared on this connection.
  st = db::Statement();

  LabelCache cache;
  std::vector<ActivityEntry> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    ActivityEntry e;
    // This, the masking and the label must come before the moves below, which empty the fields
    // they read. An author without a known key gives false with no check made.
    e.verified = r.key && access::verify_cached(r.op, *r.key);
    e.changes = masked_changes(r.op.payload_json);
    BC_TRY(e.label, activity_label(*conn, cache, r.op.target_table, r.op.record_id));
    // An hlc that does not parse leaves the time at 0 and the entry stays in the list.
    if (auto h = Hlc::parse(r.op.hlc)) e.time = static_cast<std::int64_t>(h->wall_ms);
    e.op_id = std::move(r.op.op_id);
    e.team_id = std::move(r.op.team_id);
    e.target_table = std::move(r.op.target_table);
    e.record_id = std::move(r.op.record_id);
    e.action = std::move(r.op.action);
    e.author_name = std::move(r.name);
    e.author_user_id = std::move(r.op.author_user_id);
    e.author_device_id = std::move(r.op.author_device_id);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace bc::oplog
