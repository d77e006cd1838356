/*
 * Lets a test speak the wire protocol one stream per request, or slip a faulty link under code
 * that dials through an endpoint. The wrapping runs in layers: connecting yields a wrapped
 * connection, and opening a stream on it yields a wrapped stream numbered at that moment. The
 * layers forward to the real objects and share one set of counters. Whether an exchange breaks is
 * decided only when its answer is read.
 */
#pragma once
// Playing a peer by hand over the in-memory transport: raw exchanges of bytes or messages, and an
// endpoint whose connections break the answer of one chosen exchange (an interrupted sync) while
// counting the operations the pages it let through carried.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "net/protocol.hpp"
#include "support/memory_transport.hpp"

namespace bc::test {

// Sends `bytes` as one request (finished) and reads the answer.
inline asio::awaitable<Result<std::vector<std::uint8_t>>> raw_exchange(std::shared_ptr<net::Connection> c,
                                                                       std::string bytes) {
  BC_CO_TRY(auto stream, co_await c->open_stream());
  // The view points into `bytes`, which is taken by value so that it lives in the coroutine's
  // frame while the write is suspended.
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  BC_CO_TRY_VOID(co_await stream->write_all(view));
  // Ends the request before waiting, so a peer that reads to the end of the stream can start
  // answering.
  BC_CO_TRY_VOID(co_await stream->finish());
  co_return co_await stream->read_to_end(net::protocol::MAX_MESSAGE_BYTES);
}

inline asio::awaitable<Result<net::protocol::Response>> exchange(std::shared_ptr<net::Connection> c,
                                                                 net::protocol::Request request) {
  std::string text = net::protocol::encode(request);
  BC_CO_TRY(auto bytes, co_await raw_exchange(std::move(c), std::move(text)));
  co_return net::protocol::decode_response(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Counts what passes and breaks the `break_at`-th exchange (1-based; 0: none) of its connections:
// that answer is lost and the connection closed.
class BreakingEndpoint : public net::Endpoint {
public:
  // Shared by all connections of one endpoint, so numbering continues across reconnects: with
  // `break_at` 3 and two exchanges on the first connection, the first exchange on the second one
  // breaks, and number 4 passes.
  struct Counters {
    std::atomic<int> exchanges{0};
    std::atomic<int> ops_received{0};
    int break_at = 0;
  };

  BreakingEndpoint(std::shared_ptr<net::Endpoint> inner, int break_at) : inner_(std::move(inner)) {
    counters_->break_at = break_at;
  }
  const std::string& node_id() const override { return inner_->node_id(); }
  asio::awaitable<Result<std::shared_ptr<net::Connection>>> connect(std::string node_id,
                                                                    net::PeerAddresses addresses) override {
    BC_CO_TRY(auto c, co_await inner_->connect(std::move(node_id), std::move(addresses)));
    co_return std::shared_ptr<net::Connection>(std::make_shared<Conn>(std::move(c), counters_));
  }
  Counters& counters() { return *counters_; }

private:
  class Str : public net::Stream {
  public:
    Str(std::shared_ptr<net::Stream> s, std::shared_ptr<net::Connection> c, std::shared_ptr<Counters> k, int n)
        : s_(std::move(s)), c_(std::move(c)), k_(std::move(k)), n_(n) {}
    asio::awaitable<Status> write_all(std::span<const std::uint8_t> b) override { return s_->write_all(b); }
    asio::awaitable<Status> finish() override { return s_->finish(); }
    asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(std::size_t max) override {
      // The real answer is read before the cut, so the peer may already have carried out a request
      // that the caller sees fail.
      auto r = co_await s_->read_to_end(max);
      // Numbers start at 1, so a `break_at` of 0 matches no exchange.
      if (n_ == k_->break_at) {
        c_->close(9, "cut");
        co_return fail(AppError::net("read error: connection lost"));
      }
      // A lost answer has returned above and adds nothing here; an answer that does not decode is
      // still handed on unchanged.
      if (r) {
        auto m = net::protocol::decode_response(std::string_view(reinterpret_cast<const char*>(r->data()), r->size()));
        if (m)
          if (auto* log = std::get_if<net::protocol::resp::Log>(&*m))
            k_->ops_received += static_cast<int>(log->ops.size());
      }
      co_return r;
    }
    void reset(std::uint64_t code) override { s_->reset(code); }

  private:
    std::shared_ptr<net::Stream> s_;
    std::shared_ptr<net::Connection> c_;
    std::shared_ptr<Counters> k_;
    int n_;
  };
  class Conn : public net::Connection {
  public:
    Conn(std::shared_ptr<net::Connection> c, std::shared_ptr<Counters> k) : c_(std::move(c)), k_(std::move(k)) {}
    const std::string& remote_node_id() const override { return c_->remote_node_id(); }
    asio::awaitable<Result<std::shared_ptr<net::Stream>>> open_stream() override {
      BC_CO_TRY(auto s, co_await c_->open_stream());
      // Counted after the open succeeds, so a failed open uses up no number.
      const int n = ++k_->exchanges;
      co_return std::shared_ptr<net::Stream>(std::make_shared<Str>(std::move(s), c_, k_, n));
    }
    // Streams the peer opens are passed on unwrapped: neither counted nor broken.
    asio::awaitable<Result<std::shared_ptr<net::Stream>>> accept_stream() override { return c_->accept_stream(); }
    Result<std::vector<std::uint8_t>> export_keying_material(std::string_view l, std::span<const std::uint8_t> x,
                                                             std::size_t n) const override {
      return c_->export_keying_material(l, x, n);
    }
    void close(std::uint64_t code, std::string_view reason) override { c_->close(code, reason); }

  private:
    std::shared_ptr<net::Connection> c_;
    std::shared_ptr<Counters> k_;
  };

  std::shared_ptr<net::Endpoint> inner_;
  // Shared ownership keeps the counters alive for connections and streams that outlast the
  // endpoint.
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
};

}  // namespace bc::test
