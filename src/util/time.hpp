#pragma once
#include <chrono>
#include <cstdint>

namespace bc {

// Wall clock in Unix epoch milliseconds; 0 when the clock reads before 1970.
inline std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace bc
