#pragma once
// The device-local vault key of the format before identities existed: 32 bytes as hex text in the
// keychain entry "local-vault-key" or in the file "vault.key". Only read, to seal old secrets again.
#include <filesystem>
#include <optional>

#include "security/state.hpp"
#include "util/secret.hpp"

namespace bc::security {

// The keychain text wins whenever it exists (even when it is unusable); otherwise "vault.key" in
// `data_dir`. Surrounding white space is ignored. None for anything that is not 32 bytes of hex.
std::optional<SecretBytes> load_legacy_vault_key(KeyStore& store, const std::filesystem::path& data_dir);
// The same with the keychain's text already read (none: no entry, or the keychain failed).
std::optional<SecretBytes> legacy_vault_key(std::optional<SecretString> keychain_text,
                                            const std::filesystem::path& data_dir);

}  // namespace bc::security
