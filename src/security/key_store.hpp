#pragma once
// The OS keychain as the rest of the program sees it (the platform's calls, synchronous), and the
// way the program calls it: off the caller's thread, within a deadline.
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/secret.hpp"

namespace bc::security {

// Every failure is a Crypto error; the identity secret is 64 bytes (Ed25519 seed, then X25519
// secret). The calls block their thread for as long as the platform takes.
class KeyStore {
public:
  virtual ~KeyStore() = default;
  // Stores the secret under "identity:{user_id}" and reads it back to make sure it was kept.
  virtual Status store_identity_key(std::string_view user_id, const SecretBytes& secret) = 0;
  // The secret, or none when the keychain has no entry for the user.
  virtual Result<std::optional<SecretBytes>> load_identity_key(std::string_view user_id) = 0;
  // Never fails; a missing entry or an unreachable keychain is ignored.
  virtual void delete_identity_key(std::string_view user_id) = 0;
  // The text of the pre-identity "local-vault-key" entry, or none on any failure.
  virtual std::optional<SecretString> load_legacy_vault_key() = 0;
  // Asks the calls in progress on other threads to give up soon; may be called from any thread.
  // The store stays usable for later calls.
  virtual void interrupt() {}
};

// How long the program waits for one keychain call. A healthy keychain answers in milliseconds;
// one that does not answer at all (a session bus started just for us, a service that never
// replies, a prompt nobody can see) would otherwise hold start-up for as long as it likes.
inline constexpr std::chrono::milliseconds kKeychainDeadline{10'000};

// The keychain calls of the program: each runs on the blocking pool, and the caller waits for it
// at most the deadline. A call that misses it fails with "OS keychain unavailable: ..." (logged at
// Warn) and is interrupted; until such a late call has returned, further calls fail at once rather
// than tie up more threads of the pool.
class KeychainCalls {
public:
  using Executor = asio::thread_pool::executor_type;
  KeychainCalls(std::shared_ptr<KeyStore> store, Executor blocking, std::chrono::milliseconds deadline);

  asio::awaitable<Status> store_identity_key(std::string user_id, SecretBytes secret);
  asio::awaitable<Result<std::optional<SecretBytes>>> load_identity_key(std::string user_id);
  asio::awaitable<void> delete_identity_key(std::string user_id);
  asio::awaitable<std::optional<SecretString>> load_legacy_vault_key();

  std::chrono::milliseconds deadline() const { return deadline_; }

private:
  template <class T, class F>
  asio::awaitable<Result<T>> call(const char* what, F fn);

  std::shared_ptr<KeyStore> store_;
  Executor blocking_;
  std::chrono::milliseconds deadline_;
  std::shared_ptr<std::atomic<int>> late_calls_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace bc::security
