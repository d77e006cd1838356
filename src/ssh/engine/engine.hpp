#pragma once
// The session engine: one owning thread per terminal session that connects a chain of hops with
// libssh, authenticates each, runs the remote shell and shuttles bytes until the session ends.
//
// The engine takes plain inputs (the hops with their authentication material, the terminal size)
// and reaches everything else through `SessionHooks`: events and terminal output, the trusted
// certificate authorities and the host-key decision of each hop, questions to the user, saving
// typed secrets, the blocking pool and the session's life-cycle steps. It knows nothing of the
// database, the vault or the window, so it is tested against a real sshd with hooks of the
// test's own.
//
// Threads: every libssh object of the session lives on the engine's thread (see loop.hpp). The
// hooks are called on that thread and must not block; their answers may be given from any
// thread. `SessionEngine`'s public functions may be called from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "db/connection_types.hpp"
#include "ssh/engine/events.hpp"
#include "ssh/engine/loop.hpp"
#include "ssh/engine/term_size.hpp"
#include "sshkey/cert.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"
#include "util/unique_fd.hpp"

namespace bc::ssh {

namespace sftp {
class Client;
}

// ---- inputs -----------------------------------------------------------------------------------

enum class CredentialKind { Password, Key, Agent };

struct CredentialSummary {
  std::string id;
  std::string name;
  CredentialKind kind = CredentialKind::Password;
};

// The stored authentication material of one hop.
struct AuthNone {};
struct AuthPassword {
  SecretString password;
};
struct AuthKey {
  std::string label;  // shown in prompts and messages
  SecretString private_key;
  std::optional<SecretString> passphrase;
};
struct AuthAgent {};
using HopAuth = std::variant<AuthNone, AuthPassword, AuthKey, AuthAgent>;

// The connect parameters of one hop. Move-only (it holds secrets).
struct HopSpec {
  std::string connection_id;
  std::string team_id;
  std::string name;
  std::string host;
  std::uint16_t port = 22;
  std::vector<db::connections::PortForward> port_forwards;
  std::optional<std::string> username;
  std::optional<CredentialSummary> credential;
  HopAuth auth;
};

// "web" for a hop named like its host on port 22, "prod (10.0.0.5:2222)" otherwise.
std::string target_label(const HopSpec& hop);

// The server's host key as the hop presented it: the plain key that libssh authenticated and,
// when the certificate probe found one, the certificate that carries that same key.
struct ServerHostKey {
  PublicKey key;
  std::optional<Certificate> cert;
};

struct ExecOutput {
  wire::Bytes out;
  wire::Bytes err;
};

class TargetHandle;

// Where a connection that the server opened on a remote forward of the session is carried.
struct ForwardDestination {
  std::string forward_id;
  std::string host;
  std::uint16_t port = 0;
};

// ---- hooks ------------------------------------------------------------------------------------

class SessionHooks {
public:
  virtual ~SessionHooks() = default;

  // Sending on the session channel; called from the engine thread. Terminal output comes in
  // batches of at most kOutputBatch bytes, and stops once EngineOptions::output_window bytes of
  // it wait for SessionEngine::acknowledge.
  virtual void emit(const SessionEvent& event) = 0;
  virtual void output(std::span<const std::uint8_t> bytes) = 0;

  // The fingerprints of the certificate authorities that apply to the hop (may be empty).
  virtual void trusted_cas(const HopSpec& hop, AnswerOnce<Result<std::vector<std::string>>> done) = 0;
  // The key types of the hop's trusted plain host keys, most recently trusted first (may be
  // empty); the key exchange offers their algorithms first.
  virtual void trusted_key_types(const HopSpec& hop, AnswerOnce<Result<std::vector<std::string>>> done) {
    (void)hop;
    done(std::vector<std::string>{});
  }
  // Decides whether the hop's host key is trusted (may ask the user and store the key). The
  // fallback when the answer is dropped is "Cancelled".
  virtual void check_host_key(const HopSpec& hop, const std::vector<std::string>& trusted_cas, ServerHostKey key,
                              AnswerOnce<Status> done) = 0;
  // Asks the user (a HostKeyEvent or PromptEvent); a dropped answer reads as a cancellation.
  virtual void ask(SessionEvent question, AnswerOnce<PromptReply> done) = 0;
  // Stores a typed secret after the server accepted it; never fails (reports on the channel).
  virtual void save_password(const HopSpec& hop, std::string user, SecretString password, AnswerOnce<bool> done) = 0;
  virtual void save_passphrase(const HopSpec& hop, SecretString passphrase, AnswerOnce<bool> done) = 0;
  // Runs `job` on the blocking pool.
  virtual void run_blocking(std::move_only_function<void()> job) = 0;
  // Records the use of the target connection; failures are the hook's to log.
  virtual void record_use(AnswerOnce<bool> done) = 0;
  // The shell was requested: the session counts as connected from here on.
  virtual void connected(std::shared_ptr<TargetHandle> target) = 0;
  // The shell ended in order and the target still answers: work beside the shell may finish its
  // business on the server (an upload removing its temporary file) before the connection goes.
  virtual void winding_down(AnswerOnce<bool> done) { done(true); }
  // The session ended; called exactly once unless the engine was aborted while connecting.
  // Success carries the last exit status received.
  virtual void closed(Result<std::optional<std::uint32_t>> outcome) = 0;

  // The destination of the remote forward registered on `port` (the port the server says a
  // connection came in on); none refuses the connection.
  virtual std::optional<ForwardDestination> remote_forward(std::uint32_t port) {
    (void)port;
    return std::nullopt;
  }
  // One connection of a running forward failed: `text` becomes the forward's error.
  virtual void forward_error(const std::string& forward_id, std::string text) {
    (void)forward_id;
    (void)text;
  }
};

// ---- the engine -------------------------------------------------------------------------------

// Terminal output travels in messages of at most this many bytes: what the shell's channel
// holds when the session thread reads it, taken together.
inline constexpr std::size_t kOutputBatch = 256 * 1024;

// How much terminal output may wait for its consumer (SessionEngine::acknowledge) before the
// shell's channel is no longer read. libssh then keeps what arrives until its channel window is
// used up (about 1.3 MB), the window stays closed and the server waits; the session takes from
// libssh only what libssh already holds, once it has handed over what it took before (see
// Engine::read_output): a flood costs a bounded amount of memory, and Ctrl+C is followed by at
// most this much plus twice that window of output.
// Large enough that the page, which acknowledges as it parses, never waits for the network;
// small, because all of it is drawn before the shell's answer to Ctrl+C.
inline constexpr std::size_t kOutputWindow = 512 * 1024;

struct EngineOptions {
  // The TCP connection of the first hop.
  std::chrono::milliseconds connect_timeout{15'000};
  // Opening a hop's tunnel on the jump host before it, and every hop's key exchange.
  std::chrono::milliseconds handshake_timeout{30'000};
  std::chrono::milliseconds keepalive_interval{30'000};
  int keepalive_max_missed = 3;
  std::chrono::milliseconds probe_timeout{10'000};
  // How long the end of a session may wait, in all, for its goodbyes to reach the servers.
  std::chrono::milliseconds goodbye_timeout{500};
  // The agent socket (SSH_AUTH_SOCK at the time the session opens); empty when unset.
  std::string agent_socket;
  // Terminal output handed to SessionHooks::output and not yet acknowledged, in bytes, above
  // which the shell's channel is no longer read (see kOutputWindow).
  std::size_t output_window = kOutputWindow;
};

struct SessionInput {
  enum class Kind { Data, Resize } kind = Kind::Data;
  std::string data;
  TermSize size;
};

class Engine;

class SessionEngine {
public:
  // Starts the owning thread, which connects `hops` (outermost jump host first, target last).
  static std::shared_ptr<SessionEngine> start(std::vector<HopSpec> hops, TermSize size,
                                              std::shared_ptr<SessionHooks> hooks, EngineOptions options = {});
  ~SessionEngine();

  // Queues input for the shell; discarded once the session ended.
  void send(SessionInput input);
  // The consumer is done with the first `bytes` bytes of terminal output (a running total since
  // the session started, so a late or repeated acknowledgement does no harm). Reading from the
  // shell stops while EngineOptions::output_window bytes are unacknowledged and goes on once
  // half of them are.
  void acknowledge(std::uint64_t bytes);
  // Ends the session in order (teardown, closed event), like the input queue being closed.
  void close();
  // Stops a session that is still connecting: no teardown, no closed event. A session that is
  // already connected is closed in order instead. `then` runs once the session was stopped, on
  // its own thread in the same step (or at once when the session has ended): whatever it sets
  // off, such as the answer to a question the session waits for, reaches a stopped session.
  void abort(std::move_only_function<void()> then = nullptr);
  // True once the session ran to its end (closed called, or aborted).
  bool finished() const { return finished_->load(); }

  // Waits until every engine thread of the process has ended (process exit, tests).
  static bool wait_all(std::chrono::milliseconds timeout);

private:
  SessionEngine() = default;
  std::shared_ptr<Inbox> inbox_;
  std::weak_ptr<Engine> engine_;
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
};

// A shared handle on the connected target, for work beside the shell (OS detection, and later
// forwards and SFTP). Every call posts to the engine thread; after teardown calls fail with
// "Not connected".
// What work posted to a live session sees on the engine thread: the loop (to spawn coroutines
// and wait on it) and the target's libssh session (to open channels). A coroutine that keeps a
// channel across waits checks `alive()` after each wait: teardown frees the session, and with it
// every channel, once the session ends.
class TargetContext {
public:
  TargetContext(Engine& e, Loop& l, ssh_session s) : loop(l), session(s), engine_(e) {}
  Loop& loop;
  ssh_session session;
  bool alive() const;

private:
  Engine& engine_;
};

// A local or dynamic forward as its accept loop serves it.
struct LocalForward {
  std::string id;
  bool dynamic = false;  // SOCKS5: the client names each destination
  std::string dest_host;
  std::uint16_t dest_port = 0;
};

struct ForwardGroup;

// The accept loop of a running local or dynamic forward, on the engine thread.
class AcceptHandle {
public:
  AcceptHandle(std::shared_ptr<Inbox> inbox, std::shared_ptr<ForwardGroup> group)
      : inbox_(std::move(inbox)), group_(std::move(group)) {}
  // Ends the loop (closing its listening socket) and every connection it accepted; `done` runs
  // once all of them have ended: on the engine thread, or at once when the session is gone.
  void stop(std::move_only_function<void()> done);
  // The same without waiting.
  void abort() { stop(nullptr); }

private:
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<ForwardGroup> group_;
};

class TargetHandle {
public:
  explicit TargetHandle(std::shared_ptr<Inbox> inbox, std::weak_ptr<Engine> engine)
      : inbox_(std::move(inbox)), engine_(std::move(engine)) {}

  // Runs `work` on the engine thread while the target is connected; false when the session has
  // ended (the work is dropped). This is the way in for channels beside the shell (forwards,
  // SFTP), which live on the session's own thread like every other libssh object of it.
  bool post(std::move_only_function<void(TargetContext&)> work);

  // Opens a session channel, sends `command` as an exec request and collects both output
  // streams (each capped at `cap` bytes) until the channel closes. The deadline starts once the
  // channel is open. `done` runs on the engine thread.
  void exec_capture(std::string command, std::size_t cap, std::chrono::milliseconds deadline,
                    std::move_only_function<void(Result<ExecOutput>)> done);

  // "tcpip-forward" (listen) or "cancel-tcpip-forward" on the target, waiting for the answer.
  // Never overlaps another global request of the connection (keepalives). A failure carries the
  // SSH client's text. `done` runs on the engine thread, or at once when the session is gone.
  void remote_listen(bool listen, std::string host, std::uint32_t port, std::move_only_function<void(Status)> done);

  // Starts accepting on `listener` (bound, listening, non-blocking): each connection is carried
  // through a direct-tcpip channel, for a dynamic forward after a SOCKS5 exchange. Failures of
  // single connections go to SessionHooks::forward_error. None when the session is gone.
  std::shared_ptr<AcceptHandle> accept(UniqueFd listener, LocalForward forward);

  // Opens a session channel with the "sftp" subsystem and a client on it, not yet started.
  void open_sftp(std::move_only_function<void(Result<std::shared_ptr<sftp::Client>>)> done);

private:
  std::shared_ptr<Inbox> inbox_;
  std::weak_ptr<Engine> engine_;
};

}  // namespace bc::ssh
