/*
 * Gathers what is known of the peer node into a NetStatus and turns that into JSON. status()
 * copies the node's state and texts first, then the settings and workspace list from the database,
 * and last, holding the node lock, the endpoint's identity and addresses. The pairing mutex is
 * taken twice for short stretches: once before the node lock, for the last paired device, and once
 * under it, for the current code. A read that fails leaves an empty or default value.
 */
#include "net/status.hpp"

#include <algorithm>

#include "net/address.hpp"
#include "net/pairing.hpp"
#include "util/json_writer.hpp"

namespace bc::net {
namespace {

// These spellings must stay among those read_settings accepts, because settings_text writes them
// into the stored record. The final return covers a value outside the enum.
const char* relay_name(RelayMode m) {
  switch (m) {
    case RelayMode::Off: return "off";
    case RelayMode::Public: return "public";
    case RelayMode::Custom: return "custom";
  }
  return "off";
}

// The list is whole or empty: an error at a later row drops the rows already gathered, so a
// partial list is not shown as complete.
std::vector<WorkspaceSync> workspaces(const db::Pool& pool) {
  std::vector<WorkspaceSync> out;
  auto conn = pool.acquire();
  if (!conn) return out;
  // The left join keeps a workspace without sync rows: its MAX is null and its COUNT 0. COUNT over
  // the column skips nulls, so three rows of which one has no time give 2 devices.
  auto st = (*conn)->prepare("SELECT t.team_id, t.name, MAX(s.last_sync_at), COUNT(s.last_sync_at)\n"
                             "FROM teams t LEFT JOIN sync_state s ON s.team_id = t.team_id\n"
                             "WHERE t.is_deleted = 0\n"
                             "GROUP BY t.team_id ORDER BY t.is_personal DESC, t.name COLLATE NOCASE");
  if (!st) return out;
  for (;;) {
    auto row = st->step();
    if (!row) return {};
    if (!*row) break;
    out.push_back({st->text(0), st->text(1), st->opt_int64(2), st->int64(3)});
  }
  return out;
}

}  // namespace

bool usable_address(const asio::ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    if (a.to_v4().to_uint() == 0 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] >= 224 && b[0] <= 239))
      return false;
    return true;
  }
  const auto v6 = a.to_v6();
  const auto b = v6.to_bytes();
  // The mask keeps the top two bits of the second byte, which makes the link-local test cover fe80
  // to febf: 0xbf & 0xc0 is 0x80 and is refused, 0xc0 & 0xc0 is 0xc0 and passes.
  if (v6.is_unspecified() || v6.is_loopback() || b[0] == 0xff || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)) return false;
  return true;
}

std::string settings_text(const NetSettings& s) {
  std::string out;
  JsonWriter w(out);
  w.begin_object()
      .member("enabled", s.enabled)
      .member("discovery", s.discovery)
      .member("relay", relay_name(s.relay))
      .member("relayUrl", s.relay_url)
      .member("port", s.port)
      .end_object();
  return out;
}

nlohmann::ordered_json NetStatus::to_json() const {
  nlohmann::ordered_json j;
  j["state"] = to_string(state);
  j["error"] = error ? nlohmann::ordered_json(*error) : nullptr;
  j["warning"] = warning ? nlohmann::ordered_json(*warning) : nullptr;
  j["nodeId"] = node_id ? nlohmann::ordered_json(*node_id) : nullptr;
  j["port"] = port ? nlohmann::ordered_json(*port) : nullptr;
  j["addresses"] = addresses;
  j["shareAddress"] = share_address ? nlohmann::ordered_json(*share_address) : nullptr;
  j["relayUrl"] = relay_url ? nlohmann::ordered_json(*relay_url) : nullptr;
  j["relayConnected"] = relay_connected;
  // Parsing the stored form gives the dialog the same keys and spellings as the record itself.
  j["settings"] = nlohmann::ordered_json::parse(settings_text(settings));
  j["pairing"] = pairing ? pairing::to_json(*pairing) : nlohmann::ordered_json(nullptr);
  if (last_paired) {
    nlohmann::ordered_json p;
    p["displayName"] = last_paired->display_name;
    p["deviceId"] = last_paired->device_id;
    p["at"] = last_paired->at;
    j["lastPaired"] = std::move(p);
  } else {
    j["lastPaired"] = nullptr;
  }
  j["syncing"] = syncing;
  auto list = nlohmann::ordered_json::array();
  for (const auto& w : workspaces) {
    nlohmann::ordered_json e;
    e["teamId"] = w.team_id;
    e["name"] = w.name;
    e["lastSyncAt"] = w.last_sync_at ? nlohmann::ordered_json(*w.last_sync_at) : nullptr;
    e["devices"] = w.devices;
    list.push_back(std::move(e));
  }
  j["workspaces"] = std::move(list);
  return j;
}

asio::awaitable<NetStatus> status(Network& net) {
  NetStatus s;
  const NodeStatus node_status = net.status();
  s.state = node_status.state;
  s.error = node_status.error;
  s.warning = node_status.warning;
  s.settings = load_settings(net.db).value_or(NetSettings{});
  s.workspaces = workspaces(net.db);
  {
    // The inner block frees this mutex before the co_await below; a std::mutex must not stay held
    // over a suspension, as the coroutine may resume on another thread.
    std::lock_guard lock(net.pairing->mu);
    s.last_paired = net.pairing->state.last_paired;
  }
  s.syncing = net.sync && net.sync->syncing.load();
  auto guard = co_await net.node_lock.lock();
  if (net.node) {
    auto endpoint = net.node->endpoint();
    if (endpoint) {
      s.node_id = endpoint->node_id();
      if (const auto* report = dynamic_cast<const AddressReport*>(endpoint.get())) {
        auto local = report->local_addresses();
        std::vector<asio::ip::udp::endpoint> direct;
        for (const auto& e : local.direct)
          if (usable_address(e.address())) direct.push_back(e);
        // IPv4 comes first, then address and port decide, so the order doesn't depend on how the
        // endpoint listed them.
        std::sort(direct.begin(), direct.end(), [](const auto& a, const auto& b) {
          if (a.address().is_v4() != b.address().is_v4()) return a.address().is_v4();
          if (a.address() != b.address()) return a.address() < b.address();
          return a.port() < b.port();
        });
        for (const auto& e : direct) s.addresses.push_back(address::socket_text(e));
        if (local.relay_url) {
          s.relay_url = local.relay_url;
          s.addresses.push_back(*local.relay_url);
        }
        s.relay_connected = local.relay_connected;
        s.port = local.port;
      }
      // Addresses "a" and "b" give "id@a,b"; with no addresses the text is the bare id.
      std::string share = *s.node_id;
      for (std::size_t i = 0; i < s.addresses.size(); ++i) share += (i == 0 ? "@" : ",") + s.addresses[i];
      s.share_address = std::move(share);
    }
    std::lock_guard lock(net.pairing->mu);
    s.pairing = pairing::code_snapshot(net.pairing->state);
  }
  co_return s;
}

}  // namespace bc::net
