#pragma once
// Reading the public half of an OpenSSH private key ("openssh-key-v1" container) without its
// passphrase: the public-key blob and the cipher sit outside the encrypted section.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bc::security {

struct OpenSshKey {
  std::string key_type;                   // the algorithm name inside the public blob
  std::vector<std::uint8_t> public_blob;  // SSH wire encoding of the public key
  std::string cipher;                     // "none" when the private section is not encrypted
  std::optional<std::string> comment;     // only readable from an unencrypted key
  bool encrypted() const { return cipher != "none"; }
};

struct ParseFailure {
  std::string message;
};

// Parses the armoured text (already trimmed). An unencrypted key is refused unless its private
// section holds the key of its public blob. On failure the message says what was wrong; it never
// contains key material.
std::optional<OpenSshKey> parse_openssh_private_key(std::string_view text, ParseFailure& failure);

// The same for the container's bytes (the Base64 body decoded).
std::optional<OpenSshKey> parse_openssh_key_container(std::span<const std::uint8_t> bytes, ParseFailure& failure);

// "{type} {base64 blob}" and, for a non-empty comment, " {comment}".
std::string ssh_public_key_line(const OpenSshKey& key);

}  // namespace bc::security
