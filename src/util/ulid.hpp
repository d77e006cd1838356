#pragma once
#include <cstdint>
#include <string>

namespace bc {

// A new ULID: 48-bit millisecond time and 80 random bits in Crockford base32 (26 characters).
// Ids made within one millisecond by this process increase monotonically.
std::string new_ulid();
std::string ulid_from(std::int64_t ms, const std::uint8_t random[10]);

}  // namespace bc
