#pragma once
// The network part of joining a team with an invite: reach the inviting device at the address the
// link carries, present the invite, then pull the team's log over the same connection so that the
// team, its members and this user's wrapped key arrive.
#include <asio/awaitable.hpp>

#include <memory>

#include "membership/invite_link.hpp"
#include "net/client.hpp"
#include "net/network.hpp"
#include "util/error.hpp"

namespace bc::net {

inline constexpr std::string_view kOwnInviteText = "That invite was made on this device";
inline constexpr std::string_view kOwnDeviceInviteText = "That invite is from one of your own devices";
inline constexpr std::string_view kRecordsMissingText =
    "You were added, but the team's records didn't arrive. Try Sync now in Network & peers.";

asio::awaitable<Status> join_team(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<const NodeContext> ctx,
                                  membership::InviteLink link, client::Deadlines deadlines = {});

}  // namespace bc::net
