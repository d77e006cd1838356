#include "commands/dispatch.hpp"

#include <asio/co_spawn.hpp>
#include <fmt/format.h>

#include "util/runtime.hpp"

namespace bc::commands {

void dispatch(const CommandTable& table, const std::shared_ptr<AppState>& state, Call call, Reply reply) {
  const Command* cmd = table.find(call.name);
  if (!cmd) {
    reply(fail(AppError::validation(fmt::format("Command {} not found", call.name))));
    return;
  }
  if (!state) {
    reply(fail(
        AppError::validation(fmt::format("state not registered for argument `state` of command `{}`", call.name))));
    return;
  }
  Args args(std::move(call.name), std::move(call.args), std::move(call.channels), call.bytes_payload);
  if (cmd->runs == Command::Runs::Main) {
    reply(cmd->main(*state, args));
    return;
  }
  // The task owns the call and its responder; a command that throws is a fault and ends the process
  // through the panic hook rather than leaving the page waiting forever.
  asio::co_spawn(state->runtime->executor(), cmd->task(state, std::move(args)),
                 [reply = std::move(reply)](std::exception_ptr e, Result<json> r) {
                   if (e) std::rethrow_exception(e);
                   reply(std::move(r));
                 });
}

}  // namespace bc::commands
