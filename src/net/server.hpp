#pragma once
// The request server: the answering side of the peer protocol. Each connection another node opens
// is served by one loop that takes one stream after the other, reads one request, answers it and
// goes on. A peer must introduce itself (Hello) before anything else.
//
// Strangers must not be able to hold this node's memory or tasks: before an introduction a request
// may be at most 64 KiB (a longer one is refused, its stream reset and the connection closed);
// every read has a deadline (a peer that never finishes its stream loses the connection); and
// the connections per peer, and in all, are bounded.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "net/cert.hpp"
#include "net/network.hpp"
#include "net/protocol.hpp"
#include "oplog/op.hpp"
#include "util/error.hpp"

namespace bc::net::server {

inline constexpr std::string_view kIntroduceFirstText = "Introduce this device first";
inline constexpr std::string_view kKeyMismatchText =
    "This device's user key doesn't match the one this device knows for that user";
inline constexpr std::string_view kNotMemberText = "Not a member of this workspace";
inline constexpr std::string_view kTooManyOpsText = "Too many operations in one push";
inline constexpr std::string_view kOtherWorkspaceText = "Operations from another workspace";
inline constexpr std::string_view kNoPairingText = "Pairing isn't available on this device";
// The largest page served and the largest push accepted.
inline constexpr std::uint32_t kMaxPage = 1000;
inline constexpr std::size_t kMaxPush = 1000;

struct ServerOptions {
  // The largest request of a peer that has not introduced itself yet.
  std::size_t pre_hello_max_bytes = 64 * 1024;
  // How long one request may take to arrive whole, and how long a new connection may wait before
  // its first request begins.
  std::chrono::steady_clock::duration read_deadline = std::chrono::seconds(30);
  // How long a refused peer has to take its answer before the connection closes.
  std::chrono::steady_clock::duration close_grace = std::chrono::seconds(5);
  std::size_t max_connections_per_peer = 8;
  std::size_t max_connections = 256;
};

// The node's connection handler: serves every connection within the options' bounds.
ConnectionHandler make_request_server(ServerOptions options = {});

// The connection loop for one connection (no bounds on connection counts).
asio::awaitable<void> serve_connection(std::shared_ptr<const NodeContext> ctx, std::shared_ptr<Connection> connection,
                                       ServerOptions options = {});

// Answers SyncLog, SyncPush and JoinTeam for an introduced peer.
asio::awaitable<Result<protocol::Response>> handle_request(protocol::Request request,
                                                           std::shared_ptr<const NodeContext> ctx, CheckedCert peer);

protocol::Response error_reply(protocol::ErrorCode code, std::string_view message);

// Whether the peer may read and write the workspace's log: a known user's device holding its
// current key.
Result<bool> check_team_access(const NodeContext& ctx, const CheckedCert& peer, std::string_view team_id);

struct LogPage {
  std::vector<oplog::Op> ops;
  std::int64_t next = 0;
  bool more = false;
};

// One page of a workspace's log after `after`, leaving out the operations `exclude_node` sent.
Result<LogPage> log_page(const db::Pool& pool, std::string_view team_id, std::int64_t after,
                         const std::optional<std::string>& exclude_node, std::uint32_t limit);

}  // namespace bc::net::server
