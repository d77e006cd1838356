/*
 * Runs the server half of a SOCKS5 handshake over byte buffers, with no I/O of its own. feed()
 * appends client bytes to in_ and step() parses from pos_, moving from greeting to request to a
 * known destination; when a message is incomplete it returns and reads that message again on the
 * next feed. Answers collect in out_ for the caller to write. The machine then waits in Connect
 * until connect_result() reports the outcome, and bytes past pos_ stay for the channel.
 */
#include "ssh/forward/socks5.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>

#include "util/big_endian.hpp"

namespace bc::ssh::forward {
namespace {

// U8_NEXT advances i past each code point and sets c negative on an ill-formed sequence; an empty
// span is valid.
bool valid_utf8(std::span<const std::uint8_t> s) {
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

std::vector<std::uint8_t> Socks5Server::reply(std::uint8_t code) { return {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }

std::string Socks5Server::ipv4_text(std::span<const std::uint8_t, 4> a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return buf;
}

std::string Socks5Server::ipv6_text(std::span<const std::uint8_t, 16> a) {
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = load_u16_be(a.data() + 2 * i);
  // IPv4-mapped addresses keep their IPv4 part in dotted form.
  if (std::all_of(g, g + 5, [](std::uint16_t v) { return v == 0; }) && g[5] == 0xffff) {
    return "::ffff:" + ipv4_text(std::span<const std::uint8_t, 4>(a.data() + 12, 4));
  }
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int best = -1, best_len = 0;
  // 2001:db8:0:0:1:0:0:1 has zero runs at groups 2 and 5, both two long; the strict comparison
  // below keeps the first, giving "2001:db8::1:0:0:1".
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // After "::" the text already ends in a colon, so no further separator is due.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

void Socks5Server::feed(std::span<const std::uint8_t> bytes) {
  if (state_ == State::Failed) return;
  in_.insert(in_.end(), bytes.begin(), bytes.end());
  step();
}

// Failed is final: feed() and connect_result() do nothing afterwards. Without a reply_code no
// 10-byte reply is queued, though out_ may still hold bytes queued earlier.
void Socks5Server::fail(std::string reason, std::optional<std::uint8_t> reply_code) {
  if (reply_code) {
    auto r = reply(*reply_code);
    out_.insert(out_.end(), r.begin(), r.end());
  }
  failure_ = AppError::ssh("SOCKS client error: " + reason);
  state_ = State::Failed;
}

void Socks5Server::step() {
  while (true) {
    const std::uint8_t* p = in_.data() + pos_;
    if (state_ == State::Greeting) {
      if (!have(2)) return;
      if (p[0] != 0x05) return fail("only SOCKS5 is supported", std::nullopt);
      const std::size_t n = p[1];
      // Nothing is consumed until all n method bytes (at most 255) are here, so a partial greeting
      // is read again from its start.
      if (!have(2 + n)) return;
      const bool no_auth = std::find(p + 2, p + 2 + n, std::uint8_t{0x00}) != p + 2 + n;
      pos_ += 2 + n;
      if (!no_auth) {
        out_.insert(out_.end(), {0x05, 0xFF});
        return fail("authentication is not supported", std::nullopt);
      }
      out_.insert(out_.end(), {0x05, 0x00});
      state_ = State::Request;
      continue;
    }
    if (state_ == State::Request) {
      if (!have(4)) return;
      // The request's own version byte is not checked: only the greeting's is.
      const std::uint8_t cmd = p[1];
      const std::uint8_t atyp = p[3];
      if (cmd != 0x01) return fail("only CONNECT is supported", socks_reply::CommandNotSupported);
      std::size_t addr_len = 0;
      if (atyp == 0x01) {
        addr_len = 4;
      } else if (atyp == 0x04) {
        addr_len = 16;
      } else if (atyp == 0x03) {
        if (!have(5)) return;
        // The length byte counts towards addr_len: "example.com" gives 1 + 11 = 12, so the port
        // sits at offset 4 + 12 = 16.
        addr_len = 1 + std::size_t{p[4]};
        if (!have(4 + addr_len)) return;
        if (!valid_utf8({p + 5, p[4]})) return fail("invalid host name", std::nullopt);
      } else {
        return fail("unsupported address type", socks_reply::AddressTypeNotSupported);
      }
      if (!have(4 + addr_len + 2)) return;
      const std::uint8_t* addr = p + 4;
      if (atyp == 0x01) {
        host_ = ipv4_text(std::span<const std::uint8_t, 4>(addr, 4));
      } else if (atyp == 0x04) {
        host_ = ipv6_text(std::span<const std::uint8_t, 16>(addr, 16));
      } else {
        host_.assign(reinterpret_cast<const char*>(addr + 1), addr[0]);  // may be empty: passed on
      }
      port_ = load_u16_be(addr + addr_len);
      pos_ += 4 + addr_len + 2;
      state_ = State::Connect;
      return;
    }
    return;  // Connect, Relay, Failed: bytes are kept as leftover
  }
}

void Socks5Server::connect_result(bool ok, std::optional<AppError> error) {
  // Ignores a result that comes before a destination is known, or a second one.
  if (state_ != State::Connect) return;
  if (ok) {
    auto r = reply(socks_reply::Succeeded);
    out_.insert(out_.end(), r.begin(), r.end());
    state_ = State::Relay;
    return;
  }
  auto r = reply(socks_reply::ConnectionRefused);
  out_.insert(out_.end(), r.begin(), r.end());
  failure_ = error ? std::move(*error)
                   : AppError::ssh("The server could not connect to " + host_ + ":" + std::to_string(port_));
  state_ = State::Failed;
}

}  // namespace bc::ssh::forward
