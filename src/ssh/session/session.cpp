#include "ssh/session/session.hpp"

// g++ 12 reports Asio's awaitable frames (allocated by its recycling allocator and freed by the
// matching operator delete) as mismatched once it inlines them; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/post.hpp>

#include <cstdlib>

#include "db/connections.hpp"
#include "db/credentials.hpp"
#include "db/known_hosts.hpp"
#include "net/network.hpp"
#include "ssh/session/detect.hpp"
#include "ssh/session/hops.hpp"
#include "ssh/session/hostkey.hpp"
#include "ssh/session/session_forwards.hpp"
#include "ssh/session/session_sftp.hpp"
#include "ssh/transfer/transfer.hpp"
#include "state/sign.hpp"
#include "util/await_answer.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "util/ulid.hpp"

namespace bc::ssh {

namespace {

// How long a closing session waits for its transfers to clean up on the server. A server that
// stopped answering would otherwise hold the close for the SFTP client's whole time-out.
constexpr std::chrono::milliseconds kTransferCleanup{3'000};

asio::awaitable<void> finish_transfers(std::vector<std::shared_ptr<sftp::TransferHandle>> transfers,
                                       AnswerOnce<bool> done) {
  co_await sftp::wait_finished(std::move(transfers), kTransferCleanup);
  done(true);
}

std::string opt_exit(const std::optional<std::uint32_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }

asio::awaitable<void> save_password_task(std::shared_ptr<SessionShared> shared, std::string connection_id,
                                         std::string team_id, std::string host,
                                         std::optional<CredentialSummary> credential, std::string user,
                                         SecretString password, AnswerOnce<bool> done) {
  namespace creds = db::credentials;
  std::string text;
  if (credential) {
    auto st = creds::update_secret(shared->db, *shared->vault, credential->id, password.view());
    text = st ? "Updated the password saved in \"" + credential->name + "\"."
              : "Could not save the password: " + st.error().display();
  } else {
    creds::CredentialInput input;
    input.team_id = team_id;
    input.name = user + "@" + host;
    input.cred_type = creds::CredType::Password;
    input.username = user;
    input.password = std::move(password);
    auto created = creds::create_credential(shared->db, *shared->vault, input);
    if (!created) {
      text = "Could not save the password: " + created.error().display();
    } else {
      auto linked = db::connections::set_credential(shared->db, connection_id, created->id);
      text = linked ? "Saved the password to the vault as \"" + created->name + "\"."
                    : "Could not save the password: " + linked.error().display();
    }
  }
  co_await sign_changes(shared);
  emit_status(shared->channel, std::move(text));
  done(true);
}

asio::awaitable<void> save_passphrase_task(std::shared_ptr<SessionShared> shared, CredentialSummary credential,
                                           SecretString passphrase, AnswerOnce<bool> done) {
  auto st = db::credentials::update_secret(shared->db, *shared->vault, credential.id, passphrase.view());
  std::string text = st ? "Saved the passphrase to \"" + credential.name + "\"."
                        : "Could not save the passphrase: " + st.error().display();
  co_await sign_changes(shared);
  emit_status(shared->channel, std::move(text));
  done(true);
}

class AppHooks : public SessionHooks {
public:
  explicit AppHooks(SessionContext c) : c_(std::move(c)) {}

  void emit(const SessionEvent& event) override { ssh::emit(c_.shared->channel, event); }
  void output(std::span<const std::uint8_t> bytes) override {
    if (c_.shared->channel) c_.shared->channel->send_bytes(bytes);
  }

  void trusted_cas(const HopSpec& hop, AnswerOnce<Result<std::vector<std::string>>> done) override {
    asio::post(c_.runtime->blocking(),
               [pool = c_.shared->db, team = hop.team_id, host = hop.host, port = hop.port,
                done = std::move(done)]() mutable { done(db::known_hosts::trusted_cas(pool, team, host, port)); });
  }

  void trusted_key_types(const HopSpec& hop, AnswerOnce<Result<std::vector<std::string>>> done) override {
    asio::post(c_.runtime->blocking(), [pool = c_.shared->db, team = hop.team_id, host = hop.host, port = hop.port,
                                        done = std::move(done)]() mutable {
      done(db::known_hosts::trusted_key_types(pool, team, host, port));
    });
  }

  void check_host_key(const HopSpec& hop, const std::vector<std::string>& cas, ServerHostKey key,
                      AnswerOnce<Status> done) override {
    c_.runtime->spawn(
        ssh::check_host_key(c_.shared, hop.team_id, hop.host, hop.port, cas, std::move(key), std::move(done)));
  }

  void ask(SessionEvent question, AnswerOnce<PromptReply> done) override {
    c_.shared->ask(std::move(question), [done = std::move(done)](PromptReply r) mutable { done(std::move(r)); });
  }

  void save_password(const HopSpec& hop, std::string user, SecretString password, AnswerOnce<bool> done) override {
    c_.runtime->spawn(save_password_task(c_.shared, hop.connection_id, hop.team_id, hop.host, hop.credential,
                                         std::move(user), std::move(password), std::move(done)));
  }

  void save_passphrase(const HopSpec& hop, SecretString passphrase, AnswerOnce<bool> done) override {
    if (!hop.credential) {
      done(false);
      return;
    }
    c_.runtime->spawn(save_passphrase_task(c_.shared, *hop.credential, std::move(passphrase), std::move(done)));
  }

  void run_blocking(std::move_only_function<void()> job) override {
    asio::post(c_.runtime->blocking(), std::move(job));
  }

  void record_use(AnswerOnce<bool> done) override {
    asio::post(c_.runtime->blocking(), [pool = c_.shared->db, id = c_.connection_id, done = std::move(done)]() mutable {
      auto st = db::connections::record_use(pool, id);
      if (!st)
        logger("brindlecrest_lib::ssh::session")->warn("could not record connection use: {}", st.error().display());
      done(true);
    });
  }

  void connected(std::shared_ptr<TargetHandle> target) override {
    c_.shared->set_target(target);
    c_.shared->connected.store(true);
    logger("brindlecrest_lib::ssh::session")->info("ssh: connected to {}", log_text(c_.label));
    ssh::emit(c_.shared->channel, ConnectedEvent{});
    c_.runtime->spawn(detect::detect_os(c_.connection_id, c_.shared, std::move(target)));
    if (!c_.saved_forwards.empty())
      c_.runtime->spawn(start_saved_forwards(c_.shared, c_.runtime, std::exchange(c_.saved_forwards, {})));
  }

  std::optional<ForwardDestination> remote_forward(std::uint32_t port) override {
    auto found = c_.shared->forwards.find_remote(port);
    if (!found) return std::nullopt;
    return ForwardDestination{std::move(found->id), std::move(found->dest_host), found->dest_port};
  }

  void forward_error(const std::string& forward_id, std::string text) override {
    forward::set_forward_error(*forward_host(c_.shared), forward_id, std::move(text));
  }

  void winding_down(AnswerOnce<bool> done) override {
    // The shell ended by itself (exit): the session's transfers stop and clean up first, as on
    // ssh_close.
    auto running = c_.transfers ? c_.transfers->cancel_session(c_.session_id)
                                : std::vector<std::shared_ptr<sftp::TransferHandle>>{};
    if (running.empty()) {
      done(true);
      return;
    }
    c_.runtime->spawn(finish_transfers(std::move(running), std::move(done)));
  }

  void closed(Result<std::optional<std::uint32_t>> outcome) override {
    // What hangs on the target besides the engine's own objects: the forwards' listeners.
    for (auto& listener : c_.shared->forwards.take_all_for_teardown())
      if (listener) listener->abort();
    c_.shared->take_target();
    sftp::close_sftp(*c_.shared);
    c_.registry->remove(c_.session_id);
    auto log = logger("brindlecrest_lib::ssh");
    if (outcome) {
      log->info("ssh {}: {} closed (exit status {})", c_.session_id, log_text(c_.label), opt_exit(*outcome));
      ssh::emit(c_.shared->channel, ClosedEvent{std::nullopt, *outcome});
    } else {
      log->warn("ssh {}: {} failed: {}", c_.session_id, log_text(c_.label), log_text(outcome.error().display()));
      ssh::emit(c_.shared->channel, ClosedEvent{outcome.error().display(), std::nullopt});
    }
  }

private:
  SessionContext c_;
};

}  // namespace

// Not a coroutine itself: g++ 12 mishandles the temporaries of a co_await's arguments.
asio::awaitable<void> sign_changes(std::shared_ptr<SessionShared> shared) {
  SigningHandles handles{shared->db, shared->vault, shared->sync};
  return bc::sign_changes(std::move(handles), "brindlecrest_lib::ssh");
}

asio::awaitable<void> check_host_key(std::shared_ptr<SessionShared> shared, std::string team_id, std::string host,
                                     std::uint16_t port, std::vector<std::string> trusted_cas, ServerHostKey key,
                                     AnswerOnce<Status> done) {
  const auto now_s = static_cast<std::uint64_t>(now_ms() / 1000);
  auto by_cert = accept_by_certificate(key, trusted_cas, host, now_s);
  if (!by_cert) {
    done(fail(std::move(by_cert).error()));
    co_return;
  }
  if (*by_cert) {
    done(Status{});
    co_return;
  }
  // A certificate of an authority not trusted here counts as its certified key, which is also
  // the key the connection authenticated.
  const PublicKey plain = key.cert ? key.cert->key : key.key;
  auto lookup = db::known_hosts::lookup_key(shared->db, team_id, host, port, plain);
  if (!lookup) {
    done(fail(std::move(lookup).error()));
    co_return;
  }
  if (lookup->trusted) {
    done(Status{});
    co_return;
  }
  // Reaching here with a trusted authority means the server showed no certificate of it.
  HostKeyEvent question{
      host, port, plain.algorithm, plain.fingerprint(), lookup->known_fingerprints, !trusted_cas.empty()};
  const bool warns = !question.known_fingerprints.empty() || question.certificate_missing;
  const std::string fingerprint = question.fingerprint;
  // Asked through the session's answer slot; no value when the question is cancelled, replaced
  // or the session goes away.
  auto ask = [shared, q = SessionEvent(std::move(question))](SessionShared::Answer answer) mutable {
    shared->ask(std::move(q), std::move(answer));
  };
  auto reply = co_await await_answer<PromptReply>(std::move(ask));
  if (!reply.value) {
    done(fail(AppError::ssh("Host key not trusted; connection cancelled")));
    co_return;
  }
  // A key that may be an attack is only trusted by an answer that names it: the user interface
  // sends the fingerprint once the user confirmed it, never a bare "yes".
  if (warns && reply.value->view() != fingerprint) {
    done(fail(AppError::ssh("The host key was not confirmed; connection cancelled")));
    co_return;
  }
  auto trusted = db::known_hosts::trust_key(shared->db, team_id, host, port, plain);
  if (!trusted) {
    done(fail(std::move(trusted).error()));
    co_return;
  }
  co_await sign_changes(shared);
  done(Status{});
}

std::shared_ptr<SessionHooks> make_session_hooks(SessionContext context) {
  return std::make_shared<AppHooks>(std::move(context));
}

asio::awaitable<Result<std::string>> open_session(std::shared_ptr<AppState> state, std::string connection_id,
                                                  TermSize size, ChannelPtr channel, EngineOptions options) {
  if (!state->sessions || !state->runtime) co_return fail(AppError::ssh("the session registry is not available"));
  BC_CO_TRY(auto chain, hops::resolve_chain(state->db, connection_id));
  BC_CO_TRY(auto hops, hops::build_hops(state->db, *state->vault, chain));

  const std::string id = new_ulid();
  const std::string label = target_label(hops.back());
  auto log = logger("brindlecrest_lib::ssh");
  if (hops.size() == 1)
    log->info("ssh {}: connecting to {}", id, log_text(label));
  else
    log->info("ssh {}: connecting to {} through {} jump hosts", id, log_text(label), hops.size() - 1);

  auto shared = std::make_shared<SessionShared>(std::move(channel), state->db, state->vault,
                                                state->net ? state->net->sync : nullptr);
  auto hooks = make_session_hooks(SessionContext{id, connection_id, label, shared, state->sessions, state->transfers,
                                                 state->runtime, hops.back().port_forwards});
  state->sessions->insert(id, shared, [&] {
    return SessionEngine::start(std::move(hops), size, std::move(hooks), std::move(options));
  });
  co_return id;
}

namespace {

asio::awaitable<void> close_after_transfers(std::vector<std::shared_ptr<sftp::TransferHandle>> transfers,
                                            std::shared_ptr<SessionEngine> engine) {
  co_await sftp::wait_finished(std::move(transfers), kTransferCleanup);
  engine->close();
}

}  // namespace

void close_session(AppState& state, std::string_view id) {
  if (!state.sessions) return;
  auto entry = state.sessions->remove(id);
  if (!entry || !entry->engine) return;
  if (!entry->shared->connected.load()) {
    // A question still waiting ends unanswered, so that nothing of it is stored. It ends in the
    // step that stops the session: its answer cannot reach a session still running and end it
    // with a closed event of its own.
    entry->engine->abort([shared = entry->shared] { shared->cancel_question(); });
    return;
  }
  // The session's transfers stop first, while the SFTP channel can still carry the removal of
  // an upload's temporary file; the connection is closed once they have ended.
  std::vector<std::shared_ptr<sftp::TransferHandle>> running;
  if (state.transfers) running = state.transfers->cancel_session(id);
  if (running.empty() || !state.runtime) {
    entry->engine->close();
    return;
  }
  state.runtime->spawn(close_after_transfers(std::move(running), std::move(entry->engine)));
}

}  // namespace bc::ssh
