#include "util/ulid.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <mutex>

#include "util/time.hpp"

namespace bc {
namespace {
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

struct Monotonic {
  std::mutex mu;
  std::int64_t last_ms = -1;
  std::array<std::uint8_t, 10> last{};
};
Monotonic& state() {
  static Monotonic m;
  return m;
}
}  // namespace

std::string ulid_from(std::int64_t ms, const std::uint8_t random[10]) {
  std::uint8_t raw[16];
  for (int i = 0; i < 6; ++i) raw[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(ms) >> (40 - 8 * i));
  std::memcpy(raw + 6, random, 10);
  // 128 bits -> 26 base32 digits; the first digit carries the top 3 bits.
  std::string out(26, '0');
  unsigned __int128 v = 0;
  for (auto b : raw) v = (v << 8) | b;
  for (int i = 25; i >= 0; --i) {
    out[i] = kAlphabet[static_cast<unsigned>(v & 31)];
    v >>= 5;
  }
  return out;
}

std::string new_ulid() {
  if (sodium_init() < 0) std::abort();
  auto& st = state();
  std::lock_guard lock(st.mu);
  const std::int64_t ms = now_ms();
  if (ms == st.last_ms) {
    // Same millisecond: increment the random part so ids still sort by creation.
    for (int i = 9; i >= 0; --i)
      if (++st.last[i] != 0) break;
  } else {
    st.last_ms = ms;
    randombytes_buf(st.last.data(), st.last.size());
  }
  return ulid_from(ms, st.last.data());
}

}  // namespace bc
