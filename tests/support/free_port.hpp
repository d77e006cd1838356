#pragma once
#include <cstdint>

namespace bc::test {

// A loopback TCP port that was free a moment ago.
std::uint16_t free_port();

}  // namespace bc::test
