#pragma once
// Background file transfers over a session's SFTP client: the transfer map, the cancel flag, the
// progress messages, and the transfer task itself.
//
// A transfer never damages what is already at its target: a download is written to a temporary
// file beside the target and renamed over it once complete, an upload to a temporary remote name
// that replaces the target (atomically where the server offers posix-rename) only after every byte
// has been acknowledged. A failed or cancelled transfer removes its temporary file and leaves the
// target as it was. The temporary file is readable and writable by its owner only; once complete
// it takes the source's permission bits (a download's also less the umask), never wider than the
// file it replaces and never set-user-id, set-group-id or sticky. Closing a session cancels its
// transfers and lets them clean up before the connection goes; only a server that no longer
// answers keeps an upload's temporary file.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ssh/sftp/client.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"

namespace bc {
class Runtime;
}

namespace bc::ssh::sftp {

enum class TransferDirection { Upload, Download };
std::optional<TransferDirection> parse_direction(std::string_view text);  // "upload" | "download"

// Shared between the transfer map and one transfer task.
class TransferHandle {
public:
  TransferHandle() = default;
  // `session`: the id of the session whose SFTP client carries the transfer.
  explicit TransferHandle(std::string session) : session(std::move(session)) {}
  TransferHandle(const TransferHandle&) = delete;
  TransferHandle& operator=(const TransferHandle&) = delete;

  const std::string session;
  std::atomic<bool> cancel{false};

  // Runs `fn` once the transfer task has cleaned up (at once when it already has), on the thread
  // that finishes it or on the caller's.
  void on_finished(std::function<void()> fn);
  // The transfer task is done with the server: its partial target is removed (or could not be).
  void finished();

private:
  std::mutex mu_;
  bool finished_ = false;
  std::vector<std::function<void()>> waiters_;
};

struct TransferProgress {
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
};
struct TransferDone {
  std::uint64_t transferred = 0;
};
struct TransferCancelled {};
struct TransferFailed {
  std::string message;
};
using TransferEvent = std::variant<TransferProgress, TransferDone, TransferCancelled, TransferFailed>;

nlohmann::ordered_json to_json(const TransferEvent& e);
// Writes the event on the transfer channel (a channel that went away drops it silently).
void send_transfer_event(Channel& channel, const TransferEvent& e);

struct TransferRequest {
  TransferDirection direction = TransferDirection::Download;
  std::string remote_path;
  std::string local_path;
  bool overwrite = false;
};

// Copying goes chunk by chunk through one buffer of this size.
inline constexpr std::size_t kTransferChunk = 262'144;
// At most one progress message per this interval.
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// The transfer task's progress state (`report_progress`).
class ProgressReporter {
public:
  using Clock = std::chrono::steady_clock;
  ProgressReporter(ChannelPtr channel, std::shared_ptr<TransferHandle> handle, Clock::time_point start = Clock::now())
      : channel_(std::move(channel)), handle_(std::move(handle)), last_report_(start) {}
  void set_total(std::uint64_t total) { total_ = total; }
  std::uint64_t total() const { return total_; }
  std::uint64_t transferred() const { return transferred_; }
  // After a chunk has been completely written to the target: counts it, sends a progress message
  // when the last one is at least 100 ms old, and tells whether to go on (false once cancelled).
  bool report(std::size_t chunk, Clock::time_point now = Clock::now());

private:
  ChannelPtr channel_;
  std::shared_ptr<TransferHandle> handle_;
  std::uint64_t total_ = 0;
  std::uint64_t transferred_ = 0;
  Clock::time_point last_report_;
};

// Opens (or hands out) the session's SFTP client; its failure text ends the transfer.
using SftpOpener = std::function<asio::awaitable<Result<std::shared_ptr<Client>>>()>;

// A local path for a remote entry named `remote_name` inside `folder`. Refuses names that are
// empty, ".", "..", or hold a "/" (or a NUL), which would lead outside the folder.
Result<std::filesystem::path> local_child_path(const std::filesystem::path& folder, std::string_view remote_name);

}  // namespace bc::ssh::sftp

namespace bc::ssh {

// The transfer map of the application state: transfer id -> handle, under "transfers lock".
class TransferRegistry {
public:
  // Registers `handle` under `id` (an existing entry with that id is replaced).
  void insert(std::string id, std::shared_ptr<sftp::TransferHandle> handle);
  // Sets the cancel flag of a registered transfer; an unknown id changes nothing.
  void cancel(std::string_view id);
  // Sets the cancel flag of every transfer of the session and returns their handles.
  std::vector<std::shared_ptr<sftp::TransferHandle>> cancel_session(std::string_view session);
  void remove(std::string_view id);
  bool contains(std::string_view id) const;
  std::size_t size() const;

private:
  mutable std::mutex mu_;  // "transfers lock"
  std::unordered_map<std::string, std::shared_ptr<sftp::TransferHandle>> map_;
};

}  // namespace bc::ssh

namespace bc::ssh::sftp {

// The transfer task: opens the client, copies, cleans up, leaves the map, marks its handle
// finished, then sends exactly one final message (done, cancelled or failed). Run it on the
// runtime's blocking pool: its local file calls are made in place.
asio::awaitable<void> run_transfer(SftpOpener open, std::string id, TransferRequest request, ChannelPtr channel,
                                   std::shared_ptr<TransferHandle> handle, std::shared_ptr<TransferRegistry> registry);

// The body of `sftp_transfer` once the session is known to be live: makes the id, registers the
// transfer under its session, starts its task detached on the runtime's blocking pool and answers
// the id at once.
std::string start_transfer(std::shared_ptr<Runtime> runtime, std::shared_ptr<TransferRegistry> registry,
                           SftpOpener open, TransferRequest request, ChannelPtr channel, std::string session = {});

// Waits until every one of `transfers` has finished, or at most `limit`; true when all of them
// finished in time.
asio::awaitable<bool> wait_finished(std::vector<std::shared_ptr<TransferHandle>> transfers,
                                    std::chrono::milliseconds limit);

}  // namespace bc::ssh::sftp
