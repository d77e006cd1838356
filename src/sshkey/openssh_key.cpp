#include "sshkey/openssh_key.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "sshkey/wire.hpp"
#include "util/secret.hpp"
#include "util/utf8.hpp"

namespace bc::security {
namespace {

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};

constexpr std::string_view kMismatch = "the file's public key does not match its private key";

// The fields of each key type's private entry after its type name ('s' a string or mpint, 'b' one
// byte), and which of them, by index and in order, follow the type name in its public blob.
struct PrivateLayout {
  std::string_view fields;
  std::string_view public_fields;
};

std::optional<PrivateLayout> private_layout(std::string_view type) {
  if (type == "ssh-ed25519") return PrivateLayout{"ss", "0"};
  if (type == "ssh-rsa") return PrivateLayout{"ssssss", "10"};  // n e d iqmp p q; the public blob is e n
  if (type == "ssh-dss") return PrivateLayout{"sssss", "0123"};
  if (type == "ecdsa-sha2-nistp256" || type == "ecdsa-sha2-nistp384" || type == "ecdsa-sha2-nistp521")
    return PrivateLayout{"sss", "01"};
  if (type == "sk-ssh-ed25519@openssh.com") return PrivateLayout{"ssbss", "01"};
  if (type == "sk-ecdsa-sha2-nistp256@openssh.com") return PrivateLayout{"sssbss", "012"};
  return std::nullopt;
}

// An Ed25519 entry holds the public key and seed || public key. The key that signs is the one its
// seed makes, so both copies of the public key must be that one.
bool ed25519_seed_matches(std::span<const std::uint8_t> seed_and_public, std::span<const std::uint8_t> public_key) {
  if (seed_and_public.size() != crypto_sign_SECRETKEYBYTES || public_key.size() != crypto_sign_PUBLICKEYBYTES)
    return false;
  std::uint8_t derived[crypto_sign_PUBLICKEYBYTES];
  SecretBytes derived_secret(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(derived, derived_secret.data(), seed_and_public.data());
  return std::memcmp(derived, public_key.data(), sizeof derived) == 0 &&
         std::memcmp(seed_and_public.data() + crypto_sign_SEEDBYTES, public_key.data(), sizeof derived) == 0;
}

// Reads an unencrypted private section: its key must be the one of the container's public blob
// (that blob is what the user sees and what the fingerprint names; the private section is what
// logs in). Sets the comment when the key type is one we know.
bool read_private_section(std::span<const std::uint8_t> section, std::span<const std::uint8_t> public_blob,
                          OpenSshKey& key, ParseFailure& failure) {
  ssh::wire::Reader r(section);
  const auto check1 = r.u32();
  const auto check2 = r.u32();
  const auto type = r.text();
  if (!check1 || !check2 || !type) {
    failure.message = "the private section is truncated";
    return false;
  }
  if (*check1 != *check2) {
    failure.message = "the private section's check values differ";
    return false;
  }
  if (ssh::wire::Reader(public_blob).text() != type) {
    failure.message = kMismatch;
    return false;
  }
  const auto layout = private_layout(*type);
  if (!layout) return true;  // not a type we can read: its comment stays unknown

  std::vector<std::span<const std::uint8_t>> fields;
  for (char f : layout->fields) {
    if (f == 's') {
      if (auto s = r.string()) fields.push_back(*s);
    } else {
      r.u8();
    }
  }
  if (r.failed()) {
    failure.message = "the private section is truncated";
    return false;
  }
  ssh::wire::Writer expected;
  expected.string(*type);
  for (char index : layout->public_fields) expected.string(fields[static_cast<std::size_t>(index - '0')]);
  const auto& blob = expected.bytes();
  if (!std::ranges::equal(blob, public_blob) ||
      (*type == "ssh-ed25519" && !ed25519_seed_matches(fields[1], fields[0]))) {
    failure.message = kMismatch;
    return false;
  }
  if (const auto comment = r.text(); comment && valid_utf8(*comment)) key.comment = std::string(*comment);
  return true;
}

}  // namespace

std::optional<OpenSshKey> parse_openssh_private_key(std::string_view text, ParseFailure& failure) {
  if (!text.starts_with(kBegin)) {
    failure.message = "the text does not begin with the OpenSSH private key header";
    return std::nullopt;
  }
  std::string_view body = text.substr(kBegin.size());
  const auto end = body.find(kEnd);
  if (end == std::string_view::npos) {
    failure.message = "the OpenSSH private key footer is missing";
    return std::nullopt;
  }
  // Only white space may follow the footer.
  for (char c : body.substr(end + kEnd.size()))
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      failure.message = "unexpected text after the OpenSSH private key footer";
      return std::nullopt;
    }
  body = body.substr(0, end);

  // The decoded container holds the private section in the clear for unencrypted keys.
  SecretBytes raw(body.size() * 3 / 4 + 3);
  std::size_t raw_len = 0;
  const char* b64_end = nullptr;
  if (sodium_base642bin(raw.data(), raw.size(), body.data(), body.size(), " \t\r\n", &raw_len, &b64_end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      b64_end != body.data() + body.size()) {
    failure.message = "invalid Base64 in the key body";
    return std::nullopt;
  }
  raw.truncate(raw_len);
  return parse_openssh_key_container(raw.span(), failure);
}

std::optional<OpenSshKey> parse_openssh_key_container(std::span<const std::uint8_t> bytes, ParseFailure& failure) {
  if (bytes.size() < kMagic.size() || std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) {
    failure.message = "not an openssh-key-v1 container";
    return std::nullopt;
  }
  ssh::wire::Reader r(bytes.subspan(kMagic.size()));
  const auto cipher = r.text();
  const auto kdf = r.text();
  const auto kdf_options = r.string();
  const auto count = r.u32();
  if (!cipher || !kdf || !kdf_options || !count) {
    failure.message = "the key header is truncated";
    return std::nullopt;
  }
  if (*count != 1) {
    failure.message = "expected exactly one key, found " + std::to_string(*count);
    return std::nullopt;
  }
  const auto public_blob = r.string();
  const auto section = r.string();
  if (!public_blob || !section) {
    failure.message = "the key data is truncated";
    return std::nullopt;
  }
  OpenSshKey key;
  key.cipher = std::string(*cipher);
  if (key.cipher.empty() || kdf->empty()) {
    failure.message = "the key names no cipher or key derivation";
    return std::nullopt;
  }
  if (key.cipher == "none" && *kdf != "none") {
    failure.message = "an unencrypted key must not name a key derivation";
    return std::nullopt;
  }
  ssh::wire::Reader pub(*public_blob);
  const auto type = pub.text();
  if (type && !type->empty() && valid_utf8(*type)) key.key_type = std::string(*type);
  key.public_blob.assign(public_blob->begin(), public_blob->end());

  // An encrypted private section can't be read without its passphrase, which this never asks for.
  if (!key.encrypted() && !read_private_section(*section, *public_blob, key, failure)) return std::nullopt;
  return key;
}

std::string ssh_public_key_line(const OpenSshKey& key) {
  std::string line = key.key_type + " " + ssh::wire::base64(key.public_blob);
  if (key.comment && !key.comment->empty()) line += " " + *key.comment;
  return line;
}

}  // namespace bc::security
