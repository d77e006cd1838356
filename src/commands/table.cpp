#include "commands/table.hpp"

#include <algorithm>
#include <fmt/format.h>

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

void CommandTable::add_main(std::string name, MainHandler h) {
  Command c{name, Command::Runs::Main, std::move(h), {}};
  commands_.insert_or_assign(std::move(name), std::move(c));
}

void CommandTable::add_task(std::string name, TaskHandler h) {
  Command c{name, Command::Runs::Task, {}, std::move(h)};
  commands_.insert_or_assign(std::move(name), std::move(c));
}

const Command* CommandTable::find(std::string_view name) const {
  // Exact, case-sensitive match on the whole name.
  auto it = commands_.find(std::string(name));
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, _] : commands_) out.push_back(name);
  std::ranges::sort(out);
  return out;
}

void add_unavailable(CommandTable& t, std::string_view name, bool main_thread) {
  std::string n(name);
  auto error = [n] { return AppError::validation(fmt::format("{} is not available in this version yet", n)); };
  if (main_thread) {
    t.add_main(n, [error](AppState&, const Args&) -> Result<json> { return fail(error()); });
  } else {
    t.add_task(n, [error](std::shared_ptr<AppState>, Args) -> asio::awaitable<Result<json>> { co_return fail(error()); });
  }
}

}  // namespace bc::commands
