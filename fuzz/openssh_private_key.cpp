// An OpenSSH private key file's text (the armoured "openssh-key-v1" container), as a key file
// picked by the user is read: public blob, cipher, comment and the public-key line.
#include "sshkey/openssh_key.hpp"
#include "sshkey/wire.hpp"
#include "support/check.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bc::security::ParseFailure failure;
  auto key = bc::security::parse_openssh_private_key(bc::fuzz::as_text(data, size), failure);
  if (!key) {
    FUZZ_CHECK(!failure.message.empty());
    return 0;
  }
  FUZZ_CHECK(bc::valid_utf8(key->key_type));
  FUZZ_CHECK(!key->cipher.empty());
  if (key->comment) FUZZ_CHECK(bc::valid_utf8(*key->comment));
  const auto line = bc::security::ssh_public_key_line(*key);
  FUZZ_CHECK(line.starts_with(key->key_type + " "));
  return 0;
}
