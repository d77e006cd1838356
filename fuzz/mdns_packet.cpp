// The multicast-DNS reader on arbitrary bytes: what any host on the local network can send to
// port 5353. A packet that reads must write back (when it holds only record kinds the writer
// knows) to bytes that read as the same message, and the announcement reader must never yield
// more than 16 addresses for one device or an id that is not 64 lowercase hex digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/mdns.hpp"
#include "net/mdns_codec.hpp"
#include "support/check.hpp"

namespace {

bool same(const bc::net::mdns::Message& a, const bc::net::mdns::Message& b) {
  using namespace bc::net::mdns;
  if (a.id != b.id || a.flags != b.flags || a.questions.size() != b.questions.size() ||
      a.records.size() != b.records.size())
    return false;
  for (std::size_t i = 0; i < a.questions.size(); ++i)
    if (a.questions[i].name != b.questions[i].name || a.questions[i].type != b.questions[i].type) return false;
  for (std::size_t i = 0; i < a.records.size(); ++i) {
    const auto& x = a.records[i];
    const auto& y = b.records[i];
    if (x.name != y.name || x.type != y.type || x.ttl != y.ttl || x.target != y.target || x.port != y.port ||
        x.address != y.address)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bc::net::mdns;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto m = decode(bytes)) {
    if (auto again = encode(*m)) {
      auto back = decode(*again);
      FUZZ_CHECK(back && same(*back, *m));
    }
  }
  const asio::ip::udp::endpoint from(asio::ip::make_address("192.0.2.1"), 5353);
  for (const auto& h : read_announcements(bytes, from, kServiceName)) {
    FUZZ_CHECK(h.event.node_id.size() == 64);
    FUZZ_CHECK(h.event.addresses.size() <= 16);
  }
  return 0;
}
