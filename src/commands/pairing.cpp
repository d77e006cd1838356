// Commands of pairing a second device: showing and withdrawing the code on the device that holds
// the identity, and pairing on the device that is to adopt it.
#include "net/pairing.hpp"

#include "commands/table.hpp"
#include "net/network.hpp"
#include "security/pairing.hpp"

namespace bc::commands {
namespace {

asio::awaitable<Result<json>> show_pairing_code(std::shared_ptr<AppState> state, Args) {
  BC_CO_TRY(auto code, co_await net::pairing::show_code(*state->net));
  co_return json(net::pairing::to_json(code));
}

Result<json> cancel_pairing(AppState& state, const Args&) {
  net::pairing::cancel(*state.net);
  return json(nullptr);
}

asio::awaitable<Result<json>> pair_device(std::shared_ptr<AppState> state, Args args) {
  security::pairing::PairRequest request;
  BC_CO_TRY(request.node_id, args.str("nodeId"));
  BC_CO_TRY(request.code, args.str("code"));
  BC_CO_TRY(request.keep_data, args.boolean("keepData"));
  BC_CO_TRY(request.password, args.opt_secret("password"));
  BC_CO_TRY(auto result, co_await security::pairing::pair_device(state, std::move(request)));
  co_return json(result.to_json());
}

}  // namespace

void register_pairing_commands(CommandTable& t) {
  t.add_task("show_pairing_code", show_pairing_code);
  t.add_main("cancel_pairing", cancel_pairing);
  t.add_task("pair_device", pair_device);
}

}  // namespace bc::commands
