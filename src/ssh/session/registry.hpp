#pragma once
// The session registry (AppState.sessions) and the state every part of one session shares: the
// session channel, the database and vault, the question waiting for the user, the target handle,
// the live forwards and the connected flag. The two gates `live_session` and `client_handle` are
// the only way in for the forward and SFTP code.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/pool.hpp"
#include "ssh/engine/engine.hpp"
#include "ssh/engine/events.hpp"
#include "ssh/forward/forward.hpp"
#include "util/async.hpp"
#include "util/channel.hpp"

namespace bc::vault {
class Vault;
}
namespace bc::net {
struct SyncControl;
}

namespace bc::ssh {

namespace sftp {
class Client;
}

// The session's SFTP client: opened on first use and kept until teardown. `opening` is held across
// an opening so that SFTP uses arriving meanwhile wait for the same client.
struct SftpSlot {
  AsyncMutex opening;
  std::mutex mu;
  std::shared_ptr<sftp::Client> client;
  bool torn_down = false;
};

class SessionShared {
public:
  SessionShared(ChannelPtr channel, db::Pool db, std::shared_ptr<vault::Vault> vault,
                std::shared_ptr<net::SyncControl> sync = nullptr)
      : channel(std::move(channel)), db(std::move(db)), vault(std::move(vault)), sync(std::move(sync)) {}
  ~SessionShared();
  SessionShared(const SessionShared&) = delete;
  SessionShared& operator=(const SessionShared&) = delete;

  const ChannelPtr channel;
  const db::Pool db;
  const std::shared_ptr<vault::Vault> vault;
  // Woken when the session's writes are signed (none while peer networking is not set up).
  const std::shared_ptr<net::SyncControl> sync;
  forward::ForwardList forwards;  // "forwards lock" inside
  SftpSlot sftp;
  std::atomic<bool> connected{false};

  // ---- the question waiting for the user ("pending lock") ----
  using Answer = std::move_only_function<void(PromptReply)>;
  // Puts the question in the answer slot and sends its event. A question still waiting there is
  // answered with no value first (it ends as cancelled).
  void ask(SessionEvent question, Answer answer);
  // Hands a reply to the waiting question; nothing waits: the reply is dropped. A reply arriving
  // right after a waiting host-key question was replaced may have been meant for that question:
  // it is dropped and the current question is sent again, so that it can never be taken as trust.
  void deliver(PromptReply reply);
  // Ends the waiting question with no value (the session is closed while it connects).
  void cancel_question();

  // ---- the target connection ("target lock") ----
  void set_target(std::shared_ptr<TargetHandle> t);
  std::shared_ptr<TargetHandle> take_target();
  std::shared_ptr<TargetHandle> target() const;

private:
  struct Pending {
    Answer answer;
    SessionEvent question;
    bool after_replaced_host_key = false;
  };
  std::mutex pending_mu_;  // "pending lock"
  std::optional<Pending> pending_;
  mutable std::mutex target_mu_;  // "target lock"
  std::shared_ptr<TargetHandle> target_;
};

// Sending on a session channel; failures (the tab is gone) are ignored by the channel itself.
void emit(const ChannelPtr& channel, const SessionEvent& event);
void emit_status(const ChannelPtr& channel, std::string message);

struct SessionHandle {
  std::shared_ptr<SessionShared> shared;
  std::shared_ptr<SessionEngine> engine;  // the input queue's sending end and the task handle
};

class SessionRegistry {
public:
  // Registers a session; `start` runs under "sessions lock" so the session cannot look for its
  // own entry before it exists.
  void insert(const std::string& id, std::shared_ptr<SessionShared> shared,
              const std::function<std::shared_ptr<SessionEngine>()>& start);
  // Removes and returns the entry, if any.
  std::optional<SessionHandle> remove(std::string_view id);
  // Queues input; NotFound "session" without an entry.
  Status send(std::string_view id, SessionInput input);
  // The tab has taken in the first `bytes` bytes of the session's terminal output (see
  // SessionEngine::acknowledge); NotFound "session" without an entry.
  Status acknowledge(std::string_view id, std::uint64_t bytes);
  // The body of ssh_reply.
  Status deliver_reply(std::string_view id, PromptReply reply);
  std::shared_ptr<SessionShared> find(std::string_view id) const;
  std::size_t size() const;
  // Program exit: every session is closed as by ssh_close (its engine thread then ends).
  void close_all();

private:
  mutable std::mutex mu_;  // "sessions lock"
  std::unordered_map<std::string, SessionHandle> sessions_;
};

// The session's shared state once its shell runs; NotFound "session", or Ssh "The session isn't
// connected yet".
Result<std::shared_ptr<SessionShared>> live_session(const SessionRegistry& registry, std::string_view id);
// The target connection; Ssh "Not connected" once teardown emptied the slot.
Result<std::shared_ptr<TargetHandle>> client_handle(const SessionShared& shared);

}  // namespace bc::ssh
