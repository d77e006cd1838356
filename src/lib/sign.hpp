#pragma once
// Signing the changes a command wrote: run after every command that may write a synced table,
// whatever its outcome.
#include <asio/awaitable.hpp>

#include "state/app_state.hpp"

namespace bc {

// Turns the outbox into signed operations. A failure is logged ("could not sign changes: {}") and
// goes no further; when operations were stored the sync scheduler gets one (stored) wake-up.
asio::awaitable<void> sign_changes(AppState& state);

}  // namespace bc
