/*
 * Turns pasted peer address text into a node id and a list of addresses in one stored form.
 * parse_peer_address splits the text at the first "@", has read_node_id normalize the left side,
 * and passes each piece of the right side to read_piece, which tries the possible forms in a fixed
 * order. Nothing here resolves names or opens a connection, and no state is kept between calls.
 * One bad piece fails the whole parse.
 */
#include "net/address.hpp"

#include <asio/ip/address.hpp>

#include <algorithm>
#include <charconv>

#include "net/client.hpp"
#include "util/hex.hpp"

namespace bc::net::address {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// RFC 4648 base32 without padding, letters of either case.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a';
    else if (c >= '2' && c <= '7')
      v = c - '2' + 26;
    else
      return std::nullopt;
    // Old bits shifted out at the top are no loss, since at most 7 wait from earlier letters and 5
    // are new. "ME" is 12 and 4: the buffer becomes 12 * 32 + 4 = 388 with 10 bits, and 388 >> 2
    // gives the byte 97.
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  // Fewer than 8 leftover bits are dropped; 52 letters carry 260 bits, which is 32 bytes and 4
  // spare bits.
  return out;
}

// A decimal port 0..65535 with an optional leading "+".
std::optional<std::uint32_t> read_port(std::string_view text) {
  if (text.starts_with("+")) text.remove_prefix(1);
  // Five digits are at most 99999, so the number can't overflow. Leading zeros count: "00080"
  // reads as 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text such as "80x". Port 0 passes here; read_piece refuses it
  // for host names only.
  if (ec != std::errc() || end != text.data() + text.size() || v > 65535) return std::nullopt;
  return v;
}

bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  // `<=` lets the loop see the empty label after a final dot, so "host." is accepted.
  while (start <= host.size()) {
    const auto dot = host.find('.', start);
    const auto label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.size() > 63 || label.starts_with("-")) return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
        return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// IPv6 needs the brackets to keep its own colons apart from the port's: ::1 and 80 give
// "[::1]:80".
std::string socket_text(const asio::ip::address& a, std::uint32_t port) {
  return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(port) : a.to_string() + ":" + std::to_string(port);
}

Result<std::string> read_piece(std::string_view piece) {
  const std::string shown(piece);
  if (piece.starts_with("https://") || piece.starts_with("http://")) {
    if (!reads_as_relay_url(piece)) return fail(AppError::validation("Invalid relay URL: " + shown));
    return shown;
  }
  std::error_code ec;
  // An IP socket address.
  if (piece.starts_with("[")) {
    // For "[::1]:80" the "]:" is at 4, so the address is the 3 characters from 1 and the port
    // starts at 6.
    if (auto close = piece.find("]:"); close != std::string_view::npos) {
      auto a = asio::ip::make_address_v6(std::string(piece.substr(1, close - 1)), ec);
      if (!ec) {
        auto port = read_port(piece.substr(close + 2));
        if (!port) return fail(AppError::validation("Invalid port in " + shown));
        return socket_text(a, *port);
      }
    }
  } else if (auto colon = piece.rfind(':'); colon != std::string_view::npos) {
    // Only IPv4 is tried at the last colon. "fe80::1" would split into "fe80:" and "1", fails here
    // and goes on to the bare form.
    auto a = asio::ip::make_address_v4(std::string(piece.substr(0, colon)), ec);
    if (!ec) {
      auto port = read_port(piece.substr(colon + 1));
      // Once the left part is an IP address, a bad port is final and no other form is tried.
      if (!port) return fail(AppError::validation("Invalid port in " + shown));
      return socket_text(a, *port);
    }
  }
  // A bare IP address.
  std::string_view bare = piece;
  while (bare.starts_with("[")) bare.remove_prefix(1);
  while (bare.ends_with("]")) bare.remove_suffix(1);
  // Must come before the host name split, which would cut a bare IPv6 address at its last colon
  // and refuse it.
  if (auto a = asio::ip::make_address(std::string(bare), ec); !ec) return socket_text(a, kDefaultPort);
  // A host name with or without a port.
  std::string_view host = piece;
  std::uint32_t port = kDefaultPort;
  if (auto colon = piece.rfind(':'); colon != std::string_view::npos) {
    host = piece.substr(0, colon);
    auto p = read_port(piece.substr(colon + 1));
    if (!p) return fail(AppError::validation("Invalid port in " + shown));
    port = *p;
  }
  if (!valid_host(host) || port == 0) return fail(AppError::validation("Invalid address: " + shown));
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

std::optional<std::string> read_node_id(std::string_view text) {
  // No clash with base32: 64 of its letters would make 40 bytes, while a 32-byte key takes exactly
  // 52.
  if (text.size() == 64) return client::valid_node_id(text) ? std::optional<std::string>(text) : std::nullopt;
  auto bytes = base32_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::string hex = hex_encode(*bytes);
  return client::valid_node_id(hex) ? std::optional<std::string>(std::move(hex)) : std::nullopt;
}

std::string socket_text(const asio::ip::udp::endpoint& at) { return socket_text(at.address(), at.port()); }

bool reads_as_relay_url(std::string_view text) {
  // A URL's scheme is read without regard to case.
  std::string scheme(text.substr(0, std::min<std::size_t>(text.size(), 8)));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  std::string_view rest;
  if (scheme.starts_with("https://"))
    rest = text.substr(8);
  else if (scheme.starts_with("http://"))
    rest = text.substr(7);
  else
    return false;
  const auto host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty()) return false;
  // The cast matters where char is signed: bytes of 0x80 and above would be negative and count as
  // control characters.
  return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; });
}

Result<PeerAddress> parse_peer_address(std::string_view text) {
  text = trim(text);
  const auto at = text.find('@');
  const auto id_part = trim(text.substr(0, at));
  auto node_id = read_node_id(id_part);
  if (!node_id) return fail(AppError::validation("That isn't a valid node ID (64 hex characters)"));
  PeerAddress out{std::move(*node_id), {}};
  if (at == std::string_view::npos) return out;
  std::string_view rest = text.substr(at + 1);
  std::size_t start = 0;
  while (start < rest.size()) {
    auto end = rest.find_first_of(", \n\t\r", start);
    if (end == std::string_view::npos) end = rest.size();
    const auto piece = rest.substr(start, end - start);
    // May step one past the end, which the loop condition handles.
    start = end + 1;
    // Two separators in a row, as in "a, b", leave an empty piece between them.
    if (piece.empty()) continue;
    BC_TRY(auto stored, read_piece(piece));
    if (std::find(out.addresses.begin(), out.addresses.end(), stored) == out.addresses.end())
      out.addresses.push_back(std::move(stored));
  }
  // Counted after duplicates are dropped, so repeats don't use up the limit.
  if (out.addresses.size() > kMaxAddresses) return fail(AppError::validation("Too many addresses (16 at most)"));
  return out;
}

}  // namespace bc::net::address
