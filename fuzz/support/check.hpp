#pragma once
// What every fuzz target shares: a check that aborts (so libFuzzer and the replay both report
// it), and a reader that splits one input into the pieces a target drives its parser with.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace bc::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes numbers and pieces off the front of the input; past its end every read gives zeros and
// empty pieces, so a target's script simply ends.
class Script {
public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data, size) {}
  bool done() const { return pos_ >= data_.size(); }
  std::uint8_t byte() { return done() ? 0 : data_[pos_++]; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) << 16 | u16(); }
  // A piece whose length is the next byte (or two with `wide`).
  std::span<const std::uint8_t> piece(bool wide = false) {
    std::size_t n = wide ? u16() : byte();
    return bytes(n);
  }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, data_.size() - std::min(pos_, data_.size()));
    auto out = data_.subspan(std::min(pos_, data_.size()), n);
    pos_ += n;
    return out;
  }
  std::span<const std::uint8_t> rest() { return bytes(data_.size()); }

private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

inline std::string_view text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace bc::fuzz
