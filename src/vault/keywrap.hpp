#pragma once
// Wrapping a 32-byte workspace key for one recipient's X25519 public key, and the strict Ed25519
// signature check. Both are pure functions of their inputs (plus the OS random source).
//
// Wrapped key (80 bytes): ephemeral X25519 public key (32) | ChaCha20-Poly1305 ciphertext of the
// key (32) | tag (16); zero nonce (the wrapping key is fresh per wrap); the wrap context ("{workspace}/
// {version}") is both part of the HKDF info and the associated data.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/secret.hpp"

namespace bc::security {

inline constexpr std::size_t kWrappedKeySize = 80;

// HKDF-SHA256: salt = ephemeral public || recipient public, IKM = shared secret,
// info = key-wrap label || 0x00 || context; 32 bytes.
SecretBytes derive_wrap_key(std::span<const std::uint8_t> shared_secret, std::span<const std::uint8_t> ephemeral_public,
                            std::span<const std::uint8_t> recipient_public, std::string_view context);

// Crypto "invalid recipient public key" (low-order key or not 32 bytes) or "could not wrap key".
Result<std::vector<std::uint8_t>> wrap_key(std::span<const std::uint8_t> recipient_public,
                                           std::span<const std::uint8_t> key, std::string_view context);

// The reader's side. Crypto "wrapped key is too short", "invalid wrapped key", "could not unwrap
// the workspace key", "wrapped key has the wrong length".
Result<SecretBytes> unwrap_key(const SecretBytes& x25519_secret, std::span<const std::uint8_t> wrapped,
                               std::string_view context);

// Strict Ed25519 (RFC 8032): false for a key that is not 32 bytes or not a valid point, a small-
// order key or R, a non-canonical S, a signature that is not 64 bytes, or a failed check.
bool verify_signature(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature);
inline bool verify_signature(std::span<const std::uint8_t> public_key, std::string_view message,
                             std::span<const std::uint8_t> signature) {
  return verify_signature(public_key, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
                          signature);
}

}  // namespace bc::security
