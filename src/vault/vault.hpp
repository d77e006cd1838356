#pragma once
// The in-memory vault: the unlocked identity (KeySet), the workspaces' vault keys by version, the
// current key version per workspace, the device's hybrid logical clock and the change-log lock.
// It never touches the database or a file; it holds only what others put into it.
//
// Locks: "vault lock" (read-write) around the state; "clock lock" around the clock, taken only
// while the read lock is held; `oplog_lock()` (asynchronous, held across waits by the change log)
// is always taken before the vault lock, never while holding it.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/async.hpp"
#include "util/error.hpp"
#include "util/hlc.hpp"
#include "util/secret.hpp"

namespace bc::vault {

// Error texts (all of the Crypto variant).
inline constexpr std::string_view kLockedText = "the vault is locked";
inline constexpr std::string_view kNewestKeyMissingText =
    "This workspace's newest key hasn't reached this device yet. Sync, then try again.";
inline constexpr std::string_view kNoKeyText = "no key for this workspace";
inline constexpr std::string_view kEncryptFailedText = "encryption failed";
inline constexpr std::string_view kUnrecognizedFormatText = "unrecognized secret format";
inline constexpr std::string_view kDecryptFailedText = "could not decrypt secret";

inline constexpr std::size_t kIdentitySecretSize = 64;
inline constexpr std::size_t kTeamKeySize = 32;
// A sealed secret is this much longer than its plaintext: format byte, version, nonce, tag.
inline constexpr std::size_t kSealOverhead = 1 + 4 + 12 + 16;

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// The unlocked identity: Ed25519 signing key (seed = identity secret bytes 0..31) and X25519
// static secret (bytes 32..63). Immutable; shared read-only.
class KeySet {
public:
  // Never fails; the caller wipes its own copy of the secret afterwards. `secret` must hold
  // 64 bytes (shorter input is padded with zeros, longer input truncated).
  static KeySet from_secret(std::string user_id, std::string device_id, std::span<const std::uint8_t> secret);

  KeySet(KeySet&&) noexcept = default;
  KeySet& operator=(KeySet&&) noexcept = default;
  KeySet(const KeySet&) = delete;
  KeySet& operator=(const KeySet&) = delete;

  const std::string& user_id() const { return user_id_; }
  const std::string& device_id() const { return device_id_; }
  const PublicKey& signing_public() const { return ed_public_; }
  const PublicKey& encryption_public() const { return x_public_; }
  // The X25519 static secret (32 bytes).
  const SecretBytes& encryption_secret() const { return x_secret_; }
  // The 64-byte identity secret rebuilt as seed followed by X25519 secret.
  SecretBytes identity_secret() const;
  // Ed25519 (RFC 8032, pure) signature of `message`.
  Signature sign(std::span<const std::uint8_t> message) const;
  Signature sign(std::string_view message) const {
    return sign(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  }

private:
  KeySet() = default;
  std::string user_id_;
  std::string device_id_;
  SecretBytes ed_secret_;  // libsodium form: seed followed by public key (64 bytes)
  PublicKey ed_public_{};
  SecretBytes x_secret_;
  PublicKey x_public_{};
};

// Sealed secret layout: 0x01 | key version (u32 big-endian) | 12-byte nonce | ciphertext + tag.
// Associated data: workspace id, "/", record id.
struct SealedSecret {
  static constexpr std::uint8_t kFormat = 0x01;
  static constexpr std::size_t kHeaderSize = 17;
  // The key version named by a sealed value, or none when the bytes are not in this format.
  static std::optional<std::uint32_t> version_of(std::span<const std::uint8_t> sealed);
};

class Vault {
public:
  // A new, locked vault with a free change-log lock.
  static std::shared_ptr<Vault> create();

  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // Installs a KeySet; discards every key, current version and clock value of an earlier unlock.
  void unlock(KeySet key_set);
  void unlock(std::shared_ptr<const KeySet> key_set);
  bool is_unlocked() const;
  // The installed KeySet; callers keep the handle and sign without any vault lock held.
  Result<std::shared_ptr<const KeySet>> keys() const;

  Status insert_team_key(std::string_view team_id, std::uint32_t version, std::span<const std::uint8_t> key);
  Status set_current_key_version(std::string_view team_id, std::uint32_t version);
  bool has_team_key(std::string_view team_id) const;
  // The recorded current version of a workspace, if any (none also when locked).
  std::optional<std::uint32_t> current_key_version(std::string_view team_id) const;
  // One key of a workspace (a copy in wiping storage); NotFound-like Crypto error when absent.
  Result<SecretBytes> team_key(std::string_view team_id, std::uint32_t version) const;
  // Every key version held for a workspace, ascending (copies in wiping storage).
  Result<std::vector<std::pair<std::uint32_t, SecretBytes>>> team_keys(std::string_view team_id) const;

  // Issues the timestamp of one new local operation (strictly increasing on this device).
  Result<oplog::Hlc> tick_clock();
  // Raises the clock to (wall, counter) when that pair is greater; the node is ignored.
  Status observe_clock(std::uint64_t wall_ms, std::uint16_t counter);
  Status observe_clock(const oplog::Hlc& hlc) { return observe_clock(hlc.wall_ms, hlc.counter); }
  // For received operations: under the same locks, refuses (false) a timestamp whose wall time is
  // above `max_wall_ms`, otherwise observes it (true).
  Result<bool> observe_clock_bounded(const oplog::Hlc& hlc, std::uint64_t max_wall_ms);
  // A copy of the device clock (for tests and diagnostics).
  Result<oplog::Hlc> clock() const;

  Result<std::vector<std::uint8_t>> seal(std::string_view team_id, std::string_view record_id,
                                         std::span<const std::uint8_t> plaintext) const;
  Result<std::vector<std::uint8_t>> seal(std::string_view team_id, std::string_view record_id,
                                         std::string_view plaintext) const {
    return seal(team_id, record_id,
                std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
  }
  Result<SecretBytes> open(std::string_view team_id, std::string_view record_id,
                           std::span<const std::uint8_t> sealed) const;

  // The change-log lock: serialises flushing and applying operations (and identity adoption).
  AsyncMutex& oplog_lock() const { return oplog_lock_; }

private:
  Vault() = default;
  struct Unlocked {
    std::shared_ptr<const KeySet> key_set;
    std::unordered_map<std::string, std::map<std::uint32_t, SecretBytes>> team_keys;
    std::unordered_map<std::string, std::uint32_t> current_versions;
    mutable std::mutex clock_mu;  // "clock lock"
    oplog::Hlc clock;
  };
  mutable std::shared_mutex mu_;  // "vault lock"
  std::unique_ptr<Unlocked> state_;
  mutable AsyncMutex oplog_lock_;
};

}  // namespace bc::vault

namespace bc::security {
// The identity is built where the vault lives; the security code names it here too.
using KeySet = vault::KeySet;
}  // namespace bc::security
