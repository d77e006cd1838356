#pragma once
// OpenSSH certificates (PROTOCOL.certkeys): the parser, the signature check, and the checks a
// host certificate from a trusted authority must pass.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sshkey/keys.hpp"

namespace bc::ssh {

struct Certificate {
  static constexpr std::uint32_t kUser = 1;
  static constexpr std::uint32_t kHost = 2;

  std::string algorithm;  // e.g. "ssh-ed25519-cert-v01@openssh.com"
  PublicKey key;          // the certified key, as a plain key
  std::uint64_t serial = 0;
  std::uint32_t type = 0;
  std::string key_id;
  std::vector<std::string> principals;
  std::uint64_t valid_after = 0;
  std::uint64_t valid_before = 0;
  std::vector<std::pair<std::string, wire::Bytes>> critical_options;
  std::vector<std::pair<std::string, wire::Bytes>> extensions;
  PublicKey signature_key;        // the signing authority's key
  wire::Bytes signature;          // the signature blob: string algorithm, string signature
  wire::Bytes blob;               // the whole certificate
  std::size_t signed_length = 0;  // bytes of `blob` the signature covers
};

// True for the "*-cert-v01@openssh.com" algorithm names.
bool is_certificate_algorithm(std::string_view name);
// The plain host-key algorithm a certificate algorithm is negotiated for:
// "rsa-sha2-512-cert-v01@openssh.com" -> "rsa-sha2-512"; unknown names give an empty text.
std::string plain_host_key_algorithm(std::string_view cert_algorithm);
// The certificate host-key algorithms offered when a trusted authority applies, in preference
// order (the certificate forms of the client's seven default host-key algorithms).
const std::vector<std::string>& certificate_host_key_algorithms();
// The plain host-key algorithms to offer a server whose keys of `trusted_types` (key types as
// stored, e.g. "ssh-rsa") are trusted: the algorithms of those types first, in the given order,
// then the client's other defaults, comma-separated. A server that also has a key of another
// type then still presents the trusted one. Empty when no type is trusted (the defaults apply).
std::string preferred_host_key_algorithms(std::span<const std::string> trusted_types);

// Parses a certificate blob. The error is a short reason.
Result<Certificate> parse_certificate(std::span<const std::uint8_t> blob);

// Verifies the authority's signature over the certificate's signed part (Ed25519, ECDSA over the
// NIST curves, RSA with SHA-256 or SHA-512). SHA-1 RSA signatures are refused, as OpenSSH does.
bool verify_certificate_signature(const Certificate& cert);

// True for a principal that names every host: a pattern-list piece made of wildcards only ("*").
bool is_wildcard_principal(std::string_view principal);

// The checks of a host certificate whose authority is trusted, in order; the reason of the first
// that fails, or nothing when all pass. A certificate with a wildcard principal is refused whatever
// else it lists. `principal_matches(pattern)` decides one principal.
std::optional<std::string> check_host_certificate(const Certificate& cert, std::span<const std::string> trusted_cas,
                                                  std::string_view host, std::uint64_t now,
                                                  const std::function<bool(std::string_view)>& principal_matches);

}  // namespace bc::ssh
