#pragma once
// Public SSH keys as the trust store sees them: the key blob (the key in SSH wire encoding), its
// algorithm name, its OpenSSH text and its SHA-256 fingerprint.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sshkey/wire.hpp"
#include "util/error.hpp"

namespace bc::ssh {

struct PublicKey {
  // The SSH algorithm name that begins the blob, e.g. "ssh-ed25519", "ecdsa-sha2-nistp256".
  std::string algorithm;
  wire::Bytes blob;

  // "<algorithm> <base64 of the blob>", no comment.
  std::string openssh_text() const;
  // fingerprint_of(blob).
  std::string fingerprint() const;

  bool operator==(const PublicKey& o) const { return blob == o.blob; }
};

// Reads a plain (not certificate) public-key blob, checking its structure for the algorithms the
// program knows. The error is a short reason ("unsupported key type ...").
Result<PublicKey> key_from_blob(std::span<const std::uint8_t> blob);

// Parses an OpenSSH public-key line: algorithm, base64 blob, optional comment (dropped). The
// error's text is the reason alone, for "Not a valid SSH public key: {}".
Result<PublicKey> parse_public_key(std::string_view line);

// The SHA-256 digest of a key's bytes: what every fingerprint of a key shows in some form.
std::array<std::uint8_t, 32> fingerprint_digest(std::span<const std::uint8_t> key);

// The SSH key fingerprint, as OpenSSH prints it: "SHA256:" and the unpadded base64 of the blob's
// SHA-256 digest (43 characters).
std::string fingerprint_of(std::span<const std::uint8_t> blob);

// "SHA256:<43 characters>" to its 32 digest bytes; anything else gives no value.
std::optional<std::array<std::uint8_t, 32>> parse_fingerprint(std::string_view text);

}  // namespace bc::ssh
