#pragma once
// Redeeming an invite on the device that made it, for a peer that presented it over the network:
// the checks, adding the peer's user to the team, wrapping every key version the local user holds
// for it, marking the invite used. Refusals are answers, not errors: the peer shows their text.
//
// Everything from reading the invite to marking it used runs in one BEGIN IMMEDIATE transaction,
// and the mark is a conditional update that must change exactly one row, so two redemptions of one
// invite never both succeed.
#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/pool.hpp"
#include "util/error.hpp"

namespace bc::vault {
class Vault;
}

namespace bc::membership {

inline constexpr std::string_view kOwnDeviceText = "That device is already yours: pair it instead of inviting it";
inline constexpr std::string_view kInvalidInviteText = "This invite isn't valid. Ask for a new one.";
inline constexpr std::string_view kUsedInviteText = "This invite was already used. Ask for a new one.";
inline constexpr std::string_view kRevokedInviteText = "This invite was revoked. Ask for a new one.";
inline constexpr std::string_view kExpiredInviteText = "This invite expired. Ask for a new one.";
inline constexpr std::string_view kInviterNotAdminText =
    "The person who invited you can't add members to this team any more.";
inline constexpr std::string_view kUnknownRoleText = "This invite isn't valid.";
inline constexpr std::string_view kMalformedKeysText = "Your device's keys are malformed.";
inline constexpr std::string_view kOtherKeyText = "This team knows your user with a different key.";

// The requesting peer, from the device certificate it presented (already checked by the caller).
struct InvitePeer {
  std::string user_id;
  std::string display_name;
  std::string signing_key;     // hex, as the certificate carries it
  std::string encryption_key;  // hex
};

// What the peer presented.
struct JoinRequest {
  std::string team_id;
  std::string invite_id;
  std::string secret;
};

struct Joined {
  std::string team_id;
  std::string name;
};
// Answered to the peer as an error of code "forbidden", its message unchanged.
struct Refused {
  std::string message;
};
using RedeemAnswer = std::variant<Joined, Refused>;

// A 32-byte key from hex text (either case), or none.
std::optional<std::array<std::uint8_t, 32>> key_from_hex(std::string_view text);

// Refusals, checked in this order: the peer is one of the local user's own devices (no log);
// unknown invite, another team or wrong secret; used (by someone else, or by the same user who is
// no longer a member: a live member who used it gets Joined again and nothing is written);
// revoked; expired; the local user no longer an admin; an unknown stored role; malformed
// certificate keys; the peer's user known with another signing key; a member row of that user
// with another signing key. Every refusal after the first is logged at Warn.
//
// After Joined the caller reports "data-changed" and wakes the sync scheduler. Database, vault and
// key failures are errors (the peer sees them as internal errors); one after the commit (flushing,
// key maintenance) leaves the member added and the invite used, and the same peer asking again
// gets Joined.
asio::awaitable<Result<RedeemAnswer>> redeem_invite(db::Pool pool, std::shared_ptr<vault::Vault> vault, InvitePeer peer,
                                                    JoinRequest request);

}  // namespace bc::membership
