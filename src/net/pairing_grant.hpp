#pragma once
// The pairing grant: what the device showing the code sends the device that typed it (the user's
// identity secret, the Personal workspace's wrapped keys and its founding operations), its one
// codec, and its sealing under the grant key of one exchange.
//
// The grant is compact JSON, members in this order: userId, displayName, secret (128 lowercase
// hex characters), signingKey, encryptionKey, personalTeamId, teamKeys (GrantedKey objects:
// teamId, keyVersion, wrappedKey, createdBy, createdAt) and teamOps (operations in their wire
// form). Reading is strict: every member is required and of its kind, a member given twice
// anywhere fails the whole grant, unknown members are ignored, only white space may follow, and
// nesting is bounded. The secret never passes through a growing buffer: it is read and written
// straight in wiping storage.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/pairing.hpp"
#include "oplog/op.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace bc::net::pairing {

inline constexpr std::string_view kUnreadableGrantText = "The other device sent an unreadable pairing grant";
inline constexpr std::string_view kSealFailedText = "could not encrypt the pairing grant";
// The most keys and operations one grant may carry: far above what a Personal workspace holds,
// far below what would strain the receiving device.
inline constexpr std::size_t kMaxGrantedKeys = 4096;
inline constexpr std::size_t kMaxGrantedOps = 65536;

struct GrantedKey {
  std::string team_id;
  std::int64_t key_version = 0;
  std::string wrapped_key;  // lowercase hex
  std::string created_by;
  std::int64_t created_at = 0;
  bool operator==(const GrantedKey&) const = default;
};

struct Grant {
  std::string user_id;
  std::string display_name;
  SecretBytes secret;  // the hex text as it travels (128 characters when well formed)
  std::string signing_key;
  std::string encryption_key;
  std::string personal_team_id;
  std::vector<GrantedKey> team_keys;
  std::vector<oplog::WireOp> team_ops;
};

bool same_grant(const Grant& a, const Grant& b);

// The compact JSON text, in wiping storage.
SecretBytes encode_grant(const Grant& grant);
// Reads a grant; nothing for any fault.
std::optional<Grant> decode_grant(std::string_view text);

// ChaCha20-Poly1305 under the schedule's grant key, a zero nonce and the grant label as
// associated data; the ciphertext and tag as lowercase hex. Crypto "could not encrypt the
// pairing grant" on failure.
Result<std::string> seal_grant(const KeySchedule& schedule, const Grant& grant);
// Hex-decodes, opens and reads a sealed grant; every fault is Net "The other device sent an
// unreadable pairing grant".
Result<Grant> open_grant(const KeySchedule& schedule, std::string_view sealed_hex);

}  // namespace bc::net::pairing
