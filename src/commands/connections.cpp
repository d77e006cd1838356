// Commands of the connections, tags and smart views area: thin entries over the stores. Commands
// that may write a synced table run the signing step once their store work has finished, whatever
// its outcome; arguments that cannot be read end the call before any store work or signing.
// Smart views, favourites and the OS choice are device-local and never signed.
#include <functional>
#include <utility>

#include "commands/table.hpp"
#include "db/connections.hpp"
#include "db/copy.hpp"
#include "db/smart_views.hpp"
#include "db/tags.hpp"
#include "lib/sign.hpp"

namespace bc::commands {

namespace {

namespace conns = db::connections;
namespace tags = db::tags;
namespace views = db::smart_views;

// The store work of one call, built once its arguments have been read.
using Work = std::function<Result<json>()>;
using Decode = Result<Work> (*)(const std::shared_ptr<AppState>&, const Args&);

// A command whose work may write synced tables: decode, run, sign, answer with the work's result.
TaskHandler signed_command(Decode decode) {
  return [decode](std::shared_ptr<AppState> state, Args args) -> asio::awaitable<Result<json>> {
    auto work = decode(state, args);
    if (!work) co_return fail(std::move(work).error());
    auto result = (*work)();
    co_await sign_changes(*state);
    co_return result;
  };
}

// A command that writes nothing synced: decode and run.
TaskHandler local_command(Decode decode) {
  return [decode](std::shared_ptr<AppState> state, Args args) -> asio::awaitable<Result<json>> {
    auto work = decode(state, args);
    if (!work) co_return fail(std::move(work).error());
    co_return (*work)();
  };
}

template <class T>
json array_of(std::vector<T>&& items) {
  json out = json::array();
  auto& arr = out.get_ref<json::array_t&>();
  arr.reserve(items.size());
  for (auto& item : items) arr.push_back(to_json(std::move(item)));
  return out;
}

template <class T>
Result<json> answer(Result<T> r) {
  if (!r) return fail(std::move(r).error());
  return to_json(*r);
}

Result<json> answer(Status r) {
  if (!r) return fail(std::move(r).error());
  return json(nullptr);
}

Result<conns::ConnectionInput> connection_input(const Args& args) {
  BC_TRY(auto v, args.value("input"));
  auto input = conns::read_connection_input(v);
  if (!input) return fail(args.invalid("input", input.error()));
  return std::move(*input);
}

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

Result<Work> list_connections(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto team, a.opt_str("teamId"));
  return Work([s, team]() -> Result<json> {
    BC_TRY(auto list, conns::list_connections(s->db, team));
    return array_of(std::move(list));
  });
}

Result<Work> create_connection(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto input, connection_input(a));
  return Work([s, input] { return answer(conns::create_connection(s->db, input)); });
}

Result<Work> update_connection(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto id, a.str("id"));
  BC_TRY(auto input, connection_input(a));
  return Work([s, id, input] { return answer(conns::update_connection(s->db, id, input)); });
}

Result<Work> delete_connections(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto ids, a.str_list("ids"));
  return Work([s, ids] { return answer(conns::delete_connections(s->db, ids)); });
}

Result<Work> restore_connections(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto ids, a.str_list("ids"));
  return Work([s, ids] { return answer(conns::restore_connections(s->db, ids)); });
}

Result<Work> set_favorites(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto ids, a.str_list("ids"));
  BC_TRY(bool favorite, a.boolean("favorite"));
  return Work([s, ids, favorite] { return answer(conns::set_favorites(s->db, ids, favorite)); });
}

Result<Work> set_os_override(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto ids, a.str_list("ids"));
  BC_TRY(auto os, a.opt_str("os"));
  return Work([s, ids, os] { return answer(conns::set_os_override(s->db, ids, os)); });
}

Result<Work> copy_connections(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto ids, a.str_list("ids"));
  BC_TRY(auto team, a.str("teamId"));
  return Work([s, ids, team] { return answer(db::copy::copy_connections(s->db, s->vault, ids, team)); });
}

// ---- tags -------------------------------------------------------------------------------------------

Result<Work> list_tags(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto team, a.opt_str("teamId"));
  return Work([s, team]() -> Result<json> {
    BC_TRY(auto list, tags::list_tags(s->db, team));
    return array_of(std::move(list));
  });
}

Result<Work> create_tag(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto input, tag_input(a));
  return Work([s, input] { return answer(tags::create_tag(s->db, input)); });
}

Result<Work> update_tag(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto id, a.str("id"));
  BC_TRY(auto input, tag_input(a));
  return Work([s, id, input] { return answer(tags::update_tag(s->db, id, input)); });
}

Result<Work> delete_tag(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto id, a.str("id"));
  return Work([s, id] { return answer(tags::delete_tag(s->db, id)); });
}

Result<Work> merge_tags(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto sources, a.str_list("sourceIds"));
  BC_TRY(auto target, a.str("targetId"));
  return Work([s, sources, target] { return answer(tags::merge_tags(s->db, sources, target)); });
}

Result<Work> rename_tag_key(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto team, a.opt_str("teamId"));
  BC_TRY(auto old_key, a.str("oldKey"));
  BC_TRY(auto new_key, a.str("newKey"));
  return Work([s, team, old_key, new_key] { return answer(tags::rename_tag_key(s->db, team, old_key, new_key)); });
}

Result<Work> bulk_tag_connections(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto ids, a.str_list("connectionIds"));
  BC_TRY(auto add, a.str_list("add"));
  BC_TRY(auto remove, a.str_list("remove"));
  return Work([s, ids, add, remove] { return answer(tags::bulk_tag_connections(s->db, ids, add, remove)); });
}

// ---- smart views ------------------------------------------------------------------------------------

Result<Work> list_smart_views(const std::shared_ptr<AppState>& s, const Args&) {
  return Work([s]() -> Result<json> {
    BC_TRY(auto list, views::list_smart_views(s->db));
    return array_of(std::move(list));
  });
}

Result<Work> create_smart_view(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto input, view_input(a));
  return Work([s, input] { return answer(views::create_smart_view(s->db, input)); });
}

Result<Work> update_smart_view(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto id, a.str("id"));
  BC_TRY(auto input, view_input(a));
  return Work([s, id, input] { return answer(views::update_smart_view(s->db, id, input)); });
}

Result<Work> delete_smart_view(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto id, a.str("id"));
  return Work([s, id] { return answer(views::delete_smart_view(s->db, id)); });
}

}  // namespace

void register_connection_commands(CommandTable& t) {
  t.add_task("list_connections", local_command(list_connections));
  t.add_task("create_connection", signed_command(create_connection));
  t.add_task("update_connection", signed_command(update_connection));
  t.add_task("delete_connections", signed_command(delete_connections));
  t.add_task("restore_connections", signed_command(restore_connections));
  t.add_task("set_favorites", local_command(set_favorites));
  t.add_task("set_os_override", local_command(set_os_override));
  t.add_task("copy_connections", signed_command(copy_connections));
  t.add_task("list_tags", local_command(list_tags));
  t.add_task("create_tag", signed_command(create_tag));
  t.add_task("update_tag", signed_command(update_tag));
  t.add_task("delete_tag", signed_command(delete_tag));
  t.add_task("merge_tags", signed_command(merge_tags));
  t.add_task("rename_tag_key", signed_command(rename_tag_key));
  t.add_task("bulk_tag_connections", signed_command(bulk_tag_connections));
  t.add_task("list_smart_views", local_command(list_smart_views));
  t.add_task("create_smart_view", local_command(create_smart_view));
  t.add_task("update_smart_view", local_command(update_smart_view));
  t.add_task("delete_smart_view", local_command(delete_smart_view));
}

}  // namespace bc::commands
