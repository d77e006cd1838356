// Fuzz target: the update server's release document (and the signature text inside it), the one
// reader of bytes from the update server before a package is downloaded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/check.hpp"
#include "updates/manifest.hpp"
#include "updates/updates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bc::updates;
  const std::string_view text = bc::fuzz::as_text(data, size);
  if (auto r = parse_release(text)) {
    // What the reader lets through keeps its promises.
    FUZZ_CHECK(is_https_url(r->url) && r->url.size() <= kMaxUrl);
    auto again = parse_version(r->version);
    FUZZ_CHECK(again && compare(*again, r->parsed) == 0);
    (void)UpdateInfo::from_release(*r);
  }
  (void)minisign::parse_signature(text);
  (void)minisign::parse_public_key(text);
  if (auto v = parse_version(text)) FUZZ_CHECK(compare(*v, *v) == 0);
  (void)parse_rfc3339_ms(text);
  return 0;
}
