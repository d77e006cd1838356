// What a server sends the host-certificate probe, read as the probe reads it: lines up to its
// version line, then unencrypted packets; the KEXINIT picks the certificate algorithm and the
// ECDH reply carries the certificate. The input is the server's whole byte stream.
#include <algorithm>

#include "ssh/engine/probe.hpp"
#include "support/check.hpp"

using namespace bc::ssh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  // The version exchange: lines until one starts with "SSH-".
  for (;;) {
    auto nl = std::find(in.begin(), in.end(), std::uint8_t('\n'));
    if (nl == in.end()) return 0;
    const auto line = bc::fuzz::text(in.first(static_cast<std::size_t>(nl - in.begin())));
    if (static_cast<std::size_t>(nl - in.begin()) > probe::kMaxVersionBytes) return 0;
    in = in.subspan(static_cast<std::size_t>(nl - in.begin()) + 1);
    if (line.starts_with("SSH-")) break;
  }
  std::optional<std::string> chosen;
  for (;;) {
    auto cut = probe::cut_packet(in);
    if (cut.status != probe::Cut::Packet) return 0;
    FUZZ_CHECK(cut.used >= 5 + cut.payload.size() && cut.used <= in.size());
    FUZZ_CHECK(cut.payload.size() <= probe::kMaxPacket);
    in = in.subspan(cut.used);
    const auto& p = cut.payload;
    if (p.empty() || p[0] == 1) return 0;
    if (!chosen) {
      if (p[0] != 20) continue;
      chosen = probe::choose_certificate_algorithm(p);
      if (!chosen) return 0;
      FUZZ_CHECK(is_certificate_algorithm(*chosen));
      continue;
    }
    if (p[0] != 31) continue;
    auto reply = probe::read_ecdh_reply(p, *chosen);
    if (reply) {
      FUZZ_CHECK(reply->negotiated == *chosen);
      FUZZ_CHECK(is_certificate_algorithm(reply->cert.algorithm));
    }
    return 0;
  }
}
