#pragma once
// minisign public keys and signatures, and their verification with libsodium. Only prehashed
// signatures ("ED": Ed25519 over the BLAKE2b-512 digest of the file) are accepted, so a package
// is hashed while it streams in and never has to be held in memory. A signature counts only when
// its key id names the configured key, the file signature verifies and the global signature
// over the file signature and its trusted comment verifies as well.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace bc::updates::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Longest signature text accepted (comments included).
inline constexpr std::size_t kMaxSignatureText = 4096;

// The two-line text minisign writes for a public key (untrusted comment, Base64 key line).
Result<PublicKey> parse_public_key(std::string_view text);
// The configured form: standard Base64 of that text.
Result<PublicKey> parse_public_key_base64(std::string_view base64);
// The four-line text of a ".minisig" file.
Result<Signature> parse_signature(std::string_view text);

// The 16 upper-case hex digits minisign shows for a key id.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// Verifies one file fed in pieces.
class Verifier {
public:
  Verifier();
  void update(std::span<const std::uint8_t> bytes);
  // Checks the key id, the file signature and the global signature.
  Status finish(const PublicKey& key, const Signature& sig);

private:
  crypto_generichash_blake2b_state state_{};
};

}  // namespace bc::updates::minisign
