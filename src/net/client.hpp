#pragma once
// The client side of the peer protocol: dialling a node by its id and introducing this device,
// and one request/response exchange on the resulting connection.
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/cert.hpp"
#include "net/protocol.hpp"
#include "net/transport.hpp"
#include "util/error.hpp"

namespace bc::net {
struct NodeContext;
}

namespace bc::net::client {

// The dial (address lookups included) and each exchange have their own deadline.
inline constexpr std::chrono::seconds kDialDeadline{10};
inline constexpr std::chrono::seconds kRequestDeadline{30};
inline constexpr std::string_view kTimedOutText = "The device didn't answer (timed out)";
inline constexpr std::string_view kUnexpectedAnswerText = "The device sent an unexpected answer";

struct Deadlines {
  std::chrono::steady_clock::duration dial = kDialDeadline;
  std::chrono::steady_clock::duration request = kRequestDeadline;
};

// An introduced connection: the peer's checked certificate and what its Welcome said.
struct Connected {
  std::shared_ptr<Connection> connection;
  CheckedCert peer;
  std::string app_version;
  std::vector<std::string> shared_teams;
};

// Whether `text` is 64 lowercase hex digits naming a valid Ed25519 public key.
bool valid_node_id(std::string_view text);

// Dials `node_id` with its stored addresses, introduces this device and checks the peer's answer.
asio::awaitable<Result<Connected>> connect(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<const NodeContext> ctx,
                                           std::string node_id, Deadlines deadlines = {});

// One exchange on its own stream, under the request deadline.
asio::awaitable<Result<protocol::Response>> request(std::shared_ptr<Connection> connection, protocol::Request message,
                                                    std::chrono::steady_clock::duration deadline = kRequestDeadline);

// The error for an answer of the wrong kind: an error answer's message unchanged, otherwise
// "The device sent an unexpected answer".
AppError unexpected_answer(const protocol::Response& response);

// The dial set from stored address texts: relay URLs ("http..."), IP socket addresses, and host
// names with a port resolved one after the other (what fails to read or resolve is skipped).
asio::awaitable<PeerAddresses> resolve_addresses(std::vector<std::string> texts);

}  // namespace bc::net::client
