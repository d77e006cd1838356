#pragma once
// Starting, stopping and removing a session's live forwards, written against what they need of
// the session (`ForwardHost`) so that the same steps serve the session task, the four forward
// commands and the tests.
//
// Nothing here fails towards the caller: the outcome of a start or a stop is the entry's state and
// error text, and every change is published as the whole list (the forwards event).
#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "ssh/forward/forward.hpp"

namespace bc {
class Runtime;
}

namespace bc::ssh::forward {

// The session's SSH connection to the target, as forwards use it.
class ForwardConnection {
public:
  virtual ~ForwardConnection() = default;
  // "tcpip-forward" (want reply), waiting for the answer. A failure carries the SSH client's text
  // (not sent, connection ended, refused).
  virtual asio::awaitable<Status> request_listen(std::string host, std::uint32_t port) = 0;
  // "cancel-tcpip-forward", waiting for the answer.
  virtual asio::awaitable<Status> cancel_listen(std::string host, std::uint32_t port) = 0;
  // Starts the listener task (the accept loop) of a local or dynamic forward on a bound,
  // listening, non-blocking socket; none when the session has ended.
  virtual std::shared_ptr<ListenerTask> start_listener(UniqueFd socket, std::string id, PortForward forward) = 0;
};

// What the forward steps need of a session.
class ForwardHost {
public:
  virtual ~ForwardHost() = default;
  virtual ForwardList& forwards() = 0;
  // Sends the forwards event with this list on the session channel; a failure is ignored.
  virtual void publish(const std::vector<ForwardStatus>& list) = 0;
  // The target connection (`ssh::client_handle`), or `Ssh` "Not connected".
  virtual Result<std::shared_ptr<ForwardConnection>> connection() = 0;
};

// Snapshot under the lock, then the event.
void publish(ForwardHost& host);
// Appends an entry in state starting and publishes; no validation (saved forwards are stored valid).
std::string add_forward(ForwardHost& host, PortForward forward, bool saved);
void mark_starting(ForwardHost& host, std::string_view id);
// A running forward's single connection failed: record its text (state unchanged) and publish.
void set_forward_error(ForwardHost& host, std::string_view id, std::string text);
// Starts the entry unless it is unknown or running. Name resolution runs on the blocking pool.
asio::awaitable<void> start_forward(std::shared_ptr<ForwardHost> host, std::shared_ptr<Runtime> runtime,
                                    std::string id);
// Stops the entry: ends its listener (waiting for it), cancels its remote registration.
asio::awaitable<void> stop_forward(std::shared_ptr<ForwardHost> host, std::string id);
// ssh_forward_remove after the session check: stop, remove, publish.
asio::awaitable<void> remove_forward(std::shared_ptr<ForwardHost> host, std::string id);
// Session teardown: listeners aborted without waiting, registrations dropped; no event.
void teardown_forwards(ForwardList& list);

}  // namespace bc::ssh::forward
