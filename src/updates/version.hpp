#pragma once
// Semantic versions (MAJOR.MINOR.PATCH with optional pre-release and build parts) and their
// precedence: the rule that decides whether a release offered by the update server is newer
// than the running program.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc::updates {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
};

// Longest version text accepted.
inline constexpr std::size_t kMaxVersionText = 128;

// Parses strict semantic-version text; a build part ("+...") is checked and dropped. None for
// anything else (leading zeros, empty identifiers, a "v" prefix, over-long text).
std::optional<Version> parse_version(std::string_view text);

// Precedence order: numbers first, then a release above its pre-releases, then the pre-release
// identifiers one by one (numeric ones by value and below alphanumeric ones, the rest by ASCII).
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace bc::updates
