#include "commands/dispatch.hpp"

#include <asio/co_spawn.hpp>
#include <fmt/format.h>

#include <type_traits>

#include "util/runtime.hpp"

namespace bc::commands {

bool read_args(Call& call, std::string_view text) {
  call.too_deep.reset();
  std::optional<std::string> top_key;
  bool top_is_object = false;
  // `depth` is the number of open arrays and objects around the event; the parser and the value
  // it builds hold their levels on the heap, so a deep text cannot reach the stack here.
  const json::parser_callback_t bound = [&](int depth, json::parse_event_t event, json& parsed) {
    const auto level = static_cast<std::size_t>(depth);
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        if (level == 0) top_is_object = event == json::parse_event_t::object_start;
        if (level < kMaxArgsDepth) return true;
        if (!call.too_deep) call.too_deep = top_is_object && top_key ? *top_key : std::string("args");
        return false;  // not kept: its contents are read but never built
      case json::parse_event_t::key:
        if (level == 1 && top_is_object && parsed.is_string()) top_key = parsed.get<std::string>();
        return true;
      default: return true;
    }
  };
  // A deeper value is left out of its parent, so only a syntax error discards the whole.
  json body = json::parse(text, bound, /*allow_exceptions=*/false);
  if (body.is_discarded()) {
    call.too_deep.reset();
    call.args = json::object();
    return false;
  }
  call.args = call.too_deep ? json::object() : std::move(body);
  return true;
}

std::optional<AppError> args_refusal(const Call& call) {
  if (!call.too_deep) return std::nullopt;
  return AppError::validation(fmt::format("invalid args `{}` for command `{}`: nested deeper than {} levels",
                                          *call.too_deep, call.name, kMaxArgsDepth));
}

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
  if (auto refused = args_refusal(call)) {
    reply(fail(std::move(*refused)));
    return;
  }
  Args args(std::move(call.name), std::move(call.args), std::move(call.channels), call.bytes_payload,
            std::is_same_v<Out, std::string> && call.table_answers);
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
