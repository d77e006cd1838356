/*
 * Turns SFTP failures into text: a status code into a fixed name, an Error into the sentence shown
 * to the user, and that sentence into the session's AppError.
 */
#include "ssh/sftp/error.hpp"

#include "ssh/sftp/protocol.hpp"

namespace bc::ssh::sftp {

std::string status_name(std::uint32_t code) {
  switch (code) {
    case status::Ok: return "Ok";
    case status::Eof: return "Eof";
    case status::NoSuchFile: return "No such file";
    case status::PermissionDenied: return "Permission denied";
    case status::Failure: return "Failure";
    case status::BadMessage: return "Bad message";
    case status::NoConnection: return "No connection";
    case status::ConnectionLost: return "Connection lost";
    case status::OpUnsupported: return "Operation unsupported";
    default: return "Unknown status " + std::to_string(code);
  }
}

std::string Error::text() const {
  switch (kind) {
    case Kind::Timeout: return "The server stopped responding";
    case Kind::Status:
      // These two codes get fixed wording even when the server sent its own message. For other
      // codes the server's message wins and the code's name is the fallback: Failure with an empty
      // message reads "Failure".
      if (code == status::NoSuchFile) return "No such file or directory";
      if (code == status::PermissionDenied) return "Permission denied";
      if (!message.empty()) return message;
      return status_name(code);
    case Kind::Stream: return "I/O: " + message;
    case Kind::Limit: return "Limit exceeded: " + message;
    case Kind::Unexpected: return "Unexpected packet";
    case Kind::Protocol: return message;
  }
  return message;
}

AppError sftp_error_message(const Error& e) { return AppError::ssh(e.text()); }

}  // namespace bc::ssh::sftp
