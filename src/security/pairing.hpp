#pragma once
// Pairing this device with another device of the user: the `pair_device` exchange from the side
// that typed the code, and the adoption of the granted identity that follows it. The adoption
// switches the database in one transaction under the change-log lock: either this device is the
// granted user's afterwards (its own data moved into the granted Personal workspace, or deleted,
// as the user chose) or nothing in the database changed and the old identity keeps working.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/pairing.hpp"
#include "net/pairing_grant.hpp"
#include "security/keyfile.hpp"
#include "state/app_state.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace bc::security::pairing {

inline constexpr std::string_view kAlreadyMineText = "That device is already one of yours";
inline constexpr std::string_view kBadCodeText = "A pairing code has 12 letters and digits, like 7K4M-Q2XD-9WPA";
inline constexpr std::string_view kNotItsOwnText = "The other device sent an identity that isn't its own";
inline constexpr std::string_view kSameIdentityText = "This device already uses that identity";
inline constexpr std::string_view kInTeamText = "This device belongs to a team workspace, so it can't be paired";
inline constexpr std::string_view kPasswordNeededText = "Enter this device's master password to pair it";
inline constexpr std::string_view kMalformedKeyText = "The pairing grant's key is malformed";
inline constexpr std::string_view kKeyMismatchText = "The pairing grant's key doesn't match its identity";
inline constexpr std::string_view kNoPersonalKeyText = "The pairing grant has no key for its Personal workspace";

// What `pair_device` answers: {displayName, connections, credentials, secretsLost}.
struct PairResult {
  std::string display_name;
  std::int64_t connections = 0;
  std::int64_t credentials = 0;
  std::int64_t secrets_lost = 0;
  nlohmann::ordered_json to_json() const;
};

struct PairRequest {
  std::string node_id;
  std::string code;
  bool keep_data = false;
  std::optional<SecretString> password;
};

// Opens the sealed grant of one exchange: Net "The other device sent an unreadable pairing
// grant" for every fault.
Result<net::pairing::Grant> open_grant(const net::pairing::KeySchedule& schedule, std::string_view sealed_hex);

// Replaces this device's identity with the granted one. Call with peer networking stopped.
asio::awaitable<Result<PairResult>> adopt_identity(std::shared_ptr<AppState> state, net::pairing::Grant grant,
                                                   bool keep_data, Password password, std::string responder_node_id);

// `pair_device`: runs the exchange with the device showing the code, stops peer networking,
// adopts the granted identity and starts peer networking again (whatever the adoption's outcome).
asio::awaitable<Result<PairResult>> pair_device(std::shared_ptr<AppState> state, PairRequest request);

}  // namespace bc::security::pairing
