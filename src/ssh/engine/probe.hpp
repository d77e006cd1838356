#pragma once
// The host-certificate probe. libssh 0.10 cannot negotiate certificate host keys, so before a hop
// whose host has a trusted authority is connected, a short exchange of our own asks the server
// for its certificate: version exchange, a KEXINIT that offers only the "*-cert-v01@openssh.com"
// host-key algorithms and curve25519, and the ECDH init; the server's reply carries the
// certificate as its host key (K_S). The probe stops there: it proves nothing about the server's
// possession of the key. The real connection is then made by libssh pinned to the certified
// key's algorithm, and the key libssh authenticated must equal the certified key.
#include <optional>
#include <string>

#include "ssh/engine/loop.hpp"
#include "sshkey/cert.hpp"

namespace bc::ssh {

struct ProbedCertificate {
  std::string negotiated;  // the certificate algorithm the server chose
  Certificate cert;
};

// Runs the probe over `fd` (a connected socket, closed when the probe ends). No value when the
// server offers no certificate for our algorithms, or the exchange fails or passes `deadline`.
Co<std::optional<ProbedCertificate>> probe_host_certificate(Loop& loop, int fd, Clock::time_point deadline);

}  // namespace bc::ssh
