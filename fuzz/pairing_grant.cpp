// The pairing grant's reader on arbitrary bytes (what a device opens after a pairing exchange, a
// text the other device chose), and the readers of the exchange's small texts: a typed code and
// a nonce. A grant that reads must write back to text that reads as the same grant; a code that
// normalises is 12 alphabet symbols and normalises to itself; a nonce that reads is 32 bytes.
#include "net/pairing_grant.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/pairing.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bc::net::pairing;
  const std::string_view text = bc::fuzz::as_text(data, size);
  if (auto grant = decode_grant(text)) {
    FUZZ_CHECK(grant->team_keys.size() <= kMaxGrantedKeys);
    FUZZ_CHECK(grant->team_ops.size() <= kMaxGrantedOps);
    const bc::SecretBytes again_text = encode_grant(*grant);
    auto again = decode_grant(again_text.view());
    FUZZ_CHECK(again && same_grant(*again, *grant));
  }
  if (auto code = normalize_code(text)) {
    FUZZ_CHECK(code->size() == kCodeLength);
    for (char c : *code) FUZZ_CHECK(kAlphabet.find(c) != std::string_view::npos);
    FUZZ_CHECK(normalize_code(*code) == code);
    FUZZ_CHECK(normalize_code(display_form(*code)) == code);
  }
  if (auto nonce = decode_nonce(text)) FUZZ_CHECK(nonce->size() == kNonceSize && size == 2 * kNonceSize);
  return 0;
}
