#pragma once
// LAN discovery and contact: the devices the multicast lookup hears of are recorded in the peer
// store and in the node's nearby set, and a device not heard from recently is contacted once
// (dialled, certificates exchanged, its identity stored). The same contact serves contacting a
// peer on demand. Contacts started by discovery are bounded: a few at once, a short gap between
// two starts, and a bounded queue (a device that finds the queue full is queued again when it is
// next announced), so a network full of announcements cannot make the node dial without end.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/cert.hpp"
#include "net/client.hpp"
#include "net/mdns.hpp"
#include "net/network.hpp"
#include "util/error.hpp"

namespace bc::net {

// A device whose last successful contact is at most this old is not contacted again when it is
// rediscovered.
inline constexpr std::int64_t RECONTACT_AFTER_MS = 600'000;

// Contacts discovery runs at once.
inline constexpr std::size_t kMaxConcurrentContacts = 4;

struct DiscoveryOptions {
  // The shortest gap between the starts of two contacts, and how many wait their turn at most.
  std::chrono::milliseconds contact_gap{250};
  std::size_t max_queued_contacts = 64;
  client::Deadlines deadlines;
};

// Connects to `node_id`, introduces this device, closes the connection ("done") and records the
// peer; a peer of the same user or a known teammate wakes the sync. On failure logs "could not
// contact {}: {}", stores the error text as the peer's last_error and tells the page.
asio::awaitable<Result<PeerTrust>> contact_task(std::shared_ptr<Endpoint> endpoint,
                                                std::shared_ptr<const NodeContext> ctx, std::string node_id,
                                                client::Deadlines deadlines = {});

class QuicNode;

// Starts the multicast lookup for the running `node`, makes it one of its endpoint's address
// lookups and runs the discovery task among the node's tasks. When the lookup cannot start, gives
// the warning "LAN discovery isn't available on this network: {}" and the node runs without it.
std::optional<std::string> start_lan_discovery(Network& net, QuicNode& node, asio::any_io_executor executor);

// Runs until `source` ends or the task is cancelled (the node stops), handling its events one at
// a time. `net` gives the nearby set; the task ends when the network is gone.
asio::awaitable<void> lan_discovery_task(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<const NodeContext> ctx,
                                         std::weak_ptr<Network> net, std::shared_ptr<mdns::EventSource> source,
                                         DiscoveryOptions options = {});

}  // namespace bc::net
