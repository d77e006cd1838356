// The small text forms read from elsewhere: hex (the general decoder and the one into wiping
// storage must agree), HLC timestamps, the UTF-8 check (against ICU's decoder) and the one way
// outside text is made safe to show. The first byte picks the form, the rest is the text.
#include <unicode/utf8.h>

#include "security/keyfile.hpp"
#include "support/check.hpp"
#include "util/hex.hpp"
#include "util/hlc.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace {

bool icu_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

void check_hex(std::string_view text) {
  auto general = bc::hex_decode(text);
  auto secret = bc::security::decode_secret_hex(text);
  FUZZ_CHECK(general.has_value() == secret.has_value());
  if (!general) return;
  FUZZ_CHECK(std::equal(general->begin(), general->end(), secret->span().begin(), secret->span().end()));
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  FUZZ_CHECK(bc::hex_encode(*general) == lower);
  FUZZ_CHECK(bc::security::encode_secret_hex(*general).view() == lower);
}

void check_hlc(std::string_view text) {
  auto hlc = bc::oplog::Hlc::parse(text);
  if (!hlc) return;
  FUZZ_CHECK(hlc->to_string() == text);
  FUZZ_CHECK(hlc->wall_ms <= bc::oplog::kHlcMaxWall);
  // The text order is the time order.
  auto later = *hlc;
  if (later.counter < 0xFFFF) {
    ++later.counter;
    FUZZ_CHECK(compare_time(*hlc, later) < 0);
    FUZZ_CHECK(hlc->to_string().substr(0, 17) < later.to_string().substr(0, 17));
  }
}

void check_visible(std::string_view text) {
  using bc::text::Layout;
  for (auto layout : {Layout::Lines, Layout::Line, Layout::LogLine}) {
    const std::string shown = bc::text::visible(text, layout);
    FUZZ_CHECK(bc::valid_utf8(shown));
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const auto c = static_cast<unsigned char>(shown[i]);
      const bool kept_layout = layout == Layout::Lines && (c == '\n' || c == '\t' || c == '\r');
      FUZZ_CHECK(kept_layout || (c >= 0x20 && c != 0x7F));
      // C1 controls (U+0080..U+009F) never stay.
      if (c == 0xC2 && i + 1 < shown.size()) FUZZ_CHECK(static_cast<unsigned char>(shown[i + 1]) >= 0xA0);
    }
    if (layout == Layout::Lines) {
      // A lone CR could rewrite the line it ends: only CR LF stays.
      for (std::size_t i = 0; i < shown.size(); ++i)
        if (shown[i] == '\r') FUZZ_CHECK(i + 1 < shown.size() && shown[i + 1] == '\n');
    }
  }
  auto trimmed = bc::text::trim(text);
  FUZZ_CHECK(trimmed.size() <= text.size());
  if (bc::valid_utf8(text)) FUZZ_CHECK(bc::text::char_count(trimmed) <= bc::text::char_count(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = bc::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: check_hex(text); break;
    case 1: check_hlc(text); break;
    case 2: FUZZ_CHECK(bc::valid_utf8(text) == icu_valid_utf8(text)); break;
    case 3: check_visible(text); break;
  }
  return 0;
}
