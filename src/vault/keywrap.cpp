/*
 * Hands a symmetric key to the holder of an X25519 key, and checks Ed25519 signatures. wrap_key
 * makes a throwaway key pair, agrees on a shared secret with the recipient's public key and
 * encrypts under a key from derive_wrap_key. unwrap_key reaches the same shared secret from the
 * other side, using the ephemeral public key at the front of the message. Both sides must pass the
 * same context, or decryption fails. The functions keep no state between calls.
 */
#include "vault/keywrap.hpp"

#include <sodium.h>

#include <cstring>
#include <string>

#include "vault/hkdf.hpp"
#include "vault/labels.hpp"

namespace bc::security {
namespace {

constexpr std::size_t kX = crypto_scalarmult_BYTES;  // 32
constexpr std::size_t kTag = crypto_aead_chacha20poly1305_ietf_ABYTES;
// Usable only because wrap_key draws a new ephemeral secret on each call, which gives a new
// wrapping key. Encrypting twice under one wrapping key with this nonce would repeat the
// keystream.
const std::uint8_t kZeroNonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};

bool all_zero(const std::uint8_t* p, std::size_t n) { return sodium_is_zero(p, n) == 1; }

}  // namespace

// Both sides must build identical salt and info, so the order of the two public keys and the zero
// byte after the label are part of the format. Putting both public keys in the salt ties the
// result to this exact exchange, not just to the shared secret.
SecretBytes derive_wrap_key(std::span<const std::uint8_t> shared_secret, std::span<const std::uint8_t> ephemeral_public,
                            std::span<const std::uint8_t> recipient_public, std::string_view context) {
  std::vector<std::uint8_t> salt;
  salt.reserve(ephemeral_public.size() + recipient_public.size());
  salt.insert(salt.end(), ephemeral_public.begin(), ephemeral_public.end());
  salt.insert(salt.end(), recipient_public.begin(), recipient_public.end());
  std::string info;
  info.reserve(labels::kKeyWrap.size() + 1 + context.size());
  info.append(labels::kKeyWrap).push_back('\0');
  info.append(context);
  return crypto::hkdf(salt, shared_secret, crypto::bytes_of(info), 32);
}

// The length of `key` is not checked here, but unwrap_key accepts only 32 bytes, so callers must
// pass exactly that.
Result<std::vector<std::uint8_t>> wrap_key(std::span<const std::uint8_t> recipient_public,
                                           std::span<const std::uint8_t> key, std::string_view context) {
  if (sodium_init() < 0) return fail(AppError::crypto("could not wrap key"));
  if (recipient_public.size() != kX) return fail(AppError::crypto("invalid recipient public key"));
  SecretBytes eph_secret(kX);
  randombytes_buf(eph_secret.data(), kX);
  std::array<std::uint8_t, kX> eph_public{};
  crypto_scalarmult_base(eph_public.data(), eph_secret.data());
  SecretBytes shared(kX);
  // libsodium refuses (non-zero) when the result is all zero, which a low-order key produces.
  if (crypto_scalarmult(shared.data(), eph_secret.data(), recipient_public.data()) != 0 || all_zero(shared.data(), kX))
    return fail(AppError::crypto("invalid recipient public key"));
  const SecretBytes wrapping = derive_wrap_key(shared.span(), eph_public, recipient_public, context);

  // Ephemeral public key, ciphertext and tag: 32 + 32 + 16 = 80 bytes for a 32-byte key.
  std::vector<std::uint8_t> out(kX + key.size() + kTag);
  std::memcpy(out.data(), eph_public.data(), kX);
  unsigned long long clen = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + kX, &clen, key.data(), key.size(),
                                                reinterpret_cast<const unsigned char*>(context.data()), context.size(),
                                                nullptr, kZeroNonce, wrapping.data()) != 0)
    return fail(AppError::crypto("could not wrap key"));
  out.resize(kX + clen);
  return out;
}

Result<SecretBytes> unwrap_key(const SecretBytes& x25519_secret, std::span<const std::uint8_t> wrapped,
                               std::string_view context) {
  // Must come before first(kX), which is undefined on a shorter span.
  if (wrapped.size() < kX) return fail(AppError::crypto("wrapped key is too short"));
  if (sodium_init() < 0 || x25519_secret.size() != kX) return fail(AppError::crypto("invalid wrapped key"));
  const auto eph_public = wrapped.first(kX);
  SecretBytes shared(kX);
  if (crypto_scalarmult(shared.data(), x25519_secret.data(), eph_public.data()) != 0 || all_zero(shared.data(), kX))
    return fail(AppError::crypto("invalid wrapped key"));
  // The message does not carry the recipient's public key, so it is recomputed from the secret to
  // rebuild the salt wrap_key used.
  std::array<std::uint8_t, kX> own_public{};
  crypto_scalarmult_base(own_public.data(), x25519_secret.data());
  const SecretBytes wrapping = derive_wrap_key(shared.span(), eph_public, own_public, context);

  const auto body = wrapped.subspan(kX);
  // Keeps the unsigned subtraction below from wrapping around. An 80-byte input leaves a body of
  // 48 and a plaintext of 32.
  if (body.size() < kTag) return fail(AppError::crypto("could not unwrap the workspace key"));
  SecretBytes plain(body.size() - kTag);
  // Gives libsodium a writable address when the body is only a tag and `plain` is empty.
  std::uint8_t scratch = 0;
  unsigned long long plen = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.empty() ? &scratch : plain.data(), &plen, nullptr, body.data(),
                                                body.size(), reinterpret_cast<const unsigned char*>(context.data()),
                                                context.size(), kZeroNonce, wrapping.data()) != 0)
    return fail(AppError::crypto("could not unwrap the workspace key"));
  plain.truncate(static_cast<std::size_t>(plen));
  // Reached only after the tag has verified, so this error means a key of another size was
  // wrapped, not that the bytes were altered.
  if (plain.size() != 32) return fail(AppError::crypto("wrapped key has the wrong length"));
  return plain;
}

bool verify_signature(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
  // libsodium takes bare pointers here and reads fixed sizes, so shorter spans would be read past
  // their end.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  if (sodium_init() < 0) return false;
  // libsodium's verify (1.0.16 and later, without ED25519_COMPAT) is the strict form: it refuses a
  // non-canonical S, a key that does not decode or is not canonical, a small-order R or key, and
  // compares the recomputed R byte for byte.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace bc::security
