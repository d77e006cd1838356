#pragma once
// Big-endian (network order) loads and stores of fixed-width integers, for every byte format the
// program reads or writes: SSH and SFTP messages, SOCKS requests, sealed secrets, signed
// operations. They touch exactly the integer's width at `p`; the caller has checked the bounds.
#include <cstdint>

namespace bc {

constexpr std::uint16_t load_u16_be(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((std::uint16_t{p[0]} << 8) | std::uint16_t{p[1]});
}

constexpr std::uint32_t load_u32_be(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

constexpr std::uint64_t load_u64_be(const std::uint8_t* p) {
  return (std::uint64_t{load_u32_be(p)} << 32) | load_u32_be(p + 4);
}

constexpr void store_u16_be(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

constexpr void store_u32_be(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

constexpr void store_u64_be(std::uint8_t* p, std::uint64_t v) {
  store_u32_be(p, static_cast<std::uint32_t>(v >> 32));
  store_u32_be(p + 4, static_cast<std::uint32_t>(v));
}

}  // namespace bc
