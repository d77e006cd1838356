// Commands of the SSH sessions and host trust area. The terminal commands that must answer at once
// (write, resize, reply, close) run on the main thread and only queue work for the session; every
// network failure of a session reaches its tab as the closed event, never as a command error.
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdlib>

#include "commands/table.hpp"
#include "db/connections.hpp"
#include "db/known_hosts.hpp"
#include "ssh/session/external.hpp"
#include "ssh/session/registry.hpp"
#include "ssh/session/session.hpp"
#include "util/runtime.hpp"

// g++ 12 reports Asio's awaitable frames (allocated by its recycling allocator and freed by the
// matching operator delete) as mismatched once it inlines them; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bc::commands {

namespace {

namespace kh = db::known_hosts;

// The pointer is borrowed from the state, which keeps ownership; callers use it within the one
// call. A state without a registry gives an error instead of a null pointer.
Result<ssh::SessionRegistry*> registry(AppState& state) {
  if (!state.sessions) return fail(AppError::ssh("the session registry is not available"));
  return state.sessions.get();
}

asio::awaitable<Result<json>> ssh_open(std::shared_ptr<AppState> state, Args args) {
  BC_CO_TRY(auto id, args.str("connectionId"));
  BC_CO_TRY(auto size, args.term_size("size"));
  BC_CO_TRY(auto channel, args.channel("channel"));
  ssh::EngineOptions options;
  // SSH_AUTH_SOCK is where an SSH agent publishes its socket. It is read at each open; when unset,
  // agent_socket keeps its default.
  if (const char* sock = std::getenv("SSH_AUTH_SOCK")) options.agent_socket = sock;
  BC_CO_TRY(auto session,
            co_await ssh::open_session(state, std::move(id), size, std::move(channel), std::move(options)));
  co_return json(session);
}

Result<json> ssh_write(AppState& state, const Args& args) {
  BC_TRY(auto reg, registry(state));
  BC_TRY(auto id, args.str("sessionId"));
  BC_TRY(auto data, args.str("data"));
  // One input type serves typed data and resizes: `kind` says which, and only the matching field
  // is filled, `data` here and `size` in ssh_resize.
  ssh::SessionInput in;
  in.kind = ssh::SessionInput::Kind::Data;
  in.data = std::move(data);
  // Success means the registry accepted the input, not that the remote side has received it.
  BC_TRY_VOID(reg->send(id, std::move(in)));
  return json(nullptr);
}

Result<json> ssh_resize(AppState& state, const Args& args) {
  BC_TRY(auto reg, registry(state));
  BC_TRY(auto id, args.str("sessionId"));
  BC_TRY(auto size, args.term_size("size"));
  ssh::SessionInput in;
  in.kind = ssh::SessionInput::Kind::Resize;
  in.size = size;
  BC_TRY_VOID(reg->send(id, std::move(in)));
  return json(nullptr);
}

Result<json> ssh_reply(AppState& state, const Args& args) {
  BC_TRY(auto reg, registry(state));
  BC_TRY(auto id, args.str("sessionId"));
  BC_TRY(auto save, args.opt_boolean("save"));
  ssh::PromptReply reply;
  BC_TRY(reply.value, args.opt_secret("value"));
  // A missing `save` counts as false, so a reply is marked for saving only when the page asks for
  // it. A missing `value` is passed on as missing.
  reply.save = save.value_or(false);
  // Answers to a prompt take their own route into the session, apart from the data and resizes
  // that go through send.
  BC_TRY_VOID(reg->deliver_reply(id, std::move(reply)));
  return json(nullptr);
}

Result<json> ssh_close(AppState& state, const Args& args) {
  // Only the check is wanted here: close_session finds what it needs through the state, so the
  // pointer is dropped.
  BC_TRY_VOID(registry(state));
  BC_TRY(auto id, args.str("sessionId"));
  ssh::close_session(state, id);
  return json(nullptr);
}

asio::awaitable<Result<json>> system_ssh_command(std::shared_ptr<AppState> state, Args args) {
  BC_CO_TRY(auto id, args.str("connectionId"));
  // Built by the same function as in open_in_system_terminal, so the text shown and the command
  // started come from the same arguments. Nothing is started here.
  BC_CO_TRY(auto built, ssh::external::build_args(state->db, id));
  co_return json(ssh::external::command_line(built));
}

asio::awaitable<Result<json>> open_in_system_terminal(std::shared_ptr<AppState> state, Args args) {
  BC_CO_TRY(auto id, args.str("connectionId"));
  BC_CO_TRY(auto built, ssh::external::build_args(state->db, id));
  auto candidates = ssh::external::terminal_candidates();
  // Starting a process blocks (fork, exec): the blocking pool does it.
  auto& rt = *state->runtime;
  // Captures by reference: both objects live in this frame, which stays until the awaited call has
  // finished.
  auto start = [&candidates, &built]() -> Status { return ssh::external::open_terminal(candidates, built); };
  BC_CO_TRY_VOID(co_await rt.run_blocking(start));
  // Recorded only after a terminal was opened; a failed start returns above and does not count as
  // a use.
  BC_CO_TRY_VOID(db::connections::record_use(state->db, id));
  co_return json(nullptr);
}

Result<TextWork> list_known_hosts(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto team, a.opt_str("teamId"));
  return TextWork([s, team]() -> Result<JsonText> {
    BC_TRY(auto rows, kh::list_known_hosts(s->db, team));
    // The rows are written straight to JSON text without building a json value first, and
    // dispatch_text can pass that text on as it is.
    return JsonText{json_array_text(rows)};
  });
}

Result<StoreWork> delete_known_host(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto id, a.str("id"));
  // The closure owns the id and shares the state, so it does not rely on the arguments still
  // existing when it runs.
  return StoreWork([s, id]() -> Result<json> {
    BC_TRY_VOID(kh::delete_known_host(s->db, id));
    return json(nullptr);
  });
}

// All three arguments are read before the work is made, so a missing one is refused without
// touching the store.
Result<StoreWork> add_cert_authority(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto team, a.opt_str("teamId"));
  BC_TRY(auto patterns, a.str("patterns"));
  BC_TRY(auto key, a.str("publicKey"));
  return StoreWork([s, team, patterns, key]() -> Result<json> {
    BC_TRY(auto added, kh::add_cert_authority(s->db, team, patterns, key));
    return added.to_json();
  });
}

}  // namespace

// Handlers added with add_main run on the caller's thread and take the state by reference, since
// they finish within the call; a blocking step in one would stall that thread. The coroutine tasks
// take a shared_ptr, which keeps the state alive while they are suspended.
void register_ssh_commands(CommandTable& t) {
  t.add_task("ssh_open", ssh_open);
  t.add_main("ssh_write", ssh_write);
  t.add_main("ssh_resize", ssh_resize);
  t.add_main("ssh_reply", ssh_reply);
  t.add_main("ssh_close", ssh_close);
  t.add_task("system_ssh_command", system_ssh_command);
  t.add_task("open_in_system_terminal", open_in_system_terminal);
  t.add_text_task("list_known_hosts", list_known_hosts);
  t.add_task("delete_known_host", delete_known_host, Signs::Yes);
  t.add_task("add_cert_authority", add_cert_authority, Signs::Yes);
  register_ssh_channel_commands(t);
}

}  // namespace bc::commands
