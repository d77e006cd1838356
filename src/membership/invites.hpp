#pragma once
// One-time team invites. The admin's device keeps each invite in its own `team_invites` table
// (never synced) with only a hash of its secret; the secret travels in the invite link alone,
// together with the team, the invite, the role and the inviting device's share address. Only the
// device that made an invite can redeem it (redeem.hpp).
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "db/teams.hpp"
#include "util/error.hpp"

namespace bc::vault {
class Vault;
}

namespace bc::membership {

inline constexpr std::string_view kInviteLinkPrefix = "brindlecrest://invite?";
inline constexpr std::string_view kNeedsNetworkText =
    "Turn on peer networking first: the invite tells the new member how to reach you";
inline constexpr std::string_view kInviteLifetimeText = "An invite lasts between 1 hour and 7 days";
inline constexpr std::int64_t kInviteMinHours = 1;
inline constexpr std::int64_t kInviteMaxHours = 168;
inline constexpr std::int64_t kHourMs = 3'600'000;

// An invite as the user interface sees it (never its secret hash or who used it).
struct Invite {
  std::string id;
  std::string team_id;
  db::teams::Role role = db::teams::Role::Reader;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  bool revoked = false;
  std::optional<std::string> used_by_name;
  std::optional<std::int64_t> used_at;

  // {id, teamId, role, createdAt, expiresAt, revoked, usedByName, usedAt}
  nlohmann::ordered_json to_json() const;
};

// SHA-256 of the invite label, 0x00 and the secret text's bytes.
std::array<std::uint8_t, 32> invite_secret_hash(std::string_view secret);

// "brindlecrest://invite?v=1&team=…&id=…&secret=…[&role=…][&exp=…]&name=…&from=…&peer=…", every
// value but the secret percent-encoded (unreserved ASCII bytes kept, the rest as %XX).
std::string invite_link(std::string_view team_id, std::string_view invite_id, std::string_view secret,
                        std::optional<db::teams::Role> role, std::optional<std::int64_t> expires_at,
                        std::string_view team_name, std::string_view inviter_name, std::string_view share_address);

struct CreatedInvite {
  Invite invite;
  std::string token;  // the link: the only place the secret exists

  // {invite, token}
  nlohmann::ordered_json to_json() const;
};

// Refusals in this order: no share address (peer networking off), caller not an admin, hours
// outside 1 to 168. The admin check and the insert share one BEGIN IMMEDIATE transaction.
Result<CreatedInvite> create_invite(const db::Pool& pool, const vault::Vault& vault,
                                    const std::optional<std::string>& share_address, std::string_view team_id,
                                    db::teams::Role role, std::int64_t hours);

// The team's 50 newest invites, newest first (ties by id, which grows with time); rows with an
// unknown role text are left out.
Result<std::vector<Invite>> list_invites(const db::Pool& pool, std::string_view team_id);

// Revokes an unused invite; an unknown or used one is left as it is, without an error.
Status revoke_invite(const db::Pool& pool, std::string_view invite_id);

}  // namespace bc::membership
