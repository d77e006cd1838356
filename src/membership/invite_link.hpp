#pragma once
// Reading an invite link on the invited device: the team, the invite, its secret and the inviting
// device's address, with the checks that need no network.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace bc::membership {

inline constexpr std::string_view kNotAnInviteText =
    "That isn't a Brindlecrest invite. Paste the whole brindlecrest://invite link.";

struct InviteLink {
  std::string team_id;
  std::string invite_id;
  std::string secret;  // lower-cased hex of 16 bytes
  std::string peer;    // the inviting device's address text
  std::optional<std::int64_t> expires_at;
};

// Accepts the link inside quotes or angle brackets, a prefix in any letter case, or the bare
// query. Validation kNotAnInviteText for anything else; "This invite expired. Ask for a new one."
// when its expiry is at or before `now_ms`.
Result<InviteLink> read_invite_link(std::string_view text, std::int64_t now_ms);

}  // namespace bc::membership
