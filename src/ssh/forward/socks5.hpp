#pragma once
// The SOCKS5 server side of a dynamic forward (RFC 1928, no authentication, CONNECT only) as a
// state machine without I/O: the connection's owner feeds the client's bytes in, writes output()
// to the client, opens the channel once a destination is known, and reports the outcome back.
//
//   feed() ... -> Connect  (destination(), then connect_result(ok))
//              -> Failed   (write output() if any, close, record failure())
// After a successful connect, every byte the client sent beyond the request is in leftover()
// and belongs to the channel.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace bc::ssh::forward {

// The reply codes of the 10-byte reply.
namespace socks_reply {
inline constexpr std::uint8_t Succeeded = 0x00;
inline constexpr std::uint8_t ConnectionRefused = 0x05;
inline constexpr std::uint8_t CommandNotSupported = 0x07;
inline constexpr std::uint8_t AddressTypeNotSupported = 0x08;
}  // namespace socks_reply

class Socks5Server {
public:
  enum class State {
    Greeting,  // waiting for VER, NMETHODS, METHODS
    Request,   // waiting for the request
    Connect,   // destination known: open the channel, then connect_result()
    Relay,     // success reply written: copy bytes both ways
    Failed,    // write what is in output(), then close
  };

  // Takes bytes from the client. Bytes beyond what the exchange needs are kept (leftover()).
  void feed(std::span<const std::uint8_t> bytes);
  // The channel to destination() was opened (ok) or not; `error` is the open failure to record.
  void connect_result(bool ok, std::optional<AppError> error = std::nullopt);

  State state() const { return state_; }
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  // Bytes to write to the client (method selection, reply).
  std::span<const std::uint8_t> output() const { return out_; }
  void consume_output() { out_.clear(); }
  // Bytes the client sent after its request, for the channel.
  std::span<const std::uint8_t> leftover() const {
    return std::span<const std::uint8_t>(in_).subspan(std::min(pos_, in_.size()));
  }
  // Why the exchange failed: "SOCKS client error: {reason}" or the channel's open error.
  const std::optional<AppError>& failure() const { return failure_; }

  // The 10-byte reply with `code` (bound address and port always zero).
  static std::vector<std::uint8_t> reply(std::uint8_t code);
  // The text form of a destination address: dotted IPv4, RFC 5952 IPv6 without brackets.
  static std::string ipv4_text(std::span<const std::uint8_t, 4> a);
  static std::string ipv6_text(std::span<const std::uint8_t, 16> a);

private:
  void step();
  void fail(std::string reason, std::optional<std::uint8_t> reply_code);
  bool have(std::size_t n) const { return in_.size() - pos_ >= n; }

  State state_ = State::Greeting;
  std::vector<std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::vector<std::uint8_t> out_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::optional<AppError> failure_;
};

}  // namespace bc::ssh::forward
