#pragma once
// The people of a team as the local user manages them: listing the live members, changing a
// member's role, removing a member (which rotates the team's key), leaving, and rotating the key
// by hand. Member rows are written directly; the outbox turns each change into a signed operation
// at the flush these functions run. Whether a change counts on other devices is up to the access
// rules there: the checks here keep the local user from changes the team would not accept and from
// leaving a team without an admin. Each check runs in the same BEGIN IMMEDIATE transaction as the
// write it guards.
//
// None of these wakes the sync scheduler; the commands do.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "db/teams.hpp"
#include "membership/exposure.hpp"
#include "util/error.hpp"

namespace bc::vault {
class Vault;
}

namespace bc::membership {

using Role = db::teams::Role;

inline constexpr std::string_view kLastAdminText = "A team needs at least one admin";
inline constexpr std::string_view kRemoveSelfText = "To leave the team yourself, use Leave team";
inline constexpr std::string_view kNotMemberText = "You're not a member of this team";
inline constexpr std::string_view kOnlyAdminLeavesText =
    "You're the team's only admin. Make someone else an admin first.";

// One live member as listed.
struct TeamMember {
  std::string user_id;
  std::string display_name;
  Role role = Role::Reader;
  std::vector<std::uint8_t> ed25519_pubkey;
  bool is_me = false;
  std::optional<std::string> added_by_name;  // none when unknown or self-added
  std::int64_t created_at = 0;

  // {userId, displayName, role, fingerprint, isMe, addedByName, createdAt}; the fingerprint of
  // the signing key is the caller's (the identity code owns its form).
  nlohmann::ordered_json to_json(std::string_view fingerprint) const;
};

// The role of the user's live member row, or none (no row, removed, or an unknown role text).
Result<std::optional<Role>> member_role(db::Connection& conn, std::string_view team_id, std::string_view user_id);
// Live members of the team, or only its live admins.
Result<std::int64_t> count_members(db::Connection& conn, std::string_view team_id, bool admins_only);

// Admins first, then editors, then readers, each by display name without regard to ASCII case.
// Needs the unlocked vault (for "isMe"); an unknown team gives an empty list.
Result<std::vector<TeamMember>> list_team_members(const db::Pool& pool, const vault::Vault& vault,
                                                  std::string_view team_id);

// Admins only. Refuses to take the last admin's role; then flushes and maintains the team's keys.
asio::awaitable<Status> set_member_role(db::Pool pool, std::shared_ptr<vault::Vault> vault, std::string team_id,
                                        std::string user_id, Role role);

// Admins only, never oneself. Marks the member removed, rotates the team's key for the members
// left, flushes, maintains keys and answers the team's exposure report.
asio::awaitable<Result<ExposureReport>> remove_member(db::Pool pool, std::shared_ptr<vault::Vault> vault,
                                                      std::string team_id, std::string user_id);

// Marks the local user's member row removed and flushes. The only admin may leave only a team
// with no other live member. Rotates nothing: the admins' devices do when the change reaches them.
asio::awaitable<Status> leave_team(db::Pool pool, std::shared_ptr<vault::Vault> vault, std::string team_id);

// Admins only: a new key version for the live members, then flush and key maintenance.
asio::awaitable<Status> rotate_team_key(db::Pool pool, std::shared_ptr<vault::Vault> vault, std::string team_id);

}  // namespace bc::membership
