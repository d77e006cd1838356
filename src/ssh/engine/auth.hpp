#pragma once
// Authentication helpers that are pure or run on the blocking pool: the save offer of a password
// prompt, telling an encrypted private key apart, and decoding a private key with libssh.
#include <libssh/libssh.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/secret.hpp"

namespace bc::ssh {

struct HopSpec;

struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

// "Save password to the vault" without a credential, "Update the password saved in \"{}\"" for a
// PASSWORD credential, nothing for KEY and AGENT credentials.
std::optional<std::string> password_save_label(const HopSpec& hop);

// True for an OpenSSH private key with a cipher, a PKCS#8 encrypted key or an encrypted PEM key.
bool is_encrypted_private_key(std::string_view text);

// Decodes an OpenSSH or PEM private key (both texts NUL-terminated); a validation error means the
// file itself is refused (its public part is not its private key). Never prompts: libssh gets
// a passphrase callback that refuses. Blocking (key derivation); run on the blocking pool.
Result<KeyPtr> decode_private_key(const SecretBytes& nul_terminated_text, const SecretBytes* nul_terminated_passphrase);

}  // namespace bc::ssh
