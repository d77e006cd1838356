/*
 * Keeps tags and their links to connections, with deletion as a flag on the row so that a later
 * create or link can revive it. The functions that take a Connection do their work inside whatever
 * transaction the caller has open, while the writes that take a Pool open an immediate one through
 * a shared helper. Merging moves a source tag's links to the target and then flags the source
 * deleted. Renaming a key either updates the tag or, when the new name is taken, merges it into
 * the tag that has it, with one transaction per tag. One call passes a single timestamp to all the
 * rows it changes in a transaction.
 */
#include "db/tags.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "db/connections.hpp"
#include "db/teams.hpp"
#include "util/time.hpp"
#include "util/ulid.hpp"

namespace bc::db::tags {

namespace {

constexpr std::string_view kValueRequired = "Tag value is required";
constexpr std::string_view kBadCharacters = "Tags cannot contain spaces, commas, or extra colons";
constexpr std::string_view kNoKeyToRename = "Only key:value tags have a key to rename";
constexpr std::string_view kBadNewKey = "Tag keys cannot contain spaces, commas, or colons";

// Runs `f` on one pooled connection inside BEGIN IMMEDIATE and commits when it succeeds; a
// failure (or an early return) rolls everything back.
template <class F>
auto immediate(const Pool& pool, F&& f) -> decltype(f(std::declval<Connection&>())) {
  // The lease is declared before the transaction, so on an early return the rollback runs before
  // the connection goes back to the pool. Statements made in f must be dropped by the time it
  // returns, because SQLite refuses to commit while a write statement is still running.
  BC_TRY(auto lease, pool.acquire());
  BC_TRY(auto tx, Transaction::begin(*lease, Transaction::Mode::Immediate));
  auto r = f(*lease);
  if (!r) return r;
  BC_TRY_VOID(tx.commit());
  return r;
}

// Reads by position, so each query passed here must yield id, team_id, key, value, color in that
// order. Only the colour may be NULL.
Tag tag_from(const Statement& st) { return Tag{st.text(0), st.text(1), st.text(2), st.text(3), st.opt_text(4)}; }

// Finds deleted tags too, unlike live_tag_team; callers that need a live tag must check that
// separately.
Result<std::string> tag_team_in(Connection& conn, std::string_view id) {
  BC_TRY(auto st, conn.prepare("SELECT team_id FROM tags WHERE id = ?"));
  st.bind_all(id);
  BC_TRY(bool row, st.step());
  if (!row) return fail(AppError::not_found("tag"));
  return st.text(0);
}

// The live tag's workspace, or none.
Result<std::optional<std::string>> live_tag_team(Connection& conn, std::string_view id) {
  BC_TRY(auto st, conn.prepare("SELECT team_id FROM tags WHERE id = ? AND is_deleted = 0"));
  st.bind_all(id);
  BC_TRY(bool row, st.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.text(0));
}

// Another live tag of the tag's workspace with this key and value, if any.
Result<std::optional<std::string>> other_with_name(Connection& conn, std::string_view team_id, std::string_view id,
                                                   std::string_view key, std::string_view value) {
  BC_TRY(auto st, conn.prepare("SELECT id FROM tags WHERE team_id = ? AND key = ? AND value = ? AND id != ? "
                               "AND is_deleted = 0"));
  st.bind_all(team_id, key, value, id);
  BC_TRY(bool row, st.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.text(0));
}

// The write of an update, inside the caller's transaction: duplicate refusal, then the row.
Result<Tag> write_update(Connection& conn, std::string_view id, std::string_view key, std::string_view value,
                         const std::optional<std::string>& color, std::int64_t now) {
  {
    // Joins the tag to the others of its own workspace, so the caller need not pass one. Excluding
    // its own id lets an update that changes only the colour through.
    BC_TRY(auto st, conn.prepare("SELECT o.id FROM tags t JOIN tags o ON o.team_id = t.team_id AND o.id != t.id "
                                 "WHERE t.id = ? AND o.key = ? AND o.value = ? AND o.is_deleted = 0"));
    st.bind_all(id, key, value);
    BC_TRY(bool taken, st.step());
    if (taken) return fail(AppError::validation(fmt::format("A tag named \"{}\" already exists", label(key, value))));
  }
  // The colour is written as given, so an update without one clears the stored colour, whereas
  // create_tag keeps it. A tag already deleted matches no row and ends as not found.
  BC_TRY(auto st, conn.prepare("UPDATE tags SET key = ?, value = ?, color = ?, updated_at = ? "
                               "WHERE id = ? AND is_deleted = 0 RETURNING id, team_id, key, value, color"));
  st.bind_all(key, value, color, now, id);
  // SQLite makes all the changes of a RETURNING statement during the first step, so one step is
  // enough.
  BC_TRY(bool row, st.step());
  if (!row) return fail(AppError::not_found("tag"));
  return tag_from(st);
}

// Merging inside the caller's transaction after checking the target again there: it must still
// be live, and its workspace writable.
Status merge_in(Connection& conn, std::span<const std::string> source_ids, std::string_view target_id,
                std::int64_t now) {
  BC_TRY(auto team, live_tag_team(conn, target_id));
  if (!team) return fail(AppError::not_found("tag"));
  BC_TRY_VOID(teams::require_write_access(conn, *team));
  return merge_into(conn, *team, source_ids, target_id, now);
}

}  // namespace

// The key may be empty, which makes a plain tag, but the value may not. The returned pair holds
// trimmed copies: " env " with "prod" gives env and prod.
Result<std::pair<std::string, std::string>> validate_tag(const TagInput& input) {
  const std::string_view key = text::trim(input.key);
  const std::string_view value = text::trim(input.value);
  if (value.empty()) return fail(AppError::validation(std::string(kValueRequired)));
  if (text::has_space_comma_colon(key) || text::has_space_comma_colon(value))
    return fail(AppError::validation(std::string(kBadCharacters)));
  return std::pair<std::string, std::string>(key, value);
}

Result<std::vector<Tag>> list_tags(const Pool& pool, const std::optional<std::string>& team_id) {
  BC_TRY(auto lease, pool.acquire());
  // The numbered parameter is bound once and used twice; without a workspace it is NULL and the
  // filter lets the tags of every workspace through.
  BC_TRY(auto st, lease->prepare("SELECT id, team_id, key, value, color FROM tags "
                                 "WHERE is_deleted = 0 AND (?1 IS NULL OR team_id = ?1) "
                                 "ORDER BY key COLLATE NOCASE, value COLLATE NOCASE"));
  st.bind_all(team_id);
  std::vector<Tag> out;
  for (;;) {
    BC_TRY(bool row, st.step());
    if (!row) break;
    out.push_back(tag_from(st));
  }
  return out;
}

// The lookup and the write are separate statements, so the caller should hold a write transaction;
// otherwise another writer could add the same tag between them.
Result<Tag> create_tag(Connection& conn, const TagInput& input) {
  BC_TRY(auto name, validate_tag(input));
  const auto& [key, value] = name;
  BC_TRY(auto team, teams::resolve_team(conn, input.team_id));
  BC_TRY_VOID(teams::require_write_access(conn, team));
  const std::int64_t now = now_ms();
  std::optional<std::string> twin;
  {
    // Sorting by is_deleted puts a live twin ahead of deleted ones, so a deleted row is revived
    // only when no live one has the name. With a deleted row A and a live row B, B is chosen.
    BC_TRY(auto st, conn.prepare("SELECT id FROM tags WHERE team_id = ? AND key = ? AND value = ? "
                                 "ORDER BY is_deleted, id LIMIT 1"));
    st.bind_all(team, key, value);
    BC_TRY(bool row, st.step());
    if (row) twin = st.text(0);
  }
  if (twin) {
    // The stored key and value keep their case; only liveness, time and a given colour change.
    BC_TRY(auto st, conn.prepare("UPDATE tags SET is_deleted = 0, updated_at = ?, color = COALESCE(?, color) "
                                 "WHERE id = ? RETURNING id, team_id, key, value, color"));
    // Without a colour in the input COALESCE keeps the one stored, even on a tag coming back from
    // deletion.
    st.bind_all(now, input.color, *twin);
    BC_TRY(bool row, st.step());
    if (!row) return fail(AppError::not_found("tag"));
    return tag_from(st);
  }
  BC_TRY(auto st, conn.prepare("INSERT INTO tags (id, team_id, key, value, color, created_at, updated_at) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id, team_id, key, value, color"));
  st.bind_all(new_ulid(), team, key, value, input.color, now, now);
  BC_TRY(bool row, st.step());
  if (!row) return fail(AppError::db("the new tag was not returned"));
  return tag_from(st);
}

Result<Tag> create_tag(const Pool& pool, const TagInput& input) {
  BC_TRY_VOID(validate_tag(input));  // refused before the write lock is taken
  return immediate(pool, [&](Connection& conn) -> Result<Tag> { return create_tag(conn, input); });
}

Result<Tag> update_tag(const Pool& pool, std::string_view id, const TagInput& input) {
  BC_TRY(auto name, validate_tag(input));
  const auto& [key, value] = name;
  // The lambda refers to the key and value held in name, which is fine because immediate runs it
  // before this function returns.
  return immediate(pool, [&](Connection& conn) -> Result<Tag> {
    BC_TRY(auto team, tag_team_in(conn, id));
    BC_TRY_VOID(teams::require_write_access(conn, team));
    return write_update(conn, id, key, value, input.color, now_ms());
  });
}

Status delete_tag(const Pool& pool, std::string_view id) {
  return immediate(pool, [&](Connection& conn) -> Status {
    BC_TRY(auto team, tag_team_in(conn, id));
    BC_TRY_VOID(teams::require_write_access(conn, team));
    const std::int64_t now = now_ms();
    BC_TRY_VOID(conn.run("UPDATE tags SET is_deleted = 1, updated_at = ? WHERE id = ?", now, id));
    // Only live links are touched, so links removed earlier keep the time of their own removal.
    return conn.run("UPDATE connection_tags SET is_deleted = 1, updated_at = ? WHERE tag_id = ? AND is_deleted = 0",
                    now, id);
  });
}

Result<std::string> tag_team(const Pool& pool, std::string_view id) {
  BC_TRY(auto lease, pool.acquire());
  return tag_team_in(*lease, id);
}

// ---- links ----------------------------------------------------------------------------------------

Status tag_connection(Connection& conn, std::string_view connection_id, std::string_view team_id,
                      std::string_view tag_id, std::int64_t now) {
  // Selecting from tags makes the insert conditional: a tag that is missing, deleted or in another
  // workspace yields no row, and the call still succeeds without linking anything. An existing
  // link, deleted or live, is made live and gets the new time.
  return conn.run("INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at, is_deleted) "
                  "SELECT ?1, id, team_id, ?4, 0 FROM tags WHERE id = ?2 AND team_id = ?3 AND is_deleted = 0 "
                  "ON CONFLICT (connection_id, tag_id) DO UPDATE SET is_deleted = 0, updated_at = excluded.updated_at",
                  connection_id, tag_id, team_id, now);
}

Status untag_connection(Connection& conn, std::string_view connection_id, std::string_view tag_id, std::int64_t now) {
  return conn.run("UPDATE connection_tags SET is_deleted = 1, updated_at = ? "
                  "WHERE connection_id = ? AND tag_id = ? AND is_deleted = 0",
                  now, connection_id, tag_id);
}

// Applies only the difference, so links that stay keep their updated_at. With a and b linked and
// b, c, c wanted, a is unlinked, b is left alone and c is linked once. It opens no transaction, so
// the caller's must make the steps atomic.
Status set_connection_tags(Connection& conn, std::string_view connection_id, std::string_view team_id,
                           std::span<const std::string> wanted, std::int64_t now) {
  std::vector<std::string> current;
  {
    // The links are read to the end before any is changed, so the updates below do not disturb a
    // running query on the same table.
    BC_TRY(auto st, conn.prepare("SELECT tag_id FROM connection_tags WHERE connection_id = ? AND is_deleted = 0"));
    st.bind_all(connection_id);
    for (;;) {
      BC_TRY(bool row, st.step());
      if (!row) break;
      current.push_back(st.text(0));
    }
  }
  // Both sets hold views into wanted and current, so neither may change while the sets are in use.
  const std::unordered_set<std::string_view> want(wanted.begin(), wanted.end());
  const std::unordered_set<std::string_view> have(current.begin(), current.end());
  for (const auto& id : current)
    if (!want.contains(id)) BC_TRY_VOID(untag_connection(conn, connection_id, id, now));
  std::unordered_set<std::string_view> added;
  for (const auto& id : wanted)
    if (!have.contains(id) && added.insert(id).second)
      BC_TRY_VOID(tag_connection(conn, connection_id, team_id, id, now));
  return {};
}

// The target must be a live tag of team_id, as merge_in checks. Otherwise tag_connection would add
// nothing while the source links were still removed, and the connections would lose the tag
// altogether.
Status merge_into(Connection& conn, std::string_view team_id, std::span<const std::string> source_ids,
                  std::string_view target_id, std::int64_t now) {
  for (const auto& source : source_ids) {
    // Merging a tag into itself would unlink all its connections and delete it.
    if (source == target_id) continue;
    {
      BC_TRY(auto st, conn.prepare("SELECT id FROM tags WHERE id = ? AND team_id = ? AND is_deleted = 0"));
      st.bind_all(source, team_id);
      BC_TRY(bool live, st.step());
      // Sources that are deleted, unknown or from another workspace are skipped without an error.
      // This also covers an id listed twice, since the first pass has already deleted it.
      if (!live) continue;
    }
    std::vector<std::string> linked;
    {
      BC_TRY(auto st, conn.prepare("SELECT connection_id FROM connection_tags WHERE tag_id = ? AND is_deleted = 0"));
      st.bind_all(source);
      for (;;) {
        BC_TRY(bool row, st.step());
        if (!row) break;
        linked.push_back(st.text(0));
      }
    }
    for (const auto& connection_id : linked) {
      BC_TRY_VOID(tag_connection(conn, connection_id, team_id, target_id, now));
      BC_TRY_VOID(untag_connection(conn, connection_id, source, now));
    }
    BC_TRY_VOID(conn.run("UPDATE tags SET is_deleted = 1, updated_at = ? WHERE id = ?", now, source));
  }
  return {};
}

// ---- many at once -----------------------------------------------------------------------------------

Status merge_tags(const Pool& pool, std::span<const std::string> source_ids, std::string_view target_id) {
  // The time is taken inside the transaction, after any wait for the write lock.
  return immediate(pool, [&](Connection& conn) { return merge_in(conn, source_ids, target_id, now_ms()); });
}

// Not atomic as a whole: if one tag fails, the loop stops and the tags already handled stay
// renamed or merged. Only the old key has to be non-empty; the new one is not checked for that.
Status rename_tag_key(const Pool& pool, const std::optional<std::string>& team_id, std::string_view old_key_in,
                      std::string_view new_key_in) {
  const std::string old_key(text::trim(old_key_in));
  const std::string new_key(text::trim(new_key_in));
  if (old_key.empty()) return fail(AppError::validation(std::string(kNoKeyToRename)));
  if (text::has_space_comma_colon(new_key)) return fail(AppError::validation(std::string(kBadNewKey)));

  std::vector<Tag> matched;
  {
    // The lease ends with this block because each transaction below borrows its own connection.
    // Holding both would tie up two per call, and in a pool of one the second acquire would time
    // out.
    BC_TRY(auto lease, pool.acquire());
    BC_TRY(auto st, lease->prepare("SELECT id, team_id, key, value, color FROM tags "
                                   "WHERE is_deleted = 0 AND key = ?1 AND (?2 IS NULL OR team_id = ?2)"));
    st.bind_all(old_key, team_id);
    for (;;) {
      BC_TRY(bool row, st.step());
      if (!row) break;
      matched.push_back(tag_from(st));
    }
  }

  // Each tag is its own unit: the collision check and the rename or merge share one immediate
  // transaction, so a name taken by someone else in between cannot slip past the check.
  for (const auto& tag : matched) {
    BC_TRY_VOID(immediate(pool, [&](Connection& conn) -> Status {
      const std::int64_t now = now_ms();
      BC_TRY(auto collision, other_with_name(conn, tag.team_id, tag.id, new_key, tag.value));
      // When env becomes stage and stage:prod already exists, env:prod is merged into it: its
      // connections move over, env:prod is deleted, and the existing tag keeps its id and colour.
      if (collision) {
        const std::string source[] = {tag.id};
        return merge_in(conn, source, *collision, now);
      }
      BC_TRY(auto name, validate_tag(TagInput{std::nullopt, new_key, tag.value, tag.color}));
      BC_TRY(auto team, tag_team_in(conn, tag.id));
      BC_TRY_VOID(teams::require_write_access(conn, team));
      BC_TRY(auto updated, write_update(conn, tag.id, name.first, name.second, tag.color, now));
      (void)updated;
      return {};
    }));
  }
  return {};
}

// One transaction covers all the connections, so an error on any of them undoes the whole batch.
Status bulk_tag_connections(const Pool& pool, std::span<const std::string> connection_ids,
                            std::span<const std::string> add, std::span<const std::string> remove) {
  return immediate(pool, [&](Connection& conn) -> Status {
    BC_TRY_VOID(connections::require_writable(conn, connection_ids));
    const std::int64_t now = now_ms();
    for (const auto& connection_id : connection_ids) {
      std::string team;
      {
        BC_TRY(auto st, conn.prepare("SELECT team_id FROM connections WHERE id = ? AND is_deleted = 0"));
        st.bind_all(connection_id);
        BC_TRY(bool live, st.step());
        // A connection that is unknown or deleted by now is passed over and the rest go on.
        if (!live) continue;
        team = st.text(0);
      }
      // Linking uses the connection's own workspace, so added tags from another one have no effect
      // on it. Removals run second, so a tag in both lists ends up unlinked.
      for (const auto& tag_id : add) BC_TRY_VOID(tag_connection(conn, connection_id, team, tag_id, now));
      for (const auto& tag_id : remove) BC_TRY_VOID(untag_connection(conn, connection_id, tag_id, now));
    }
    return {};
  });
}

}  // namespace bc::db::tags
