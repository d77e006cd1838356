#pragma once
// A session's SFTP client: opened on the session's own connection on first use, shared by the
// browsing commands and the transfers, closed at teardown.
#include <asio/awaitable.hpp>

#include <memory>

#include "ssh/session/registry.hpp"
#include "ssh/sftp/client.hpp"

namespace bc::ssh::sftp {

// The session's client, opening it when the slot is empty (a failed opening leaves it empty, so
// the next use tries again). Fails with "Not connected", the SSH client's text, or
// "The server doesn't offer SFTP ({})".
asio::awaitable<Result<std::shared_ptr<Client>>> open_sftp(std::shared_ptr<SessionShared> shared);

// Teardown: empties the slot and closes the client; later openings fail with "Not connected".
void close_sftp(SessionShared& shared);

}  // namespace bc::ssh::sftp
