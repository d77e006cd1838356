/*
 * Keeps peer rows and per-workspace sync positions in SQLite, with each function taking its own
 * connection from the pool. A peer row starts from record_hello, which supplies the identity, or
 * from add_manual, which supplies addresses; both upsert on node_id and leave the other's columns
 * alone. The sync functions then record outcomes and positions against the same node_id, and
 * forget clears both tables.
 */
#include "db/peers.hpp"

#include <nlohmann/json.hpp>

#include "util/notifier.hpp"
#include "util/time.hpp"

namespace bc::db::peers {
namespace {

// The column order is tied to the indexes 0 to 11 in read_row, so change both together. The
// trailing space lets callers append their FROM clause.
constexpr std::string_view kSelectPeer =
    "SELECT node_id, user_id, device_id, display_name, user_key, addresses, is_manual, discovered_at, last_seen, "
    "last_error, last_sync_at, sync_error ";

// SQLite can store a value of another type than the column declares, and its getters convert
// silently, so the types are checked before any value is read. Columns tested through `wrong` may
// be NULL; the id, addresses and is_manual may not.
Result<PeerRow> read_row(const Statement& st) {
  using T = int;
  auto wrong = [&](int col, T type) { return !st.is_null(col) && sqlite3_column_type(st.raw(), col) != type; };
  if (sqlite3_column_type(st.raw(), 0) != SQLITE_TEXT || wrong(1, SQLITE_TEXT) || wrong(2, SQLITE_TEXT) ||
      wrong(3, SQLITE_TEXT) || wrong(4, SQLITE_BLOB) || sqlite3_column_type(st.raw(), 5) != SQLITE_TEXT ||
      sqlite3_column_type(st.raw(), 6) != SQLITE_INTEGER || wrong(7, SQLITE_INTEGER) || wrong(8, SQLITE_INTEGER) ||
      wrong(9, SQLITE_TEXT) || wrong(10, SQLITE_INTEGER) || wrong(11, SQLITE_TEXT))
    return fail(AppError::db("a peers row holds a value of the wrong type"));
  PeerRow r;
  r.node_id = st.text(0);
  r.user_id = st.opt_text(1);
  r.device_id = st.opt_text(2);
  r.display_name = st.opt_text(3);
  if (!st.is_null(4)) r.user_key = st.blob(4);
  r.addresses = st.text(5);
  r.is_manual = st.int64(6) != 0;
  r.discovered_at = st.opt_int64(7);
  r.last_seen = st.opt_int64(8);
  r.last_error = st.opt_text(9);
  r.last_sync_at = st.opt_int64(10);
  r.sync_error = st.opt_text(11);
  return r;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// Two-argument MAX is NULL if either side is, hence the COALESCE: a row discovered at 100 and
// never seen ranks as 100. Manual rows are neither counted nor deleted, so 503 other rows lose 3.
Result<std::int64_t> prune(const Pool& pool) {
  BC_TRY(auto conn, pool.acquire());
  BC_TRY_VOID(conn->run("DELETE FROM peers WHERE is_manual = 0 AND node_id NOT IN ("
                        "SELECT node_id FROM peers WHERE is_manual = 0 "
                        "ORDER BY MAX(COALESCE(discovered_at, 0), COALESCE(last_seen, 0)) DESC LIMIT ?)",
                        KEEP_PEERS));
  return conn->changes();
}

// The id is compared as given, so callers pass it in its stored form. An unknown id gives an empty
// optional, not an error.
Result<std::optional<PeerRow>> get_peer(const Pool& pool, std::string_view node_id) {
  BC_TRY(auto conn, pool.acquire());
  BC_TRY(auto st, conn->prepare(std::string(kSelectPeer) + "FROM peers WHERE node_id = ?"));
  st.bind(1, node_id);
  BC_TRY(const bool row, st.step());
  if (!row) return std::optional<PeerRow>();
  BC_TRY(auto r, read_row(st));
  return std::optional<PeerRow>(std::move(r));
}

Status record_hello(const Pool& pool, const HelloRecord& hello, const ChangeNotifier* notifier) {
  const auto now = now_ms();
  {
    // The block ends the use of this connection before prune acquires its own. On a conflict
    // created_at keeps its first value.
    BC_TRY(auto conn, pool.acquire());
    BC_TRY_VOID(conn->run(
        "INSERT INTO peers (node_id, user_id, device_id, display_name, user_key, last_seen, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (node_id) DO UPDATE SET "
        "user_id = excluded.user_id, device_id = excluded.device_id, display_name = excluded.display_name, "
        "user_key = excluded.user_key, last_seen = excluded.last_seen, last_error = NULL",
        lower_ascii(hello.node_id), hello.user_id, hello.device_id, hello.display_name, hello.user_key, now, now));
  }
  // Runs after the upsert so that the new row is counted. If pruning fails, the peer stays stored
  // but the notifier is not called.
  BC_TRY_VOID(prune(pool));
  if (notifier) (*notifier)(false);
  return {};
}

Status add_manual(const Pool& pool, std::string_view node_id, const std::vector<std::string>& addresses) {
  // Stored as JSON array text, "[]" for no addresses; a repeated call replaces the whole list.
  const std::string list = nlohmann::json(addresses).dump();
  BC_TRY(auto conn, pool.acquire());
  return conn->run("INSERT INTO peers (node_id, addresses, is_manual, created_at) VALUES (?, ?, 1, ?) "
                   "ON CONFLICT (node_id) DO UPDATE SET addresses = excluded.addresses, is_manual = 1",
                   node_id, list, now_ms());
}

Status forget(const Pool& pool, std::string_view node_id) {
  BC_TRY(auto conn, pool.acquire());
  // The positions go first: if the second delete fails, the peer row is still there and forget can
  // be repeated.
  BC_TRY_VOID(conn->run("DELETE FROM sync_state WHERE node_id = ?", node_id));
  return conn->run("DELETE FROM peers WHERE node_id = ?", node_id);
}

Result<std::vector<PeerRow>> list(const Pool& pool) {
  BC_TRY(auto conn, pool.acquire());
  // COALESCE takes the first time that is set, not the latest: last_seen 50 with discovered_at 90
  // sorts as 50 here, while prune ranks that row as 90.
  BC_TRY(auto st, conn->prepare(std::string(kSelectPeer) +
                                "FROM peers ORDER BY COALESCE(last_seen, discovered_at, created_at) DESC"));
  std::vector<PeerRow> out;
  for (;;) {
    BC_TRY(const bool row, st.step());
    if (!row) break;
    BC_TRY(auto r, read_row(st));
    out.push_back(std::move(r));
  }
  return out;
}

Status record_sync_result(const Pool& pool, std::string_view node_id, const SyncSuccess& outcome) {
  const auto now = now_ms();
  BC_TRY(auto conn, pool.acquire());
  // The upsert touches only the time, so existing positions survive. The peer row comes last and
  // is not marked as synced if a workspace fails.
  for (const auto& team : outcome.teams)
    BC_TRY_VOID(conn->run("INSERT INTO sync_state (node_id, team_id, last_sync_at) VALUES (?, ?, ?) "
                          "ON CONFLICT (node_id, team_id) DO UPDATE SET last_sync_at = excluded.last_sync_at",
                          node_id, team, now));
  return conn->run("UPDATE peers SET last_sync_at = ?, sync_error = NULL WHERE node_id = ?", now, node_id);
}

Status record_sync_result(const Pool& pool, std::string_view node_id, const SyncFailure& outcome) {
  BC_TRY(auto conn, pool.acquire());
  // last_sync_at is left alone and still tells when the last sync succeeded.
  return conn->run("UPDATE peers SET sync_error = ? WHERE node_id = ?", outcome.error, node_id);
}

Result<std::pair<std::int64_t, std::int64_t>> cursors(const Pool& pool, std::string_view node_id,
                                                      std::string_view team_id) {
  BC_TRY(auto conn, pool.acquire());
  BC_TRY(auto st, conn->prepare("SELECT pulled_after, pushed_after FROM sync_state WHERE node_id = ? AND team_id = ?"));
  st.bind_all(node_id, team_id);
  BC_TRY(const bool row, st.step());
  if (!row) return std::pair<std::int64_t, std::int64_t>(0, 0);
  return std::pair(st.int64(0), st.int64(1));
}

Status advance_pulled(const Pool& pool, std::string_view node_id, std::string_view team_id, std::int64_t position) {
  BC_TRY(auto conn, pool.acquire());
  // The larger position wins, so a late or repeated report does no harm: with 40 stored, 25 leaves
  // 40.
  return conn->run(
      "INSERT INTO sync_state (node_id, team_id, pulled_after) VALUES (?, ?, ?) "
      "ON CONFLICT (node_id, team_id) DO UPDATE SET pulled_after = MAX(pulled_after, excluded.pulled_after)",
      node_id, team_id, position);
}

Status advance_pushed(const Pool& pool, std::string_view node_id, std::string_view team_id, std::int64_t position) {
  BC_TRY(auto conn, pool.acquire());
  // Only pushed_after is written, so pushing and pulling advance independently in the same row.
  return conn->run(
      "INSERT INTO sync_state (node_id, team_id, pushed_after) VALUES (?, ?, ?) "
      "ON CONFLICT (node_id, team_id) DO UPDATE SET pushed_after = MAX(pushed_after, excluded.pushed_after)",
      node_id, team_id, position);
}

}  // namespace bc::db::peers
