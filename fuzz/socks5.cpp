// A dynamic forward's SOCKS5 exchange with a hostile client: the client's bytes arrive in pieces
// of the sizes the input gives, and the outcome (state, destination, replies, leftover bytes) must
// not depend on how they were cut. The channel's open succeeds or fails as the input says.
//   input: 1 byte (bit 0: the channel opens), then pieces (1 byte length, bytes) to the end
#include "ssh/forward/socks5.hpp"

#include <arpa/inet.h>

#include "support/check.hpp"
#include "util/utf8.hpp"

using bc::ssh::forward::Socks5Server;

namespace {

struct Outcome {
  Socks5Server::State state;
  std::string host;
  std::uint16_t port;
  std::vector<std::uint8_t> output;
  std::vector<std::uint8_t> leftover;
  bool operator==(const Outcome&) const = default;
};

Outcome run(const std::vector<std::span<const std::uint8_t>>& pieces, bool opens) {
  Socks5Server s;
  Outcome o;
  for (auto piece : pieces) {
    s.feed(piece);
    auto out = s.output();
    o.output.insert(o.output.end(), out.begin(), out.end());
    s.consume_output();
    if (s.state() == Socks5Server::State::Connect) {
      s.connect_result(opens);
      auto reply = s.output();
      FUZZ_CHECK(reply.size() == 10);
      o.output.insert(o.output.end(), reply.begin(), reply.end());
      s.consume_output();
      FUZZ_CHECK(s.state() == (opens ? Socks5Server::State::Relay : Socks5Server::State::Failed));
    }
  }
  if (s.state() == Socks5Server::State::Failed) FUZZ_CHECK(s.failure().has_value());
  o.state = s.state();
  o.host = s.host();
  o.port = s.port();
  // A failed exchange takes nothing more: what is left over only counts for a relay.
  if (s.state() == Socks5Server::State::Relay) {
    auto left = s.leftover();
    o.leftover.assign(left.begin(), left.end());
  }
  return o;
}

// The text form of an IPv6 address must be the one inet_ntop writes, but for the deprecated
// IPv4-compatible form (six zero groups), which glibc still prints with a dotted quad.
void check_ipv6_text(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 16) return;
  std::span<const std::uint8_t, 16> a(bytes.data(), 16);
  const bool compat =
      std::all_of(a.begin(), a.begin() + 12, [](std::uint8_t b) { return b == 0; }) && (a[12] != 0 || a[13] != 0);
  if (compat) return;
  char buf[INET6_ADDRSTRLEN];
  FUZZ_CHECK(inet_ntop(AF_INET6, a.data(), buf, sizeof buf) != nullptr);
  FUZZ_CHECK(Socks5Server::ipv6_text(a) == buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bc::fuzz::Script in(data, size);
  const bool opens = in.byte() & 1;
  std::vector<std::span<const std::uint8_t>> pieces;
  std::vector<std::uint8_t> whole;
  while (!in.done()) {
    auto piece = in.piece();
    pieces.push_back(piece);
    whole.insert(whole.end(), piece.begin(), piece.end());
  }
  const Outcome cut = run(pieces, opens);
  const Outcome at_once = run({std::span<const std::uint8_t>(whole)}, opens);
  FUZZ_CHECK(cut == at_once);
  if (cut.state == Socks5Server::State::Relay && cut.host.find(':') == std::string::npos)
    FUZZ_CHECK(bc::valid_utf8(cut.host));
  check_ipv6_text(whole);
  return 0;
}
