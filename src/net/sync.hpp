#pragma once
// The sync engine: keeps every shared workspace's log converged between this device and each
// trusted peer. For each workspace both sides share it pulls the peer's new operations in pages
// (SyncLog) and applies them, then pushes its own (SyncPush); positions are remembered per peer
// and workspace, so an interrupted sync resumes where it stopped.
//
// A peer's page is checked whole before anything of it is applied: more operations than asked,
// an operation of another workspace or a position that goes backwards fails the sync with that
// peer.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/client.hpp"
#include "net/network.hpp"
#include "util/error.hpp"

namespace bc::net::sync {

inline constexpr std::uint32_t kPageSize = 500;
inline constexpr std::string_view kIdentityChangedText = "This device's identity changed; it isn't synced with anymore";
inline constexpr std::string_view kWentBackwardsText = "The device's log went backwards";
inline constexpr std::string_view kTooManyText = "The device sent more operations than asked for";
inline constexpr std::string_view kOtherWorkspaceText = "The device sent operations of another workspace";

struct SyncOptions {
  // Wall time in epoch milliseconds: the back-off is measured on it.
  std::function<std::int64_t()> now;
  std::chrono::steady_clock::duration interval = std::chrono::seconds(60);
  std::chrono::steady_clock::duration settle = std::chrono::milliseconds(1500);
  client::Deadlines deadlines;
};

struct SyncSummary {
  std::uint64_t peers = 0;
  std::uint64_t synced = 0;
  std::uint64_t pulled = 0;
  std::uint64_t pushed = 0;
  std::vector<std::string> errors;
  // {peers, synced, pulled, pushed, errors}
  nlohmann::ordered_json to_json() const;
};

struct DeviceOutcome {
  std::vector<std::string> synced_teams;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

// Seconds to wait after `failures` failures in a row: 30, 60, 120, 240, 480, then 600.
std::int64_t backoff_seconds(std::uint32_t failures);

// One round with every eligible device at once; never fails (problems are entries of `errors`).
// Without `force` devices still in their back-off are left out.
asio::awaitable<SyncSummary> run_round(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<const NodeContext> ctx,
                                       bool force, SyncOptions options = {});

asio::awaitable<Result<DeviceOutcome>> sync_device(std::shared_ptr<Endpoint> endpoint,
                                                   std::shared_ptr<const NodeContext> ctx, std::string node_id,
                                                   SyncOptions options = {});

// Pulls the peer's new operations of one workspace; gives how many were applied here.
asio::awaitable<Result<std::uint64_t>> pull_team(std::shared_ptr<const NodeContext> ctx,
                                                 std::shared_ptr<Connection> connection, std::string peer_node_id,
                                                 std::string team_id, client::Deadlines deadlines = {});
// Pushes this device's new operations of one workspace; gives how many the peer applied.
asio::awaitable<Result<std::uint64_t>> push_team(std::shared_ptr<const NodeContext> ctx,
                                                 std::shared_ptr<Connection> connection, std::string peer_node_id,
                                                 std::string team_id, client::Deadlines deadlines = {});

// The workspaces this device's user takes part in: holding the current key or a live member.
Result<std::vector<std::string>> local_teams(const db::Pool& pool, std::string_view user_id);

// Runs a round at once, then every interval and `settle` after each wake-up of the trigger, until
// cancelled.
asio::awaitable<void> scheduler(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<const NodeContext> ctx,
                                SyncOptions options = {});
NodeTask make_scheduler(SyncOptions options = {});

}  // namespace bc::net::sync
