#include "lib/sign.hpp"

#include "net/network.hpp"
#include "state/sign.hpp"
#include "util/runtime.hpp"

namespace bc {

// Not a coroutine itself: g++ 12 mishandles the temporaries of a co_await's arguments.
asio::awaitable<void> sign_changes(AppState& state) {
  SigningHandles handles{state.db, state.vault, state.net ? state.net->sync : nullptr};
  if (state.runtime) handles.signers = state.runtime->blocking().get_executor();
  return sign_changes(std::move(handles));
}

}  // namespace bc
