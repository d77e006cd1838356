/*
 * Turns old hex text into a 32-byte key, taking the text from the key store first and from a file
 * in the data directory otherwise.
 */
#include "security/legacy_key.hpp"

#include "security/keyfile.hpp"
#include "util/small_file.hpp"
#include "util/text.hpp"

namespace bc::security {
namespace {

// "vault.key" is a 64-character hex line; a larger file is not one.
constexpr std::size_t kMaxLegacyFile = 4096;

std::optional<SecretString> read_legacy_file(const std::filesystem::path& path) {
  auto read = read_small_file(path, kMaxLegacyFile);
  // An error and an empty optional both become none, so a caller can't tell them apart.
  if (!read || !*read) return std::nullopt;
  return std::move(**read);
}

}  // namespace

std::optional<SecretBytes> legacy_vault_key(std::optional<SecretString> text, const std::filesystem::path& data_dir) {
  if (!text) text = read_legacy_file(data_dir / "vault.key");
  if (!text) return std::nullopt;
  auto key = decode_secret_hex(text::trim(text->view()));
  // 64 hex digits give 32 bytes; 62 digits decode well but give 31, so the answer is none.
  if (!key || key->size() != 32) return std::nullopt;
  return key;
}

std::optional<SecretBytes> load_legacy_vault_key(KeyStore& store, const std::filesystem::path& data_dir) {
  return legacy_vault_key(store.load_legacy_vault_key(), data_dir);
}

}  // namespace bc::security
