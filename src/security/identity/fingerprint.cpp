#include "security/identity/fingerprint.hpp"

#include <sodium.h>

namespace bc::security::identity {

std::string fingerprint(std::span<const std::uint8_t> key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, key.data(), key.size());
  std::string out = "SHA256:";
  for (int i = 0; i < 16; ++i) {
    if (i > 0 && i % 2 == 0) out.push_back(' ');
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace bc::security::identity
