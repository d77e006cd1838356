// Commands of the connections, tags and smart views area: thin entries over the stores. Commands
// that may write a synced table run the signing step once their store work has finished, whatever
// its outcome; arguments that cannot be read end the call before any store work or signing.
// Smart views, favourites and the OS choice are device-local and never signed.
#include "db/connections.hpp"

#include <functional>
#include <utility>

#include "commands/table.hpp"
#include "db/copy.hpp"
#include "db/smart_views.hpp"
#include "db/tags.hpp"

namespace bc::commands {

namespace {

namespace conns = db::connections;
namespace tags = db::tags;
namespace views = db::smart_views;

// Last step of the store commands below: an error goes on unchanged, a value becomes JSON through
// the to_json that belongs to its type.
template <class T>
Result<json> answer(Result<T> r) {
  if (!r) return fail(std::move(r).error());
  return to_json(*r);
}

// Chosen for store calls that report only success or failure; the page gets null for success.
Result<json> answer(Status r) {
  if (!r) return fail(std::move(r).error());
  return json(nullptr);
}

// Reads in two steps: Args refuses a missing key, then the store's own reader checks the content.
// That reader knows nothing of the command, so its message is wrapped with the command and the key
// `input`.
Result<conns::ConnectionInput> connection_input(const Args& args) {
  BC_TRY(auto v, args.value("input"));
  auto input = conns::read_connection_input(v);
  if (!input) return fail(args.invalid("input", input.error()));
  return std::move(*input);
}

// Same two steps as connection_input, with the reader for tags.
Result<tags::TagInput> tag_input(const Args& args) {
  BC_TRY(auto v, args.value("input"));
  auto input = db::tags::read_tag_input(v);
  if (!input) return fail(args.invalid("input", input.error()));
  return std::move(*input);
}

Result<views::SmartViewInput> view_input(const Args& args) {
  BC_TRY(auto v, args.value("input"));
  auto input = views::read_smart_view_input(v);
  if (!input) return fail(args.invalid("input", input.error()));
  return std::move(*input);
}

// ---- connections ----------------------------------------------------------------------------------

// Every live connection of one workspace or of all; with `ids`, only those connections (the
// rows a change touched), whatever their workspace. The page gets the table form: the whole list
// is the longest answer it reads.
Result<TextWork> list_connections(const std::shared_ptr<AppState>& s, const Args& a) {
  // Arguments are read now, while `a` is at hand; the returned work runs later and captures only
  // copies of them. A refusal here means no work object is ever made. The handlers below follow
  // the same pattern, and their captured `s` keeps the state alive until the work is done.
  BC_TRY(auto team, a.opt_str("teamId"));
  BC_TRY(auto ids, a.opt_str_list("ids"));
  return TextWork([s, team, ids, table = a.table_answers()]() -> Result<JsonText> {
    // `ids` wins over `team`, which is then ignored. The test is whether a list was given, not
    // whether it has entries, so `[]` asks for no particular rows and does not fall back to the
    // whole list.
    BC_TRY(auto list, ids ? conns::list_connections(s->db, *ids) : conns::list_connections(s->db, team));
    // Dispatch passes table_answers on only for callers that want text, so a caller that wants
    // JSON always gets the plain array here.
    return JsonText{table ? conns::table_text(list) : json_array_text(list)};
  });
}

Result<StoreWork> create_connection(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto input, connection_input(a));
  return StoreWork([s, input] { return answer(conns::create_connection(s->db, input)); });
}

// The id is read first, so a call that lacks both arguments is refused for `id`.
Result<StoreWork> update_connection(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto id, a.str("id"));
  BC_TRY(auto input, connection_input(a));
  return StoreWork([s, id, input] { return answer(conns::update_connection(s->db, id, input)); });
}

// An empty list is not refused here; it reaches the store as it is.
Result<StoreWork> delete_connections(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto ids, a.str_list("ids"));
  return StoreWork([s, ids] { return answer(conns::delete_connections(s->db, ids)); });
}

Result<StoreWork> restore_connections(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto ids, a.str_list("ids"));
  return StoreWork([s, ids] { return answer(conns::restore_connections(s->db, ids)); });
}

// Takes the wanted state, one for all the ids, rather than flipping each, so sending the same call
// twice asks for the same result.
Result<StoreWork> set_favorites(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto ids, a.str_list("ids"));
  BC_TRY(bool favorite, a.boolean("favorite"));
  return StoreWork([s, ids, favorite] { return answer(conns::set_favorites(s->db, ids, favorite)); });
}

Result<StoreWork> set_os_override(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto ids, a.str_list("ids"));
  // An absent or null `os` reaches the store as an empty optional, distinct from an empty string.
  BC_TRY(auto os, a.opt_str("os"));
  return StoreWork([s, ids, os] { return answer(conns::set_os_override(s->db, ids, os)); });
}

// The one command here that also hands the store the vault. Unlike in the list commands, `teamId`
// is required: a copy needs a named destination.
Result<StoreWork> copy_connections(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto ids, a.str_list("ids"));
  BC_TRY(auto team, a.str("teamId"));
  return StoreWork([s, ids, team] { return answer(db::copy::copy_connections(s->db, s->vault, ids, team)); });
}

// ---- tags -------------------------------------------------------------------------------------------

Result<TextWork> list_tags(const std::shared_ptr<AppState>& s, const Args& a) {
  // Absent or null `teamId` is passed on as an empty optional, leaving the scope to the store.
  BC_TRY(auto team, a.opt_str("teamId"));
  return TextWork([s, team]() -> Result<JsonText> {
    BC_TRY(auto list, tags::list_tags(s->db, team));
    // Always the array form; table_answers is not consulted for tags.
    return JsonText{json_array_text(list)};
  });
}

Result<StoreWork> create_tag(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto input, tag_input(a));
  return StoreWork([s, input] { return answer(tags::create_tag(s->db, input)); });
}

Result<StoreWork> update_tag(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto id, a.str("id"));
  BC_TRY(auto input, tag_input(a));
  return StoreWork([s, id, input] { return answer(tags::update_tag(s->db, id, input)); });
}

// Takes a single id, where delete_connections takes a list.
Result<StoreWork> delete_tag(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto id, a.str("id"));
  return StoreWork([s, id] { return answer(tags::delete_tag(s->db, id)); });
}

// Whether the target is also among the sources, or the sources are empty, is not checked here;
// both go to the store as given.
Result<StoreWork> merge_tags(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto sources, a.str_list("sourceIds"));
  BC_TRY(auto target, a.str("targetId"));
  return StoreWork([s, sources, target] { return answer(tags::merge_tags(s->db, sources, target)); });
}

// The two keys are required but passed on untrimmed and uncompared, so an empty or unchanged key
// gets as far as the store.
Result<StoreWork> rename_tag_key(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto team, a.opt_str("teamId"));
  BC_TRY(auto old_key, a.str("oldKey"));
  BC_TRY(auto new_key, a.str("newKey"));
  return StoreWork([s, team, old_key, new_key] { return answer(tags::rename_tag_key(s->db, team, old_key, new_key)); });
}

// All three lists are required. A caller that only adds tags must still send `remove` as `[]`;
// leaving it out or sending null refuses the call.
Result<StoreWork> bulk_tag_connections(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto ids, a.str_list("connectionIds"));
  BC_TRY(auto add, a.str_list("add"));
  BC_TRY(auto remove, a.str_list("remove"));
  return StoreWork([s, ids, add, remove] { return answer(tags::bulk_tag_connections(s->db, ids, add, remove)); });
}

// ---- smart views ------------------------------------------------------------------------------------

Result<TextWork> list_smart_views(const std::shared_ptr<AppState>& s, const Args&) {
  return TextWork([s]() -> Result<JsonText> {
    BC_TRY(auto list, views::list_smart_views(s->db));
    return JsonText{json_array_text(list)};
  });
}

// The view input is checked in full before any work exists, so an unreadable view never touches
// the store.
Result<StoreWork> create_smart_view(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto input, view_input(a));
  return StoreWork([s, input] { return answer(views::create_smart_view(s->db, input)); });
}

Result<StoreWork> update_smart_view(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto id, a.str("id"));
  BC_TRY(auto input, view_input(a));
  return StoreWork([s, id, input] { return answer(views::update_smart_view(s->db, id, input)); });
}

Result<StoreWork> delete_smart_view(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto id, a.str("id"));
  return StoreWork([s, id] { return answer(views::delete_smart_view(s->db, id)); });
}

}  // namespace

// The strings are the names dispatch looks up, so changing one breaks its callers. Handlers that
// return TextWork go through add_text_task, which is given no signing choice; the others must
// state one. A command that writes a synced table needs Signs::Yes, or its change would be stored
// without the signing step being run for it.
void register_connection_commands(CommandTable& t) {
  t.add_text_task("list_connections", list_connections);
  t.add_task("create_connection", create_connection, Signs::Yes);
  t.add_task("update_connection", update_connection, Signs::Yes);
  t.add_task("delete_connections", delete_connections, Signs::Yes);
  t.add_task("restore_connections", restore_connections, Signs::Yes);
  t.add_task("set_favorites", set_favorites, Signs::No);
  t.add_task("set_os_override", set_os_override, Signs::No);
  t.add_task("copy_connections", copy_connections, Signs::Yes);
  t.add_text_task("list_tags", list_tags);
  t.add_task("create_tag", create_tag, Signs::Yes);
  t.add_task("update_tag", update_tag, Signs::Yes);
  t.add_task("delete_tag", delete_tag, Signs::Yes);
  t.add_task("merge_tags", merge_tags, Signs::Yes);
  t.add_task("rename_tag_key", rename_tag_key, Signs::Yes);
  t.add_task("bulk_tag_connections", bulk_tag_connections, Signs::Yes);
  t.add_text_task("list_smart_views", list_smart_views);
  t.add_task("create_smart_view", create_smart_view, Signs::No);
  t.add_task("update_smart_view", update_smart_view, Signs::No);
  t.add_task("delete_smart_view", delete_smart_view, Signs::No);
}

}  // namespace bc::commands
