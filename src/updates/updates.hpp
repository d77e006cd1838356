#pragma once
// The updater: which release channel applies, asking the update server for a newer release (on
// demand and once a day when allowed), remembering and announcing what it found, and installing
// that release in place of the running program after its signature verified.
//
// Every byte from the server is read by one codec (manifest.hpp) under a size cap; a package is
// downloaded to an unnamed temporary file (capped as well), hashed as it arrives, and installed
// by rename only after its minisign signature verified against the configured key.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "state/app_state.hpp"
#include "updates/manifest.hpp"
#include "updates/package.hpp"
#include "util/async.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"

namespace bc::updates {

using json = nlohmann::ordered_json;

// The maker's update endpoint; the placeholders are filled for every check.
inline constexpr std::string_view kEndpoint =
    "https://updates.brindlecrest.app/updates/{{target}}/{{arch}}/{{current_version}}";
// The product's web site, named by the refusal of copies that can't update themselves.
inline constexpr std::string_view kWebSite = "brindlecrest.app";
// The key update packages must be signed with: Base64 of minisign's public key text.
inline constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjVCNzI1QUUzMzYwMEQ5RApSV1NkRFdBenJpVzN0VlVaTVYvN3g1SGdoZFBT"
    "V2E4d2x0dmh5WVZiUU9aUlEyaEtoRzN3NW5IYwo=";

enum class UpdateChannel { Stable, Beta };
std::string_view channel_word(UpdateChannel c);
// "stable" or "beta", or the enumeration form {"stable": ...}; the reader's refusal otherwise.
Result<UpdateChannel> channel_from_json(const json& v);

struct UpdaterConfig {
  std::string endpoint{kEndpoint};
  std::string public_key{kPublicKey};
  std::string current_version{BC_VERSION};
  std::string target = "linux";
  std::string arch;                // empty: this build's processor
  std::string ca_file;             // empty: the system trust store
  InstalledFrom installed;         // what this process runs from
  std::filesystem::path temp_dir;  // empty: the system's temporary directory
  std::chrono::milliseconds timeout{30'000};
  std::uint64_t max_package = 512ull << 20;
  std::chrono::milliseconds loop_delay{30'000};      // before the loop's first look
  std::chrono::milliseconds loop_period{3'600'000};  // between its looks
  // Ends the program and starts `program` in its place (the shell's restart). Empty: nothing.
  std::function<void(const std::filesystem::path& program)> restart;
};

// The production settings, with the package kind this process runs from.
UpdaterConfig default_config();

// A found release as the page sees it.
struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::int64_t> date;
  static UpdateInfo from_release(const Release& r);
  json to_json() const;
};

struct UpdateStatus {
  std::optional<bool> enabled;
  UpdateChannel channel = UpdateChannel::Stable;
  std::optional<std::int64_t> last_check;
  std::string current_version;
  std::optional<std::string> bundle;
  bool can_install = false;
  std::optional<UpdateInfo> available;
  json to_json() const;
};

struct Updates {
  explicit Updates(UpdaterConfig c = {}) : config(std::move(c)) {}
  UpdaterConfig config;
  Notify wake;                     // wakes the update loop before its period ends
  std::mutex pending_mu;           // "updates lock"
  std::optional<Release> pending;  // the release found by the last successful check
  AsyncMutex check_lock;           // one update check at a time

  // A copy of the pending release, under "updates lock".
  std::optional<Release> pending_update();
};

// The settings, as stored ("updates.enabled", "updates.channel", "updates.last_check").
Result<std::optional<bool>> enabled_setting(const db::Pool& pool);
Result<UpdateChannel> channel(const db::Pool& pool, std::string_view current_version);
Result<std::optional<std::int64_t>> last_check(const db::Pool& pool);
// Reads "updates.last_check" text: a signed 64-bit decimal with an optional sign, else none.
std::optional<std::int64_t> parse_last_check(std::string_view text);

// Whether the loop checks now: on, and never checked, checked in the future or 24 h ago or more.
bool loop_should_check(std::optional<bool> enabled, std::optional<std::int64_t> last_check, std::int64_t now_ms);

// One check: the release found (newer than the running version), or none.
asio::awaitable<Result<std::optional<UpdateInfo>>> check(AppState& state);
Result<UpdateStatus> status(AppState& state);
asio::awaitable<Result<UpdateStatus>> configure(AppState& state, bool enabled, UpdateChannel channel);
// Installs the pending release; on success the program restarts (the result is then not used).
asio::awaitable<Status> install(AppState& state, ChannelPtr progress);
// The background task, from start-up to the end of the process.
asio::awaitable<void> update_loop(std::weak_ptr<AppState> state);

}  // namespace bc::updates
