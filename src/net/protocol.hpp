#pragma once
// The peer protocol's messages and their one codec. Every exchange is one stream: the client
// writes one request and finishes, the server answers with one response and finishes. A message
// is one compact JSON object; the end of the stream direction is the end of the message.
//
// Reading is strict and bounded: the members each message lists are required and of their kind,
// a member given twice or nesting deeper than the messages ever need fails the whole message,
// unlisted members are ignored, nothing but white space may follow the object.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/transport.hpp"
#include "oplog/op.hpp"
#include "util/error.hpp"

namespace bc::net::protocol {

// The largest message in either direction; exactly this many bytes are allowed.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 16 * 1024 * 1024;
// The application protocol the node serves and dials.
inline constexpr std::string_view kAlpn = "brindlecrest/sync/1";
// The program version a Welcome carries (informational).
inline constexpr std::string_view kAppVersion = "1.1.0";

// A device's introduction: its user, device and node, the user's public keys (lowercase hex) and
// the user's Ed25519 signature over cert_signing_bytes.
struct DeviceCert {
  std::string user_id;
  std::string device_id;
  std::string display_name;
  std::string node_id;
  std::string signing_key;
  std::string encryption_key;
  std::string signature;
  bool operator==(const DeviceCert&) const = default;
};

// Certificate label, 0x00, then userId, deviceId, displayName, nodeId, signingKey and
// encryptionKey, each as a 4-byte big-endian byte length and its UTF-8 bytes.
std::vector<std::uint8_t> cert_signing_bytes(const DeviceCert& cert);

enum class ErrorCode { BadRequest, HelloFirst, Forbidden, Internal };
// "badRequest", "helloFirst", "forbidden", "internal".
const char* to_string(ErrorCode c);

namespace req {
struct Hello {
  DeviceCert cert;
  bool operator==(const Hello&) const = default;
};
struct SyncLog {
  std::string team_id;
  std::int64_t after = 0;
  std::uint32_t limit = 0;
  bool operator==(const SyncLog&) const = default;
};
struct SyncPush {
  std::string team_id;
  std::vector<oplog::WireOp> ops;
  std::optional<std::int64_t> through;
  bool operator==(const SyncPush&) const = default;
};
struct PairStart {
  std::string nonce;
  bool operator==(const PairStart&) const = default;
};
struct PairFinish {
  std::string proof;
  bool operator==(const PairFinish&) const = default;
};
struct JoinTeam {
  std::string team_id;
  std::string invite_id;
  std::string secret;
  bool operator==(const JoinTeam&) const = default;
};
}  // namespace req

namespace resp {
struct Welcome {
  DeviceCert cert;
  std::string app_version;
  std::vector<std::string> shared_teams;
  bool operator==(const Welcome&) const = default;
};
struct Log {
  std::vector<oplog::WireOp> ops;
  std::int64_t next = 0;
  bool more = false;
  bool operator==(const Log&) const = default;
};
struct Pushed {
  std::uint64_t applied = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t rejected = 0;
  bool operator==(const Pushed&) const = default;
};
struct PairChallenge {
  std::string nonce;
  std::string proof;
  bool operator==(const PairChallenge&) const = default;
};
struct PairGrant {
  std::string sealed;
  bool operator==(const PairGrant&) const = default;
};
struct Joined {
  std::string team_id;
  std::string name;
  bool operator==(const Joined&) const = default;
};
struct Error {
  ErrorCode code = ErrorCode::Internal;
  std::string message;
  bool operator==(const Error&) const = default;
};
}  // namespace resp

using Request = std::variant<req::Hello, req::SyncLog, req::SyncPush, req::PairStart, req::PairFinish, req::JoinTeam>;
using Response = std::variant<resp::Welcome, resp::Log, resp::Pushed, resp::PairChallenge, resp::PairGrant,
                              resp::Joined, resp::Error>;

// The compact JSON text of a message: "type" first, then the members in their listed order.
std::string encode(const Request& message);
std::string encode(const Response& message);

// Parses one message; a fault is Net "malformed message: {description}".
Result<Request> decode_request(std::string_view bytes);
Result<Response> decode_response(std::string_view bytes);

// The same reader on a JSON text that is not a whole message (the lists inside a sealed pairing
// grant): a member given twice or nesting deeper than messages ever need fails; a fault is Net
// "malformed message: {description}".
Result<nlohmann::json> decode_value(std::string_view bytes);
// Operations in their wire form from a JSON list, read as messages read them.
Result<std::vector<oplog::WireOp>> decode_wire_ops(const nlohmann::json& list);
// The wire form of operations as a JSON list, written as messages write them.
std::string encode_wire_ops(const std::vector<oplog::WireOp>& ops);

// Writes one message and finishes the sending side. A message over MAX_MESSAGE_BYTES fails with
// Net "message is too large" before anything is written.
asio::awaitable<Status> write_message(Stream& stream, const Request& message);
asio::awaitable<Status> write_message(Stream& stream, const Response& message);

// Reads the receiving side to its end (at most `max_bytes`, more: "stream too long") and parses it.
asio::awaitable<Result<Request>> read_request(Stream& stream, std::size_t max_bytes = MAX_MESSAGE_BYTES);
asio::awaitable<Result<Response>> read_response(Stream& stream, std::size_t max_bytes = MAX_MESSAGE_BYTES);

}  // namespace bc::net::protocol
