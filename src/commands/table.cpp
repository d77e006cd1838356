/*
 * Builds one process-wide map from command name to handler on first use, then answers lookups from
 * it. Registration functions fill the map through the add methods, which end the process when a
 * name repeats. A command given as a decoder is first wrapped in a coroutine that reads the
 * arguments, runs the work they produce and, where asked, signs the change log before answering.
 * The shared table is const once built, so registration has to happen inside its initialiser.
 */
#include "commands/table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "lib/sign.hpp"

namespace bc::commands {

const CommandTable& CommandTable::instance() {
  static const CommandTable table = [] {
    CommandTable t;
    register_core_commands(t);
    register_connection_commands(t);
    register_identity_commands(t);
    register_ssh_commands(t);
    register_team_commands(t);
    register_network_commands(t);
    register_import_commands(t);
    return t;
  }();
  return table;
}

namespace {

// A duplicate is a programming error found at start-up: the second handler would silently
// replace the first (and with it, possibly, the first one's signing).
[[noreturn]] void duplicate_command(const std::string& name) {
  std::fprintf(stderr, "command table: the command `%s` is registered twice\n", name.c_str());
  std::abort();
}

// The returned coroutine reads `decode` and `signs` from its closure, not from its own frame, so
// the stored handler must outlive every call it starts.
TaskHandler store_task(StoreDecoder decode, Signs signs) {
  return
      [decode = std::move(decode), signs](std::shared_ptr<AppState> state, Args args) -> asio::awaitable<Result<json>> {
        BC_CO_TRY(auto work, decode(state, args));
        // The result is kept whole instead of being unwrapped with BC_CO_TRY: an early return on
        // failure would skip the signing below.
        auto result = work();
        if (signs == Signs::Yes) co_await sign_changes(*state);
        co_return result;
      };
}

TextTaskHandler text_task(TextDecoder decode) {
  return [decode = std::move(decode)](std::shared_ptr<AppState> state, Args args) -> asio::awaitable<Result<JsonText>> {
    BC_CO_TRY(auto work, decode(state, args));
    co_return work();
  };
}

TaskHandler async_store_task(AsyncStoreDecoder decode, Signs signs) {
  return
      [decode = std::move(decode), signs](std::shared_ptr<AppState> state, Args args) -> asio::awaitable<Result<json>> {
        BC_CO_TRY(auto work, decode(state, args));
        // `work` stays in this coroutine's frame until the await ends, so captures that the
        // awaited work refers to remain alive while it is suspended.
        auto result = co_await work();
        if (signs == Signs::Yes) co_await sign_changes(*state);
        co_return result;
      };
}

}  // namespace

void CommandTable::add_main(std::string name, MainHandler h) {
  // `name` is copied here, not moved, because it is still needed as the map key and for the
  // duplicate message.
  Command c{name, Command::Runs::Main, std::move(h), {}};
  if (!commands_.try_emplace(name, std::move(c)).second) duplicate_command(name);
}

void CommandTable::add_task(std::string name, TaskHandler h) {
  Command c{name, Command::Runs::Task, {}, std::move(h)};
  if (!commands_.try_emplace(name, std::move(c)).second) duplicate_command(name);
}

void CommandTable::add_task(std::string name, StoreDecoder decode, Signs signs) {
  add_task(std::move(name), store_task(std::move(decode), signs));
}

void CommandTable::add_text_task(std::string name, TextDecoder decode) {
  Command c{name, Command::Runs::Task, {}, {}, text_task(std::move(decode))};
  if (!commands_.try_emplace(name, std::move(c)).second) duplicate_command(name);
}

void CommandTable::add_task(std::string name, AsyncStoreDecoder decode, Signs signs) {
  add_task(std::move(name), async_store_task(std::move(decode), signs));
}

const Command* CommandTable::find(std::string_view name) const {
  // Exact, case-sensitive match on the whole name.
  auto it = commands_.find(std::string(name));
  // The pointer refers to the map's own element; unordered_map keeps elements in place when it
  // rehashes, so it stays valid as long as the table does.
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, _] : commands_) out.push_back(name);
  // The map has no defined order; sorting makes the list the same on each call.
  std::ranges::sort(out);
  return out;
}

void add_unavailable(CommandTable& t, std::string_view name, bool main_thread) {
  std::string n(name);
  // Captures an owned copy of the name, since the handler outlives the caller's string_view, and
  // makes a fresh error for each call.
  auto error = [n] { return AppError::validation(fmt::format("{} is not available in this version yet", n)); };
  if (main_thread) {
    t.add_main(n, [error](AppState&, const Args&) -> Result<json> { return fail(error()); });
  } else {
    t.add_task(n,
               [error](std::shared_ptr<AppState>, Args) -> asio::awaitable<Result<json>> { co_return fail(error()); });
  }
}

}  // namespace bc::commands
