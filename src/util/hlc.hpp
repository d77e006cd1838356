#pragma once
// Hybrid logical clock timestamps. The text form (12 hex digits of wall time, "-", 4 hex digits of
// counter, "-", node) is what is stored and sent; its byte order is the timestamp order.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace bc::oplog {

// Largest wall time a timestamp issued from the physical clock may carry (12 hex digits).
inline constexpr std::uint64_t kHlcMaxWall = (std::uint64_t{1} << 48) - 1;

struct Hlc {
  std::uint64_t wall_ms = 0;
  std::uint16_t counter = 0;
  std::string node;

  // Reads the text form; anything else fails with `invalid HLC timestamp "{text}"`.
  static Result<Hlc> parse(std::string_view text);
  std::string to_string() const;

  // Orders by (wall_ms, counter) only; the node never takes part in clock comparisons.
  friend std::strong_ordering compare_time(const Hlc& a, const Hlc& b) {
    if (auto c = a.wall_ms <=> b.wall_ms; c != 0) return c;
    return a.counter <=> b.counter;
  }
  bool operator==(const Hlc&) const = default;
};

}  // namespace bc::oplog
