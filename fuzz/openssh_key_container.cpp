// The decoded "openssh-key-v1" container of an OpenSSH private key, so the fuzzer works on the
// container's fields rather than on Base64. Whatever the container reader decides, the text
// reader must decide the same for the same bytes armoured.
#include "sshkey/openssh_key.hpp"
#include "sshkey/wire.hpp"
#include "support/check.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  bc::security::ParseFailure failure;
  auto key = bc::security::parse_openssh_key_container(bytes, failure);
  if (key) {
    FUZZ_CHECK(bc::valid_utf8(key->key_type));
    if (key->comment) FUZZ_CHECK(bc::valid_utf8(*key->comment));
    FUZZ_CHECK(key->encrypted() || key->cipher == "none");
  } else {
    FUZZ_CHECK(!failure.message.empty());
  }

  std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  const auto b64 = bc::ssh::wire::base64(bytes);
  for (std::size_t i = 0; i < b64.size(); i += 70) text += b64.substr(i, 70) + "\n";
  text += "-----END OPENSSH PRIVATE KEY-----\n";
  bc::security::ParseFailure text_failure;
  auto from_text = bc::security::parse_openssh_private_key(text, text_failure);
  FUZZ_CHECK(from_text.has_value() == key.has_value());
  if (key) {
    FUZZ_CHECK(from_text->public_blob == key->public_blob);
    FUZZ_CHECK(from_text->cipher == key->cipher);
    FUZZ_CHECK(from_text->comment == key->comment);
  } else {
    FUZZ_CHECK(text_failure.message == failure.message);
  }
  return 0;
}
