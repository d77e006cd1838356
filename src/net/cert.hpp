#pragma once
// Device certificates: this device's own, signed afresh for every introduction, the checks a
// received one must pass against the node it arrived from, and the rating of a peer's user
// against the users this device knows. Also the reading of a peer's stored address list.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "net/protocol.hpp"
#include "util/error.hpp"

namespace bc::vault {
class Vault;
}

namespace bc::net {

struct NodeContext;

// How a peer's certificate relates to the users table.
enum class PeerTrust { SameUser, KnownUser, Unknown, KeyMismatch };
// "sameUser", "knownUser", "unknown", "keyMismatch".
const char* to_string(PeerTrust t);

// A certificate that passed verify_cert, with its signing key decoded.
struct CheckedCert {
  protocol::DeviceCert cert;
  std::array<std::uint8_t, 32> signing_key{};
};

}  // namespace bc::net

namespace bc::net::server {

// This device's certificate for node `node_id`, signed with the user's key. Fails while the vault
// is locked or the local user has no users row.
Result<protocol::DeviceCert> own_cert(const db::Pool& pool, const vault::Vault& vault, const std::string& node_id);
Result<protocol::DeviceCert> own_cert(const NodeContext& ctx);

// The rating of `user_id` with `signing_key` against the users table, `own_user_id` being the
// local user's id.
Result<PeerTrust> rate_peer(const db::Pool& pool, std::string_view own_user_id, std::string_view user_id,
                            std::span<const std::uint8_t> signing_key);
// The same with the local user's id from the (unlocked) vault.
Result<PeerTrust> peer_trust(const db::Pool& pool, const vault::Vault& vault, std::string_view user_id,
                             std::span<const std::uint8_t> signing_key);
Result<PeerTrust> peer_trust(const NodeContext& ctx, std::string_view user_id,
                             std::span<const std::uint8_t> signing_key);

// The `addresses` column of a peers row: a JSON array of texts, or nothing when it is not exactly
// that.
std::vector<std::string> parse_addresses(std::string_view text);

}  // namespace bc::net::server

namespace bc::net::client {

// Checks a received certificate against the node id of the connection it came on (64 lowercase
// hex digits), in order: ids ("malformed device certificate"), display name ("malformed display
// name"), node ("the device certificate is for another node"), keys ("malformed public key"),
// signature ("the device certificate's signature is invalid"). The error is the sentence.
std::expected<CheckedCert, std::string> verify_cert(const protocol::DeviceCert& cert, std::string_view node_id);

}  // namespace bc::net::client
