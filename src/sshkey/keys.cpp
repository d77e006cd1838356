#include "sshkey/keys.hpp"

#include <sodium.h>

#include <cctype>

namespace bc::ssh {

namespace {

bool is_ecdsa_name(std::string_view alg, std::string_view* curve) {
  for (std::string_view c : {"nistp256", "nistp384", "nistp521"}) {
    if (alg == std::string("ecdsa-sha2-") + std::string(c)) {
      *curve = c;
      return true;
    }
  }
  return false;
}

// Checks the fields that follow the algorithm name of a plain key blob.
bool key_fields_ok(std::string_view alg, wire::Reader& r) {
  std::string_view curve;
  if (alg == "ssh-ed25519") {
    auto pk = r.string();
    return pk && pk->size() == 32;
  }
  if (alg == "sk-ssh-ed25519@openssh.com") {
    auto pk = r.string();
    auto app = r.string();
    return pk && pk->size() == 32 && app;
  }
  if (alg == "ssh-rsa") {
    auto e = r.string();
    auto n = r.string();
    return e && n && !e->empty() && !n->empty();
  }
  if (alg == "ssh-dss") {
    for (int i = 0; i < 4; ++i)
      if (!r.string()) return false;
    return true;
  }
  if (is_ecdsa_name(alg, &curve)) {
    auto c = r.text();
    auto q = r.string();
    return c && *c == curve && q && !q->empty();
  }
  if (alg == "sk-ecdsa-sha2-nistp256@openssh.com") {
    auto c = r.text();
    auto q = r.string();
    auto app = r.string();
    return c && *c == "nistp256" && q && app;
  }
  return false;
}

}  // namespace

std::array<std::uint8_t, 32> fingerprint_digest(std::span<const std::uint8_t> key) {
  static_assert(crypto_hash_sha256_BYTES == 32);
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), key.data(), key.size());
  return digest;
}

std::string fingerprint_of(std::span<const std::uint8_t> blob) {
  return "SHA256:" + wire::base64_unpadded(fingerprint_digest(blob));
}

std::string PublicKey::openssh_text() const { return algorithm + " " + wire::base64(blob); }

std::string PublicKey::fingerprint() const { return fingerprint_of(blob); }

Result<PublicKey> key_from_blob(std::span<const std::uint8_t> blob) {
  wire::Reader r(blob);
  auto alg = r.text();
  if (!alg) return fail(AppError::validation("the key data is truncated"));
  if (!key_fields_ok(*alg, r)) {
    if (r.failed()) return fail(AppError::validation("the key data is truncated"));
    return fail(AppError::validation("unsupported key type " + std::string(*alg)));
  }
  if (!r.empty()) return fail(AppError::validation("the key data has trailing bytes"));
  return PublicKey{std::string(*alg), wire::Bytes(blob.begin(), blob.end())};
}

Result<PublicKey> parse_public_key(std::string_view line) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  auto skip = [&](std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    return s;
  };
  auto word = [&](std::string_view& s) {
    s = skip(s);
    std::size_t n = 0;
    while (n < s.size() && !is_space(s[n])) ++n;
    auto w = s.substr(0, n);
    s.remove_prefix(n);
    return w;
  };
  std::string_view rest = line;
  auto alg = word(rest);
  auto data = word(rest);
  if (alg.empty()) return fail(AppError::validation("the text is empty"));
  if (data.empty()) return fail(AppError::validation("the key data is missing"));
  auto blob = wire::base64_decode(data);
  if (!blob) return fail(AppError::validation("the key data is not base64"));
  BC_TRY(auto key, key_from_blob(*blob));
  if (key.algorithm != alg)
    return fail(
        AppError::validation("the key type " + std::string(alg) + " does not match its data (" + key.algorithm + ")"));
  return key;
}

std::optional<std::array<std::uint8_t, 32>> parse_fingerprint(std::string_view text) {
  constexpr std::string_view prefix = "SHA256:";
  if (!text.starts_with(prefix)) return std::nullopt;
  auto bytes = wire::base64_decode(text.substr(prefix.size()));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace bc::ssh
