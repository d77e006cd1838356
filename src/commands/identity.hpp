#pragma once
// Shared by the identity commands and by whatever else unlocks the vault (adopting a paired
// identity): starts peer networking once the key status is Unlocked.
#include <asio/awaitable.hpp>

#include "security/state.hpp"
#include "state/app_state.hpp"

namespace bc::commands {

// Does nothing unless `status` is Unlocked and the peer node is off; never fails.
asio::awaitable<void> after_unlock(AppState& state, security::KeyStatus status);

}  // namespace bc::commands
