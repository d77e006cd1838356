#pragma once
// The tag store: plain and key:value tags per workspace, their links to connections, merging,
// key renaming and bulk tagging.
//
// Names: at most one live tag per workspace with a given key and value (ASCII letters compared
// without case, through the columns' NOCASE collation). Creating revives a same-named tag instead
// of inserting a second one; renaming onto a taken name is refused; duplicates that arrive by sync
// are folded with merge_into.
//
// Every write runs in a BEGIN IMMEDIATE transaction that also holds the checks it relies on
// (workspace, write right, liveness of the target tag and of the connections), so concurrent
// writers wait for each other and nothing checked changes before the write. The link operations
// work inside a caller's transaction and never check the write right themselves. Nothing here
// signs the change log.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection_types.hpp"
#include "db/pool.hpp"

namespace bc::db::tags {

// The trimmed key and value of an input, or "Tag value is required" / "Tags cannot contain
// spaces, commas, or extra colons".
Result<std::pair<std::string, std::string>> validate_tag(const TagInput& input);

// Live tags of one workspace, or of all; by key, then value, without regard to ASCII case.
Result<std::vector<Tag>> list_tags(const Pool& pool, const std::optional<std::string>& team_id);
// Creates the tag, or revives and returns the workspace's tag of that name (a live one first,
// else the oldest deleted one), taking the input's colour when one is given.
Result<Tag> create_tag(const Pool& pool, const TagInput& input);
// The same on a connection inside the caller's write transaction, which commits it.
Result<Tag> create_tag(Connection& conn, const TagInput& input);
// Renames or recolours a live tag; `teamId` of the input is ignored.
Result<Tag> update_tag(const Pool& pool, std::string_view id, const TagInput& input);
// Soft-deletes the tag and unlinks it everywhere.
Status delete_tag(const Pool& pool, std::string_view id);
// The tag's workspace (deleted tags included), or NotFound "tag".
Result<std::string> tag_team(const Pool& pool, std::string_view id);

// ---- links, inside the caller's transaction (`conn` is inside it) --------------------------------

// Links (or relinks) the pair when the tag is live in `team_id`; otherwise does nothing.
Status tag_connection(Connection& conn, std::string_view connection_id, std::string_view team_id,
                      std::string_view tag_id, std::int64_t now);
// Unlinks the pair when it is live; otherwise does nothing.
Status untag_connection(Connection& conn, std::string_view connection_id, std::string_view tag_id, std::int64_t now);
// Makes the connection's live links exactly the wanted ids that name live tags of `team_id`.
Status set_connection_tags(Connection& conn, std::string_view connection_id, std::string_view team_id,
                           std::span<const std::string> wanted, std::int64_t now);
// Moves every live link of each live source tag of `team_id` to `target_id` and deletes the
// source. The caller guarantees that the target is a live tag of the workspace.
Status merge_into(Connection& conn, std::string_view team_id, std::span<const std::string> source_ids,
                  std::string_view target_id, std::int64_t now);

// ---- many at once --------------------------------------------------------------------------------

// Merges the sources into the live target (NotFound "tag" otherwise), after the write check of
// the target's workspace.
Status merge_tags(const Pool& pool, std::span<const std::string> source_ids, std::string_view target_id);
// Renames a key on every live tag that carries it (in one workspace or in all); a tag whose new
// name is taken is merged into the tag that has it. Stops at the first failure; tags handled
// before it stay done.
Status rename_tag_key(const Pool& pool, const std::optional<std::string>& team_id, std::string_view old_key,
                      std::string_view new_key);
// Adds and then removes tags on many connections in one transaction; each live connection gets
// only the tags of its own workspace.
Status bulk_tag_connections(const Pool& pool, std::span<const std::string> connection_ids,
                            std::span<const std::string> add, std::span<const std::string> remove);

}  // namespace bc::db::tags
