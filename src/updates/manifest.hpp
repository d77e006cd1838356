#pragma once
// The release document of the update server: the one reader of its bytes. The server answers a
// check with one JSON object, at most kMaxDocument bytes:
//
//   {"version": "1.2.0",                         required, semantic version
//    "notes": "text" | null,                     optional
//    "pub_date": "2026-12-01T10:00:00Z" | null,  optional, RFC 3339
//    "url": "https://host/path",                 required, https only
//    "signature": "<Base64 of the .minisig text>"}  required, prehashed minisign signature
//
// Other members are skipped; a member named twice anywhere, nesting deeper than 16 levels,
// invalid UTF-8 and trailing bytes are refused. A reply of "204 No Content" means no release.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "updates/minisign.hpp"
#include "updates/version.hpp"
#include "util/error.hpp"

namespace bc::updates {

inline constexpr std::size_t kMaxDocument = 64 * 1024;
inline constexpr std::size_t kMaxUrl = 2048;

struct Release {
  std::string version;               // as the server gave it
  Version parsed;                    // the same, for the newer-only rule
  std::optional<std::string> notes;  // as given (possibly blank)
  std::optional<std::int64_t> date_ms;
  std::string url;
  minisign::Signature signature;
};

// Reads a release document. Failures are `Json` errors whose text names the member or the
// position, never echoing the document's bytes.
Result<Release> parse_release(std::string_view document);

// RFC 3339 date-time text as Unix epoch milliseconds (nanoseconds / 1,000,000, truncated toward
// zero). None when the text is not one.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// Whether `url` is an https address with a host, made only of visible ASCII.
bool is_https_url(std::string_view url);

}  // namespace bc::updates
