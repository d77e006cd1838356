#pragma once
// The local identity: where its secret is kept (storage settings), making and recording a new one,
// the master-password rule, the key-file operations run on the blocking pool, and the unlock
// sequence that makes the vault usable.
#include <asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "security/keyfile.hpp"
#include "security/state.hpp"
#include "util/error.hpp"
#include "vault/vault.hpp"

namespace bc {
class Runtime;
}

namespace bc::security {

enum class KeyStorage { Keychain, Password, File };
// "keychain", "password", "file".
std::string_view storage_text(KeyStorage s);

// The three settings rows that describe the local identity.
struct IdentitySettings {
  std::string user_id;
  std::string device_id;
  KeyStorage storage = KeyStorage::Keychain;
};

inline constexpr std::string_view kUserIdSetting = "identity.user_id";
inline constexpr std::string_view kDeviceIdSetting = "identity.device_id";
inline constexpr std::string_view kStorageSetting = "identity.storage";

// None when either id is missing; Crypto "unknown key storage" when both ids exist and the
// storage text is absent or not one of the three.
Result<std::optional<IdentitySettings>> load_identity_settings(const db::Pool& pool);

// A new identity from 64 bytes of OS randomness.
KeySet generate_identity(std::string user_id, std::string device_id);
// The local user's row and the three identity settings, in one transaction.
Status create_identity(const db::Pool& pool, const KeySet& keys, KeyStorage storage);
// USERNAME, else USER, trimmed; "Me" when nothing usable is left.
std::string default_display_name();
// Validation "Use at least 8 characters for the master password" (counted as Unicode scalars).
Status check_master_password_rule(std::string_view password);

// Writes "identity.key" for the KeySet's secret on the blocking pool ("argon2id" with a password,
// "none" without).
asio::awaitable<Status> store_identity_secret(Runtime& runtime, const std::filesystem::path& data_dir,
                                              const KeySet& keys, Password password);
// Reads "identity.key" on the blocking pool.
asio::awaitable<Result<SecretBytes>> read_key_file_blocking(Runtime& runtime, const std::filesystem::path& data_dir,
                                                            Password password);
// Validation "Enter your current master password" without a password; otherwise the key file must
// open with it ("Wrong master password", "the key file is corrupt", Io).
asio::awaitable<Status> verify_master_password(Runtime& runtime, const std::filesystem::path& data_dir,
                                               Password password);

// The unlock sequence: identity check, install, personal workspace key, every readable workspace
// key, clock, re-sealing of pre-identity secrets, signing. Does not change the key status.
asio::awaitable<Status> unlock_vault(db::Pool pool, std::shared_ptr<vault::Vault> vault, SecurityState& security,
                                     KeySet keys);

}  // namespace bc::security
