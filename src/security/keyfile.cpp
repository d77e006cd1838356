/*
 * Writes, opens and replaces the file that holds the identity secret, either as plain hex or
 * sealed with a key derived from a password. Writing builds the whole JSON text in a wiping buffer
 * and hands it to replace_file, which swaps it in by rename so that the old file stays until the
 * new one is complete. Reading goes the other way: parse_key_file checks the structure, the hex is
 * decoded, and for a password file the key is derived again from the stored salt and parameters
 * before decryption. A staged file for one user can later be promoted to be the main key file.
 */
#include "security/keyfile.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "util/small_file.hpp"
#include "util/strict_json.hpp"
#include "vault/labels.hpp"

namespace bc::security {
namespace fs = std::filesystem;

namespace {

// Associated data of the sealed secret: names the file's purpose and format version.
constexpr std::string_view kKeyFileLabel = labels::kIdentityFile;

constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = crypto_aead_chacha20poly1305_IETF_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_chacha20poly1305_IETF_ABYTES;
constexpr std::size_t kFileKeySize = 32;
// A key file is a few hundred bytes; anything much larger is not one of ours.
constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

AppError corrupt() { return AppError::crypto("the key file is corrupt"); }

std::string os_error(int err) { return std::strerror(err); }

// Takes both letter cases although Writer produces only lower case. 'b' gives 1 + 10 = 11, and -1
// marks a character that is not a hex digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The members of a key file, still as hex text. Only the fields belonging to `kind` are filled;
// lengths and hex digits are checked later, by open_key_file_text.
struct ParsedFile {
  enum class Kind { None, Argon2id } kind = Kind::None;
  SecretBytes secret_hex;  // None
  KdfParams kdf;           // Argon2id
  SecretBytes salt_hex, nonce_hex, ciphertext_hex;
};

// Returns nothing on the first structural fault, which the caller reports as a corrupt file. A
// required member that is absent or duplicated refuses the file, so there is no choosing between
// two values.
std::optional<ParsedFile> parse_key_file(std::string_view text) {
  std::vector<strict_json::Member> members;
  if (!strict_json::read_object(text, members)) return std::nullopt;
  bool dup = false;
  auto required_string = [&](std::string_view name) -> std::optional<SecretBytes> {
    const strict_json::Member* m = strict_json::find_member(members, name, dup);
    if (!m || dup) return std::nullopt;
    return strict_json::as_string(m->raw);
  };
  auto protection = required_string("protection");
  if (!protection) return std::nullopt;
  ParsedFile out;
  if (protection->view() == "none") {
    out.kind = ParsedFile::Kind::None;
  } else if (protection->view() == "argon2id") {
    out.kind = ParsedFile::Kind::Argon2id;
  } else {
    return std::nullopt;
  }
  // "version" is required and must be an unsigned 32-bit number; its value is not compared.
  const strict_json::Member* version = strict_json::find_member(members, "version", dup);
  if (!version || dup || !strict_json::as_u32(version->raw)) return std::nullopt;

  if (out.kind == ParsedFile::Kind::None) {
    auto secret = required_string("secret");
    if (!secret) return std::nullopt;
    out.secret_hex = std::move(*secret);
    return out;
  }
  const strict_json::Member* kdf = strict_json::find_member(members, "kdf", dup);
  if (!kdf || dup) return std::nullopt;
  std::vector<strict_json::Member> kdf_members;
  if (!strict_json::read_object(kdf->raw, kdf_members)) return std::nullopt;
  // The two arrays run in parallel: names[k] is stored through fields[k], so their order must stay
  // the same.
  std::uint32_t* fields[] = {&out.kdf.m_kib, &out.kdf.t, &out.kdf.p};
  const char* names[] = {"m_kib", "t", "p"};
  for (int k = 0; k < 3; ++k) {
    const strict_json::Member* m = strict_json::find_member(kdf_members, names[k], dup);
    if (!m || dup) return std::nullopt;
    auto v = strict_json::as_u32(m->raw);
    if (!v) return std::nullopt;
    *fields[k] = *v;
  }
  auto salt = required_string("salt");
  auto nonce = required_string("nonce");
  auto ciphertext = required_string("ciphertext");
  if (!salt || !nonce || !ciphertext) return std::nullopt;
  out.salt_hex = std::move(*salt);
  out.nonce_hex = std::move(*nonce);
  out.ciphertext_hex = std::move(*ciphertext);
  return out;
}

// ---- file helpers ------------------------------------------------------------------------

Status sync_directory(const fs::path& dir) {
  // A rename survives a crash reliably only once the directory holding the name is synced as well.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(AppError::io(os_error(errno)));
  const int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(AppError::io(os_error(err)));
  return {};
}

// A write may take only part of the data. With 300 bytes of which 200 are taken, the next round
// starts at offset 200 with 100 left; an interrupted call is simply repeated.
Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io(os_error(errno)));
    }
    off += static_cast<std::size_t>(w);
  }
  return {};
}

// Creates `tmp` fresh (never through a link, never reusing someone else's file) with mode 0600
// before any byte is written, writes and syncs it, and renames it over `target`. On failure the
// temporary file is removed.
Status replace_file(const fs::path& dir, const fs::path& tmp, const fs::path& target,
                    std::span<const std::uint8_t> bytes) {
  // Clears a leftover from an earlier interrupted run, since O_EXCL below refuses an existing
  // name. Having nothing to remove is the normal case.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(AppError::io(os_error(errno)));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(AppError::io(os_error(errno)));
  // The error argument is built before this body runs, so it holds the errno of the failed step
  // and not one set by the close or unlink here.
  auto fail_and_clean = [&](AppError e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  // The umask may have narrowed the mode; the owner must be able to read and write it.
  if (::fchmod(fd, 0600) != 0) return fail_and_clean(AppError::io(os_error(errno)));
  if (auto w = write_all(fd, bytes); !w) return fail_and_clean(w.error());
  // Must come before the rename; otherwise a crash could leave the target name pointing at
  // contents that never reached the disk.
  if (::fsync(fd) != 0) return fail_and_clean(AppError::io(os_error(errno)));
  // This branch does not use fail_and_clean, because that would close the same descriptor a second
  // time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(AppError::io(os_error(err)));
  }
  // Replaces the target in one step, so a reader finds either the old file or the whole new one.
  // It needs both names on the same file system, which write_key_file ensures by putting them in
  // one directory.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(AppError::io(os_error(err)));
  }
  // A failure here is reported although the target has already been replaced.
  return sync_directory(dir);
}

// Appends without ever reallocating: `out` was sized for the whole file up front.
struct Writer {
  SecretBytes buf;
  // Bytes filled so far; the rest of buf is unused space and must not be written to the file.
  std::size_t n = 0;
  explicit Writer(std::size_t cap) : buf(cap) {}
  void put(std::string_view s) {
    if (n + s.size() > buf.size()) std::abort();  // sizing bug, never reached
    std::memcpy(buf.data() + n, s.data(), s.size());
    n += s.size();
  }
  // Two characters per byte, high half first: 0xa5 becomes "a5".
  void put_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    if (n + bytes.size() * 2 > buf.size()) std::abort();
    for (auto b : bytes) {
      buf.data()[n++] = static_cast<std::uint8_t>(digits[b >> 4]);
      buf.data()[n++] = static_cast<std::uint8_t>(digits[b & 0x0f]);
    }
  }
  void put_u32(std::uint32_t v) {
    char tmp[16];
    // The largest 32-bit value has ten digits, so 16 characters are enough and ec needs no check.
    auto [p, ec] = std::to_chars(tmp, tmp + sizeof tmp, v);
    put(std::string_view(tmp, static_cast<std::size_t>(p - tmp)));
  }
};

}  // namespace

// Empty text decodes to an empty result and not to a failure, so callers that need a certain
// length must check it themselves.
std::optional<SecretBytes> decode_secret_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  SecretBytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "3f" gives 3 * 16 + 15 = 63.
    out.data()[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

SecretBytes encode_secret_hex(std::span<const std::uint8_t> bytes) {
  // The capacity is exactly what put_hex fills, so the buffer can be returned whole without
  // trimming.
  Writer w(bytes.size() * 2);
  w.put_hex(bytes);
  // A member is not moved implicitly on return, so the move is spelled out.
  return std::move(w.buf);
}

// The same password, salt and parameters must give the same key again, so a file can be opened
// only with the values stored in it. Parameters are checked before any memory is taken for the
// derivation.
Result<SecretBytes> derive_key_file_key(std::string_view password, std::span<const std::uint8_t> salt,
                                        const KdfParams& params) {
  // The lower bounds are Argon2's own; the upper ones keep a hostile file from exhausting memory
  // or time, and the lane bound is what libsodium's single-lane implementation can compute.
  const char* bad = nullptr;
  // The first test that matches chooses the message, so the order matters. With p = 2 and m_kib =
  // 8, 8 is below 8 * 2 = 16, and the answer is about memory and not about lanes.
  if (params.p < 1)
    bad = "too few lanes";
  else if (params.p > 16'777'215)
    bad = "too many lanes";
  else if (params.m_kib < 8 || static_cast<std::uint64_t>(params.m_kib) < 8ull * params.p)
    bad = "memory cost is too small";
  else if (params.t < 1)
    bad = "time cost is too small";
  else if (params.m_kib > kMaxKdfMemoryKib)
    bad = "memory cost is too large";
  else if (params.t > kMaxKdfPasses)
    bad = "time cost is too large";
  else if (params.p > kMaxKdfLanes)
    bad = "only one lane is supported";
  if (bad) return fail(AppError::crypto(std::string("bad key derivation parameters: ") + bad));
  // libsodium gets only a pointer to the salt and reads a fixed number of bytes from it, so a
  // shorter one would be read past its end.
  if (salt.size() != crypto_pwhash_argon2id_SALTBYTES)
    return fail(AppError::crypto("key derivation failed: the salt must be 16 bytes long"));

  SecretBytes key(kFileKeySize);
  // The memory cost is stored in KiB while libsodium wants bytes: 8 KiB becomes 8192. It is
  // widened before multiplying, because 4194304 KiB would already wrap to 0 in 32 bits.
  const int rc =
      crypto_pwhash_argon2id(key.data(), key.size(), password.data(), password.size(), salt.data(), params.t,
                             static_cast<std::size_t>(params.m_kib) * 1024u, crypto_pwhash_argon2id_ALG_ARGON2ID13);
  if (rc != 0) return fail(AppError::crypto("key derivation failed: out of memory"));
  return key;
}

Result<SecretBytes> read_key_file(const fs::path& dir, Password password) {
  BC_TRY(auto text, read_small_file(dir / kKeyFileName, kMaxKeyFileSize));
  // No text from the reader counts as a corrupt file, while a failed read passes on its own error.
  if (!text) return fail(corrupt());
  return open_key_file_text(text->view(), password);
}

Result<SecretBytes> open_key_file_text(std::string_view text, Password password) {
  // Repeats the bound used by read_key_file, since this function can also be called directly with
  // text from elsewhere.
  if (text.size() > kMaxKeyFileSize) return fail(corrupt());
  auto parsed = parse_key_file(text);
  if (!parsed) return fail(corrupt());

  // This form needs no key, so the password argument is not looked at. The 64-byte secret must
  // appear as exactly 128 hex digits.
  if (parsed->kind == ParsedFile::Kind::None) {
    auto secret = decode_secret_hex(parsed->secret_hex.view());
    if (!secret || secret->size() != kIdentitySecretSize) return fail(corrupt());
    return std::move(*secret);
  }

  // Asked for only after parsing, so a damaged file is reported as corrupt even when no password
  // was given.
  if (!password) return fail(AppError::validation("Enter your master password"));
  auto salt = decode_secret_hex(parsed->salt_hex.view());
  // Only the hex is checked here; a salt of the wrong length is refused by derive_key_file_key
  // with its own message.
  if (!salt) return fail(corrupt());
  auto nonce = decode_secret_hex(parsed->nonce_hex.view());
  if (!nonce || nonce->size() != kNonceSize) return fail(corrupt());
  auto ciphertext = decode_secret_hex(parsed->ciphertext_hex.view());
  if (!ciphertext) return fail(corrupt());
  BC_TRY(SecretBytes key, derive_key_file_key(*password, salt->span(), parsed->kdf));

  // Without this test the subtraction below would wrap round to a huge size. A ciphertext this
  // short cannot carry a tag, so it is answered like a failed authentication.
  if (ciphertext->size() < kTagSize) return fail(AppError::validation("Wrong master password"));
  SecretBytes plain(ciphertext->size() - kTagSize);
  unsigned long long plain_len = 0;
  // The tag covers the ciphertext and the label, so decryption fails for a wrong password and for
  // altered data alike; the two cannot be told apart, and both get the same message.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, ciphertext->data(),
                                                ciphertext->size(),
                                                reinterpret_cast<const unsigned char*>(kKeyFileLabel.data()),
                                                kKeyFileLabel.size(), nonce->data(), key.data()) != 0)
    return fail(AppError::validation("Wrong master password"));
  plain.truncate(static_cast<std::size_t>(plain_len));
  // The text authenticated but does not hold a secret of the expected size, so this is a matter of
  // the file and not of the password.
  if (plain.size() != kIdentitySecretSize) return fail(corrupt());
  return plain;
}

Status write_key_file(const fs::path& dir, std::string_view target_name, const SecretBytes& secret, Password password) {
  // Room for the longest form with generous slack for the numbers.
  Writer w(512 + secret.size() * 2 + kTagSize * 2);
  if (password) {
    std::uint8_t salt[kSaltSize];
    std::uint8_t nonce[kNonceSize];
    // Fresh values for every write: a new salt gives a new key even for the same password, and the
    // nonce must not repeat under one key.
    randombytes_buf(salt, sizeof salt);
    randombytes_buf(nonce, sizeof nonce);
    // A failed derivation returns before the disk is touched, so an existing key file stays as it
    // was.
    BC_TRY(SecretBytes key, derive_key_file_key(*password, salt, kDefaultKdf));
    // The tag is appended to the encrypted secret: 64 bytes become 80, or 160 hex digits in the
    // file.
    SecretBytes sealed(secret.size() + kTagSize);
    unsigned long long sealed_len = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &sealed_len, secret.data(), secret.size(),
                                                  reinterpret_cast<const unsigned char*>(kKeyFileLabel.data()),
                                                  kKeyFileLabel.size(), nullptr, nonce, key.data()) != 0)
      return fail(AppError::crypto("could not encrypt the key file"));
    sealed.truncate(static_cast<std::size_t>(sealed_len));
    // The member names here and below must match those parse_key_file asks for. The parameters are
    // stored with the file, so older files still open after kDefaultKdf changes.
    w.put("{\n  \"protection\": \"argon2id\",\n  \"version\": 1,\n  \"kdf\": {\n    \"m_kib\": ");
    w.put_u32(kDefaultKdf.m_kib);
    w.put(",\n    \"t\": ");
    w.put_u32(kDefaultKdf.t);
    w.put(",\n    \"p\": ");
    w.put_u32(kDefaultKdf.p);
    w.put("\n  },\n  \"salt\": \"");
    w.put_hex(salt);
    w.put("\",\n  \"nonce\": \"");
    w.put_hex(nonce);
    w.put("\",\n  \"ciphertext\": \"");
    w.put_hex(sealed.span());
    w.put("\"\n}");
  } else {
    w.put("{\n  \"protection\": \"none\",\n  \"version\": 1,\n  \"secret\": \"");
    w.put_hex(secret.span());
    w.put("\"\n}");
  }
  const fs::path target = dir / target_name;
  // promote_staged_key_file leaves names ending in ".tmp" alone, so this suffix keeps its sweep
  // away from a write in progress.
  const fs::path tmp = dir / (std::string(target_name) + ".tmp");
  return replace_file(dir, tmp, target, std::span<const std::uint8_t>(w.buf.data(), w.n));
}

// Moves the staged file of user_id, named after the key file plus a dot and the id, over the main
// key file, then removes the staged files left for other ids.
Status promote_staged_key_file(const fs::path& dir, std::string_view user_id) {
  const std::string staged_name = std::string(kKeyFileName) + "." + std::string(user_id);
  const fs::path staged = dir / staged_name;
  struct stat st {};
  // Having no staged file is not an error; the sweep below still runs.
  if (::stat(staged.c_str(), &st) == 0) {
    // Returning here also skips the sweep, which would otherwise delete the staged file that could
    // not be moved.
    if (::rename(staged.c_str(), (dir / kKeyFileName).c_str()) != 0) return fail(AppError::io(os_error(errno)));
    (void)sync_directory(dir);
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(AppError::io(ec.message()));
  const std::string prefix = std::string(kKeyFileName) + ".";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // unreadable entries are skipped
    const std::string name = it->path().filename().string();
    // The dot in the prefix spares the main file itself: "identity.key" stays and
    // "identity.key.u1" goes.
    if (name.starts_with(prefix) && !name.ends_with(".tmp")) {
      std::error_code rm;
      // A leftover that cannot be removed does not fail the call, since the promotion is already
      // done.
      fs::remove(it->path(), rm);
    }
  }
  return {};
}

// The result is ignored, so a key file that is already gone is no error and other failures go
// unreported.
void delete_key_file(const fs::path& dir) { ::unlink((dir / kKeyFileName).c_str()); }

}  // namespace bc::security
