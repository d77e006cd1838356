#pragma once
// Signing the changes a command wrote: run after every command that may write a synced table,
// whatever its outcome.
#include <asio/awaitable.hpp>

#include "state/app_state.hpp"

namespace bc {

// Signs with the state's store, vault and sync controls (state/sign.hpp): a failure is logged
// ("could not sign changes: {}") and goes no further; when operations were stored the sync
// scheduler gets one (stored) wake-up.
asio::awaitable<void> sign_changes(AppState& state);

}  // namespace bc
