#pragma once
// The peer-network state held in the application state: the node (when running), its state and
// texts, nearby devices, pairing and the sync scheduler's controls. The node itself is the QUIC
// endpoint of net/quic.hpp run by net/node.hpp.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "net/transport.hpp"
#include "util/async.hpp"
#include "util/error.hpp"

namespace bc {
class ChangeNotifier;
}
namespace bc::vault {
class Vault;
}

namespace bc::net {

enum class NetState { Off, Starting, Online, Error };
// "off", "starting", "online", "error".
const char* to_string(NetState s);

struct SyncControl;
struct Pairing;

// What everything working for one running node shares; never changed after the node starts.
struct NodeContext {
  std::string node_id;  // 64 lowercase hex digits
  db::Pool db;
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<ChangeNotifier> notifier;
  std::shared_ptr<SyncControl> sync;
  std::shared_ptr<Pairing> pairing;  // none: this node answers no pairing request
};

// A running peer node. Shutting it down ends its listeners and tasks.
class Node {
public:
  virtual ~Node() = default;
  virtual asio::awaitable<void> shutdown() = 0;
  virtual std::shared_ptr<Endpoint> endpoint() const = 0;
  virtual std::shared_ptr<const NodeContext> context() const = 0;
};

struct NodeStatus {
  NetState state = NetState::Off;
  std::optional<std::string> error;
  std::optional<std::string> warning;
};

// A device seen by LAN discovery.
struct NearbyDevice {
  std::string node_id;
  std::vector<std::string> addresses;
  std::int64_t last_seen = 0;
};

// The pairing code on show as the page receives it: display form, end (epoch milliseconds) and
// the PairStart attempts it still accepts.
struct PairingCode {
  std::string code;
  std::int64_t expires_at = 0;
  std::uint32_t tries_left = 0;
  bool operator==(const PairingCode&) const = default;
};
// The code this device offers: its 12 symbols, its end on the monotonic clock and in epoch
// milliseconds, the generation it was made in and the PairStart attempts left.
struct ShownCode {
  std::string code;
  std::chrono::steady_clock::time_point expires;
  std::uint64_t generation = 0;
  std::int64_t expires_at = 0;
  std::uint8_t tries_left = 0;
};
// The device that most recently received a grant from this one.
struct LastPaired {
  std::string display_name;
  std::string device_id;
  std::int64_t at = 0;
};
struct PairingState {
  std::optional<ShownCode> shown;
  std::optional<LastPaired> last_paired;
  std::uint64_t generation = 0;  // incremented by every code shown, never lowered
};
// The pairing state with its lock, shared by the network state and the running node.
struct Pairing {
  std::mutex mu;  // "pairing lock": held only to read or replace `state`, never across a wait
  PairingState state;
};

struct Backoff {
  std::uint32_t failures = 0;
  std::int64_t next_attempt = 0;
};

struct SyncControl {
  Notify trigger;  // one stored wake-up at most: signings while a round runs leave one pending
  AsyncMutex backoff_lock;
  std::map<std::string, Backoff> backoff;  // by node id, under backoff_lock
  std::atomic<bool> syncing{false};
};

// What a running node does with each connection another node opens to it (the request server).
using ConnectionHandler =
    std::function<asio::awaitable<void>(std::shared_ptr<const NodeContext>, std::shared_ptr<Connection>)>;
// A task the node runs for as long as it runs (the sync scheduler); cancelled at shutdown.
using NodeTask = std::function<asio::awaitable<void>(std::shared_ptr<const NodeContext>, std::shared_ptr<Endpoint>)>;

// Always held by a shared pointer: the node's background tasks keep a weak one.
class Network : public std::enable_shared_from_this<Network> {
public:
  Network(db::Pool db, std::shared_ptr<vault::Vault> vault, std::shared_ptr<ChangeNotifier> notifier)
      : db(std::move(db)), vault(std::move(vault)), notifier(std::move(notifier)) {}

  db::Pool db;
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<ChangeNotifier> notifier;

  AsyncMutex node_lock;        // held across the node's start and shutdown
  std::shared_ptr<Node> node;  // under node_lock
  // The UDP port the latest node of this run bound (0: none yet), under node_lock. With any port
  // configured, a restart (new settings, pairing) binds it again while it is free, so the
  // addresses other devices keep for this one stay valid.
  std::uint16_t last_port = 0;

  NodeStatus status() const {
    std::lock_guard lock(status_mu_);
    return status_;
  }

  std::mutex nearby_mu;  // "nearby lock"
  std::map<std::string, NearbyDevice> nearby;

  std::shared_ptr<Pairing> pairing = std::make_shared<Pairing>();

  std::shared_ptr<SyncControl> sync = std::make_shared<SyncControl>();
  bool sync_scheduler = true;  // starting the node also starts the sync scheduler
  bool loopback_only = false;  // bind 127.0.0.1 and ::1 only, never run LAN discovery
  // How often a registration with the relay is renewed.
  std::chrono::milliseconds relay_keepalive{10'000};

  // Set once at start-up, before the node first starts; empty ones are skipped.
  ConnectionHandler serve_connection;
  NodeTask run_scheduler;

private:
  friend void set_state(Network&, NetState, std::optional<std::string>, std::optional<std::string>);
  mutable std::mutex status_mu_;  // "status lock"
  NodeStatus status_;
};

struct RunningNode {
  std::shared_ptr<Endpoint> endpoint;
  std::shared_ptr<const NodeContext> context;
};

// The running node's endpoint and context, taken under the node lock for a moment. Fails with Net
// "Peer networking is off" when no node runs.
asio::awaitable<Result<RunningNode>> running_node(Network& net);

// Replaces the node state and its texts, then tells the page ("network-changed").
void set_state(Network& net, NetState state, std::optional<std::string> error = {},
               std::optional<std::string> warning = {});

// Starts peer networking when the stored settings turn it on and the vault is unlocked; otherwise
// the state is off and nothing is logged. Failures to start are logged here ("could not start
// peer networking: {}") and recorded as the error state; callers may drop the result.
asio::awaitable<Status> start(Network& net);

// Stops the node if one runs, clears the nearby devices and sets the state to off. Never fails.
asio::awaitable<void> stop(Network& net);

}  // namespace bc::net
