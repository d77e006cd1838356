// The session engine against real OpenSSH servers on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <future>

#include "ssh/engine/engine.hpp"
#include "support/loopback.hpp"
#include "support/ssh_test_hooks.hpp"
#include "support/sshd_fixture.hpp"

using namespace bc;
using namespace bc::test;
using namespace std::chrono_literals;

namespace {

// Runs the session engine against sshd instances on loopback, and against bare sockets where a
// server has to stall. A test builds HopSpecs in connecting order, starts a Session with them, and
// follows it through TestHooks, which record statuses, questions, output and the outcome. Answers
// to expected questions are mostly scripted before the start, since the engine asks from its own
// thread. Output flows on as long as the hooks acknowledge it, which the window tests switch off.
// Session closes its engine when it goes out of scope, and a global environment waits for the
// engine threads before the program ends.
ssh::HopSpec hop_for(const Sshd& d, ssh::HopAuth auth, std::string host = "127.0.0.1") {
  ssh::HopSpec h;
  h.connection_id = "conn-" + std::to_string(d.port());
  h.team_id = "ws";
  h.name = host;
  h.host = std::move(host);
  h.port = d.port();
  h.username = d.user();
  h.auth = std::move(auth);
  return h;
}

// The label turns up in the engine's questions and errors about this key. The passphrase stays
// unset unless one is given, which keeps "none stored" apart from "a wrong one stored".
ssh::AuthKey key_auth(const KeyPair& k, std::optional<std::string> passphrase = std::nullopt) {
  ssh::AuthKey a;
  a.label = "test key";
  a.private_key = SecretString::from(k.private_text());
  if (passphrase) a.passphrase = SecretString::from(*passphrase);
  return a;
}

// Hops go in connecting order with the target last. Each argument is moved from, even a named
// variable, so a caller must not use its hop afterwards. An initializer list would copy the hops
// instead.
template <class... H>
std::vector<ssh::HopSpec> chain(H&&... h) {
  std::vector<ssh::HopSpec> v;
  (v.push_back(std::move(h)), ...);
  return v;
}

// The search resumes one character after a hit, so overlapping matches count: "aa" is found twice
// in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Polls for a condition that follows an event the test cannot wait on (a server's log line).
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds timeout = 5s) {
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    if (holds()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more check after the deadline, for a condition that came true during the last sleep.
  return holds();
}

// The engine's end is not an event of the hooks: poll for it.
bool finishes(const ssh::SessionEngine& e, std::chrono::milliseconds timeout = 10s) {
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    if (e.finished()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return e.finished();
}

// One engine with the hooks that watch it. The hooks are shared, so a test can still read them
// after the engine is gone. TermSize is columns first, so the default is 80 columns by 24 rows.
struct Session {
  std::shared_ptr<TestHooks> hooks = std::make_shared<TestHooks>();
  std::shared_ptr<ssh::SessionEngine> engine;
  void start(std::vector<ssh::HopSpec> hops, ssh::EngineOptions opts = {}, ssh::TermSize size = {80, 24}) {
    engine = ssh::SessionEngine::start(std::move(hops), size, hooks, std::move(opts));
    // The engine takes the hooks when it is made, so the hooks can be told about the engine just
    // afterwards. Without acknowledgements output would stop after one window.
    hooks->acknowledge_to(engine);
  }
  void type(std::string text) { engine->send({ssh::SessionInput::Kind::Data, std::move(text), {}}); }
  ~Session() {
    // The engine is null when start() was not called or the test has reset it. close() asks for
    // the end and does not wait for the thread, which is why the program waits for the threads
    // once more at its end.
    if (engine) engine->close();
  }
};

// Session threads outlive their tests by a little; the program's end waits for them, as the
// application does, so that none is still inside libssh when the crypto library is torn down.
class SessionThreadsEnd : public ::testing::Environment {
public:
  void TearDown() override { EXPECT_TRUE(ssh::SessionEngine::wait_all(10s)); }
};
// GoogleTest takes ownership of the environment, so nothing deletes it here. Registering it from a
// namespace-scope initializer puts it in place before main() runs the tests.
[[maybe_unused]] const auto* const kSessionThreadsEnd = ::testing::AddGlobalTestEnvironment(new SessionThreadsEnd);

// Gives a test its own server and a client key which that server accepts. The key files live in
// the server's folder.
class EngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    server_ = Sshd::start();
    // Skipping in SetUp() also skips the test body, so the tests may use server_ without checking
    // it.
    if (!server_) GTEST_SKIP() << "sshd: " << Sshd::last_error();
    key_ = make_key(server_->dir(), "client");
    server_->authorize(key_);
  }
  std::unique_ptr<Sshd> server_;
  KeyPair key_;
};

TEST_F(EngineTest, TypedCommandsRunAndExitStatusEndsTheSession) {
  Session s;
  s.start(chain(hop_for(*server_, key_auth(key_))));
  s.type("echo early-$((40+2))\n");  // queued before the shell runs
  ASSERT_TRUE(s.hooks->wait_connected()) << s.hooks->error();
  // The terminal echoes the typed line, but that holds "$((40+2))" and not "42", so this match
  // proves that the shell ran the command. The other tests use the same trick.
  ASSERT_TRUE(s.hooks->wait_output("early-42"));
  s.type("exit 3\n");
  ASSERT_TRUE(s.hooks->wait_closed());
  auto outcome = *s.hooks->outcome();
  // The outcome has two layers: an error or a success, and within a success an exit status, which
  // is absent when this side closed the session.
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(*outcome, 3u);
  // Leaves time for a second closed event to show up before the count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.hooks->closed_count(), 1);
  EXPECT_EQ(s.hooks->uses(), 1);
  auto statuses = s.hooks->statuses();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], "Connecting to 127.0.0.1:" + std::to_string(server_->port()) + "\u2026");
  EXPECT_EQ(statuses[1], "Authenticating as " + server_->user() + "\u2026");
}

}  // namespace

namespace {

// The servers start from the far end backwards, because each one's permit_open needs the port of
// the next.
TEST_F(EngineTest, ChainOfTwoJumpHostsReachesTheTargetThroughEachHop) {
  // Each server may only open a tunnel to the next one.
  auto j2 = Sshd::start({.permit_open = "127.0.0.1:" + std::to_string(server_->port())});
  ASSERT_TRUE(j2) << Sshd::last_error();
  auto j1 = Sshd::start({.permit_open = "127.0.0.1:" + std::to_string(j2->port())});
  ASSERT_TRUE(j1) << Sshd::last_error();
  j1->authorize(key_);
  j2->authorize(key_);

  Session s;
  s.start(chain(hop_for(*j1, key_auth(key_)), hop_for(*j2, key_auth(key_)), hop_for(*server_, key_auth(key_))));
  ASSERT_TRUE(s.hooks->wait_connected()) << s.hooks->error();
  s.type("echo through-$((6*7))\n");
  ASSERT_TRUE(s.hooks->wait_output("through-42"));
  auto statuses = s.hooks->statuses();
  std::vector<std::string> connecting;
  for (const auto& m : statuses)
    if (m.starts_with("Connecting")) connecting.push_back(m);
  // One status per hop, in order. The first hop is dialled directly and the later ones carry "via
  // jump host".
  ASSERT_EQ(connecting.size(), 3u);
  EXPECT_EQ(connecting[0], "Connecting to 127.0.0.1:" + std::to_string(j1->port()) + "\u2026");
  EXPECT_EQ(connecting[1], "Connecting to 127.0.0.1:" + std::to_string(j2->port()) + " via jump host\u2026");
  EXPECT_EQ(connecting[2], "Connecting to 127.0.0.1:" + std::to_string(server_->port()) + " via jump host\u2026");
  s.engine->close();
  ASSERT_TRUE(s.hooks->wait_closed());
  // A close from this side counts as a success, not as an error.
  EXPECT_TRUE(s.hooks->outcome()->has_value());
}

// A shell that exits ends the session once every server has the goodbye, directly and through jump
// hosts: nothing else is waited for (no answer comes to a disconnect), so a long goodbye time does
// not hold the end.
TEST_F(EngineTest, AnEndedShellSaysGoodbyeToEveryServerWithoutWaitingForAnAnswer) {
  auto j2 = Sshd::start();
  ASSERT_TRUE(j2) << Sshd::last_error();
  auto j1 = Sshd::start();
  ASSERT_TRUE(j1) << Sshd::last_error();
  j1->authorize(key_);
  j2->authorize(key_);
  struct Case {
    const char* name;
    std::vector<const Sshd*> servers;  // outermost first
  };
  for (const auto& c : {Case{"direct", {server_.get()}}, Case{"two jump hosts", {j1.get(), j2.get(), server_.get()}}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> goodbyes_before;
    // server_ serves both cases, so its log may already hold goodbyes from the first. A rising
    // count proves a new one where a plain search would not.
    for (const auto* d : c.servers) goodbyes_before.push_back(count_of(d->log(), "Received disconnect"));
    std::vector<ssh::HopSpec> hops;
    for (const auto* d : c.servers) hops.push_back(hop_for(*d, key_auth(key_)));
    ssh::EngineOptions opts;
    // With a value this long, an engine that waited out the goodbye time would report its end two
    // minutes late.
    opts.goodbye_timeout = std::chrono::minutes(2);
    Session s;
    s.start(std::move(hops), opts);
    s.type("exit 4\n");
    ASSERT_TRUE(s.hooks->wait_closed()) << s.hooks->error();
    // An error and a missing status both turn into nullopt here, and neither equals 4.
    EXPECT_EQ(s.hooks->outcome()->value_or(std::nullopt), 4u);
    for (std::size_t i = 0; i < c.servers.size(); ++i) {
      const auto* d = c.servers[i];
      // The session can be closed before sshd has written its log line, so the log is polled.
      EXPECT_TRUE(eventually([&] { return count_of(d->log(), "Received disconnect") > goodbyes_before[i]; }))
          << "hop " << i << ":\n"
          << d->log();
    }
  }
}

TEST_F(EngineTest, JumpHostThatMayNotOpenTheTunnelFailsTheSession) {
  // The login on the jump host works, but it may open tunnels to port 1 alone, so the failure
  // comes when the tunnel to the target is requested.
  auto j1 = Sshd::start({.permit_open = "127.0.0.1:1"});
  ASSERT_TRUE(j1) << Sshd::last_error();
  j1->authorize(key_);
  Session s;
  s.start(chain(hop_for(*j1, key_auth(key_)), hop_for(*server_, key_auth(key_))));
  ASSERT_TRUE(s.hooks->wait_closed());
  // The server's own reason follows the last colon and is left out of the comparison.
  EXPECT_TRUE(
      s.hooks->error().starts_with("Jump host could not reach 127.0.0.1:" + std::to_string(server_->port()) + ": "))
      << s.hooks->error();
}

TEST(EngineConnect, RefusedPortReportsTheSystemError) {
  const std::uint16_t port = free_port();  // nothing listens there now
  ssh::HopSpec h;
  // No authentication is set, as the connection fails before a login could begin.
  h.name = h.host = "127.0.0.1";
  h.port = port;
  h.username = "nobody";
  Session s;
  s.start(chain(std::move(h)));
  ASSERT_TRUE(s.hooks->wait_closed());
  EXPECT_EQ(s.hooks->error(), "Could not connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST(EngineConnect, ServerThatNeverAnswersTimesOut) {
  // A listener whose accept queue is full drops further handshakes, so connect() hangs.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  // Linux still queues one connection for a backlog of 0, so four attempts are enough to fill the
  // queue. They are non-blocking, since those without a place would otherwise hang the test
  // itself.
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  ssh::HopSpec h;
  h.name = "slow";
  h.host = "127.0.0.1";
  h.port = ntohs(a.sin_port);
  h.username = "nobody";
  Session s;
  ssh::EngineOptions opts;
  opts.connect_timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  s.start(chain(std::move(h)), opts);
  ASSERT_TRUE(s.hooks->wait_closed(10s));
  EXPECT_EQ(s.hooks->error(), "Timed out connecting to slow (127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ")");
  // Far above the 300 ms that were set, to allow for a busy machine, yet low enough to show that
  // the option was used.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  for (int c : fillers) ::close(c);
  ::close(lfd);
}

// A listener on 127.0.0.1 that accepts connections and never sends a byte.
class SilentListener {
public:
  // port_ is declared before fd_, so its initializer has already run when listen_loopback() stores
  // the port. In the opposite order the initializer would reset the number to 0.
  SilentListener() : fd_(listen_loopback(port_)) {}
  ~SilentListener() {
    // The listening socket closes itself, but peer_ is a plain descriptor and stays -1 until a
    // client was accepted.
    if (peer_ >= 0) ::close(peer_);
  }
  std::uint16_t port() const { return port_; }
  // Takes the client's connection; false when none came.
  bool accept_client() {
    pollfd p{fd_.get(), POLLIN, 0};
    // Waits at most 10 s, so a client that does not come fails the test instead of blocking it in
    // accept().
    if (::poll(&p, 1, 10'000) != 1) return false;
    peer_ = ::accept(fd_.get(), nullptr, nullptr);
    return peer_ >= 0;
  }
  // True once the client closed its end (everything it sent is read and dropped).
  bool client_closed(std::chrono::milliseconds timeout) {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
      pollfd p{peer_, POLLIN, 0};
      // Short waits of 50 ms let the loop look at its deadline again while the client stays quiet.
      if (::poll(&p, 1, 50) == 1) {
        char buf[4096];
        const ssize_t n = ::recv(peer_, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative result an error such as a reset; both are taken
        // as the end of the connection.
        if (n <= 0) return true;
      }
    }
    return false;
  }

private:
  std::uint16_t port_ = 0;
  UniqueFd fd_;
  int peer_ = -1;
};

// Leaves the authentication at its default, since a server that sends nothing does not let the
// session get that far.
ssh::HopSpec silent_hop(const SilentListener& l) {
  ssh::HopSpec h;
  h.name = "mute";
  h.host = "127.0.0.1";
  h.port = l.port();
  h.username = "nobody";
  return h;
}

TEST(EngineConnect, ServerThatAcceptsButNeverSpeaksMeetsTheHandshakeDeadline) {
  SilentListener listener;
  Session s;
  ssh::EngineOptions opts;
  // The TCP connection succeeds here, so the connect timeout does not apply. The handshake has its
  // own limit, but the user sees the same "Timed out connecting" text.
  opts.handshake_timeout = 300ms;
  s.start(chain(silent_hop(listener)), opts);
  ASSERT_TRUE(listener.accept_client());
  ASSERT_TRUE(s.hooks->wait_closed(10s));
  EXPECT_EQ(s.hooks->error(), "Timed out connecting to mute (127.0.0.1:" + std::to_string(listener.port()) + ")");
  // The failed hop's connection is closed, not left to the server.
  EXPECT_TRUE(listener.client_closed(2s));
}

TEST(EngineConnect, AbortDuringTheHandshakeClosesTheConnectionAtOnce) {
  SilentListener listener;
  Session s;
  s.start(chain(silent_hop(listener)));
  // Once the connection is accepted the client is past connecting and waits for the server's first
  // bytes, so the abort falls into the handshake.
  ASSERT_TRUE(listener.accept_client());
  s.engine->abort();
  ASSERT_TRUE(finishes(*s.engine));
  EXPECT_TRUE(listener.client_closed(2s));
  // An aborted session ends without a closed event, unlike one ended with close(). The end
  // therefore has to be read from the engine itself.
  EXPECT_EQ(s.hooks->closed_count(), 0);
}

TEST(EngineTerminal, AServerThatRefusesATerminalStillRunsTheShell) {
  auto server = Sshd::start({.extra = {"PermitTTY no"}});
  if (!server) GTEST_SKIP() << "sshd: " << Sshd::last_error();
  auto key = make_key(server->dir(), "client");
  server->authorize(key);
  Session s;
  s.start(chain(hop_for(*server, key_auth(key))));
  ASSERT_TRUE(s.hooks->wait_connected()) << s.hooks->error();
  s.type("echo no-pty-$((6*7)); tty\n");
  EXPECT_TRUE(s.hooks->wait_output("no-pty-42"));
  // The tty command prints this when its standard input is no terminal, which shows that the shell
  // really runs without one.
  EXPECT_TRUE(s.hooks->wait_output("not a tty"));
  auto statuses = s.hooks->statuses();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "The server refused a terminal; the shell runs without one"),
            statuses.end());
  // Window changes are not sent without a terminal; the session carries on.
  s.engine->send({ssh::SessionInput::Kind::Resize, {}, {100, 30}});
  s.type("exit 0\n");
  ASSERT_TRUE(s.hooks->wait_closed());
  EXPECT_TRUE(s.hooks->outcome()->has_value()) << s.hooks->error();
}

}  // namespace

namespace {

TEST_F(EngineTest, KeepalivesKeepAnIdleSessionAndDetectADeadServer) {
  Session s;
  ssh::EngineOptions opts;
  opts.keepalive_interval = 100ms;
  s.start(chain(hop_for(*server_, key_auth(key_))), opts);
  ASSERT_TRUE(s.hooks->wait_connected()) << s.hooks->error();
  // Idle for many intervals: answered keepalives keep it open.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(s.hooks->closed_count(), 0) << s.hooks->error();
  // From here on nothing answers, so the session has to end by itself within the 5 s allowed
  // below, which is 50 keepalive intervals.
  server_->pause();
  ASSERT_TRUE(s.hooks->wait_closed(5s));
  // Resumed before the error is compared, so that the server runs again whatever the comparison
  // finds.
  server_->resume();
  EXPECT_EQ(s.hooks->error(),
            "The connection to 127.0.0.1:" + std::to_string(server_->port()) + " was lost (no answer to keepalives)");
}

}  // namespace

namespace {

// Other messages may lie between the wanted ones, but a message wanted twice must occur twice: {a,
// a} is found in {a, b, a} and not in {a, b}. An empty list of wanted messages holds for any
// statuses.
bool contains_in_order(const std::vector<std::string>& all, const std::vector<std::string>& wanted) {
  std::size_t i = 0;
  for (const auto& s : all)
    if (i < wanted.size() && s == wanted[i]) ++i;
  return i == wanted.size();
}

// One row of the key table: how the key is made, what is stored and typed, and what the session
// must then show. In stored_wrong_then_typed the stored "nope" fails, the typed "wrong" fails with
// a different status, and "phrase-3" opens the key and is saved.
struct KeyCase {
  const char* name;
  const char* type;
  const char* format;           // "" for OpenSSH, "PEM"
  const char* real_passphrase;  // "" for none
  // Unset means that no passphrase is stored, so an encrypted key leads straight to a question.
  std::optional<std::string> stored;
  // Also fixes how many questions the session may ask, as the test compares the two counts. An
  // answer of nullopt cancels the question.
  std::vector<TestHooks::Answer> typed;
  std::string error;                  // empty: connects
  // A repeated text stands for repeated failures: three_wrong lists the same message three times,
  // so the last failure reports it too.
  std::vector<std::string> statuses;  // in this order among the statuses
  // An answer is saved when its flag is set: {"phrase-3", true} is expected here, while the plain
  // "phrase-4" opens its key and leaves this list empty.
  std::vector<std::string> saved_passphrases;
  bool not_a_key = false;
};

class EngineKeyAuth : public EngineTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(EngineKeyAuth, StoredKeyWithItsPassphraseHandling) {
  const auto& c = GetParam();
  auto k = make_key(server_->dir(), std::string("k_") + c.name, c.type, c.real_passphrase, c.format);
  server_->authorize(k);
  auto auth = key_auth(k, c.stored);
  // The server still accepts the real key, so the failure can come just from reading the replaced
  // text.
  if (c.not_a_key) auth.private_key = SecretString::from(std::string("this is not a key"));
  auto hop = hop_for(*server_, std::move(auth));
  // The credential's name appears in the save label of the question.
  hop.credential = ssh::CredentialSummary{"cred-1", "deploy key", ssh::CredentialKind::Key};
  Session s;
  // Queued before the start, because the engine may ask as soon as it runs.
  for (const auto& a : c.typed) s.hooks->script(a);
  s.start(chain(std::move(hop)));
  if (c.error.empty()) {
    ASSERT_TRUE(s.hooks->wait_connected()) << s.hooks->error();
  } else {
    ASSERT_TRUE(s.hooks->wait_closed());
    EXPECT_EQ(s.hooks->error(), c.error);
  }
  EXPECT_TRUE(contains_in_order(s.hooks->statuses(), c.statuses)) << testing::PrintToString(s.hooks->statuses());
  // Catches a question too many as well as an answer that was not asked for.
  EXPECT_EQ(s.hooks->questions().size(), c.typed.size());
  for (const auto& q : s.hooks->questions()) {
    EXPECT_EQ(q["message"], "Passphrase for key \"test key\":");
    EXPECT_EQ(q["echo"], false);
    EXPECT_EQ(q["saveLabel"], "Save passphrase to \"deploy key\"");
  }
  EXPECT_EQ(s.hooks->saved_passphrases(), c.saved_passphrases);
}

const std::string kBadKey = "Could not decrypt the private key \"test key\"";

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineKeyAuth,
    ::testing::Values(
        KeyCase{"plain", "ed25519", "", "", std::nullopt, {}, "", {}, {}},
        KeyCase{"stored_right", "ed25519", "", "phrase-1", "phrase-1", {}, "", {}, {}},
        KeyCase{"pem_rsa_stored", "rsa", "PEM", "phrase-2", "phrase-2", {}, "", {}, {}},
        KeyCase{"stored_wrong_then_typed",
                "ecdsa",
                "",
                "phrase-3",
                "nope",
                {{"wrong"}, {"phrase-3", true}},
                "",
                {"The stored passphrase is incorrect.", "Incorrect passphrase, please try again."},
                {"phrase-3"}},
        KeyCase{"encrypted_no_stored", "ed25519", "", "phrase-4", std::nullopt, {{"phrase-4"}}, "", {}, {}},
        KeyCase{"three_wrong",
                "ed25519",
                "",
                "phrase-5",
                std::nullopt,
                {{"a"}, {"b"}, {"c"}},
                kBadKey,
                {"Incorrect passphrase, please try again.", "Incorrect passphrase, please try again.",
                 "Incorrect passphrase, please try again."},
                {}},
        KeyCase{"cancelled", "ed25519", "", "phrase-6", std::nullopt, {{std::nullopt}}, "Cancelled", {}, {}},
        KeyCase{"not_a_key",
                "ed25519",
                "",
                "",
                std::nullopt,
                {},
                "Could not read the private key \"test key\": the text is not a private key",
                {},
                {},
                true}),
    [](const auto& info) { return std::string(info.param.name); });

// Tests that log in with a password, each starting a server with the login methods it needs. They
// are skipped where the fixture user cannot be created.
class EnginePasswordAuth : public ::testing::Test {
protected:
  void SetUp() override {
    if (!Sshd::can_password()) GTEST_SKIP() << "password logins need root to create the fixture user";
  }
};

ssh::AuthPassword stored_password(const std::string& pw) { return ssh::AuthPassword{SecretString::from(pw)}; }

TEST_F(EnginePasswordAuth, StoredPasswordLogsInWithoutAsking) {
  auto d = Sshd::start({.password = true});
  ASSERT_TRUE(d) << Sshd::last_error();
  Session s;
  s.start(chain(hop_for(*d, stored_password(Sshd::kPassword))));
  ASSERT_TRUE(s.hooks->wait_connected()) << s.hooks->error();
  // The stored password must be enough; with nothing scripted, a question would also find no
  // answer.
  EXPECT_TRUE(s.hooks->questions().empty());
}

TEST_F(EnginePasswordAuth, RejectedStoredPasswordFallsBackToATypedOneThatIsSaved) {
  auto d = Sshd::start({.password = true});
  ASSERT_TRUE(d) << Sshd::last_error();
  auto hop = hop_for(*d, stored_password("old-password"));
  hop.credential = ssh::CredentialSummary{"cred-2", "ops", ssh::CredentialKind::Password};
  Session s;
  // This answer is for the question that follows once the stored password was rejected. Its flag
  // asks for the password to be saved.
  s.hooks->script({Sshd::kPassword, true});
  s.start(chain(std::move(hop)));
  ASSERT_TRUE(s.hooks->wait_connected()) << s.hooks->error();
  EXPECT_TRUE(contains_in_order(s.hooks->statuses(), {"The stored password was rejected."}));
  auto q = s.hooks->questions();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["message"], d->user() + "@127.0.0.1's password:");
  EXPECT_EQ(q[0]["echo"], false);
  // The hop has a password credential, so the offer is to update it. A hop without one is offered
  // "Save password to the vault".
  EXPECT_EQ(q[0]["saveLabel"], "Update the password saved in \"ops\"");
  EXPECT_EQ(s.hooks->saved_passwords(), std::vector<std::string>{d->user() + ":" + Sshd::kPassword});
}

TEST_F(EnginePasswordAuth, ThreeWrongPasswordsEndWithTheServersMethods) {
  auto d = Sshd::start({.password = true});
  ASSERT_TRUE(d) << Sshd::last_error();
  Session s;
  for (int i = 0; i < 3; ++i) s.hooks->script({"wrong-" + std::to_string(i)});
  s.start(chain(hop_for(*d, ssh::AuthNone{})));  // no agent socket: straight to the prompt
  ASSERT_TRUE(s.hooks->wait_closed());
  // After the third refusal the session gives up and lists the methods that the server offers.
  EXPECT_EQ(s.hooks->error(), "Permission denied (publickey,password)");
  auto statuses = s.hooks->statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Permission denied, please try again."), 3);
  // A hop without a credential would try an agent silently, so a missing one must not be
  // mentioned.
  for (const auto& m : statuses) EXPECT_EQ(m.find("agent"), std::string::npos) << m;
  auto q = s.hooks->questions();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0]["saveLabel"], "Save password to the vault");
  EXPECT_TRUE(q[0]["server"].is_null()) << "the program's own question";
  EXPECT_TRUE(s.hooks->saved_passwords().empty());
}

TEST_F(EnginePasswordAuth, KeyboardInteractiveTakesTheStoredPasswordOrAsksAndSaves) {
  // Restricting the server to keyboard-interactive keeps the plain password method from answering
  // in its place.
  auto d = Sshd::start({.keyboard_interactive = true, .authentication_methods = "keyboard-interactive"});
  ASSERT_TRUE(d) << Sshd::last_error();
  {
    Session s;
    s.start(chain(hop_for(*d, stored_password(Sshd::kPassword))));
    ASSERT_TRUE(s.hooks->wait_connected()) << s.hooks->error();
    // The stored password answered the server's prompt, so the user saw nothing.
    EXPECT_TRUE(s.hooks->questions().empty());
  }
  {
    Session s;
    s.hooks->script({Sshd::kPassword, true});
    s.start(chain(hop_for(*d, ssh::AuthNone{})));
    ASSERT_TRUE(s.hooks->wait_connected()) << s.hooks->error();
    auto q = s.hooks->questions();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]["message"], "Password:");
    EXPECT_EQ(q[0]["echo"], false);
    EXPECT_EQ(q[0]["saveLabel"], "Save password to the vault");
    EXPECT_EQ(q[0]["server"], "") << "the server's own question, without a name";
    EXPECT_EQ(s.hooks->saved_passwords(), std::vector<std::string>{d->user() + ":" + Sshd::kPassword});
  }
}

TEST_F(EnginePasswordAuth, UsernameIsAskedWhenTheHopHasNone) {
  auto d = Sshd::start({.password = true});
  ASSERT_TRUE(d) << Sshd::last_error();
  {
    auto hop = hop_for(*d, stored_password(Sshd::kPassword));
    hop.username.reset();
    Session s;
    // The blanks around the name must be trimmed, as the server knows no user with them.
    s.hooks->script({"  " + d->user() + " "});
    s.start(chain(std::move(hop)));
    ASSERT_TRUE(s.hooks->wait_connected()) << s.hooks->error();
    auto q = s.hooks->questions();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]["message"], "Username for 127.0.0.1:" + std::to_string(d->port()) + ":");
    // A user name is no secret, so it is shown while typed, and there is no offer to save it.
    EXPECT_EQ(q[0]["echo"], true);
    EXPECT_TRUE(q[0]["saveLabel"].is_null());
  }
  {
    auto hop = hop_for(*d, stored_password(Sshd::kPassword));
    hop.username.reset();
    Session s;
    // Blanks alone trim to an empty name, which ends the session like a cancelled question.
    s.hooks->script({"   "});
    s.start(chain(std::move(hop)));
    ASSERT_TRUE(s.hooks->wait_closed());
    EXPECT_EQ(s.hooks->error(), "Cancelled");
  }
}

TEST_F(EngineTest, AgentKeysAuthenticateAndAMissingAgentIsReported) {
  auto agent = SshAgent::start();
  ASSERT_TRUE(agent);
  // The key reaches the session through the agent alone: the hops below carry no key of their own.
  ASSERT_TRUE(agent->add(key_));
  {
    Session s;
    ssh::EngineOptions opts;
    opts.agent_socket = agent->socket();
    s.start(chain(hop_for(*server_, ssh::AuthAgent{})), opts);
    ASSERT_TRUE(s.hooks->wait_connected()) << s.hooks->error();
  }
  {
    // No credential at all: the agent is tried silently.
    Session s;
    ssh::EngineOptions opts;
    opts.agent_socket = agent->socket();
    s.start(chain(hop_for(*server_, ssh::AuthNone{})), opts);
    ASSERT_TRUE(s.hooks->wait_connected()) << s.hooks->error();
  }
  {
    Session s;
    s.start(chain(hop_for(*server_, ssh::AuthAgent{})));  // no SSH_AUTH_SOCK
    ASSERT_TRUE(s.hooks->wait_closed());
    // With AuthAgent chosen explicitly the missing agent is reported, where AuthNone stays silent
    // about it.
    EXPECT_TRUE(contains_in_order(s.hooks->statuses(), {"Could not use the SSH agent: SSH_AUTH_SOCK is not set",
                                                        "No SSH agent key was accepted."}));
    EXPECT_EQ(s.hooks->error(), "Permission denied (publickey)");
  }
}

}  // namespace

namespace {

TEST_F(EngineTest, ResizeReachesThePtyAndZeroSizesBecomeOne) {
  Session s;
  s.start(chain(hop_for(*server_, key_auth(key_))), {}, ssh::TermSize{0, 0});
  ASSERT_TRUE(s.hooks->wait_connected()) << s.hooks->error();
  // stty prints rows and then columns, and tr joins them into one word that can be searched for.
  s.type("echo size-$(stty size | tr ' ' x)\n");
  ASSERT_TRUE(s.hooks->wait_output("size-1x1"));
  // Zero columns and 40 rows: the zero is raised to 1 and the rows stay, so stty reports 40x1.
  s.engine->send({ssh::SessionInput::Kind::Resize, {}, ssh::TermSize{0, 40}});
  s.type("echo size-$(stty size | tr ' ' x)\n");
  ASSERT_TRUE(s.hooks->wait_output("size-40x1"));
  s.engine->close();
  ASSERT_TRUE(s.hooks->wait_closed());
  auto outcome = *s.hooks->outcome();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, std::nullopt);  // closed by us: no exit status
}

// The resident memory of this process, in bytes.
std::size_t resident_bytes() {
  // The kernel gives VmRSS in kB, hence the factor 1024. stoull() skips the blanks before the
  // number and stops at the unit.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> h{};
  crypto_hash_sha256(h.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // sodium_bin2hex() writes a terminating NUL as well: 32 bytes need 64 digits and one more
  // character, which is dropped again below.
  std::string hex(h.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), h.data(), h.size());
  hex.pop_back();
  return hex;
}

TEST_F(EngineTest, OutputBeyondTheWindowWaitsForItsConsumerAndThenArrivesWholeAndInOrder) {
  // 32 MiB in one line (the terminal passes it unchanged), many times the output window.
  std::string sent;
  {
    // Base64 turns 3 bytes into 4 characters, so 24 MiB become exactly 32 MiB without padding. Its
    // alphabet has no line ends or control characters that the terminal could rewrite.
    std::vector<unsigned char> raw(24u << 20);
    randombytes_buf(raw.data(), raw.size());
    // The length macro counts the terminating NUL, so the string is one character too long until
    // pop_back().
    sent.resize(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(sent.data(), sent.size(), raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
    sent.pop_back();  // the terminating NUL
  }
  const std::string file = server_->file("flood.txt");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // shell reads it. The chmod then makes it readable for whichever user the session logs in as.
  std::ofstream(file, std::ios::binary) << sent;
  ::chmod(file.c_str(), 0644);

  Session s;
  s.start(chain(hop_for(*server_, key_auth(key_))));
  ASSERT_TRUE(s.hooks->wait_connected()) << s.hooks->error();
  s.type("echo ready-$((6*7))\n");
  ASSERT_TRUE(s.hooks->wait_output("ready-42"));

  // The consumer stops taking output: the session reads one window's worth and no more.
  s.hooks->set_acknowledging(false);
  // Earlier output is already acknowledged or counted, so the window is measured from this point.
  const std::size_t taken = s.hooks->output_bytes();
  const std::size_t memory_before = resident_bytes();
  // The markers are computed by the shell, so the echo of this line holds "BEGIN-%s" and cannot be
  // taken for the real start.
  s.type("printf 'BEGIN-%s\\n' $((6*7)); cat " + file + "; printf 'END-%s\\n' $((6*7))\n");
  std::size_t seen = taken;
  // Waits until the output has stood still for 1.5 s; any new byte restarts that time. Passing the
  // window ends the loop early, as the check below has failed by then.
  for (auto still_since = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - still_since < 1500ms && seen - taken <= ssh::kOutputWindow;) {
    std::this_thread::sleep_for(50ms);
    if (const auto now = s.hooks->output_bytes(); now != seen) {
      seen = now;
      still_since = std::chrono::steady_clock::now();
    }
  }
  EXPECT_LE(seen - taken, ssh::kOutputWindow) << "output went on without acknowledgements";
  // The lower bound catches an engine that stalls early, which would pass the upper bound without
  // using its window.
  EXPECT_GE(seen - taken, ssh::kOutputWindow / 2) << "the session stopped short of its window";
  // What the server was not let send stays with it: the session holds a few megabytes at most.
  EXPECT_LT(resident_bytes(), memory_before + (16u << 20));

  // Acknowledged again, every byte arrives, in order, and the shell answers after it.
  s.hooks->set_acknowledging(true);
  // The full 32 MiB have to pass now, hence the long limit.
  ASSERT_TRUE(s.hooks->wait_output("END-42", 120s)) << s.hooks->output_bytes() << " bytes so far";
  const std::string out = s.hooks->output();
  const auto begin = out.find("BEGIN-42\r\n");
  // Base64 text has no "-", so the payload cannot contain this marker itself.
  const auto end = out.find("END-42");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_GT(end, begin);
  // The start marker is 10 characters long: eight for BEGIN-42, then the CR and LF that the
  // terminal makes of the newline.
  const std::string_view got = std::string_view(out).substr(begin + 10, end - begin - 10);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_EQ(sha256_hex(got), sha256_hex(sent));
  s.type("exit 0\n");
  ASSERT_TRUE(s.hooks->wait_closed());
}

TEST_F(EngineTest, ASlowConsumerLeavesLittleQueuedWhenTheShellIsInterrupted) {
  Session s;
  s.start(chain(hop_for(*server_, key_auth(key_))));
  ASSERT_TRUE(s.hooks->wait_connected()) << s.hooks->error();
  s.type("echo ready-$((6*7))\n");
  ASSERT_TRUE(s.hooks->wait_output("ready-42"));

  // The server writes as fast as it can; the consumer takes 256 KiB every 20 ms, less than the
  // server writes, for a few seconds (about 40 MB).
  s.hooks->set_acknowledging(false);
  std::size_t acknowledged = s.hooks->output_bytes();
  s.type("yes 'a line of output, written over and over as fast as the server can'\n");
  for (int i = 0; i < 150; ++i) {
    std::this_thread::sleep_for(20ms);
    // Goes up by at most 256 KiB a round and not past what has arrived. 150 rounds allow 37.5 MiB
    // in about 3 s.
    acknowledged = std::min(acknowledged + (256u << 10), s.hooks->output_bytes());
    s.hooks->acknowledge(acknowledged);
  }
  // The limit for queued output is 3 MiB, so the flood must first have gone well beyond it for the
  // comparison to mean something.
  ASSERT_GT(acknowledged, 8u << 20) << "the flood did not get going";

  // Ctrl+C: what comes before the terminal's echo of it was on its way already. Only the
  // windows hold it (the consumer's, then at most libssh's twice over): it does not grow with
  // how long the flood went on.
  const std::size_t interrupted_at = s.hooks->output_bytes();
  s.type("\x03");
  // Normal acknowledging must resume, or the echo of Ctrl+C could stay stuck behind a full window.
  s.hooks->set_acknowledging(true);
  ASSERT_TRUE(s.hooks->wait_output("^C", 60s));
  // Searching from interrupted_at makes the result the number of bytes that arrived between the
  // key press and its echo.
  const std::size_t queued = s.hooks->output().find("^C", interrupted_at) - interrupted_at;
  EXPECT_LT(queued, 3u << 20) << "queued behind Ctrl+C after " << acknowledged << " bytes taken";
  s.type("exit 0\n");
  ASSERT_TRUE(s.hooks->wait_closed());
}

TEST(EngineBanner, ServerBannerArrivesWholeBeforeAuthentication) {
  auto d = Sshd::start({.banner = "Authorised use only.\nSecond line.\n"});
  ASSERT_TRUE(d) << Sshd::last_error();
  auto key = make_key(d->dir(), "client");
  d->authorize(key);
  Session s;
  s.start(chain(hop_for(*d, key_auth(key))));
  ASSERT_TRUE(s.hooks->wait_connected()) << s.hooks->error();
  int banners = 0;
  // Both lines of the banner have to come in a single event, so the events are counted as well as
  // compared.
  for (const auto& e : s.hooks->events()) {
    if (e["type"] != "banner") continue;
    ++banners;
    EXPECT_EQ(e["message"], "Authorised use only.\nSecond line.\n");
  }
  EXPECT_EQ(banners, 1);
}

TEST(EngineBanner, EscapeSequencesAndOverridesOfABannerAreShownNotObeyed) {
  // Clears the screen, sets the window title, and turns the next line right to left.
  auto d = Sshd::start({.banner = "Authorised use only.\r\n\x1b[2J\x1b]0;owned\x07\u202Etxt.exe\n"});
  ASSERT_TRUE(d) << Sshd::last_error();
  auto key = make_key(d->dir(), "client");
  d->authorize(key);
  Session s;
  s.start(chain(hop_for(*d, key_auth(key))));
  ASSERT_TRUE(s.hooks->wait_connected()) << s.hooks->error();
  std::vector<std::string> banners;
  for (const auto& e : s.hooks->events())
    if (e["type"] == "banner") banners.push_back(e["message"]);
  // The escape, the bell and the right-to-left override are spelled out as text, while the
  // ordinary line ends pass unchanged.
  EXPECT_EQ(banners, std::vector<std::string>{"Authorised use only.\r\n\\x1b[2J\\x1b]0;owned\\x07\\u{202e}txt.exe\n"});
}

TEST_F(EngineTest, CertificateOfAHostBehindAJumpHostIsProbedThroughTheTunnel) {
  SshdConfig cfg;
  cfg.host_cert = HostCertOptions{};
  cfg.host_cert->principals = "127.0.0.1";
  auto target = Sshd::start(cfg);
  ASSERT_TRUE(target) << Sshd::last_error();
  target->authorize(key_);
  Session s;
  const std::string ca = target->ca().fingerprint();
  const std::uint16_t target_port = target->port();
  s.hooks->cas_for = [&](const ssh::HopSpec& h) {
    return h.port == target_port ? std::vector<std::string>{ca} : std::vector<std::string>{};
  };
  s.start(chain(hop_for(*server_, key_auth(key_)), hop_for(*target, key_auth(key_))));
  ASSERT_TRUE(s.hooks->wait_connected()) << s.hooks->error();
  auto certs = s.hooks->certificates();
  ASSERT_EQ(certs.size(), 1u);
  // The certificate carries the target's own host key and is signed by the authority, so the two
  // fingerprints come from different keys.
  EXPECT_EQ(certs[0].key.fingerprint(), target->host_fingerprint());
  EXPECT_EQ(certs[0].signature_key.fingerprint(), ca);
}

TEST_F(EngineTest, AbortWhileConnectingEndsWithoutAClosedEvent) {
  Session s;
  s.hooks->host_policy = [](const ssh::HopSpec&, const std::vector<std::string>&, const ssh::ServerHostKey&) {
    return Status{};
  };
  // A username question that is never answered keeps the session connecting.
  auto hop = hop_for(*server_, key_auth(key_));
  hop.username.reset();
  s.start(chain(std::move(hop)));
  // Waiting for the question makes sure that the session is in the middle of connecting when it is
  // aborted.
  ASSERT_TRUE(s.hooks->wait_question());
  s.engine->abort();
  ASSERT_TRUE(finishes(*s.engine));
  EXPECT_EQ(s.hooks->closed_count(), 0);
}

TEST_F(EngineTest, ExecBesideTheShellCapturesBothStreamsWithinItsLimits) {
  Session s;
  s.start(chain(hop_for(*server_, key_auth(key_))));
  ASSERT_TRUE(s.hooks->wait_connected()) << s.hooks->error();
  // Turns the callback into a plain call: f.get() blocks until the result is set, which lets the
  // callback refer to the local promise.
  auto run = [&](std::string cmd, std::size_t cap, std::chrono::milliseconds deadline) {
    std::promise<Result<ssh::ExecOutput>> p;
    auto f = p.get_future();
    s.hooks->target()->exec_capture(std::move(cmd), cap, deadline,
                                    [&p](Result<ssh::ExecOutput> r) { p.set_value(std::move(r)); });
    return f.get();
  };
  auto both = run("echo out; echo err >&2", 1024, 5s);
  ASSERT_TRUE(both) << both.error().display();
  EXPECT_EQ(std::string(both->out.begin(), both->out.end()), "out\n");
  EXPECT_EQ(std::string(both->err.begin(), both->err.end()), "err\n");
  auto capped = run("head -c 100000 /dev/zero", 16384, 5s);
  ASSERT_TRUE(capped);
  // Output past the cap is dropped and the command still counts as a success: 16384 of the 100000
  // bytes are kept.
  EXPECT_EQ(capped->out.size(), 16384u);
  // The command would sleep for 5 s, so the deadline of 200 ms ends the wait with an error.
  auto slow = run("sleep 5", 1024, 200ms);
  EXPECT_EQ(slow.error().display(), "timed out");
  // Work posted to the live target runs on the session's thread with its libssh session.
  std::promise<bool> posted;
  ASSERT_TRUE(s.hooks->target()->post([&posted](ssh::TargetContext& ctx) {
    posted.set_value(ctx.alive() && ctx.session != nullptr && ssh_is_connected(ctx.session));
  }));
  EXPECT_TRUE(posted.get_future().get());
  s.engine->close();
  ASSERT_TRUE(s.hooks->wait_closed());
  // After the session ended the handle answers without running anything.
  EXPECT_EQ(run("true", 10, 1s).error().display(), "Not connected");
  // The closed event can come before the thread is done, so the engine's end is awaited before
  // post() is tried.
  ASSERT_TRUE(finishes(*s.engine));
  EXPECT_FALSE(s.hooks->target()->post([](ssh::TargetContext&) { ADD_FAILURE() << "ran after the end"; }));
}

}  // namespace

// A session stopped while it waits for an answer, with the answer given in the same step (as
// ssh_close ends the question it waits for): the answer reaches a stopped session, which ends
// without a closed event whatever thread gives it and however late the stop is taken. Given
// before the stop, the same empty answer ends the session with a closed event of its own.
TEST_F(EnginePasswordAuth, AbortingWithTheAnswerInTheSameStepSendsNoClosedEvent) {
  auto d = Sshd::start({.password = true});
  ASSERT_TRUE(d) << Sshd::last_error();
  // Repeated because the outcome depends on how the threads interleave; one round could pass by
  // luck.
  for (int round = 0; round < 5; ++round) {
    Session s;
    s.start(chain(hop_for(*d, ssh::AuthNone{})));
    ASSERT_TRUE(s.hooks->wait_question());
    // The callback gets its own reference to the hooks, so it does not depend on the Session.
    auto hooks = s.hooks;
    s.engine->abort([hooks] { hooks->script({std::nullopt}); });
    // With the threads ended no late closed event can follow, so the count below is final.
    ASSERT_TRUE(ssh::SessionEngine::wait_all(10s));
    EXPECT_EQ(s.hooks->closed_count(), 0) << "round " << round;
    // Drops the engine now, so the destructor of Session has nothing left to close.
    s.engine.reset();
  }
  // The order the step rules out: the answer first, then the stop.
  Session s;
  s.start(chain(hop_for(*d, ssh::AuthNone{})));
  ASSERT_TRUE(s.hooks->wait_question());
  s.hooks->script({std::nullopt});
  ASSERT_TRUE(s.hooks->wait_closed());
  // The session has already reported its end, and a later abort neither removes that event nor
  // adds another.
  s.engine->abort();
  EXPECT_EQ(s.hooks->closed_count(), 1);
}
