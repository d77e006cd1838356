/*
 * Hashes a public key through the ssh code and prints the leading digest bytes as grouped hex.
 */
#include "security/identity/fingerprint.hpp"

#include "sshkey/keys.hpp"

namespace bc::security::identity {

std::string fingerprint(std::span<const std::uint8_t> key) {
  static constexpr char digits[] = "0123456789abcdef";
  const auto digest = ssh::fingerprint_digest(key);
  std::string out = "SHA256:";
  for (int i = 0; i < 16; ++i) {
    // Bytes 2, 4 and so on to 14 get a space first.
    if (i > 0 && i % 2 == 0) out.push_back(' ');
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace bc::security::identity
