#pragma once
// HKDF-SHA256 (RFC 5869) on libsodium's HMAC-SHA256. Outputs live in wiping storage.
#include <cstdint>
#include <span>
#include <string_view>

#include "util/secret.hpp"

namespace bc::crypto {

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// PRK = HMAC-SHA256(salt, IKM); an empty salt means 32 zero bytes.
SecretBytes hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
// OKM of `length` bytes (at most 255 * 32) from a pseudorandom key and info.
SecretBytes hkdf_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info, std::size_t length);
// Extract then expand; the intermediate key is wiped.
SecretBytes hkdf(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::size_t length);

}  // namespace bc::crypto
