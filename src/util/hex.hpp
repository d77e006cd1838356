#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bc {

// Two lower-case digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
inline std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// Either case; odd length or any character that is not a hex digit (a sign, a blank, a non-ASCII
// byte) gives no value.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace bc
