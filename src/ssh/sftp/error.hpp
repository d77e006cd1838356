#pragma once
// Failures of the SFTP client and the texts the user sees for them.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "util/error.hpp"

namespace bc::ssh::sftp {

struct Error {
  enum class Kind {
    Timeout,     // no reply within the request time-out
    Status,      // the server answered with a status other than Ok
    Stream,      // the channel's byte stream failed or was closed
    Limit,       // a reply exceeded the client's limits
    Unexpected,  // a reply of a type that does not answer the request
    Protocol,    // any other misbehaviour of the server
  };
  Kind kind = Kind::Protocol;
  std::uint32_t code = 0;  // the status code, for Kind::Status
  std::string message;     // the server's message, or the client's description

  static Error timeout() { return {Kind::Timeout, 0, {}}; }
  static Error status(std::uint32_t code, std::string msg) { return {Kind::Status, code, std::move(msg)}; }
  static Error stream(std::string text) { return {Kind::Stream, 0, std::move(text)}; }
  static Error limit(std::string text) { return {Kind::Limit, 0, std::move(text)}; }
  static Error unexpected() { return {Kind::Unexpected, 0, {}}; }
  static Error protocol(std::string text) { return {Kind::Protocol, 0, std::move(text)}; }

  bool is_status(std::uint32_t c) const { return kind == Kind::Status && code == c; }
  // The text shown to the user ("The server stopped responding", "No such file or directory", ...).
  std::string text() const;
  bool operator==(const Error&) const = default;
};

// The name of a status code when the server sent no message ("Ok", "Eof", "Failure", ...).
std::string status_name(std::uint32_t code);

template <class T>
using SftpResult = std::expected<T, Error>;

// The owner-thread completion of one request. May run before the call that started it returns.
template <class T>
using Callback = std::function<void(SftpResult<T>)>;

// The session-level error of an SFTP failure (`Ssh` with Error::text()).
AppError sftp_error_message(const Error& e);

}  // namespace bc::ssh::sftp
