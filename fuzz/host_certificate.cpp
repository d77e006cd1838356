// A host certificate as a server presents it: parsed, its signature checked, and the checks of a
// trusted authority run against a host name and a time taken from the input.
//   input: 8 bytes of time, 1 byte of host-name length, the host name, the certificate blob
#include "db/known_hosts.hpp"
#include "ssh/session/hostkey.hpp"
#include "sshkey/cert.hpp"
#include "support/check.hpp"

using namespace bc::ssh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bc::fuzz::Script in(data, size);
  const std::uint64_t now = static_cast<std::uint64_t>(in.u32()) << 32 | in.u32();
  const std::string host(bc::fuzz::text(in.piece()));
  const auto blob = in.rest();

  auto cert = parse_certificate(blob);
  if (!cert) return 0;
  FUZZ_CHECK(is_certificate_algorithm(cert->algorithm));
  FUZZ_CHECK(cert->signed_length <= cert->blob.size());
  FUZZ_CHECK(std::equal(cert->blob.begin(), cert->blob.end(), blob.begin(), blob.end()));
  auto again = parse_certificate(cert->blob);
  FUZZ_CHECK(again && again->key.blob == cert->key.blob && again->principals == cert->principals);

  const bool signed_ok = verify_certificate_signature(*cert);
  const std::vector<std::string> trusted = {cert->signature_key.fingerprint()};
  auto reason = check_host_certificate(*cert, trusted, host, now, [&](std::string_view principal) {
    return bc::db::known_hosts::host_matches(principal, host, 0);
  });
  if (!reason) FUZZ_CHECK(signed_ok && cert->type == Certificate::kHost);

  ServerHostKey key;
  key.key = cert->key;
  key.cert = *cert;
  auto accepted = accept_by_certificate(key, trusted, host, now);
  FUZZ_CHECK(accepted.has_value() == !reason.has_value());
  return 0;
}
