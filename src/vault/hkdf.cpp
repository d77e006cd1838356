/*
 * Derives keys in two steps: hkdf_extract condenses the input into one 32-byte key, and
 * hkdf_expand stretches that key to the wanted length one HMAC block at a time. hkdf runs both in
 * that order.
 */
#include "vault/hkdf.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace bc::crypto {

SecretBytes hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  static const std::uint8_t zeros[crypto_auth_hmacsha256_BYTES] = {};
  if (salt.empty()) salt = zeros;
  SecretBytes prk(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&st, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&st, prk.data());
  sodium_memzero(&st, sizeof st);
  return prk;
}

// Each block is an HMAC over the block before it, then info, then a one-byte counter. A length of
// 80 takes three blocks and uses 32, 32 and 16 bytes of them; a length of 0 gives an empty result.
SecretBytes hkdf_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info, std::size_t length) {
  constexpr std::size_t hash_len = crypto_auth_hmacsha256_BYTES;
  // The counter starts at 1 and must fit one byte, so block 255 is the last one and 8160 bytes the
  // limit.
  if (length > 255 * hash_len) std::abort();  // a programming error: no caller asks for more
  SecretBytes out(length);
  SecretBytes block(hash_len);
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < length; ++counter) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
    if (counter > 1) crypto_auth_hmacsha256_update(&st, block.data(), hash_len);
    crypto_auth_hmacsha256_update(&st, info.data(), info.size());
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, block.data());
    sodium_memzero(&st, sizeof st);
    const std::size_t n = std::min(hash_len, length - done);
    std::copy_n(block.data(), n, out.data() + done);
    done += n;
  }
  return out;
}

SecretBytes hkdf(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::size_t length) {
  const SecretBytes prk = hkdf_extract(salt, ikm);
  return hkdf_expand(prk.span(), info, length);
}

}  // namespace bc::crypto
