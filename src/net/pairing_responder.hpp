#pragma once
// The side of a pairing exchange that shows the code. The request server hands it PairStart and
// PairFinish of a connection whose peer has introduced itself. PairStart uses one try of the
// shown code and proves this device knows it; PairFinish checks the other device's proof, takes
// the code off (a code is good for one grant), seals the grant, records the pairing and moves the
// other device's manual addresses to the node id it will have once it adopts the identity.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "net/cert.hpp"
#include "net/network.hpp"
#include "net/pairing.hpp"
#include "net/pairing_grant.hpp"
#include "net/protocol.hpp"
#include "util/error.hpp"

namespace bc::net::pairing {

inline constexpr std::string_view kNotShowingText =
    "This device isn't showing a pairing code (or it expired). Show a new one and try again.";
inline constexpr std::string_view kStartFirstText = "Start pairing first";
inline constexpr std::string_view kCodeGoneText = "The pairing code expired or was cancelled";
inline constexpr std::string_view kWrongCodeText = "Wrong pairing code";

// What a successful PairStart leaves on its connection for the next PairFinish; its key is wiped
// when it is replaced or dropped.
struct Attempt {
  KeySchedule schedule;
  std::uint64_t generation = 0;
};

// PairStart: a challenge, or an error answer. Replaces `attempt` on success.
protocol::Response answer_pair_start(const NodeContext& ctx, const Connection& connection,
                                     const protocol::req::PairStart& request, std::optional<Attempt>& attempt);

// PairFinish: the sealed grant, or an error answer. Always consumes `attempt`.
asio::awaitable<protocol::Response> answer_pair_finish(std::shared_ptr<const NodeContext> ctx, const CheckedCert& peer,
                                                       protocol::req::PairFinish request,
                                                       std::optional<Attempt>& attempt);

// The grant of this device's identity and Personal workspace, after flushing the outbox.
asio::awaitable<Result<Grant>> assemble_grant(std::shared_ptr<const NodeContext> ctx);

// The node id `device_id` will have once it holds this device's identity.
Result<std::string> predicted_node_id(const NodeContext& ctx, std::string_view device_id);

}  // namespace bc::net::pairing
