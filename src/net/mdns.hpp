#pragma once
// LAN discovery over multicast DNS, our own small responder and querier: it announces this node
// under the service "_brindlecrest._udp.local" (the instance label is the node id in base32, the
// SRV record gives the node's UDP port, A and AAAA records the interface's addresses), answers
// queries for the service, queries for it itself, and reports the nodes it hears of as
// discovered and, when their announcement is withdrawn or runs out, as expired. Its sockets bind
// port 5353 with SO_REUSEPORT and keep multicast loop on, so it runs beside a system responder
// and two nodes on one machine hear each other. Everything it hears is bounded: the devices it
// tracks, the events it keeps, how often one device is reported and how often it answers.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace bc::net::mdns {

inline constexpr std::string_view kServiceName = "brindlecrest";

struct Options {
  std::string service = std::string(kServiceName);
  // The multicast port; both sockets bind it.
  std::uint16_t port = 5353;
  // The lifetime announced for this node's records; a device not heard again within its records'
  // lifetime expires. Announcements repeat at a third of it.
  std::chrono::seconds ttl{75};
  // How many devices are tracked at once (a further one is not reported until one leaves), how
  // many events wait for the reader at most, and how often one device is reported again while its
  // addresses stay the same.
  std::size_t max_devices = 256;
  std::size_t max_pending_events = 1024;
  std::chrono::milliseconds report_again_after{10'000};
  // The shortest gap between two answers to queries.
  std::chrono::milliseconds answer_gap{1'000};
};

struct Event {
  enum class Kind { Discovered, Expired };
  Kind kind = Kind::Discovered;
  std::string node_id;  // 64 lowercase hex digits
  std::vector<asio::ip::udp::endpoint> addresses;
};

// Where discovery events come from: the multicast lookup, or a test's own.
class EventSource {
public:
  virtual ~EventSource() = default;
  // The next event in arrival order; none once the source has ended. Supports terminal
  // cancellation.
  virtual asio::awaitable<std::optional<Event>> next() = 0;
};

// The node id as one DNS label (52 lowercase base32 letters and digits), and back.
std::string instance_label(std::string_view node_id_hex);

// The devices one received packet announces (kind Discovered, addresses from the packet's source
// and its A and AAAA records for the device's host, at most 16) or withdraws (kind Expired, a
// lifetime of 0), with the lifetime each announcement gave. Records of other services, instance
// labels that are not a valid node id, and announcements without an SRV record are skipped.
struct Heard {
  Event event;
  std::chrono::seconds ttl{0};
};
std::vector<Heard> read_announcements(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& from,
                                      std::string_view service);

class Lookup : public EventSource {
public:
  // Opens the IPv4 and IPv6 multicast sockets (one of them failing is enough to go on without
  // it), joins the group on every interface that is up and takes multicast (rescanned while it
  // runs), announces `node_id` at `node_port` and asks for others. Fails with Net and the
  // system's description when neither socket can be opened.
  static Result<std::shared_ptr<Lookup>> start(asio::any_io_executor executor, std::string node_id,
                                               std::uint16_t node_port, Options options = {});
  ~Lookup() override;

  asio::awaitable<std::optional<Event>> next() override;

  // The addresses last heard for `node_id` (none when it is not tracked).
  std::vector<asio::ip::udp::endpoint> addresses_of(std::string_view node_id) const;

  // Withdraws this node's announcement, closes the sockets and ends the event stream.
  // Idempotent; also done by the destructor.
  void stop();

  struct Core;
  explicit Lookup(std::shared_ptr<Core> core);

private:
  std::shared_ptr<Core> core_;
};

}  // namespace bc::net::mdns
