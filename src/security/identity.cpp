/*
 * Ties the three settings rows, the local user's row and the key file together into one local
 * identity. A KeySet made by generate_identity has its public keys and ids recorded by
 * create_identity, while store_identity_secret writes its secret half to disk; the storage setting
 * tells later starts where to look for that secret. Key-file work goes through on_blocking_pool,
 * so a slow password derivation or disk sync does not hold up the awaiting coroutine's thread.
 * Failures come back as Status or Result values, including exceptions thrown while a job is being
 * run.
 */
#include "security/identity.hpp"

// g++ 12 reports a SecretBytes moved through the blocking pool's coroutine frame as maybe
// uninitialized, depending on how it inlines the move (the order of the includes is enough to
// change that); both of its fields are always set.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <sodium.h>

#include <cstdlib>
#include <exception>

#include "db/users.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace bc::security {
namespace {

// The blocking pool reports failures by value; anything thrown on the way (a stopped runtime) is
// the runtime's own failure.
template <class F>
auto on_blocking_pool(Runtime& runtime, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  try {
    co_return co_await runtime.run_blocking(std::move(fn));
  } catch (const std::exception& e) {
    co_return fail(AppError::crypto(e.what()));
  }
}

}  // namespace

std::string_view storage_text(KeyStorage s) {
  switch (s) {
    case KeyStorage::Keychain: return "keychain";
    case KeyStorage::Password: return "password";
    case KeyStorage::File: return "file";
  }
  // Reached only by a value outside the three enumerators; the cases above stay without a default.
  return "keychain";
}

Result<std::optional<IdentitySettings>> load_identity_settings(const db::Pool& pool) {
  BC_TRY(auto conn, pool.acquire());
  BC_TRY(auto user_id, db::users::get_app_setting(*conn, kUserIdSetting));
  BC_TRY(auto device_id, db::users::get_app_setting(*conn, kDeviceIdSetting));
  // Either id missing means no identity has been recorded, so the storage row is not looked at and
  // cannot cause an error.
  if (!user_id || !device_id) return std::optional<IdentitySettings>();
  BC_TRY(auto storage, db::users::get_app_setting(*conn, kStorageSetting));
  IdentitySettings s{std::move(*user_id), std::move(*device_id), KeyStorage::Keychain};
  // The setting is still optional here. An absent row compares unequal to each text and so ends in
  // the error below, which keeps a lost row from passing as the Keychain default set above.
  if (storage == "keychain")
    s.storage = KeyStorage::Keychain;
  else if (storage == "password")
    s.storage = KeyStorage::Password;
  else if (storage == "file")
    s.storage = KeyStorage::File;
  else
    return fail(AppError::crypto("unknown key storage"));
  return std::optional<IdentitySettings>(std::move(s));
}

KeySet generate_identity(std::string user_id, std::string device_id) {
  SecretBytes secret(kIdentitySecretSize);
  randombytes_buf(secret.data(), secret.size());
  return KeySet::from_secret(std::move(user_id), std::move(device_id), secret.span());
}

std::string default_display_name() {
  auto from = [](const char* var) -> std::optional<std::string> {
    const char* v = std::getenv(var);
    // An unset variable and one with invalid UTF-8 are treated alike, so a badly encoded USERNAME
    // still lets USER be tried.
    if (!v || !valid_utf8(v)) return std::nullopt;
    return std::string(text::trim(v));
  };
  auto name = from("USERNAME");
  if (!name) name = from("USER");
  // A variable holding only blanks yields an empty text rather than none: USERNAME of two spaces
  // gives "Me" without asking USER.
  if (!name || name->empty()) return "Me";
  return *name;
}

Status create_identity(const db::Pool& pool, const KeySet& keys, KeyStorage storage) {
  const std::string display_name = default_display_name();
  BC_TRY(auto conn, pool.acquire());
  // The user's row and the settings must appear together, since load_identity_settings takes the
  // two ids as proof of an identity. Each failure below returns before the commit.
  BC_TRY(auto tx, db::Transaction::begin(*conn, db::Transaction::Mode::Immediate));
  const std::int64_t now = now_ms();
  BC_TRY_VOID(
      tx->run("INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at)\n"
              "VALUES (?, ?, ?, ?, ?, ?)",
              keys.user_id(), display_name, std::span<const std::uint8_t>(keys.signing_public()),
              std::span<const std::uint8_t>(keys.encryption_public()), now, now));
  BC_TRY_VOID(db::users::set_app_setting(tx.conn(), kUserIdSetting, keys.user_id()));
  BC_TRY_VOID(db::users::set_app_setting(tx.conn(), kDeviceIdSetting, keys.device_id()));
  BC_TRY_VOID(db::users::set_app_setting(tx.conn(), kStorageSetting, storage_text(storage)));
  return tx.commit();
}

Status check_master_password_rule(std::string_view password) {
  // Counts characters, not bytes: seven two-byte letters are 14 bytes and still refused.
  if (text::char_count(password) < 8)
    return fail(AppError::validation("Use at least 8 characters for the master password"));
  return {};
}

asio::awaitable<Status> store_identity_secret(Runtime& runtime, const std::filesystem::path& data_dir,
                                              const KeySet& keys, Password password) {
  // The lambda may capture by reference because this coroutine's frame stays alive while suspended
  // here. data_dir and keys are references themselves, so the caller must keep both alive until
  // the awaitable finishes.
  co_return co_await on_blocking_pool(runtime, [&]() -> Status {
    const SecretBytes secret = keys.identity_secret();
    return write_key_file(data_dir, kKeyFileName, secret, password);
  });
}

asio::awaitable<Result<SecretBytes>> read_key_file_blocking(Runtime& runtime, const std::filesystem::path& data_dir,
                                                            Password password) {
  co_return co_await on_blocking_pool(runtime,
                                      [&]() -> Result<SecretBytes> { return read_key_file(data_dir, password); });
}

asio::awaitable<Status> verify_master_password(Runtime& runtime, const std::filesystem::path& data_dir,
                                               Password password) {
  if (!password) co_return fail(AppError::validation("Enter your current master password"));
  BC_CO_TRY_VOID(co_await read_key_file_blocking(runtime, data_dir, password));  // the secret read is wiped here
  co_return Status{};
}

}  // namespace bc::security
