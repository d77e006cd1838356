// The relay's frame reader on arbitrary bytes: what the relay server reads from anyone who sends
// it a datagram, and what a node's relay link reads from its relay. A frame that reads must
// write back to exactly the bytes it was read from (every frame has one form only).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/relay_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bc::net::relay_wire;
  const std::span<const std::uint8_t> bytes(data, size);
  auto frame = decode(bytes);
  if (!frame) return 0;
  const auto again = encode(*frame);
  if (again.size() != size || !std::equal(again.begin(), again.end(), bytes.begin())) std::abort();
  if (auto* send = std::get_if<Send>(&*frame)) {
    const auto direct = encode_send(send->to, send->datagram);
    if (direct != again) std::abort();
  }
  return 0;
}
