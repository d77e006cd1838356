#include "lib/app.hpp"

#include <sys/utsname.h>

#include <atomic>
#include <exception>
#include <mutex>

#include "db/db.hpp"
#include "lib/config.hpp"
#include "lib/paths.hpp"
#include "net/network.hpp"
#include "net/server.hpp"
#include "net/sync.hpp"
#include "security/keyfile.hpp"
#include "security/state.hpp"
#include "ssh/session/registry.hpp"
#include "ssh/transfer/transfer.hpp"
#include "updates/updates.hpp"
#include "util/file_lock.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "vault/vault.hpp"

namespace bc::app {
namespace {

std::terminate_handler previous_hook = nullptr;
std::once_flag hook_once;

void terminate_hook() {
  std::string description = "terminate called without an active exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      description = x.what();
    } catch (...) {
      description = "terminate called after throwing a non-standard exception";
    }
  }
  panic(description);
}

namespace fs = std::filesystem;

// Held while a start opens the store and sets up the identity; see lock_data_dir.
constexpr std::string_view kStartLockFile = "brindlecrest.lock";
// A start holds the lock for its migrations and a few keychain calls, each within its deadline.
constexpr std::chrono::milliseconds kStartLockPatience{60'000};

const char* os_name() { return "linux"; }

const char* arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  static utsname u{};
  return uname(&u) == 0 ? u.machine : "unknown";
#endif
}

// Two starts at once on one data directory would both migrate the new database (one of them then
// fails half-way) and both make a first identity (two users, two keychain entries). The lock file
// serialises them: the second start waits and then finds the work done.
Result<FileLock> lock_data_dir(const fs::path& data_dir) {
  const fs::path path = data_dir / kStartLockFile;
  if (auto now = FileLock::acquire(path, std::chrono::milliseconds(0))) return now;
  logger("brindlecrest_lib")->info("waiting for another start to finish with {}", data_dir.string());
  return FileLock::acquire(path, kStartLockPatience);
}

// An empty database file beside an identity key file is a store that lost its content (a crash
// while it was written, a full disk, a bad copy), not a first launch: starting afresh would make
// a new identity and, at set-up, write its key file over the one that opens the old secrets.
Status refuse_emptied_store(const fs::path& data_dir, const fs::path& db_path) {
  std::error_code ec;
  const auto size = fs::file_size(db_path, ec);
  if (ec || size != 0) return {};
  if (!fs::exists(fs::symlink_status(data_dir / security::kKeyFileName, ec))) return {};
  return fail(AppError::db("the database file " + db_path.string() + " is empty, but " +
                           std::string(security::kKeyFileName) +
                           " beside it belongs to an existing identity; both were left as they are"));
}

Result<db::Pool> open_store(const fs::path& data_dir) {
  const fs::path db_path = data_dir / config::kDatabaseFile;
  BC_TRY_VOID(refuse_emptied_store(data_dir, db_path));
  return db::open(db_path.string());
}

}  // namespace

void install_panic_hook() {
  std::call_once(hook_once, [] { previous_hook = std::set_terminate(terminate_hook); });
}

void panic(std::string_view message) {
  // A panic while panicking (for example inside the log) must not recurse.
  static std::atomic<bool> panicking{false};
  if (!panicking.exchange(true)) {
    auto log = logger("brindlecrest_lib");
    if (log->should_log(spdlog::level::err)) log->error("panic: {}", message);
    log_flush();
  }
  if (previous_hook && previous_hook != terminate_hook) previous_hook();
  std::abort();
}

Result<std::shared_ptr<AppState>> setup(SetupOptions options) {
  auto log = logger("brindlecrest_lib");
  log->info("{} {} starting on {} {}", config::kProductName, config::kVersion, os_name(), arch_name());

  std::filesystem::path data_dir;
  if (options.data_dir) {
    data_dir = *options.data_dir;
  } else {
    BC_TRY(data_dir, paths::data_dir());
  }
  BC_TRY_VOID(db::prepare_data_dir(data_dir));
  // Held to the end of setup: the store's migrations and the identity load are done by then.
  BC_TRY(const FileLock start_lock, lock_data_dir(data_dir));

  auto pool = open_store(data_dir);
  if (!pool) {
    log->error("could not open the database in {}: {}", data_dir.string(), pool.error().display());
    log_flush();
    return fail(pool.error());
  }

  auto runtime =
      options.runtime ? options.runtime : std::make_shared<Runtime>(options.io_threads, options.blocking_threads);
  auto vault = vault::Vault::create();
  auto key_store =
      options.key_store ? options.key_store : security::make_os_keychain(std::string(config::kAppIdentifier));
  auto security = std::make_shared<security::SecurityState>(
      data_dir, std::move(key_store), runtime->blocking().get_executor(), options.keychain_deadline);

  // Never fails: every failure becomes the Error status, stored in the security state.
  const security::KeyStatus status = runtime->block_on(security::load_identity_at_startup(*pool, *security, vault));
  if (status.state == security::KeyStatus::State::Error)
    log->error("could not unlock the identity: {}", status.message);
  else
    log->info("identity: {}", status.name());

  auto notifier = std::make_shared<ChangeNotifier>(std::move(options.emit));
  auto net = std::make_shared<net::Network>(*pool, vault, notifier);
  net->sync_scheduler = true;
  net->loopback_only = false;
  net->serve_connection = net::server::make_request_server();
  net->run_scheduler = net::sync::make_scheduler();

  auto state = std::make_shared<AppState>();
  state->db = *pool;
  state->vault = vault;
  state->security = security;
  state->sessions = std::make_shared<ssh::SessionRegistry>();
  state->transfers = std::make_shared<ssh::TransferRegistry>();
  state->net = net;
  state->runtime = runtime;
  state->notifier = notifier;
  // The update loop is not part of this build; its state exists so the update commands can grow
  // into it without changing start-up.
  state->updates = std::make_shared<updates::Updates>();

  if (options.start_network && status.is_unlocked()) {
    // The weak pointer is a parameter, not a capture: the coroutine frame keeps its own copy,
    // while the closure (and any capture) is gone once spawn() returns.
    runtime->spawn([](std::weak_ptr<AppState> weak) -> asio::awaitable<void> {
      if (auto s = weak.lock()) {
        auto net = s->net;
        s.reset();
        (void)co_await net::start(*net);
      }
    }(state));
  }
  return state;
}

void shutdown(AppState& state) {
  if (state.runtime && state.net) state.runtime->block_on(net::stop(*state.net));
  // Open terminal sessions end before the store and the runtime they report to go away.
  if (state.sessions) {
    state.sessions->close_all();
    ssh::SessionEngine::wait_all(std::chrono::seconds(3));
  }
  if (state.db) {
    if (auto conn = state.db.acquire()) (void)(*conn)->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    state.db.close();
  }
  if (state.runtime) state.runtime->stop();
}

}  // namespace bc::app
