#include "commands/dispatch.hpp"

#include <asio/co_spawn.hpp>
#include <fmt/format.h>

#include <type_traits>

#include "util/runtime.hpp"

namespace bc::commands {

namespace {

// Either kind of answer, turned into the form the caller asked for.
Result<json>&& as_json(Result<json>&& r) { return std::move(r); }
Result<json> as_json(Result<JsonText>&& r) {
  if (!r) return fail(std::move(r).error());
  return json::parse(r->text);  // written by JsonWriter: always one valid JSON value
}
Result<std::string> as_text(Result<json>&& r) {
  if (!r) return fail(std::move(r).error());
  return answer_text(*r);
}
Result<std::string> as_text(Result<JsonText>&& r) {
  if (!r) return fail(std::move(r).error());
  return std::move(r->text);
}

template <class Out, class In>
decltype(auto) convert(Result<In>&& r) {
  if constexpr (std::is_same_v<Out, json>)
    return as_json(std::move(r));
  else
    return as_text(std::move(r));
}

// The task owns the call and its responder; a command that throws is a fault and ends the
// process through the panic hook rather than leaving the page waiting forever.
template <class Out, class In>
void spawn(const std::shared_ptr<AppState>& state, asio::awaitable<Result<In>> task,
           std::function<void(Result<Out>)> reply) {
  asio::co_spawn(state->runtime->executor(), std::move(task),
                 [reply = std::move(reply)](std::exception_ptr e, Result<In> r) {
                   if (e) std::rethrow_exception(e);
                   reply(convert<Out>(std::move(r)));
                 });
}

template <class Out>
void run(const CommandTable& table, const std::shared_ptr<AppState>& state, Call call,
         std::function<void(Result<Out>)> reply) {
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
    reply(convert<Out>(cmd->main(*state, args)));
    return;
  }
  if (cmd->text)
    spawn<Out>(state, cmd->text(state, std::move(args)), std::move(reply));
  else
    spawn<Out>(state, cmd->task(state, std::move(args)), std::move(reply));
}

}  // namespace

std::string answer_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void dispatch(const CommandTable& table, const std::shared_ptr<AppState>& state, Call call, Reply reply) {
  run<json>(table, state, std::move(call), std::move(reply));
}

void dispatch_text(const CommandTable& table, const std::shared_ptr<AppState>& state, Call call, TextReply reply) {
  run<std::string>(table, state, std::move(call), std::move(reply));
}

}  // namespace bc::commands
