#pragma once
// The host-certificate probe. libssh 0.10 cannot negotiate certificate host keys, so before a hop
// whose host has a trusted authority is connected, a short exchange of our own asks the server
// for its certificate: version exchange, a KEXINIT that offers only the "*-cert-v01@openssh.com"
// host-key algorithms and curve25519, and the ECDH init; the server's reply carries the
// certificate as its host key (K_S). The probe stops there: it proves nothing about the server's
// possession of the key. The real connection is then made by libssh pinned to the certified
// key's algorithm, and the key libssh authenticated must equal the certified key.
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// The pieces of the probe that read the server's bytes, apart from the socket.
namespace probe {

inline constexpr std::size_t kMaxPacket = 256 * 1024;
// The version exchange: lines before the server's version line may add up to this much.
inline constexpr std::size_t kMaxVersionBytes = 16 * 1024;

enum class Cut { More, Packet, Bad };
struct PacketCut {
  Cut status = Cut::More;
  wire::Bytes payload;   // Packet: the payload, without length, padding length and padding
  std::size_t used = 0;  // Packet: bytes of the input the packet took
};
// One unencrypted binary packet from the front of `in`: More while it is incomplete, Bad for a
// length the probe never accepts.
PacketCut cut_packet(std::span<const std::uint8_t> in);

// The certificate algorithm to ask for, from the server's KEXINIT payload (message number
// included): the first of ours the server also offers. None when it offers none of them, no
// curve25519 key exchange, or the payload is malformed.
std::optional<std::string> choose_certificate_algorithm(std::span<const std::uint8_t> kexinit);

// The certificate in the server's ECDH reply payload (message number included), when it is one
// of the negotiated algorithm `chosen`. The error is a short reason.
Result<ProbedCertificate> read_ecdh_reply(std::span<const std::uint8_t> reply, std::string_view chosen);

}  // namespace probe

}  // namespace bc::ssh
