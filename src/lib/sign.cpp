#include "lib/sign.hpp"

#include "net/network.hpp"
#include "oplog/flush.hpp"
#include "util/log.hpp"

namespace bc {

asio::awaitable<void> sign_changes(AppState& state) {
  auto stored = co_await oplog::flush(state.db, state.vault);
  if (!stored) {
    logger("brindlecrest_lib")->error("could not sign changes: {}", stored.error().display());
    co_return;
  }
  if (*stored > 0 && state.net) state.net->sync->trigger.notify();
}

}  // namespace bc
