#pragma once
// The profile: who the local user is to their other devices and teams.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "state/app_state.hpp"
#include "util/error.hpp"

namespace bc::security {

struct IdentityInfo {
  std::string user_id;
  std::string device_id;
  std::string display_name;
  std::string fingerprint;
  std::string signing_key;     // hex
  std::string encryption_key;  // hex
  std::string storage;         // "keychain" | "password" | "file"

  // {userId, deviceId, displayName, fingerprint, signingKey, encryptionKey, storage}
  nlohmann::ordered_json to_json() const;
};

// NotFound "identity" without identity settings; works while the vault is locked.
Result<IdentityInfo> load_identity_info(const db::Pool& pool);

// Renames the local user (1 to 64 characters after trimming) and every live membership of theirs,
// signs the membership changes and wakes the sync scheduler.
asio::awaitable<Result<IdentityInfo>> update_profile(AppState& state, std::string_view display_name);

}  // namespace bc::security
