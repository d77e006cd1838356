#pragma once
// A session's live forwards wired to its connection: the forward steps see the session through
// `ForwardHost`, and reach the engine thread for remote-forward requests and accept loops.
#include <asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "ssh/forward/control.hpp"
#include "ssh/session/registry.hpp"

namespace bc {
class Runtime;
}

namespace bc::ssh {

std::shared_ptr<forward::ForwardHost> forward_host(std::shared_ptr<SessionShared> shared);

// Once the session is connected: an entry for every forward saved on the connection, then each
// started in order.
asio::awaitable<void> start_saved_forwards(std::shared_ptr<SessionShared> shared, std::shared_ptr<Runtime> runtime,
                                           std::vector<forward::PortForward> saved);

}  // namespace bc::ssh
