/*
 * Converts timestamps between their fields and the text form. Parsing accepts just the
 * fixed-width, lower-case spelling that printing produces for wall times up to 48 bits, which is
 * what lets byte order stand for time order.
 */
#include "util/hlc.hpp"

#include <cstdio>

namespace bc::oplog {
namespace {

// Sets `out` only on success. The caller bounds the length, as digits beyond 16 would shift the
// top bits out.
bool lower_hex(std::string_view s, std::uint64_t& out) {
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return false;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  out = v;
  return true;
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

Result<Hlc> Hlc::parse(std::string_view text) {
  auto refuse = [&] { return fail(AppError::validation("invalid HLC timestamp \"" + std::string(text) + "\"")); };
  const auto d1 = text.find('-');
  if (d1 == std::string_view::npos) return refuse();
  const auto d2 = text.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return refuse();
  const auto wall = text.substr(0, d1);
  const auto counter = text.substr(d1 + 1, d2 - d1 - 1);
  // A third dash lands in the node and is refused by the alphanumeric check.
  const auto node = text.substr(d2 + 1);
  if (node.empty() || node.size() > 64) return refuse();
  for (char c : node)
    if (!is_alnum(c)) return refuse();
  std::uint64_t w = 0, c = 0;
  if (wall.size() != 12 || !lower_hex(wall, w)) return refuse();
  // Four hex digits are at most 16 bits, so the narrowing below loses nothing.
  if (counter.size() != 4 || !lower_hex(counter, c)) return refuse();
  return Hlc{w, static_cast<std::uint16_t>(c), std::string(node)};
}

std::string Hlc::to_string() const {
  // The widest prefix is 16 + 1 + 4 + 1 = 22 characters, so it fits; the node is appended
  // separately because its length is not limited here.
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%012llx-%04x-", static_cast<unsigned long long>(wall_ms),
                              static_cast<unsigned>(counter));
  std::string out(buf, static_cast<std::size_t>(n));
  out += node;
  return out;
}

}  // namespace bc::oplog
