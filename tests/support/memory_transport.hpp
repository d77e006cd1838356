#pragma once
// An in-memory implementation of the transport between nodes, for tests: connections are pairs of
// in-process stream queues. It keeps the transport's contract: a stream's read stops at
// `max_bytes` ("stream too long", resetting the stream), every awaiting call supports terminal
// cancellation (a cancelled read or write resets its stream), closing a connection fails its
// streams, dropping a side's last handle closes it, and a side may have at most `max_streams`
// streams opened but not yet accepted by its peer (opening more waits).
//
// The remote node id a server sees is the dialling endpoint's own id: like a handshake, the
// transport proves it, so a test that plays a hostile peer needs an endpoint of its own.
#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/transport.hpp"

namespace bc::test {

class MemoryNetwork;

class MemoryEndpoint : public net::Endpoint {
public:
  using Accept = std::function<void(std::shared_ptr<net::Connection>)>;

  MemoryEndpoint(std::shared_ptr<MemoryNetwork> network, std::string node_id, asio::any_io_executor ex);
  ~MemoryEndpoint() override;

  const std::string& node_id() const override { return node_id_; }
  asio::awaitable<Result<std::shared_ptr<net::Connection>>> connect(std::string node_id,
                                                                    net::PeerAddresses addresses) override;

  // Where connections other nodes open to this one go (the node's router).
  void on_accept(Accept accept);
  // Stops accepting (dials to this node then fail), and accepts again.
  void shut();
  void reopen();
  asio::any_io_executor executor() const { return ex_; }
  // The addresses the last dial made by this endpoint was given.
  net::PeerAddresses last_addresses() const;

private:
  friend class MemoryNetwork;
  std::shared_ptr<MemoryNetwork> network_;
  std::string node_id_;
  asio::any_io_executor ex_;
  mutable std::mutex mu_;
  Accept accept_;
  bool shut_ = false;
  net::PeerAddresses last_addresses_;
};

// The nodes reachable from each other, by node id.
class MemoryNetwork : public std::enable_shared_from_this<MemoryNetwork> {
public:
  static std::shared_ptr<MemoryNetwork> create() { return std::shared_ptr<MemoryNetwork>(new MemoryNetwork()); }
  std::shared_ptr<MemoryEndpoint> add(std::string node_id, asio::any_io_executor ex);
  // A fresh node id: the hex of a new Ed25519 public key.
  static std::string new_node_id();
  // Opened streams a side may have waiting for its peer to accept them.
  std::size_t max_streams = 100;

private:
  friend class MemoryEndpoint;
  MemoryNetwork() = default;
  std::shared_ptr<MemoryEndpoint> find(const std::string& node_id);
  void remove(const std::string& node_id, const MemoryEndpoint* endpoint);
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<MemoryEndpoint>> nodes_;
};

}  // namespace bc::test
