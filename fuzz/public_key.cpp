// Public keys and fingerprints as the trust store reads them: the first byte picks the form
// (0: an OpenSSH public-key line, 1: a key blob, 2: a fingerprint text, 3: Base64), the rest is
// the input. Whatever is accepted must survive its own text form unchanged.
#include "sshkey/keys.hpp"
#include "sshkey/wire.hpp"
#include "support/check.hpp"

using namespace bc::ssh;

namespace {

void round_trip(const PublicKey& key) {
  auto again = parse_public_key(key.openssh_text() + " a comment");
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->blob == key.blob && again->algorithm == key.algorithm);
  auto digest = parse_fingerprint(key.fingerprint());
  FUZZ_CHECK(digest.has_value() && *digest == fingerprint_digest(key.blob));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  const auto text = bc::fuzz::text(input);
  switch (data[0] % 4) {
    case 0:
      if (auto key = parse_public_key(text)) round_trip(*key);
      break;
    case 1:
      if (auto key = key_from_blob(input)) round_trip(*key);
      break;
    case 2:
      if (auto digest = parse_fingerprint(text)) {
        auto again = parse_fingerprint("SHA256:" + wire::base64_unpadded(*digest));
        FUZZ_CHECK(again && *again == *digest);
      }
      break;
    case 3:
      if (auto bytes = wire::base64_decode(text)) {
        auto again = wire::base64_decode(wire::base64(*bytes));
        FUZZ_CHECK(again && *again == *bytes);
        auto unpadded = wire::base64_decode(wire::base64_unpadded(*bytes));
        FUZZ_CHECK(unpadded && *unpadded == *bytes);
      }
      break;
  }
  return 0;
}
