#pragma once
// Remote OS detection: once a session is connected, "uname -s; cat /etc/os-release" runs on its
// own channel, and the OS id and display name found in the output are stored in the connection's
// device-local state and announced on the session channel. Failures only reach the log.
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bc::ssh {
class SessionShared;
class TargetHandle;
}  // namespace bc::ssh

namespace bc::ssh::detect {

inline constexpr std::string_view kCommand = "uname -s; cat /etc/os-release";
inline constexpr std::size_t kOutputCap = 16384;
inline constexpr std::chrono::milliseconds kDeadline{5000};
inline constexpr std::int64_t kRedetectAfterMs = 86'400'000;

struct OsInfo {
  std::optional<std::string> id;
  std::optional<std::string> name;
};

// One token to an OS id of the known list (aliases included; "linux" is not accepted here).
std::optional<std::string> normalize_os_id(std::string_view token);
// The id and display name from the command's output and error text.
OsInfo parse_os_release(std::string_view out, std::string_view err);

// The detection task of a connected session (runs on the async runtime; never fails).
asio::awaitable<void> detect_os(std::string connection_id, std::shared_ptr<SessionShared> shared,
                                std::shared_ptr<TargetHandle> target);

}  // namespace bc::ssh::detect
