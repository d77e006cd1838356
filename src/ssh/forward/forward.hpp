#pragma once
// The live port forwards of a session: the entry list behind "forwards lock", the entry states,
// their published form, and the error texts of starting and running a forward.
//
// The forward definition itself (`PortForward`, its JSON form, its validation) is the saved
// connection's type; it is used here unchanged.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_types.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace bc::ssh::forward {

using PortForward = db::connections::PortForward;
using ForwardKind = db::connections::ForwardKind;

nlohmann::ordered_json port_forward_to_json(const PortForward& f);
// The `forward` argument of ssh_forward_add: the reader's own message on failure.
std::expected<PortForward, std::string> port_forward_from_json(const nlohmann::ordered_json& v);
// The saved connection's own checks (the connection editor and the import use them too).
using db::connections::check_forward_host;
using db::connections::validate_forward;

enum class ForwardState { Starting, Active, Stopped, Failed };
std::string_view state_text(ForwardState s);

// The listening host and port that the server accepted for a remote forward.
struct Registration {
  std::string host;
  std::uint32_t port = 0;
  bool operator==(const Registration&) const = default;
};

// The listener task of a running local or dynamic forward, however the session runs it.
// abort() ends it without waiting (teardown); stop() ends it and returns once it has ended, its
// listening socket closed and every connection it accepted ended.
class ListenerTask {
public:
  virtual ~ListenerTask() = default;
  virtual void abort() = 0;
  virtual asio::awaitable<void> stop() = 0;
};

struct ForwardEntry {
  std::string id;
  PortForward forward;
  std::optional<std::string> error;
  bool saved = false;
  ForwardState state = ForwardState::Starting;
  std::optional<Registration> registration;
  std::shared_ptr<ListenerTask> listener;
  bool running() const { return registration.has_value() || listener != nullptr; }
};

// The published image of one entry.
struct ForwardStatus {
  std::string id;
  PortForward forward;
  bool saved = false;
  ForwardState state = ForwardState::Starting;
  std::optional<std::string> error;
  bool operator==(const ForwardStatus&) const = default;
};
nlohmann::ordered_json to_json(const ForwardStatus& s);
nlohmann::ordered_json to_json(const std::vector<ForwardStatus>& list);

// The remote forward that a server-opened forwarded-tcpip channel belongs to.
struct RemoteTarget {
  std::string id;
  std::string dest_host;
  std::uint16_t dest_port = 0;
};

// What a start produced: a registration (remote) or a listener (local, dynamic).
struct StartSuccess {
  std::optional<Registration> registration;
  std::shared_ptr<ListenerTask> listener;
};

// A session's forwards, in the order added. Every member holds "forwards lock" for in-memory work
// only; listeners handed back are aborted or stopped by the caller after the lock is released.
class ForwardList {
public:
  // Appends a new entry in state starting; returns its id (a new ULID).
  std::string add(PortForward forward, bool saved);
  // The entry's forward when it exists and is not running (start, step 1).
  std::optional<PortForward> startable(std::string_view id) const;
  // State starting and no error, when the entry exists.
  void mark_starting(std::string_view id);
  // Applies a start's outcome. Returns a listener that the caller must abort: the one displaced by
  // a second start that raced this one, or the new one when the entry has vanished meanwhile.
  std::shared_ptr<ListenerTask> apply_start(std::string_view id, Result<StartSuccess> outcome);
  struct Taken {
    std::shared_ptr<ListenerTask> listener;
    std::optional<Registration> registration;
  };
  // Takes the listener and the registration out of the entry (stop, step 1); none without entry.
  std::optional<Taken> take_running(std::string_view id);
  // State stopped (error kept), when the entry exists.
  void mark_stopped(std::string_view id);
  // Removes every entry with the id, keeping the order of the rest.
  void remove(std::string_view id);
  // Replaces the entry's error text; its state stays.
  void set_error(std::string_view id, std::string text);
  // The first entry in list order registered on `port` (the host is not compared).
  std::optional<RemoteTarget> find_remote(std::uint32_t port) const;
  // Session teardown: every listener taken (for the caller to abort without waiting) and every
  // registration emptied; states stay as they are.
  std::vector<std::shared_ptr<ListenerTask>> take_all_for_teardown();
  std::vector<ForwardStatus> snapshot() const;

private:
  ForwardEntry* find(std::string_view id);
  const ForwardEntry* find(std::string_view id) const;
  mutable std::mutex mu_;  // "forwards lock"
  std::vector<ForwardEntry> entries_;
};

// ---- the listening side of local and dynamic forwards ----

// "127.0.0.1" for "" and "localhost" (exactly), "0.0.0.0" for "*", else the text unchanged.
std::string local_listen_host(std::string_view bind_host);
// "localhost" for "", else the text unchanged ("*" included): what "tcpip-forward" asks for.
std::string remote_listen_host(std::string_view bind_host);

using UniqueFd = ::bc::UniqueFd;

// Resolves (host, port) (an IP address text directly, a name through the system resolver; call it
// on the blocking pool) and listens on the first address that binds, with SO_REUSEADDR and a
// backlog of 128. Fails with `Ssh` "Could not listen on {host}:{port}: {reason}".
Result<UniqueFd> open_listener(const std::string& host, std::uint16_t port);
// Connects to (host, port), trying the resolved addresses in order (blocking). Fails with `Ssh`
// "Could not connect to {host}:{port}: {reason}" (the last attempt's reason).
Result<UniqueFd> connect_tcp(const std::string& host, std::uint16_t port);

// The error texts of the forward paths, filled in.
AppError remote_refused_error(std::string_view host, std::uint32_t port, std::string_view ssh_error);
AppError channel_open_error(std::string_view host, std::uint32_t port, std::string_view ssh_error);

}  // namespace bc::ssh::forward
