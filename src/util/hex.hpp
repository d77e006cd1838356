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
// Either case; odd length, a non-hex pair or any non-ASCII byte gives no value. Each pair is read
// like a number, so "+a" reads as 0x0a (stored files and peers may carry that form).
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace bc
