/*
 * Reads and writes saved connections in SQLite. Input is validated and normalised first, then
 * checked against the database for write access and valid references, then written; results are
 * read back through one row mapping shared by the single, partial and full list queries. Deleting
 * marks rows instead of removing them, and the shared updated_at of a connection and its tag links
 * is what lets a restore find the right links again. Favourites, use counts and OS marks live in a
 * separate local table and change without touching the connection row. Functions that take a
 * database connection run inside whatever transaction the caller holds, while those that take the
 * pool lease their own connection.
 */
#include "db/connections.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "db/tags.hpp"
#include "db/teams.hpp"
#include "util/time.hpp"
#include "util/ulid.hpp"

namespace bc::db::connections {

namespace {

// The query shape of both reads: live connections joined with this device's state and the ids of
// their live links to live tags.
#define BC_CONNECTION_COLUMNS                                                                     \
  "SELECT c.id, c.team_id, c.name, c.host, c.port, c.username, c.credential_id, c.jump_host_id, " \
  "c.notes, c.port_forwards, c.created_at, c.updated_at, "                                        \
  "COALESCE(s.is_favorite, 0) AS is_favorite, s.last_connected_at, "                              \
  "COALESCE(s.connect_count, 0) AS connect_count, s.os_id, s.os_name, s.os_override, "
// GROUP_CONCAT joins with a comma by default, which is what connection_from_row splits on, and
// gives NULL when no live link matches.
#define BC_CONNECTION_TAGS                                                                   \
  "(SELECT GROUP_CONCAT(ct.tag_id) FROM connection_tags ct JOIN tags t ON t.id = ct.tag_id " \
  "WHERE ct.connection_id = c.id AND ct.is_deleted = 0 AND t.is_deleted = 0) AS tag_ids "
// The left join keeps connections that have no local state row yet; the COALESCE calls above then
// turn their missing favourite flag and use count into 0.
#define BC_CONNECTION_FROM "FROM connections c LEFT JOIN connection_local_state s ON s.connection_id = c.id "

constexpr std::string_view kGetSql =
    BC_CONNECTION_COLUMNS BC_CONNECTION_TAGS BC_CONNECTION_FROM "WHERE c.is_deleted = 0 AND c.id = ?";
// A few rows of the list, named by a JSON array of ids.
constexpr std::string_view kSomeSql = BC_CONNECTION_COLUMNS BC_CONNECTION_TAGS BC_CONNECTION_FROM
    "WHERE c.is_deleted = 0 AND c.id IN (SELECT value FROM json_each(?))";
// The list reads the same columns without the per-row tag subquery: the live links of live tags
// are read in one pass below and attached by connection id, which costs a fraction of 10,000
// correlated lookups and gives the same sets. Its order (name under NOCASE) is applied after
// reading: sorting 10,000 small keys in memory is cheaper than SQLite's sorter carrying whole rows.
constexpr std::string_view kListSql = BC_CONNECTION_COLUMNS "NULL AS tag_ids " BC_CONNECTION_FROM
                                                            "WHERE c.is_deleted = 0 AND (?1 IS NULL OR c.team_id = ?1)";
#undef BC_CONNECTION_COLUMNS
#undef BC_CONNECTION_TAGS
#undef BC_CONNECTION_FROM

// Columns are read by position, so this must follow the SELECT list exactly: the shared columns
// fill 0 to 17 and the tag ids, or the NULL in their place, are 18. A column inserted in the
// middle of the SQL shifts everything after it.
ConnectionRow row_from(const Statement& st) {
  ConnectionRow r;
  r.id = st.text(0);
  r.team_id = st.text(1);
  r.name = st.text(2);
  r.host = st.text(3);
  r.port = st.int64(4);
  r.username = st.opt_text(5);
  r.credential_id = st.opt_text(6);
  r.jump_host_id = st.opt_text(7);
  r.notes = st.text(8);
  r.port_forwards = st.text(9);
  r.created_at = st.int64(10);
  r.updated_at = st.int64(11);
  r.is_favorite = st.int64(12) != 0;
  r.last_connected_at = st.opt_int64(13);
  r.connect_count = st.int64(14);
  r.os_id = st.opt_text(15);
  r.os_name = st.opt_text(16);
  r.os_override = st.opt_text(17);
  r.tag_ids = st.opt_text(18);
  return r;
}

// Runs `f` on one pooled connection inside BEGIN IMMEDIATE and commits when it succeeds.
template <class F>
auto immediate(const Pool& pool, F&& f) -> decltype(f(std::declval<db::Connection&>())) {
  // IMMEDIATE takes SQLite's write lock at the start, so what `f` checks cannot be changed by
  // another writer before its own writes commit. The lease is declared before the transaction and
  // is therefore released after it.
  BC_TRY(auto lease, pool.acquire());
  BC_TRY(auto tx, Transaction::begin(*lease, Transaction::Mode::Immediate));
  // A failed result returns before the commit, so a batch that breaks off halfway is not committed
  // in part.
  auto r = f(*lease);
  if (!r) return r;
  BC_TRY_VOID(tx.commit());
  return r;
}

// Expects SQL with two placeholders, bound in the order a, b. A database error is returned as an
// error and is not confused with "no row".
Result<bool> exists(db::Connection& conn, std::string_view sql, std::string_view a, std::string_view b) {
  BC_TRY(auto st, conn.prepare(sql));
  st.bind_all(a, b);
  return st.step();
}

// The workspace of a live connection, or NotFound "connection".
Result<std::string> live_team(db::Connection& conn, std::string_view id) {
  BC_TRY(auto st, conn.prepare("SELECT team_id FROM connections WHERE id = ? AND is_deleted = 0"));
  st.bind_all(id);
  BC_TRY(bool row, st.step());
  if (!row) return fail(AppError::not_found("connection"));
  return st.text(0);
}

// The NOCASE order of SQLite: ASCII letters folded to lower case, then byte by byte, the shorter
// text first when one is the start of the other. The folded names are packed into one buffer so
// that the comparisons of the sort stay in a small, contiguous piece of memory.
void sort_by_name(std::vector<Connection>& list) {
  // Locates one folded name in the shared buffer and remembers which record it belongs to, so the
  // sort moves 12-byte keys instead of whole connections.
  struct Key {
    std::uint32_t offset, size, index;
  };
  std::string folded;
  std::vector<Key> keys;
  keys.reserve(list.size());
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    const auto& name = list[i].name;
    keys.push_back({static_cast<std::uint32_t>(folded.size()), static_cast<std::uint32_t>(name.size()), i});
    // "Web", "db" and "Web2" pack into "webdbweb2" with offsets 0, 3 and 5, and sort as db, Web,
    // Web2. Bytes outside A to Z are kept, so non-ASCII letters are not folded.
    for (char c : name) folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  // Taken after the buffer is complete, because appending could reallocate it and leave the view
  // dangling.
  const std::string_view all(folded);
  // The sort is not stable: names that are equal after folding, such as "Web" and "web", may come
  // out in either order.
  std::ranges::sort(keys, [all](const Key& a, const Key& b) {
    return all.substr(a.offset, a.size) < all.substr(b.offset, b.size);
  });
  std::vector<Connection> sorted;
  sorted.reserve(list.size());
  // Each index occurs once among the keys, so no record is moved from twice.
  for (const auto& k : keys) sorted.push_back(std::move(list[k.index]));
  list = std::move(sorted);
}

}  // namespace

// Accepts "none" in addition to the listed ids. The comparison is exact, so "Ubuntu" is unknown.
bool is_known_os(std::string_view os) {
  if (os == "none") return true;
  for (auto id : kOsIds)
    if (id == os) return true;
  return false;
}

// Uses no database, so it can run before a connection is leased. The checks go host, port, then
// forwards, and the first failure is the one reported.
Result<NormalizedInput> validate_input(const ConnectionInput& input) {
  NormalizedInput n;
  n.host = text::trim(input.host);
  if (n.host.empty()) return fail(AppError::validation("Host is required"));
  // The range is checked on the 64-bit value before narrowing; cast first, 65558 would turn into
  // 22 and pass.
  const std::uint64_t port = input.port.value_or(22);
  if (port < 1 || port > 65535) return fail(AppError::validation("Port must be between 1 and 65535"));
  n.port = static_cast<std::uint16_t>(port);
  n.name = text::trim(input.name);
  // A blank name falls back to the trimmed host, so a stored name is not empty.
  if (n.name.empty()) n.name = n.host;
  // A username of white space alone is treated like none at all. Notes, by contrast, are stored
  // exactly as given.
  if (input.username) {
    auto user = text::trim(*input.username);
    if (!user.empty()) n.username = std::string(user);
  }
  n.notes = input.notes;
  // Stays unset when the input had no list, while an empty list becomes "[]". An update relies on
  // the difference: unset keeps the stored forwards and "[]" removes them.
  if (input.port_forwards) {
    std::vector<PortForward> cleaned;
    cleaned.reserve(input.port_forwards->size());
    for (const auto& f : *input.port_forwards) {
      BC_TRY(auto c, validate_forward(f));
      cleaned.push_back(std::move(c));
    }
    n.port_forwards = forwards_to_text(cleaned);
  }
  return n;
}

// Credential and jump host must be live rows of the same workspace as the connection. `own_id` is
// unset for an insert, where the new id cannot have been named yet, and set for an update to
// refuse self-reference. Run it in the transaction that writes, or the rows may be deleted in
// between.
Status check_references(db::Connection& conn, std::string_view team_id, const ConnectionInput& input,
                        const std::optional<std::string>& own_id) {
  if (input.credential_id) {
    BC_TRY(bool found, exists(conn, "SELECT id FROM credentials WHERE id = ? AND team_id = ? AND is_deleted = 0",
                              *input.credential_id, team_id));
    if (!found) return fail(AppError::validation("Credential not found in this workspace"));
  }
  if (input.jump_host_id) {
    if (own_id && *own_id == *input.jump_host_id)
      return fail(AppError::validation("A connection cannot be its own jump host"));
    BC_TRY(bool found, exists(conn, "SELECT id FROM connections WHERE id = ? AND team_id = ? AND is_deleted = 0",
                              *input.jump_host_id, team_id));
    if (!found) return fail(AppError::validation("Jump host not found in this workspace"));
  }
  return {};
}

// A deleted connection is reported as not found, the same as an unknown id.
Result<Connection> get_connection(db::Connection& conn, std::string_view id) {
  BC_TRY(auto st, conn.prepare(kGetSql));
  st.bind_all(id);
  BC_TRY(bool row, st.step());
  if (!row) return fail(AppError::not_found("connection"));
  return connection_from_row(row_from(st));
}

Result<Connection> get_connection(const Pool& pool, std::string_view id) {
  BC_TRY(auto lease, pool.acquire());
  return get_connection(*lease, id);
}

// Reads in three steps: the rows, the ids of live tags, then the live links, which are attached in
// memory. Without a workspace the NULL parameter makes the filter pass connections of all
// workspaces. Run it inside a transaction when the three reads must agree.
Result<std::vector<Connection>> list_connections(db::Connection& conn, const std::optional<std::string>& team_id) {
  std::vector<Connection> out;
  {
    BC_TRY(auto st, conn.prepare(kListSql));
    st.bind_all(team_id);
    for (;;) {
      BC_TRY(bool row, st.step());
      if (!row) break;
      out.push_back(connection_from_row(row_from(st)));
    }
  }
  if (out.empty()) return out;
  // Must happen before the lookup table below is built, because sorting moves the records into a
  // new vector and would invalidate its pointers and key views.
  sort_by_name(out);

  // Deleting a tag may leave its links marked live, so links are checked against this set, just as
  // the subquery of the other reads joins the tags table.
  std::unordered_set<std::string> live_tags;
  {
    BC_TRY(auto st, conn.prepare("SELECT id FROM tags WHERE is_deleted = 0"));
    for (;;) {
      BC_TRY(bool row, st.step());
      if (!row) break;
      live_tags.insert(st.text(0));
    }
  }
  if (live_tags.empty()) return out;

  // Keys are views of the ids inside `out` and values point at its elements, so `out` must not
  // grow or be reordered while this is in use.
  std::unordered_map<std::string_view, Connection*> by_id;
  by_id.reserve(out.size());
  for (auto& c : out) by_id.emplace(c.id, &c);
  BC_TRY(auto st, conn.prepare("SELECT connection_id, tag_id FROM connection_tags WHERE is_deleted = 0"));
  std::string tag;
  for (;;) {
    BC_TRY(bool row, st.step());
    if (!row) break;
    // The raw statement gives access to SQLite's own text without making a string for each link.
    // Those pointers hold until the next step, which is long enough for the lookup.
    sqlite3_stmt* raw = st.raw();
    const auto* cid = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    if (!cid) continue;
    // The text is fetched before its length, since sqlite3_column_bytes then reports the size of
    // that UTF-8 text.
    auto it = by_id.find(std::string_view(cid, static_cast<std::size_t>(sqlite3_column_bytes(raw, 0))));
    // Links of deleted connections, or of other workspaces when the list is filtered, have no
    // entry and are skipped.
    if (it == by_id.end()) continue;
    const auto* tid = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
    if (!tid) continue;
    // Copied into one reused string because the set is keyed by std::string and cannot be searched
    // with a view.
    tag.assign(tid, static_cast<std::size_t>(sqlite3_column_bytes(raw, 1)));
    if (!live_tags.contains(tag)) continue;
    auto& ids = it->second->tag_ids;
    if (ids.empty()) ids.reserve(4);  // a few tags each is the common case: one allocation
    ids.push_back(tag);
  }
  return out;
}

Result<std::vector<Connection>> list_connections(const Pool& pool, const std::optional<std::string>& team_id) {
  BC_TRY(auto lease, pool.acquire());
  // One read transaction: the rows and the links come from the same snapshot.
  BC_TRY(auto tx, Transaction::begin(*lease));
  return list_connections(*lease, team_id);
}

// Unknown and deleted ids are left out without an error, and an id given twice yields one row. The
// result is ordered by name, not by the order of `ids`.
Result<std::vector<Connection>> list_connections(const Pool& pool, std::span<const std::string> ids) {
  std::vector<Connection> out;
  if (ids.empty()) return out;
  BC_TRY(auto lease, pool.acquire());
  BC_TRY(auto st, lease->prepare(kSomeSql));
  // Passing the ids as one JSON text keeps the SQL the same for any number of them and stays clear
  // of SQLite's limit on parameters. The replace handler keeps invalid UTF-8 in an id from
  // throwing.
  st.bind_all(
      json(std::vector<std::string>(ids.begin(), ids.end())).dump(-1, ' ', false, json::error_handler_t::replace));
  for (;;) {
    BC_TRY(bool row, st.step());
    if (!row) break;
    out.push_back(connection_from_row(row_from(st)));
  }
  sort_by_name(out);
  return out;
}

// Opens no transaction itself: the caller must hold one, so that the access check, the row and its
// tag links stand or fall together. Returns the new id without reading the row back.
Result<std::string> insert_connection(db::Connection& conn, const ConnectionInput& input) {
  BC_TRY(auto n, validate_input(input));
  const std::string id = new_ulid();
  // The workspace has to be settled first, since both write access and the references are judged
  // against it.
  BC_TRY(auto team, teams::resolve_team(conn, input.team_id));
  BC_TRY_VOID(teams::require_write_access(conn, team));
  BC_TRY_VOID(check_references(conn, team, input, std::nullopt));
  const std::int64_t now = now_ms();
  BC_TRY_VOID(conn.run("INSERT INTO connections (id, team_id, name, host, port, username, credential_id, "
                       "jump_host_id, notes, port_forwards, created_at, updated_at) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       id, team, n.name, n.host, static_cast<std::int64_t>(n.port), n.username, input.credential_id,
                       input.jump_host_id, n.notes, n.port_forwards.value_or("[]"), now, now));
  // Comes after the insert so that the links refer to an existing row, and shares its timestamp.
  if (input.tag_ids) BC_TRY_VOID(tags::set_connection_tags(conn, id, team, *input.tag_ids, now));
  return id;
}

Result<Connection> create_connection(const Pool& pool, const ConnectionInput& input) {
  BC_TRY_VOID(validate_input(input));  // refused before the write lock is taken
  BC_TRY(auto lease, pool.acquire());
  std::string id;
  {
    BC_TRY(auto tx, Transaction::begin(*lease, Transaction::Mode::Immediate));
    BC_TRY(id, insert_connection(*lease, input));
    BC_TRY_VOID(tx.commit());
  }
  return get_connection(*lease, id);
}

// Replaces the record rather than patching it: a username, credential or jump host missing from
// the input is cleared. Forwards and tags are the exception and stay as they are when absent.
Result<Connection> update_connection(const Pool& pool, std::string_view id, const ConnectionInput& input) {
  BC_TRY(auto n, validate_input(input));
  BC_TRY(auto lease, pool.acquire());
  {
    BC_TRY(auto tx, Transaction::begin(*lease, Transaction::Mode::Immediate));
    auto& conn = *lease;
    BC_TRY(auto team, live_team(conn, id));  // the input's teamId is ignored: a connection never moves
    BC_TRY_VOID(teams::require_write_access(conn, team));
    BC_TRY_VOID(check_references(conn, team, input, std::string(id)));
    const std::int64_t now = now_ms();
    // An unset forwards value binds as NULL, and COALESCE then keeps the stored text.
    BC_TRY_VOID(conn.run("UPDATE connections SET name = ?, host = ?, port = ?, username = ?, credential_id = ?, "
                         "jump_host_id = ?, notes = ?, port_forwards = COALESCE(?, port_forwards), updated_at = ? "
                         "WHERE id = ? AND is_deleted = 0",
                         n.name, n.host, static_cast<std::int64_t>(n.port), n.username, input.credential_id,
                         input.jump_host_id, n.notes, n.port_forwards, now, id));
    if (input.tag_ids) BC_TRY_VOID(tags::set_connection_tags(conn, id, team, *input.tag_ids, now));
    BC_TRY_VOID(tx.commit());
  }
  // Reads after the commit, on the same lease, so the result includes the local state and the tags
  // as they are now stored.
  return get_connection(*lease, id);
}

// The first use inserts a row with count 1; the next finds it and raises the count to 2. A single
// statement is atomic in SQLite, so two uses at once cannot lose a count, and no explicit
// transaction is needed.
Status record_use(const Pool& pool, std::string_view id) {
  BC_TRY(auto lease, pool.acquire());
  return lease->run("INSERT INTO connection_local_state (connection_id, last_connected_at, connect_count) "
                    "VALUES (?, ?, 1) ON CONFLICT (connection_id) DO UPDATE "
                    "SET last_connected_at = excluded.last_connected_at, connect_count = connect_count + 1",
                    id, now_ms());
}

// Replaces the credential alone, with the same access and workspace checks as a full update, all
// under one write lock.
Status set_credential(const Pool& pool, std::string_view connection_id, std::string_view credential_id) {
  return immediate(pool, [&](db::Connection& conn) -> Status {
    BC_TRY(auto team, live_team(conn, connection_id));
    BC_TRY_VOID(teams::require_write_access(conn, team));
    BC_TRY(bool found, exists(conn, "SELECT id FROM credentials WHERE id = ? AND team_id = ? AND is_deleted = 0",
                              credential_id, team));
    if (!found) return fail(AppError::validation("Credential not found in this workspace"));
    return conn.run("UPDATE connections SET credential_id = ?, updated_at = ? WHERE id = ? AND is_deleted = 0",
                    credential_id, now_ms(), connection_id);
  });
}

// Stops at the first workspace that refuses. Ids without a row are skipped, so they do not fail a
// batch.
Status require_writable(db::Connection& conn, std::span<const std::string> ids) {
  // One call sees one state of the database, so a workspace's verdict holds for all its ids.
  std::unordered_map<std::string, bool> checked;
  for (const auto& id : ids) {
    std::string team;
    {
      // Deleted connections are included on purpose of restore, which calls this for rows that are
      // still marked deleted.
      BC_TRY(auto st, conn.prepare("SELECT team_id FROM connections WHERE id = ?"));
      st.bind_all(id);
      BC_TRY(bool row, st.step());
      if (!row) continue;
      team = st.text(0);
    }
    // With 500 ids from one workspace the access check runs once; only the lookup of the workspace
    // repeats for each id.
    if (checked.contains(team)) continue;
    BC_TRY_VOID(teams::require_write_access(conn, team));
    checked.emplace(std::move(team), true);
  }
  return {};
}

// The answer can be outdated once the lease is returned. Delete and restore therefore call the
// other overload inside their own transaction.
Status require_writable(const Pool& pool, std::span<const std::string> ids) {
  BC_TRY(auto lease, pool.acquire());
  return require_writable(*lease, ids);
}

// Works in two passes: the first settles one deletion time for the whole batch, the second marks
// each connection and its live links with it.
Status delete_connections(const Pool& pool, std::span<const std::string> ids) {
  return immediate(pool, [&](db::Connection& conn) -> Status {
    BC_TRY_VOID(require_writable(conn, ids));
    // Restore recognises the links of a delete by their time, so the deletion time must differ
    // from the time of every link these connections lost earlier: an unlink in the same
    // millisecond (or a clock that stepped back) would otherwise be revived with them.
    std::int64_t now = now_ms();
    for (const auto& id : ids) {
      BC_TRY(auto st, conn.prepare("SELECT MAX(updated_at) FROM connection_tags WHERE connection_id = ? "
                                   "AND is_deleted = 1"));
      st.bind_all(id);
      BC_TRY(bool row, st.step());
      // MAX over no rows still returns a row, holding NULL, hence the null test. If the clock says
      // 1000 and the latest earlier unlink was at 1000, the deletion time becomes 1001; if that
      // unlink was at 1500, it becomes 1501.
      if (row && !st.is_null(0)) now = std::max(now, st.int64(0) + 1);
    }
    for (const auto& id : ids) {
      BC_TRY_VOID(
          conn.run("UPDATE connections SET is_deleted = 1, updated_at = ? WHERE id = ? AND is_deleted = 0", now, id));
      // Reads the count of the UPDATE just run, so no other statement may come between them.
      if (conn.changes() == 0) continue;  // unknown or already deleted: its links stay as they are
      BC_TRY_VOID(conn.run("UPDATE connection_tags SET is_deleted = 1, updated_at = ? "
                           "WHERE connection_id = ? AND is_deleted = 0",
                           now, id));
    }
    return {};
  });
}

// If a tag was unlinked at 900 and the connection deleted at 1000, the links stamped 1000 return
// and the one from 900 stays removed. Links to tags deleted since then stay removed too.
Status restore_connections(const Pool& pool, std::span<const std::string> ids) {
  return immediate(pool, [&](db::Connection& conn) -> Status {
    BC_TRY_VOID(require_writable(conn, ids));
    const std::int64_t now = now_ms();
    // For an id that is not deleted the inner SELECT finds no row and gives NULL, which equals
    // nothing, so neither statement changes anything.
    for (const auto& id : ids) {
      // Links first: they are recognised by sharing the deleted connection's updated_at, which
      // reviving the connection replaces.
      BC_TRY_VOID(conn.run("UPDATE connection_tags SET is_deleted = 0, updated_at = ? "
                           "WHERE connection_id = ? AND is_deleted = 1 "
                           "AND updated_at = (SELECT updated_at FROM connections WHERE id = ? AND is_deleted = 1) "
                           "AND tag_id IN (SELECT id FROM tags WHERE is_deleted = 0)",
                           now, id, id));
      BC_TRY_VOID(
          conn.run("UPDATE connections SET is_deleted = 0, updated_at = ? WHERE id = ? AND is_deleted = 1", now, id));
    }
    return {};
  });
}

// Writes to local state alone, so it asks for no write access to the workspace and leaves the
// connection's updated_at as it was. A state row that already exists keeps its other columns.
Status set_favorites(const Pool& pool, std::span<const std::string> ids, bool favorite) {
  return immediate(pool, [&](db::Connection& conn) -> Status {
    for (const auto& id : ids)
      BC_TRY_VOID(conn.run("INSERT INTO connection_local_state (connection_id, is_favorite) VALUES (?, ?) "
                           "ON CONFLICT (connection_id) DO UPDATE SET is_favorite = excluded.is_favorite",
                           id, favorite));
    return {};
  });
}

// An unset `os` clears the override, while "none" is a value of its own and is stored. The name is
// checked before the write lock is taken, and one transaction covers all ids.
Status set_os_override(const Pool& pool, std::span<const std::string> ids, const std::optional<std::string>& os) {
  if (os && !is_known_os(*os)) return fail(AppError::validation("Unknown OS " + *os));
  // Clearing the override also resets os_detected_at to NULL; setting one leaves that time
  // untouched.
  return immediate(pool, [&](db::Connection& conn) -> Status {
    for (const auto& id : ids)
      BC_TRY_VOID(conn.run("INSERT INTO connection_local_state (connection_id, os_override) VALUES (?, ?) "
                           "ON CONFLICT (connection_id) DO UPDATE SET os_override = excluded.os_override, "
                           "os_detected_at = CASE WHEN excluded.os_override IS NULL THEN NULL ELSE os_detected_at END",
                           id, os));
    return {};
  });
}

}  // namespace bc::db::connections
