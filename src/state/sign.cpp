/*
 * Runs one flush of the change log and turns its result into a log line or a sync wake-up.
 */
#include "state/sign.hpp"

#include "net/network.hpp"
#include "oplog/flush.hpp"
#include "util/log.hpp"

namespace bc {

asio::awaitable<void> sign_changes(SigningHandles handles, const char* log_target) {
  oplog::FlushOptions options;
  options.signers = std::move(handles.signers);
  // Named first: g++ 12 mishandles the temporaries of a co_await's arguments.
  auto flushing = oplog::flush(std::move(handles.db), std::move(handles.vault), std::move(options));
  auto stored = co_await std::move(flushing);
  if (!stored) {
    logger(log_target)->error("could not sign changes: {}", stored.error().display());
    co_return;
  }
  // `sync` was not moved out above, so it is still usable; a count of zero wakes nothing.
  if (*stored > 0 && handles.sync) handles.sync->trigger.notify();
}

}  // namespace bc
