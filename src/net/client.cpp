/*
 * Dials a peer by node id, introduces this device and carries single request/response exchanges.
 * connect gathers what it needs locally first, the stored address texts and this device's
 * certificate, then resolves the texts and dials under one deadline. The Hello then goes through
 * request, which later exchanges can use too, and the connection is handed out only once the
 * Welcome's certificate passes verify_cert for the dialled id. In both timed stages an empty
 * result from within means the time ran out, while an error of the stage itself is passed on
 * unchanged.
 */
#include "net/client.hpp"

#include <asio/ip/udp.hpp>
#include <sodium.h>

#include <algorithm>
#include <charconv>

#include "db/peers.hpp"
#include "net/address.hpp"
#include "net/network.hpp"
#include "net/within.hpp"
#include "util/await_answer.hpp"
#include "util/hex.hpp"

namespace bc::net::client {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::udp;

// Takes one to five digits with a value from 1 to 65535. "0" and "65536" fail the range test, and
// "80a" fails because from_chars stops at the letter, short of the text's end.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<udp::endpoint> parse_socket_address(std::string_view text) {
  std::error_code ec;
  if (text.starts_with("[")) {
    // For "[::1]:443" close is 4, so the address is the 3 characters from index 1, "::1", and the
    // port text starts at index 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const auto address = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    const auto port = parse_port(text.substr(close + 2));
    if (ec || !port) return std::nullopt;
    return udp::endpoint(address, *port);
  }
  // Splitting at the last colon leaves the other colons of an unbracketed IPv6 text in the address
  // part, which make_address_v4 then refuses.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  const auto port = parse_port(text.substr(colon + 1));
  if (ec || !port) return std::nullopt;
  return udp::endpoint(address, *port);
}

using Lookup = std::optional<std::vector<udp::endpoint>>;

// The system resolver's answer for host and port, or none when it refuses or `limit` passes
// first; a lookup that outlives its limit is cancelled and its answer dropped.
asio::awaitable<Lookup> lookup(std::string host, std::string port, Clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  auto start = [ex, host = std::move(host), port = std::move(port), limit](std::move_only_function<void(Lookup)> done) {
    // Lets the timer and the resolver compete for one answer: the first takes done out under the
    // lock, the second finds it null and does nothing. done is called after the lock is released,
    // so the code it resumes never runs with mu held.
    struct Race {
      std::mutex mu;
      std::move_only_function<void(Lookup)> done;
      void answer(Lookup v) {
        std::move_only_function<void(Lookup)> fn;
        {
          std::lock_guard lock(mu);
          fn = std::exchange(done, nullptr);
        }
        if (fn) fn(std::move(v));
      }
    };
    auto race = std::make_shared<Race>();
    race->done = std::move(done);
    auto resolver = std::make_shared<udp::resolver>(ex);
    auto timer = std::make_shared<asio::steady_timer>(ex, limit);
    timer->async_wait([race, resolver](const std::error_code& ec) {
      if (ec) return;
      resolver->cancel();
      race->answer(std::nullopt);
    });
    resolver->async_resolve(host, port,
                            [race, resolver, timer](const std::error_code& ec, udp::resolver::results_type results) {
                              // Ends the timer's wait early; its handler then sees an error code
                              // and returns without cancelling the resolver or answering.
                              timer->cancel();
                              if (ec) return race->answer(std::nullopt);
                              std::vector<udp::endpoint> found;
                              for (const auto& r : results) found.push_back(r.endpoint());
                              race->answer(std::move(found));
                            });
  };
  co_return co_await await_answer<Lookup>(std::move(start));
}

asio::awaitable<PeerAddresses> resolve_until(std::vector<std::string> texts, Clock::time_point deadline) {
  PeerAddresses out;
  auto add = [&out](const udp::endpoint& e) {
    if (std::find(out.direct.begin(), out.direct.end(), e) == out.direct.end()) out.direct.push_back(e);
  };
  for (const auto& text : texts) {
    // This test comes before the host name branch, because a relay URL with a port would also
    // split into a host and a port there.
    if (text.compare(0, 4, "http") == 0) {
      if (address::reads_as_relay_url(text) &&
          std::find(out.relays.begin(), out.relays.end(), text) == out.relays.end())
        out.relays.push_back(text);
      continue;
    }
    if (auto e = parse_socket_address(text)) {
      add(*e);
      continue;
    }
    const auto colon = text.rfind(':');
    // The port must be numeric before a lookup is spent on the text, and a text starting with the
    // colon has no host to look up.
    if (colon == std::string::npos || colon == 0 || !parse_port(std::string_view(text).substr(colon + 1))) continue;
    const auto now = Clock::now();
    if (now >= deadline) break;
    std::string host = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    // Each lookup gets only what is left of the shared time: with 10 seconds in all and 7 used by
    // the first name, the second has 3.
    auto found = co_await lookup(std::move(host), std::move(port), deadline - now);
    if (found)
      for (const auto& e : *found) add(e);
  }
  co_return out;
}

asio::awaitable<Result<protocol::Response>> exchange(std::shared_ptr<Connection> connection,
                                                     protocol::Request message) {
  BC_CO_TRY(auto stream, co_await connection->open_stream());
  BC_CO_TRY_VOID(co_await protocol::write_message(*stream, message));
  co_return co_await protocol::read_response(*stream);
}

asio::awaitable<Result<std::shared_ptr<Connection>>> dial(std::shared_ptr<Endpoint> endpoint, std::string node_id,
                                                          std::vector<std::string> texts, Clock::time_point deadline) {
  // A slow name costs dialling time but not the addresses already found, since resolve_until
  // returns those when its deadline passes.
  auto addresses = co_await resolve_until(std::move(texts), deadline);
  co_return co_await endpoint->connect(std::move(node_id), std::move(addresses));
}

}  // namespace

bool valid_node_id(std::string_view text) {
  if (text.size() != 64) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return false;
  // The size check must precede the curve check, which reads 32 bytes from the pointer without
  // knowing the length.
  const auto key = hex_decode(text);
  if (!key || key->size() != 32) return false;
  // A valid Ed25519 public key: a point on the curve, in the prime-order subgroup.
  return crypto_core_ed25519_is_valid_point(key->data()) == 1;
}

asio::awaitable<PeerAddresses> resolve_addresses(std::vector<std::string> texts) {
  co_return co_await resolve_until(std::move(texts), Clock::now() + kDialDeadline);
}

asio::awaitable<Result<protocol::Response>> request(std::shared_ptr<Connection> connection, protocol::Request message,
                                                    std::chrono::steady_clock::duration deadline) {
  auto answer = co_await within(exchange(std::move(connection), std::move(message)), deadline);
  if (!answer) co_return fail(AppError::net(std::string(kTimedOutText)));
  co_return std::move(*answer);
}

AppError unexpected_answer(const protocol::Response& response) {
  if (const auto* e = std::get_if<protocol::resp::Error>(&response)) return AppError::net(e->message);
  return AppError::net(std::string(kUnexpectedAnswerText));
}

asio::awaitable<Result<Connected>> connect(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<const NodeContext> ctx,
                                           std::string node_id, Deadlines deadlines) {
  if (!valid_node_id(node_id)) co_return fail(AppError::validation("Invalid node ID"));
  // A node without a peers row is still dialled, with an empty list; the endpoint may have address
  // lookups of its own, such as the one start_lan_discovery adds.
  BC_CO_TRY(auto row, db::peers::get_peer(ctx->db, node_id));
  std::vector<std::string> texts;
  if (row) texts = server::parse_addresses(row->addresses);
  // Built before dialling, so a locked vault fails here without any network traffic.
  BC_CO_TRY(auto cert, server::own_cert(*ctx));

  // The name lookups and the transport's set-up share the dial deadline.
  const auto deadline = Clock::now() + deadlines.dial;
  auto dialled = co_await within(dial(endpoint, node_id, std::move(texts), deadline), deadlines.dial);
  if (!dialled) co_return fail(AppError::net(std::string(kTimedOutText)));
  if (!*dialled) co_return fail(dialled->error());
  std::shared_ptr<Connection> connection = std::move(**dialled);

  protocol::Request hello = protocol::req::Hello{std::move(cert)};
  // The request deadline starts only now, so with the defaults the two stages can wait up to 10 +
  // 30 = 40 seconds together.
  BC_CO_TRY(auto answer, co_await request(connection, std::move(hello), deadlines.request));
  auto* welcome = std::get_if<protocol::resp::Welcome>(&answer);
  if (!welcome) co_return fail(unexpected_answer(answer));
  // Checking against the id that was dialled, not the one the certificate states, ties the peer's
  // claimed user to this connection.
  auto checked = verify_cert(welcome->cert, node_id);
  if (!checked) co_return fail(AppError::net(checked.error()));
  co_return Connected{std::move(connection), std::move(*checked), std::move(welcome->app_version),
                      std::move(welcome->shared_teams)};
}

}  // namespace bc::net::client
