#include "sshkey/openssh_key.hpp"

#include <sodium.h>

#include <cstring>

#include "sshkey/wire.hpp"
#include "util/secret.hpp"
#include "util/utf8.hpp"

namespace bc::security {
namespace {

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};

// Field layout of each key type's private entry before its comment: 's' = string (or mpint),
// 'b' = one byte. Types not listed still parse; only their comment stays unknown.
const char* private_layout(std::string_view type) {
  if (type == "ssh-ed25519") return "ss";
  if (type == "ssh-rsa") return "ssssss";
  if (type == "ssh-dss") return "sssss";
  if (type == "ecdsa-sha2-nistp256" || type == "ecdsa-sha2-nistp384" || type == "ecdsa-sha2-nistp521") return "sss";
  if (type == "sk-ssh-ed25519@openssh.com") return "ssbss";
  if (type == "sk-ecdsa-sha2-nistp256@openssh.com") return "sssbss";
  return nullptr;
}

// The comment of an unencrypted private section, when the key type is one we know.
std::optional<std::string> read_comment(std::span<const std::uint8_t> section, ParseFailure& failure, bool& ok) {
  ok = false;
  ssh::wire::Reader r(section);
  const auto check1 = r.u32();
  const auto check2 = r.u32();
  if (!check1 || !check2) {
    failure.message = "the private section is truncated";
    return std::nullopt;
  }
  if (*check1 != *check2) {
    failure.message = "the private section's check values differ";
    return std::nullopt;
  }
  ok = true;
  const auto type = r.text();
  if (!type) return std::nullopt;
  const char* layout = private_layout(*type);
  if (!layout) return std::nullopt;
  for (const char* f = layout; *f; ++f) {
    if (*f == 's' ? !r.string() : !r.u8()) return std::nullopt;
  }
  const auto comment = r.text();
  if (!comment || !valid_utf8(*comment)) return std::nullopt;
  return std::string(*comment);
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

  const std::span<const std::uint8_t> bytes = raw.span();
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

  if (!key.encrypted()) {
    bool ok = false;
    key.comment = read_comment(*section, failure, ok);
    if (!ok) return std::nullopt;
  }
  return key;
}

std::string ssh_public_key_line(const OpenSshKey& key) {
  std::string line = key.key_type + " " + ssh::wire::base64(key.public_blob);
  if (key.comment && !key.comment->empty()) line += " " + *key.comment;
  return line;
}

}  // namespace bc::security
