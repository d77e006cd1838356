// brindlecrest-relay: the relay server a team runs on a host both its devices can reach.
//
//   brindlecrest-relay [--listen ADDR:PORT]... [--max-nodes N] [--max-nodes-per-address N]
//                      [--rate BYTES_PER_SECOND] [--lease SECONDS]
//
// Without --listen it listens on UDP port 7842 of every IPv4 and IPv6 address. Devices use it
// with the relay mode "Custom" and the relay URL https://HOST (the relay's UDP port is 7842).
// It stops on SIGINT or SIGTERM.
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/signal_set.hpp>
#include <sodium.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/relay_wire.hpp"
#include "relay/server.hpp"

namespace {

using asio::ip::udp;

// Splits the text into host and port, then checks each. In "[::1]:7842" the "]:" is found at index
// 4, so the host is the three characters after the bracket, "::1", and the port starts at index 6.
// Any failure gives nullopt, and the caller prints the message.
std::optional<udp::endpoint> parse_listen(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with("[")) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon is the separator, so everything before it has to parse as an address by
    // itself.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is not a digit, so the end check is what refuses
  // "78x"; an empty port fails through ec. The upper bound keeps the cast to 16 bits below from
  // wrapping 65536 to 0.
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  std::error_code aec;
  // Only a literal address is accepted, as no name is looked up here. The error_code overload
  // reports bad text without throwing.
  const auto address = asio::ip::make_address(std::string(host), aec);
  if (aec) return std::nullopt;
  return udp::endpoint(address, static_cast<std::uint16_t>(value));
}

// Accepts plain decimal digits only: a sign, trailing text, an empty string, a value over 64 bits
// and zero all give nullopt.
std::optional<std::uint64_t> parse_number(const char* text) {
  std::uint64_t v = 0;
  const std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

int usage() {
  std::fprintf(stderr, "usage: brindlecrest-relay [--listen ADDR:PORT]... [--max-nodes N] [--max-nodes-per-address N]\n"
                       "                          [--rate BYTES_PER_SECOND] [--lease SECONDS]\n");
  return 2;
}

// Brackets keep an IPv6 address apart from its port, in the same form that parse_listen reads.
std::string shown(const udp::endpoint& e) {
  return e.address().is_v6() ? "[" + e.address().to_string() + "]:" + std::to_string(e.port())
                             : e.address().to_string() + ":" + std::to_string(e.port());
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  std::vector<udp::endpoint> listen;
  bc::relay::RelayLimits limits;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // Tested before the value check because help takes no value; it exits 0, while the same text
    // after a mistake exits 2.
    if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    }
    if (!value) return usage();
    ++i;
    // Handled before the number parsing, since its value is an address. Each use adds one more
    // endpoint.
    if (arg == "--listen") {
      auto e = parse_listen(value);
      if (!e) {
        std::fprintf(stderr, "brindlecrest-relay: not an address and port: %s\n", value);
        return 2;
      }
      listen.push_back(*e);
      continue;
    }
    const auto n = parse_number(value);
    if (!n) {
      std::fprintf(stderr, "brindlecrest-relay: not a positive number: %s\n", value);
      return 2;
    }
    // A repeated option overwrites the earlier value. The lease is capped while still unsigned, so
    // 70000 becomes 65535 seconds and a huge number cannot turn negative in the signed cast.
    if (arg == "--max-nodes")
      limits.max_nodes = static_cast<std::size_t>(*n);
    else if (arg == "--max-nodes-per-address")
      limits.max_nodes_per_address = static_cast<std::size_t>(*n);
    else if (arg == "--rate")
      limits.bytes_per_second = *n;
    else if (arg == "--lease")
      limits.lease = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*n, 65535)));
    else
      return usage();
  }

  asio::io_context io(1);
  std::shared_ptr<bc::relay::RelayServer> server;
  if (listen.empty()) {
    // Every address of both families; a host without IPv6 still serves IPv4.
    const udp::endpoint v4(asio::ip::address_v4::any(), bc::net::relay_wire::kDefaultPort);
    const udp::endpoint v6(asio::ip::address_v6::any(), bc::net::relay_wire::kDefaultPort);
    // Any failure with the pair leads to a second try with IPv4 alone, and only that second error
    // is printed.
    auto both = bc::relay::RelayServer::start(io.get_executor(), {v4, v6}, limits);
    if (!both) {
      auto only = bc::relay::RelayServer::start(io.get_executor(), {v4}, limits);
      if (!only) {
        std::fprintf(stderr, "brindlecrest-relay: %s\n", only.error().display().c_str());
        return 1;
      }
      server = *only;
    } else {
      server = *both;
    }
  } else {
    // Addresses given by the user get no such fallback: an error from start ends the program.
    auto started = bc::relay::RelayServer::start(io.get_executor(), listen, limits);
    if (!started) {
      std::fprintf(stderr, "brindlecrest-relay: %s\n", started.error().display().c_str());
      return 1;
    }
    server = *started;
  }
  for (const auto& e : server->local_endpoints())
    std::printf("brindlecrest-relay listening on UDP %s\n", shown(e).c_str());
  // Piped output is normally buffered in blocks, so without the flush these lines could stay
  // unseen while run() blocks.
  std::fflush(stdout);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The pending wait also keeps run() from returning for lack of work. The captured locals outlive
  // the handler because it runs inside run() below.
  signals.async_wait([&](std::error_code, int) {
    server->close();
    io.stop();
  });
  io.run();
  const auto s = server->stats();
  std::printf(
      "brindlecrest-relay stopped: %llu datagrams forwarded, %llu dropped over the rate, %llu to unknown nodes\n",
      static_cast<unsigned long long>(s.forwarded), static_cast<unsigned long long>(s.dropped_rate),
      static_cast<unsigned long long>(s.dropped_unknown));
  return 0;
}
