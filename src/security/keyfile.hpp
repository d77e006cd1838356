#pragma once
// The identity key file "identity.key" in the data directory: the 64-byte identity secret in
// plain hex ("protection": "none") or sealed under a key derived from the master password with
// Argon2id ("protection": "argon2id").
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "util/error.hpp"
#include "util/secret.hpp"

namespace bc::security {

inline constexpr std::string_view kKeyFileName = "identity.key";
inline constexpr std::size_t kIdentitySecretSize = 64;

// Argon2id cost parameters as stored in the file ("kdf").
struct KdfParams {
  std::uint32_t m_kib = 65536;  // memory in KiB
  std::uint32_t t = 3;          // passes
  std::uint32_t p = 1;          // lanes
  bool operator==(const KdfParams&) const = default;
};
inline constexpr KdfParams kDefaultKdf{};

// Upper bounds for parameters read from a file: a damaged or planted file must not make the
// unlock allocate gigabytes or run for minutes.
inline constexpr std::uint32_t kMaxKdfMemoryKib = 1u << 20;  // 1 GiB
inline constexpr std::uint32_t kMaxKdfPasses = 16;
inline constexpr std::uint32_t kMaxKdfLanes = 1;  // libsodium computes single-lane Argon2id only

// A password as typed, or none. The caller owns (and wipes) the bytes.
using Password = std::optional<std::string_view>;

// The 64-byte secret from "identity.key" in `dir`. A "none" file ignores the password.
Result<SecretBytes> read_key_file(const std::filesystem::path& dir, Password password);
// The same for a key file's text already read: what read_key_file does once it has the bytes.
Result<SecretBytes> open_key_file_text(std::string_view text, Password password);

// Writes `target_name` in `dir` atomically (temporary file created 0600, written, synced, renamed
// over the target, directory synced). With a password the file is an "argon2id" file.
Status write_key_file(const std::filesystem::path& dir, std::string_view target_name, const SecretBytes& secret,
                      Password password);

// The 32-byte file key: Argon2id (v0x13) of the password with the salt and parameters.
Result<SecretBytes> derive_key_file_key(std::string_view password, std::span<const std::uint8_t> salt,
                                        const KdfParams& params);

// Moves a key file staged for `user_id` ("identity.key.{user_id}") over "identity.key", then
// removes every other staged file (their temporaries are left alone).
Status promote_staged_key_file(const std::filesystem::path& dir, std::string_view user_id);

// Removes "identity.key"; never fails.
void delete_key_file(const std::filesystem::path& dir);

// Strict hex (either case) into wiping storage; none for odd length or a non-hex digit.
std::optional<SecretBytes> decode_secret_hex(std::string_view text);
// Lower-case hex of `bytes` into wiping storage.
SecretBytes encode_secret_hex(std::span<const std::uint8_t> bytes);

}  // namespace bc::security
