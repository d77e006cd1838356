#pragma once
// What the "Network & peers" dialog shows of the peer node: its state and texts, identity and
// addresses, the address to give another device, the settings, the last paired device, whether
// a sync round runs and how recently each workspace was synced. Never fails: every read that
// fails is replaced by a default.
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/network.hpp"
#include "net/settings.hpp"

namespace bc::net {

// What an endpoint knows of its own reachability. An endpoint that implements this besides
// Endpoint has its addresses, port and relay shown; one that does not is shown by its id alone.
struct LocalAddresses {
  std::optional<std::uint16_t> port;  // of the first bound IPv4 socket
  std::vector<asio::ip::udp::endpoint> direct;
  std::optional<std::string> relay_url;
  bool relay_connected = false;
};
class AddressReport {
public:
  virtual ~AddressReport() = default;
  virtual LocalAddresses local_addresses() const = 0;
};

struct WorkspaceSync {
  std::string team_id;
  std::string name;
  std::optional<std::int64_t> last_sync_at;
  std::int64_t devices = 0;
};

struct NetStatus {
  NetState state = NetState::Off;
  std::optional<std::string> error;
  std::optional<std::string> warning;
  std::optional<std::string> node_id;
  std::optional<std::uint16_t> port;
  std::vector<std::string> addresses;
  std::optional<std::string> share_address;
  std::optional<std::string> relay_url;
  bool relay_connected = false;
  NetSettings settings;
  std::optional<PairingCode> pairing;
  std::optional<LastPaired> last_paired;
  bool syncing = false;
  std::vector<WorkspaceSync> workspaces;

  nlohmann::ordered_json to_json() const;
};

// Whether an address may be offered to other devices (not unspecified, loopback, link-local or
// multicast).
bool usable_address(const asio::ip::address& a);

asio::awaitable<NetStatus> status(Network& net);

// The settings' stored form: {"enabled","discovery","relay","relayUrl","port"}.
std::string settings_text(const NetSettings& s);

}  // namespace bc::net
