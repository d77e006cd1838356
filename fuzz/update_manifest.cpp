// Fuzz target: the update server's release document (and the signature text inside it), the one
// reader of bytes from the update server before a package is downloaded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updates/manifest.hpp"
#include "updates/updates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bc::updates;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = parse_release(text)) {
    // What the reader lets through keeps its promises.
    if (!is_https_url(r->url) || r->url.size() > kMaxUrl) std::abort();
    auto again = parse_version(r->version);
    if (!again || compare(*again, r->parsed) != 0) std::abort();
    (void)UpdateInfo::from_release(*r).to_json().dump();
  }
  (void)minisign::parse_signature(text);
  (void)minisign::parse_public_key(text);
  if (auto v = parse_version(text); v && compare(*v, *v) != 0) std::abort();
  (void)parse_rfc3339_ms(text);
  return 0;
}
