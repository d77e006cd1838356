#pragma once
// Where the identity lives and what the user interface is told about it: the key status, the
// keychain and the security member of the application state.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "security/key_store.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace bc::vault {
class Vault;
}

namespace bc::security {

// What the vault screen of the user interface is driven by.
struct KeyStatus {
  enum class State { Unlocked, Locked, NeedsSetup, Error };
  State state = State::NeedsSetup;
  std::string message;  // Error only: the display text of the failure

  static KeyStatus unlocked() { return {State::Unlocked, {}}; }
  static KeyStatus locked() { return {State::Locked, {}}; }
  static KeyStatus needs_setup() { return {State::NeedsSetup, {}}; }
  static KeyStatus error(std::string message) { return {State::Error, std::move(message)}; }

  bool is_unlocked() const { return state == State::Unlocked; }
  // The variant's name ("Unlocked", "Locked", "NeedsSetup", "Error") for log lines.
  const char* name() const;
  // {"state":"unlocked"|"locked"|"needsSetup"|"error"} with "message" second for Error only.
  nlohmann::ordered_json to_json() const;
  bool operator==(const KeyStatus&) const = default;
};

// The `security` member of the application state.
class SecurityState {
public:
  // Keychain calls run on `blocking` (the runtime's blocking pool), each within the deadline.
  SecurityState(std::filesystem::path data_dir, std::shared_ptr<KeyStore> key_store, KeychainCalls::Executor blocking,
                std::chrono::milliseconds keychain_deadline = kKeychainDeadline)
      : data_dir_(std::move(data_dir)), keychain_(std::move(key_store), blocking, keychain_deadline) {}

  const std::filesystem::path& data_dir() const { return data_dir_; }
  KeychainCalls& keychain() { return keychain_; }

  // A copy of the current status ("status lock" held for the copy only).
  KeyStatus status() const {
    std::lock_guard lock(status_mu_);
    return status_;
  }
  // Replaces the status and gives it back.
  KeyStatus set_status(KeyStatus s) {
    std::lock_guard lock(status_mu_);
    status_ = s;
    return s;
  }

  // Serialises the operations that read or replace the stored identity (unlock, first-launch
  // setup, master-password changes, adopting a paired identity), so that two of them can never
  // leave the key file, the keychain entry and the storage setting describing different places.
  AsyncMutex& identity_lock() { return identity_lock_; }

private:
  std::filesystem::path data_dir_;
  KeychainCalls keychain_;
  mutable std::mutex status_mu_;  // "status lock"
  KeyStatus status_ = KeyStatus::locked();
  AsyncMutex identity_lock_;
};

// The status as the rest of the program reads and replaces it.
inline KeyStatus key_status(const SecurityState& s) { return s.status(); }
inline KeyStatus set_key_status(SecurityState& s, KeyStatus status) { return s.set_status(std::move(status)); }

// The keychain over the desktop's Secret Service (libsecret); `service` is the application
// identifier, the service name of every entry.
std::shared_ptr<KeyStore> make_os_keychain(std::string service);

// Runs once per process before the user interface can send a command: finds or creates the
// identity, reads its secret, runs the unlock sequence and sets the resulting status. Never
// fails; every failure becomes the Error status, which is stored and returned.
asio::awaitable<KeyStatus> load_identity_at_startup(db::Pool db, SecurityState& security,
                                                    std::shared_ptr<vault::Vault> vault);

}  // namespace bc::security
