// The SSH agent's answer to a request for its identities (one message without its length), and
// each identity's blob read as the authentication reads it: a plain key or a certificate.
#include "ssh/engine/agent.hpp"
#include "sshkey/cert.hpp"
#include "sshkey/keys.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto ids = bc::ssh::agent::parse_identities_answer(std::span<const std::uint8_t>(data, size));
  if (!ids) {
    FUZZ_CHECK(!ids.error().detail().empty());
    return 0;
  }
  std::size_t bytes = 0;
  for (const auto& id : *ids) {
    bytes += 4 + id.blob.size() + 4 + id.comment.size();
    if (auto key = bc::ssh::key_from_blob(id.blob)) FUZZ_CHECK(key->blob == id.blob);
    if (auto cert = bc::ssh::parse_certificate(id.blob)) FUZZ_CHECK(cert->blob == id.blob);
  }
  FUZZ_CHECK(5 + bytes <= size);
  return 0;
}
