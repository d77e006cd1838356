/*
 * Turns minisign text into fixed-size structs and checks a streamed file against them. Both
 * parsers cut the text into lines, test the comment prefixes and decode Base64 into an array laid
 * out as two algorithm bytes, eight key id bytes, then the key or signature. A Verifier starts its
 * hash when built, takes the file's bytes in order through update, and closes the hash in finish,
 * so one object serves one file.
 */
#include "updates/minisign.hpp"

#include <vector>

namespace bc::updates::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

AppError bad(std::string_view what) { return AppError::crypto(std::string(what)); }

// Strict standard Base64 (padding required, no white space) of exactly `n` bytes.
template <std::size_t N>
bool decode_exact(std::string_view b64, std::array<std::uint8_t, N>& out) {
  // The macro counts a terminating NUL, hence the minus one: 42 bytes take 56 characters, 64 take
  // 88 and 74 take 100.
  if (b64.size() != sodium_base64_ENCODED_LEN(N, sodium_base64_VARIANT_ORIGINAL) - 1) return false;
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // Because an end pointer is passed, libsodium reports success even where it stopped early, so
  // the stop position is compared as well.
  return len == N && end == b64.data() + b64.size();
}

// Splits text into lines at "\n", taking one "\r" before it away; a final line break is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives two lines, but "a\n\n"
  // gives "a" and an empty line, and such an extra line fails the exact counts the parsers ask
  // for.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the last line
    // would repeat forever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Tabs separate the fields minisign writes into a trusted comment; other controls are refused.
bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = id.size(); i-- > 0;) {  // minisign shows the id as a little-endian number
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 15];
  }
  return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  if (text.size() > 1024) return fail(bad("the update key is too long"));
  const auto lines = lines_of(text);
  std::string_view key_line;
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted))
    key_line = lines[1];
  else
    return fail(bad("the update key is not a minisign public key"));
  std::array<std::uint8_t, 42> raw{};
  if (!decode_exact(key_line, raw) || raw[0] != 'E' || raw[1] != 'd')
    return fail(bad("the update key is not a minisign Ed25519 public key"));
  PublicKey k;
  std::copy(raw.begin() + 2, raw.begin() + 10, k.key_id.begin());
  std::copy(raw.begin() + 10, raw.end(), k.key.begin());
  return k;
}

Result<PublicKey> parse_public_key_base64(std::string_view base64) {
  // Base64 never decodes to more bytes than it has characters, so a buffer of the input's size is
  // enough. The longest accepted input, 2048 characters, can yield 1536 bytes, which
  // parse_public_key then refuses as over 1024.
  std::string text(base64.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (base64.size() > 2048 ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), base64.data(), base64.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != base64.data() + base64.size())
    return fail(bad("the update key is not valid Base64"));
  text.resize(len);
  return parse_public_key(text);
}

Result<Signature> parse_signature(std::string_view text) {
  if (text.size() > kMaxSignatureText) return fail(bad("the signature is too long"));
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail(bad("the signature is not a minisign signature"));
  std::array<std::uint8_t, 74> raw{};
  if (!decode_exact(lines[1], raw)) return fail(bad("the signature is not a minisign signature"));
  if (raw[0] != 'E' || raw[1] != 'D') {
    if (raw[0] == 'E' && raw[1] == 'd') return fail(bad("the signature is not prehashed (legacy minisign form)"));
    return fail(bad("the signature uses an unknown algorithm"));
  }
  Signature s;
  std::copy(raw.begin() + 2, raw.begin() + 10, s.key_id.begin());
  std::copy(raw.begin() + 10, raw.end(), s.signature.begin());
  // The prefix is cut off because the global signature covers the comment's text without it;
  // finish appends exactly this string.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  if (has_control(s.trusted_comment)) return fail(bad("the signature's trusted comment holds control characters"));
  if (!decode_exact(lines[3], s.global_signature)) return fail(bad("the signature is not a minisign signature"));
  return s;
}

Verifier::Verifier() { crypto_generichash_blake2b_init(&state_, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX); }

void Verifier::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) crypto_generichash_blake2b_update(&state_, bytes.data(), bytes.size());
}

Status Verifier::finish(const PublicKey& key, const Signature& sig) {
  std::array<std::uint8_t, crypto_generichash_blake2b_BYTES_MAX> digest{};
  // This closes the hash whatever the checks below say, so the object can't take more bytes or
  // finish a second time.
  crypto_generichash_blake2b_final(&state_, digest.data(), digest.size());
  if (sodium_memcmp(sig.key_id.data(), key.key_id.data(), key.key_id.size()) != 0)
    return fail(bad("the package was signed with key " + key_id_text(sig.key_id) + ", not with the update key " +
                    key_id_text(key.key_id)));
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
    return fail(bad("the package's signature does not match its content"));
  // The signed message is the 64 raw signature bytes followed directly by the comment. A comment
  // taken from another signature fails here even though the file signature matched.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return fail(bad("the signature's trusted comment does not verify"));
  return {};
}

}  // namespace bc::updates::minisign
