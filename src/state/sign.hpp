#pragma once
// Signing the change log: the one place that turns the outbox into signed operations and wakes the
// sync scheduler. Commands reach it through the command table, the session code (saved passwords
// and passphrases, trusted host keys) directly, so every signed write also starts a sync.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "db/pool.hpp"

namespace bc::vault {
class Vault;
}
namespace bc::net {
struct SyncControl;
}

namespace bc {

// What signing needs: the store, the vault whose keys sign, the sync scheduler's controls (none
// while peer networking is not set up: then nothing is woken), and the blocking pool on which a
// large batch of changes is signed beside the calling thread (none: the calling thread signs).
struct SigningHandles {
  db::Pool db;
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<net::SyncControl> sync;
  std::optional<asio::any_io_executor> signers = std::nullopt;
};

// Turns the outbox into signed operations. A failure is logged at Error under `log_target`
// ("could not sign changes: {}") and goes no further; when operations were stored the sync
// scheduler gets one (stored) wake-up. `log_target` must outlive the call (a literal).
asio::awaitable<void> sign_changes(SigningHandles handles, const char* log_target = "brindlecrest_lib");

}  // namespace bc
