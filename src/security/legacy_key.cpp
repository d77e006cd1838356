#include "security/legacy_key.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "security/keyfile.hpp"
#include "util/text.hpp"

namespace bc::security {
namespace {

// "vault.key" is a 64-character hex line; a larger file is not one.
constexpr std::size_t kMaxLegacyFile = 4096;

std::optional<SecretString> read_legacy_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  SecretString buf(kMaxLegacyFile + 1);
  std::size_t n = 0;
  while (n < buf.size()) {
    const ssize_t r = ::read(fd, buf.data() + n, buf.size() - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<std::size_t>(r);
  }
  ::close(fd);
  if (n > kMaxLegacyFile) return std::nullopt;
  buf.truncate(n);
  return buf;
}

}  // namespace

std::optional<SecretBytes> load_legacy_vault_key(KeyStore& store, const std::filesystem::path& data_dir) {
  std::optional<SecretString> text = store.load_legacy_vault_key();
  if (!text) text = read_legacy_file(data_dir / "vault.key");
  if (!text) return std::nullopt;
  auto key = decode_secret_hex(text::trim(text->view()));
  if (!key || key->size() != 32) return std::nullopt;
  return key;
}

}  // namespace bc::security
