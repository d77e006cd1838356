/*
 * Derives the node's Ed25519 seed from the vault keys, turns a seed into its public node id, and
 * reads such ids back from text.
 */
#include "net/node_key.hpp"

#include <sodium.h>

#include <optional>
#include <string_view>

#include "util/hex.hpp"
#include "vault/hkdf.hpp"
#include "vault/labels.hpp"
#include "vault/vault.hpp"

namespace bc::net {

SecretBytes node_secret_key(const vault::KeySet& keys) {
  std::string info;
  // These bytes and their order fix the node id; changing them gives the device a new one.
  // push_back adds the 0x00 that appending a C string would lose.
  info.append(labels::kDerivation);
  info.push_back('\0');
  info.append(labels::kNodeKeyPurpose);
  info.push_back('/');
  info.append(keys.device_id());
  const SecretBytes ikm = keys.identity_secret();
  return crypto::hkdf({}, ikm.span(), crypto::bytes_of(info), 32);
}

std::string node_id_of(std::span<const std::uint8_t> secret_key) {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  SecretBytes sk(crypto_sign_SECRETKEYBYTES);
  // Reads 32 bytes whatever the span's size, so callers must pass a full seed.
  crypto_sign_seed_keypair(pk.data(), sk.data(), secret_key.data());
  return hex_encode(pk);
}

std::optional<std::array<std::uint8_t, 32>> parse_node_id(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  auto bytes = hex_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace bc::net
