// The identity key file's text ("identity.key"), as the unlock reads it: without a password, and
// with one when the file's key derivation is cheap enough to run on every input (a file that
// asks for more is refused or costs the same with any password, and is covered by its own test).
#include "security/keyfile.hpp"
#include "support/check.hpp"
#include "util/strict_json.hpp"

namespace {

bool cheap_kdf(std::string_view text) {
  std::vector<bc::strict_json::Member> members, kdf;
  if (!bc::strict_json::read_object(text, members)) return false;
  bool dup = false;
  auto* m = bc::strict_json::find_member(members, "kdf", dup);
  if (!m || !bc::strict_json::read_object(m->raw, kdf)) return false;
  for (const char* name : {"m_kib", "t"}) {
    auto* v = bc::strict_json::find_member(kdf, name, dup);
    if (!v) return false;
    auto n = bc::strict_json::as_u32(v->raw);
    if (!n || *n > (name[0] == 'm' ? 64u : 2u)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = bc::fuzz::as_text(data, size);
  auto plain = bc::security::open_key_file_text(text, std::nullopt);
  if (plain) FUZZ_CHECK(plain->size() == bc::security::kIdentitySecretSize);
  if (cheap_kdf(text)) {
    auto sealed = bc::security::open_key_file_text(text, std::string_view("correct horse"));
    if (sealed) FUZZ_CHECK(sealed->size() == bc::security::kIdentitySecretSize);
    // A file that opens without a password ignores one.
    if (plain) FUZZ_CHECK(sealed && sealed->equals(*plain));
  }
  return 0;
}
