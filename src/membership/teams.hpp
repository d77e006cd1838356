#pragma once
// Whole teams: founding one with the local user as its first admin, renaming it, and removing a
// team the local user no longer belongs to from this device (with the device-local list of such
// teams, which the sync engine leaves out and joining takes an id back out of).
//
// None of these wakes the sync scheduler; the commands do.
#include <asio/awaitable.hpp>

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "db/teams.hpp"
#include "util/error.hpp"

namespace bc::vault {
class Vault;
}

namespace bc::membership {

inline constexpr std::string_view kForgottenTeamsSetting = "teams.forgotten";
inline constexpr std::string_view kPersonalNotRemovableText = "The Personal workspace can't be removed";
inline constexpr std::string_view kLeaveFirstText = "Leave the team first";

// The ids of the teams removed from this device. A stored value that is not exactly a JSON array
// of strings reads as the empty set.
Result<std::set<std::string>> forgotten_teams(db::Connection& conn);
Result<std::set<std::string>> forgotten_teams(const db::Pool& pool);

// A new team whose id derives from the local user's signing key: its row, the local user as its
// ADMIN member and its first key wrapped for that member, in one transaction; then the key goes
// into the vault and the three rows become signed operations. Answers the new team's summary.
asio::awaitable<Result<db::teams::TeamSummary>> create_team(db::Pool pool, std::shared_ptr<vault::Vault> vault,
                                                            std::string name, std::string description);

// Admins only: new name and description (trimmed), flushed. The Personal workspace passes the
// check and is left unchanged.
asio::awaitable<Result<db::teams::TeamSummary>> update_team(db::Pool pool, std::shared_ptr<vault::Vault> vault,
                                                            std::string team_id, std::string name,
                                                            std::string description);

// Deletes every local row of a team the local user is not a live member of and records its id as
// forgotten, in one transaction. Makes no operation: the other members keep their copies.
Status remove_team_from_device(const db::Pool& pool, std::string_view team_id);

}  // namespace bc::membership
