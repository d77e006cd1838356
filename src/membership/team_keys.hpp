#pragma once
// Team vault keys: the id of a new team, key versions, wrapping a workspace key for each member's
// X25519 key into `team_keys` rows, opening the rows addressed to the local user into the vault,
// rotation, and the maintenance that follows membership changes (a new key when the current one
// reached someone who left, copies of older versions for members who lack them).
//
// Wrapped keys are synced records like any other: the rows written here become signed operations
// at the next flush of the change log, and the access rules let only an admin's rows count.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"
#include "vault/vault.hpp"

namespace bc::membership {

// Error texts (Crypto variant).
inline constexpr std::string_view kMalformedMemberKeyText = "a member's encryption key is malformed";

// "{team id}/{version}": binds a wrapped key to its workspace and version.
std::string wrap_label(std::string_view team_id, std::uint32_t version);

// A new ULID, ".", and the founder digest of the founder's Ed25519 public key.
std::string new_team_id(const vault::PublicKey& founder_ed25519);

// A random non-zero version that is not in `used`.
std::uint32_t new_key_version(std::span<const std::uint32_t> used);
// The same with the draws taken from `draw` (tests feed it zeros and used versions).
std::uint32_t new_key_version(std::span<const std::uint32_t> used, const std::function<std::uint32_t()>& draw);

// Wraps `key` for the recipient's X25519 key and inserts the `team_keys` row on `conn` (the
// caller's transaction, or auto-commit); an existing row for the team, version and recipient is
// left as it is. A recipient key that is not 32 bytes fails with kMalformedMemberKeyText before
// anything is written.
Status wrap_for_member(db::Connection& conn, std::string_view team_id, std::uint32_t version,
                       std::span<const std::uint8_t> key, std::string_view recipient_user_id,
                       std::span<const std::uint8_t> recipient_x25519, std::string_view creator_user_id,
                       std::int64_t time_ms);

// Opens one wrapped key with the local X25519 secret under `label` (see wrap_label). Crypto
// "wrapped key is too short", "invalid wrapped key", "could not unwrap the workspace key",
// "wrapped key has the wrong length".
Result<SecretBytes> unwrap_team_key(const vault::KeySet& keys, std::span<const std::uint8_t> wrapped,
                                    std::string_view label);

struct TeamKey {
  std::uint32_t version = 0;
  SecretBytes key;  // 32 bytes
};

// Every key version of the team wrapped for the local user, opened, in row order. The first row
// that does not open fails the call; a locked vault fails with "the vault is locked".
Result<std::vector<TeamKey>> my_wrapped_keys(db::Connection& conn, const vault::Vault& vault, std::string_view team_id);
Result<std::vector<TeamKey>> my_wrapped_keys(const db::Pool& pool, const vault::Vault& vault, std::string_view team_id);

// Opens every wrapped key addressed to the local user that the vault does not hold yet (a row that
// does not open is logged and skipped), then records the current version of every live workspace
// that has one.
Status open_team_keys(const db::Pool& pool, vault::Vault& vault);

// A new key version for the team, wrapped for every live member, made the team's current version
// in one transaction, then stored in the vault. The rows are signed by the caller's next flush.
Status rotate_key(const db::Pool& pool, vault::Vault& vault, std::string_view team_id);
// rotate_key for a user's command: the local user's admin role is checked inside the rotation's
// transaction, so a demotion cannot slip in between the check and the writes.
Status rotate_key_as_admin(const db::Pool& pool, vault::Vault& vault, std::string_view team_id);

// Flushes the change log, then maintains the one team's keys. Takes the change-log lock (through
// the flush): never call it while holding that lock.
asio::awaitable<Status> after_membership_change(db::Pool pool, std::shared_ptr<vault::Vault> vault,
                                                std::string team_id);

// Opens every key the local user can open, then for each team (ascending) where the local user is
// ADMIN: rotates when the current key reached someone who is no longer a member, otherwise wraps
// the versions the local user holds for live members who lack them. Flushes when something
// changed. Stops at the first error; teams handled before it keep what they committed. Takes the
// change-log lock (through the flush): never call it while holding that lock.
asio::awaitable<Status> maintain_keys(db::Pool pool, std::shared_ptr<vault::Vault> vault,
                                      std::set<std::string> team_ids);

}  // namespace bc::membership
