#pragma once
// Access rules of a team: every device works out from the team's own log which operations count.
// The membership operations are replayed from the start (founder first) to learn who held which
// role at every position of the log; then each operation of interest is decided and its `valid`
// flag written. Only workspaces whose id carries a founder digest are checked.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"
#include "db/teams.hpp"
#include "oplog/op.hpp"
#include "util/error.hpp"

namespace bc::oplog::access {

using Role = db::teams::Role;
using Key = std::array<std::uint8_t, 32>;

struct HistoryEntry {
  std::string hlc;
  std::string op_id;
  std::optional<Role> role;  // none: removed from this position on
};

struct MemberState {
  std::vector<HistoryEntry> history;  // in replay order, i.e. ascending (hlc, op_id)
  Key ed25519{};
  Key x25519{};
  bool deleted = false;
  std::optional<Role> role;
};

using MemberMap = std::unordered_map<std::string, MemberState>;

struct RejectedOp {
  std::string target_table;
  std::int64_t rowid = 0;
  std::string record_id;
  bool operator==(const RejectedOp&) const = default;
};

struct CheckResult {
  // (target table, record id) whose flag this check changed, ordered, each once.
  std::set<std::pair<std::string, std::string>> changed;
  // Operations above the mark that do not count, in rowid order.
  std::vector<RejectedOp> rejected;
};

// A team's rules as its log stands: the replay of its membership operations (who held which role
// where in the log) and the decision of one operation of any table against it. validate() is
// built on it; a caller that stores operations while no membership operation of the team is
// among them may decide each one as it is stored, with the answer validate() would give.
class TeamRules {
public:
  // Reads the team's membership operations and the known users' keys and replays them; none
  // when the team id has no founder digest.
  static Result<std::optional<TeamRules>> read(db::Connection& conn, std::string_view team_id);
  // Whether the operation counts (a membership operation: when the replay counted it).
  bool counts(const Op& op) const;

private:
  MemberMap members_;
  std::unordered_set<std::string> counted_;  // op ids of the membership operations that count
};

// Runs on the caller's connection inside its write transaction. `mark` is the highest rowid
// before the caller stored its new operations; `members_changed` is true when one of those targets
// `team_members` (then every operation of the team is decided again).
Result<CheckResult> validate(db::Connection& conn, std::string_view team_id, std::int64_t mark, bool members_changed);

// 32 lowercase hex characters: the first 16 bytes of SHA-256(team-founder label, 0x00, key).
std::string founder_digest(std::span<const std::uint8_t> ed25519_public);

// A 32-byte key from a payload member holding hex text; none when missing, not a string, not hex
// or of another length.
std::optional<Key> key_field(const nlohmann::json& payload, std::string_view member);

// The user's role just before position (hlc, op_id), or none.
std::optional<Role> role_at(const MemberMap& members, std::string_view user_id, std::string_view hlc,
                            std::string_view op_id);

// Ed25519 check of an operation with a per-process cache of results, keyed by a digest of the key,
// the signature and the signing bytes (a verdict is a pure function of those).
bool verify_cached(const Op& op, std::span<const std::uint8_t> public_key);

}  // namespace bc::oplog::access
