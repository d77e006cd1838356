// Commands of the known peers: list them, add one by its address text, contact one now, forget
// one. A peer is listed from its stored row, with its trust worked out from the certificate it
// last showed and whether LAN discovery currently sees it.
#include "db/peers.hpp"

#include <map>
#include <set>

#include "commands/table.hpp"
#include "net/address.hpp"
#include "net/cert.hpp"
#include "net/discovery.hpp"
#include "net/network.hpp"
#include "net/node_key.hpp"
#include "net/server.hpp"
#include "security/identity/fingerprint.hpp"
#include "util/notifier.hpp"
#include "vault/vault.hpp"

namespace bc::commands {
namespace {

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json opt(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

// Every stored peer but this device, most recently seen first.
asio::awaitable<Result<json>> list_all(std::shared_ptr<AppState> state) {
  BC_CO_TRY(auto rows, db::peers::list(state->db));
  std::string own_user;
  if (auto keys = state->vault->keys()) own_user = (*keys)->user_id();
  std::optional<std::string> own_node;
  if (auto node = co_await net::running_node(*state->net)) own_node = node->endpoint->node_id();
  std::set<std::string> nearby;
  {
    std::lock_guard lock(state->net->nearby_mu);
    for (const auto& [id, _] : state->net->nearby) nearby.insert(id);
  }
  std::map<std::pair<std::string, std::vector<std::uint8_t>>, net::PeerTrust> rated;
  json out = json::array();
  for (const auto& row : rows) {
    if (own_node && row.node_id == *own_node) continue;
    json trust = nullptr;
    if (row.user_id && row.user_key) {
      auto key = std::pair(*row.user_id, *row.user_key);
      auto it = rated.find(key);
      if (it == rated.end()) {
        BC_CO_TRY(auto t, net::server::rate_peer(state->db, own_user, *row.user_id, *row.user_key));
        it = rated.emplace(key, t).first;
      }
      trust = net::to_string(it->second);
    }
    json p;
    p["nodeId"] = row.node_id;
    p["displayName"] = opt(row.display_name);
    p["userId"] = opt(row.user_id);
    p["deviceId"] = opt(row.device_id);
    p["fingerprint"] = row.user_key ? json(security::identity::fingerprint(*row.user_key)) : json(nullptr);
    p["trust"] = trust;
    p["addresses"] = net::server::parse_addresses(row.addresses);
    p["isManual"] = row.is_manual;
    p["nearby"] = nearby.contains(row.node_id);
    p["discoveredAt"] = opt(row.discovered_at);
    p["lastSeen"] = opt(row.last_seen);
    p["lastError"] = opt(row.last_error);
    p["lastSyncAt"] = opt(row.last_sync_at);
    p["syncError"] = opt(row.sync_error);
    out.push_back(std::move(p));
  }
  co_return out;
}

// One peer as listed; NotFound "peer" when it is not stored.
asio::awaitable<Result<json>> peer_info(std::shared_ptr<AppState> state, std::string node_id) {
  BC_CO_TRY(auto all, co_await list_all(state));
  for (auto& p : all)
    if (p["nodeId"] == node_id) co_return std::move(p);
  co_return fail(AppError::not_found("peer"));
}

// One contact attempt with the running node (its failure is recorded on the peer, not returned),
// then the peer as listed.
asio::awaitable<Result<json>> contact_now(std::shared_ptr<AppState> state, std::string node_id) {
  BC_CO_TRY(auto node, co_await net::running_node(*state->net));
  (void)co_await net::contact_task(node.endpoint, node.context, node_id);
  co_return co_await peer_info(state, std::move(node_id));
}

// This device's node id: the running node's, otherwise the one the unlocked identity gives;
// unknown while the vault is locked.
asio::awaitable<std::optional<std::string>> own_node_id(std::shared_ptr<AppState> state) {
  if (auto node = co_await net::running_node(*state->net)) co_return node->endpoint->node_id();
  auto keys = state->vault->keys();
  if (!keys) co_return std::nullopt;
  const auto secret = net::node_secret_key(**keys);
  co_return net::node_id_of(secret.span());
}

asio::awaitable<Result<json>> list_peers(std::shared_ptr<AppState> state, Args) {
  co_return co_await list_all(std::move(state));
}

asio::awaitable<Result<json>> add_peer(std::shared_ptr<AppState> state, Args args) {
  BC_CO_TRY(auto text, args.str("address"));
  BC_CO_TRY(auto address, net::address::parse_peer_address(text));
  if (auto own = co_await own_node_id(state); own && *own == address.node_id)
    co_return fail(AppError::validation("That's this device's own address"));
  BC_CO_TRY_VOID(db::peers::add_manual(state->db, address.node_id, address.addresses));
  if (state->net->notifier) (*state->net->notifier)(false);
  if (auto node = co_await net::running_node(*state->net); !node)
    co_return co_await peer_info(state, std::move(address.node_id));
  co_return co_await contact_now(state, std::move(address.node_id));
}

asio::awaitable<Result<json>> contact_peer(std::shared_ptr<AppState> state, Args args) {
  BC_CO_TRY(auto node_id, args.str("nodeId"));
  co_return co_await contact_now(std::move(state), std::move(node_id));
}

asio::awaitable<Result<json>> remove_peer(std::shared_ptr<AppState> state, Args args) {
  BC_CO_TRY(auto node_id, args.str("nodeId"));
  BC_CO_TRY_VOID(db::peers::forget(state->db, node_id));
  {
    std::lock_guard lock(state->net->nearby_mu);
    state->net->nearby.erase(node_id);
  }
  if (state->net->notifier) (*state->net->notifier)(false);
  co_return json(nullptr);
}

}  // namespace

void register_peer_commands(CommandTable& t) {
  t.add_task("list_peers", list_peers);
  t.add_task("add_peer", add_peer);
  t.add_task("remove_peer", remove_peer);
  t.add_task("contact_peer", contact_peer);
}

}  // namespace bc::commands
