#pragma once
// A terminal session of a saved connection, wired to the application: the hooks through which the
// session engine reaches the trust store, the credential store, the change log, the session
// channel and the registry, and the bodies of ssh_open and ssh_close.
#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "ssh/engine/engine.hpp"
#include "ssh/session/registry.hpp"
#include "state/app_state.hpp"
#include "util/channel.hpp"

namespace bc {
class Runtime;
}

namespace bc::ssh {

// Signs what the session's writes left in the change-log outbox and wakes the sync scheduler as
// every signing does (state/sign.hpp); a failure is logged at Error under this module's target
// ("could not sign changes: {}") and goes no further.
asio::awaitable<void> sign_changes(std::shared_ptr<SessionShared> shared);

// The host-key check of one hop (certificate from a trusted authority, stored keys of the
// connection's and the personal workspace, the hostKey question, trusting). A changed key, or a
// plain key where a trusted authority's certificate was expected, is only trusted by a reply
// that is its fingerprint. `done` gets the outcome.
asio::awaitable<void> check_host_key(std::shared_ptr<SessionShared> shared, std::string team_id, std::string host,
                                     std::uint16_t port, std::vector<std::string> trusted_cas, ServerHostKey key,
                                     AnswerOnce<Status> done);

// Everything a session's hooks need besides the engine.
struct SessionContext {
  std::string session_id;
  std::string connection_id;
  std::string label;
  std::shared_ptr<SessionShared> shared;
  std::shared_ptr<SessionRegistry> registry;
  std::shared_ptr<TransferRegistry> transfers;
  std::shared_ptr<Runtime> runtime;
  // The target connection's saved forwards, started once the session is connected.
  std::vector<db::connections::PortForward> saved_forwards;
};
std::shared_ptr<SessionHooks> make_session_hooks(SessionContext context);

// ssh_open after its arguments are read: resolves the chain and every hop's secrets, registers
// the session and starts it; answers the new session id.
asio::awaitable<Result<std::string>> open_session(std::shared_ptr<AppState> state, std::string connection_id,
                                                  TermSize size, ChannelPtr channel, EngineOptions options);

// ssh_close: a connected session ends in order (closed event) once its transfers have been
// cancelled and have cleaned up, or after a few seconds when they cannot; one still connecting
// is stopped where it waits, without teardown and without a closed event. An unknown id is no
// error. Answers at once: the waiting happens on the runtime.
void close_session(AppState& state, std::string_view id);

}  // namespace bc::ssh
