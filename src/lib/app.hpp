#pragma once
// Start-up and exit of the process, shared by the desktop program and the headless runner:
// the panic hook, the setup that builds the application state, and the exit sequence.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "security/key_store.hpp"
#include "state/app_state.hpp"
#include "updates/updates.hpp"
#include "util/error.hpp"
#include "util/notifier.hpp"
#include "util/runtime.hpp"

namespace bc::app {

// Installs the process panic hook (std::terminate handler) that logs "panic: {}" at Error,
// flushes the log and then calls the hook it replaced. Idempotent.
void install_panic_hook();
// Logs "panic: {message}", flushes, and ends the process through the previous hook (abort).
[[noreturn]] void panic(std::string_view message);

struct SetupOptions {
  // The data directory; none means the per-user one.
  std::optional<std::filesystem::path> data_dir;
  // How the change notifier reaches the page; empty for headless runs.
  ChangeNotifier::Emit emit;
  // The executors to use; none means setup makes its own with these sizes.
  std::shared_ptr<Runtime> runtime;
  std::size_t io_threads = 4;
  std::size_t blocking_threads = 4;
  // Starts peer networking when the identity is unlocked.
  bool start_network = true;
  // The keychain; none means the desktop's Secret Service.
  std::shared_ptr<security::KeyStore> key_store;
  // How long one keychain call may take before start-up goes on without the keychain.
  std::chrono::milliseconds keychain_deadline = security::kKeychainDeadline;
  // The updater's settings; none means the production ones (updates::default_config).
  std::optional<updates::UpdaterConfig> updater;
};

// Builds the application state: start line, data directory (0700), database, vault, security
// state with the start-up identity load, notifier, network state, updater state (and its loop,
// spawned on the runtime for the life of the process). Blocks the
// calling thread until the asynchronous steps are done, so nothing can call a command before the
// state exists. On failure the error is returned (the caller turns it into a panic). May run on
// any thread that is not one of the runtime's io threads.
//
// Other processes starting on the same data directory wait (on its lock file) while this one
// opens, checks and migrates the database and loads or makes the identity. A database that is
// damaged, or empty beside an existing identity key file, is refused and left as it is.
Result<std::shared_ptr<AppState>> setup(SetupOptions options);

// The exit sequence: stop peer networking, checkpoint the WAL ("PRAGMA wal_checkpoint(TRUNCATE)",
// failure ignored), close the pool, then stop the executors. Blocks until done.
void shutdown(AppState& state);

}  // namespace bc::app
