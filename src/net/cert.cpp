/*
 * Builds and signs the local device's certificate, checks certificates from peers, and rates a
 * peer's signing key against the stored user row. verify_cert shows that a certificate is well
 * formed, names the given node and was signed by the key inside it; it doesn't show whose key that
 * is. rate_peer answers that part by comparing the key with the database, and checks no signature.
 * Both signing and checking go through protocol::cert_signing_bytes, so the two sides must agree
 * on its result.
 */
#include "net/cert.hpp"

#include <sodium.h>

#include "db/users.hpp"
#include "net/network.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"
#include "vault/vault.hpp"

namespace bc::net {

// Without a default case the compiler can warn about an enumerator that lacks a text. The final
// return covers values outside the enum.
const char* to_string(PeerTrust t) {
  switch (t) {
    case PeerTrust::SameUser: return "sameUser";
    case PeerTrust::KnownUser: return "knownUser";
    case PeerTrust::Unknown: return "unknown";
    case PeerTrust::KeyMismatch: return "keyMismatch";
  }
  return "unknown";
}

}  // namespace bc::net

namespace bc::net::server {

Result<protocol::DeviceCert> own_cert(const db::Pool& pool, const vault::Vault& vault, const std::string& node_id) {
  BC_TRY(auto keys, vault.keys());
  BC_TRY(auto user, db::users::get_user(pool, keys->user_id()));
  protocol::DeviceCert cert;
  cert.user_id = keys->user_id();
  cert.device_id = keys->device_id();
  cert.display_name = user.display_name;
  cert.node_id = node_id;
  cert.signing_key = hex_encode(keys->signing_public());
  cert.encryption_key = hex_encode(keys->encryption_public());
  // The other fields must be filled in by now, because later changes would not be covered. The
  // signature is still empty here but set when verify_cert makes these bytes, so they can't depend
  // on it.
  const auto bytes = protocol::cert_signing_bytes(cert);
  cert.signature = hex_encode(keys->sign(bytes));
  return cert;
}

Result<protocol::DeviceCert> own_cert(const NodeContext& ctx) { return own_cert(ctx.db, *ctx.vault, ctx.node_id); }

Result<PeerTrust> rate_peer(const db::Pool& pool, std::string_view own_user_id, std::string_view user_id,
                            std::span<const std::uint8_t> signing_key) {
  auto user = db::users::get_user(pool, user_id);
  if (!user) {
    // A missing row is an answer, not a failure; other database errors are passed on so they
    // aren't mistaken for an unknown peer.
    if (user.error().kind() == AppError::Kind::NotFound) return PeerTrust::Unknown;
    return fail(user.error());
  }
  // Given both ends, std::equal also compares lengths, so a short key is a mismatch. This comes
  // before the id check: the local user's own id with another key is KeyMismatch, not SameUser.
  if (!std::equal(user->ed25519_pubkey.begin(), user->ed25519_pubkey.end(), signing_key.begin(), signing_key.end()))
    return PeerTrust::KeyMismatch;
  return user_id == own_user_id ? PeerTrust::SameUser : PeerTrust::KnownUser;
}

Result<PeerTrust> peer_trust(const db::Pool& pool, const vault::Vault& vault, std::string_view user_id,
                             std::span<const std::uint8_t> signing_key) {
  BC_TRY(auto keys, vault.keys());
  return rate_peer(pool, keys->user_id(), user_id, signing_key);
}

Result<PeerTrust> peer_trust(const NodeContext& ctx, std::string_view user_id,
                             std::span<const std::uint8_t> signing_key) {
  return peer_trust(ctx.db, *ctx.vault, user_id, signing_key);
}

// All or nothing: text that isn't a JSON array, or an array with one element that isn't a string,
// gives an empty list, the same as "[]".
std::vector<std::string> parse_addresses(std::string_view text) {
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : doc) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace bc::net::server

namespace bc::net::client {
namespace {

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Counts the bytes that don't continue a UTF-8 sequence: "é" is C3 A9, and only C3 counts, giving
// 1. The number means something only for valid UTF-8, which verify_cert tests alongside it.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Folds ASCII letters only, which is enough for hex digits.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::expected<CheckedCert, std::string> verify_cert(const protocol::DeviceCert& cert, std::string_view node_id) {
  using E = std::unexpected<std::string>;
  if (!valid_id(cert.user_id) || !valid_id(cert.device_id)) return E("malformed device certificate");
  const std::size_t name_length = code_points(cert.display_name);
  // The limit is in code points, so 64 two-byte letters pass although they take 128 bytes.
  if (!valid_utf8(cert.display_name) || name_length < 1 || name_length > 64) return E("malformed display name");
  if (!same_ignoring_case(cert.node_id, node_id)) return E("the device certificate is for another node");
  const auto signing = hex_decode(cert.signing_key);
  const auto encryption = hex_decode(cert.encryption_key);
  // libsodium reads 32 bytes from the signing key without being told its length, so this must come
  // before the signature check.
  if (!signing || signing->size() != 32 || !encryption || encryption->size() != 32) return E("malformed public key");
  // Bad hex becomes an empty signature, which the length test below refuses.
  const auto signature = hex_decode(cert.signature).value_or(std::vector<std::uint8_t>{});
  const auto bytes = protocol::cert_signing_bytes(cert);
  // The length is tested first because the verify call reads crypto_sign_BYTES bytes from the
  // signature.
  if (signature.size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(signature.data(), bytes.data(), bytes.size(), signing->data()) != 0)
    return E("the device certificate's signature is invalid");
  // The decoded signing key goes along with the certificate, so callers can compare it without
  // reading the hex again.
  CheckedCert out{cert, {}};
  std::copy(signing->begin(), signing->end(), out.signing_key.begin());
  return out;
}

}  // namespace bc::net::client
