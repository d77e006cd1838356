// Host certificates end to end: sshd presents a CA-signed host certificate when the client's probe
// offers certificate algorithms, and the hop's check accepts or refuses it.
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>

#include "ssh/engine/engine.hpp"
#include "ssh/session/hostkey.hpp"
#include "support/loopback.hpp"
#include "support/ssh_test_hooks.hpp"
#include "support/sshd_fixture.hpp"
#include "util/time.hpp"

using namespace bc;
using namespace bc::test;
using namespace std::chrono_literals;

namespace {

// One certificate, how it is signed, and the outcome expected of it. The name also becomes the
// suffix of the generated test name, so it must be unique and hold only letters, digits and
// underscores.
struct CertCase {
  const char* name;
  HostCertOptions cert;
  bool other_ca = false;  // signed by an authority that is not trusted for the host
  std::string error;      // empty: the session connects
  // True when the certificate neither admits nor fails the host, so that the decision falls back
  // to the plain key check. The session still connects, which is why `error` stays empty in such a
  // case.
  bool asks_plain = false;
};

class HostCertificate : public ::testing::TestWithParam<CertCase> {};

// Starts an sshd with the case's certificate, connects through the engine, and compares both the
// session's outcome and what the hooks recorded on the way. The certificate and the presented key
// are expected in refused cases too, because the refusal comes from the policy hook, which runs
// once both are known.
TEST_P(HostCertificate, IsCheckedAgainstTheTrustedAuthorities) {
  const auto& c = GetParam();
  TempDir cas;
  auto other = make_key(cas.path().string(), "other_ca");
  SshdConfig cfg;
  cfg.host_cert = c.cert;
  // Only a pointer is stored, so `other` has to outlive the start of the server.
  if (c.other_ca) cfg.host_cert->ca = &other;
  auto server = Sshd::start(cfg);
  ASSERT_TRUE(server) << Sshd::last_error();
  auto key = make_key(server->dir(), "client");
  server->authorize(key);

  auto hooks = std::make_shared<TestHooks>();
  // The trusted authority is the server's own CA in every case. With `other_ca` the certificate is
  // signed by a different key, and so matches nothing in this list.
  const std::string trusted = server->ca().fingerprint();
  hooks->cas_for = [&](const ssh::HopSpec&) { return std::vector<std::string>{trusted}; };
  std::atomic<int> plain_checks{0};
  hooks->host_policy = [&](const ssh::HopSpec& hop, const std::vector<std::string>& cas,
                           const ssh::ServerHostKey& k) -> Status {
    // Three results are possible: an error refuses the host, true accepts it by certificate, and
    // false means that the certificate does not settle the matter. The check takes seconds, hence
    // the division of the milliseconds.
    auto by_cert = ssh::accept_by_certificate(k, cas, hop.host, static_cast<std::uint64_t>(now_ms() / 1000));
    if (!by_cert) return fail(by_cert.error());
    // Counting and then returning success stands in for a plain key check that passes, so the
    // untrusted case connects and leaves a count of 1.
    if (!*by_cert) ++plain_checks;
    return {};
  };

  ssh::HopSpec hop;
  hop.name = hop.host = "localhost";
  hop.port = server->port();
  hop.username = server->user();
  ssh::AuthKey auth;
  auth.label = "k";
  auth.private_key = SecretString::from(key.private_text());
  hop.auth = std::move(auth);
  std::vector<ssh::HopSpec> hops;
  hops.push_back(std::move(hop));
  auto engine = ssh::SessionEngine::start(std::move(hops), {80, 24}, hooks);
  hooks->acknowledge_to(engine);

  if (c.error.empty()) {
    ASSERT_TRUE(hooks->wait_connected()) << hooks->error();
    engine->close();
    ASSERT_TRUE(hooks->wait_closed());
  } else {
    // No close() is needed here: the refused host key ends the session by itself.
    ASSERT_TRUE(hooks->wait_closed());
    EXPECT_EQ(hooks->error(), "The host certificate presented by localhost is invalid: " + c.error);
  }
  ASSERT_EQ(hooks->certificates().size(), 1u) << "the probe found no certificate";
  // The key libssh authenticated is the certified key.
  ASSERT_EQ(hooks->presented().size(), 1u);
  EXPECT_EQ(hooks->presented()[0].fingerprint(), server->host_fingerprint());
  EXPECT_EQ(hooks->certificates()[0].key.fingerprint(), server->host_fingerprint());
  EXPECT_EQ(plain_checks.load(), c.asks_plain ? 1 : 0);
}

// A server whose certified key is not the one a client prefers by default (an RSA key certified,
// an Ed25519 key beside it): the certificate still decides, and the key the connection
// authenticated is the certified one.
TEST(HostCertificateKeys, TheCertifiedKeyIsUsedWhenTheServerHasAPreferredUncertifiedOne) {
  SshdConfig cfg;
  cfg.host_key_type = "rsa";
  cfg.host_cert = HostCertOptions{};
  auto server = Sshd::start(cfg);
  ASSERT_TRUE(server) << Sshd::last_error();
  // Gives the server a second host key that has no certificate, so choosing the wrong key becomes
  // possible.
  ASSERT_TRUE(server->add_host_key("ed25519"));
  auto key = make_key(server->dir(), "client");
  server->authorize(key);

  auto hooks = std::make_shared<TestHooks>();
  const std::string trusted = server->ca().fingerprint();
  hooks->cas_for = [&](const ssh::HopSpec&) { return std::vector<std::string>{trusted}; };
  std::atomic<int> accepted{0};
  hooks->host_policy = [&](const ssh::HopSpec& hop, const std::vector<std::string>& cas,
                           const ssh::ServerHostKey& k) -> Status {
    auto by_cert = ssh::accept_by_certificate(k, cas, hop.host, static_cast<std::uint64_t>(now_ms() / 1000));
    if (!by_cert) return fail(by_cert.error());
    // Unlike the parameterized test, an undecided certificate is a failure here. A fallback to the
    // plain check would otherwise let the session connect and hide that the wrong key was used.
    if (!*by_cert) return fail(AppError::ssh("not accepted by its certificate"));
    ++accepted;
    return {};
  };
  ssh::HopSpec hop;
  hop.name = hop.host = "localhost";
  hop.port = server->port();
  hop.username = server->user();
  ssh::AuthKey auth;
  auth.label = "k";
  auth.private_key = SecretString::from(key.private_text());
  hop.auth = std::move(auth);
  std::vector<ssh::HopSpec> hops;
  hops.push_back(std::move(hop));
  auto engine = ssh::SessionEngine::start(std::move(hops), {80, 24}, hooks);
  ASSERT_TRUE(hooks->wait_connected()) << hooks->error();
  engine->close();
  ASSERT_TRUE(hooks->wait_closed());
  EXPECT_EQ(accepted.load(), 1);
  ASSERT_EQ(hooks->presented().size(), 1u);
  // Had the connection settled on the uncertified key, this would name the Ed25519 algorithm
  // instead.
  EXPECT_EQ(hooks->presented()[0].algorithm, "ssh-rsa");
  EXPECT_EQ(hooks->presented()[0].fingerprint(), server->host_fingerprint());
}

// A relay on loopback in front of a server that holds the first connection it takes, in both
// directions, until a second connection has come: a client that waits for the first before it
// opens the second never gets an answer on it.
class HoldingRelay {
public:
  // Members are initialized in the order they are declared: `port_` gets its 0 before
  // listen_loopback() writes the real port into it. Declaring `port_` after `listener_` would
  // reset it to 0.
  explicit HoldingRelay(std::uint16_t target) : target_(target), listener_(listen_loopback(port_)) {
    asio::post(pool_, [this] { accept_loop(); });
  }
  // The order matters: the flag and the notify release a held connection and end the relay loops,
  // the shutdown wakes the blocked accept, and only then can the join return. Joining before the
  // members go keeps the pool's tasks from using a destroyed mutex or listener.
  ~HoldingRelay() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    ::shutdown(listener_.get(), SHUT_RDWR);
    pool_.join();
  }
  std::uint16_t port() const { return port_; }
  int accepted() {
    std::lock_guard lk(mu_);
    return accepted_;
  }

private:
  // Occupies one pool thread until the listener is shut down, and hands each connection to
  // another.
  void accept_loop() {
    for (;;) {
      UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) return;
      UniqueFd server = dial(target_);
      int n;
      {
        std::lock_guard lk(mu_);
        // Numbered under the lock, so exactly one connection gets 1 and is held; the notify lets
        // it go once the count reaches 2.
        n = ++accepted_;
        cv_.notify_all();
      }
      // Shared ownership keeps the handler copyable although UniqueFd can only be moved, and keeps
      // both sockets open until the relay of this connection is done.
      auto pair = std::make_shared<std::pair<UniqueFd, UniqueFd>>(std::move(client), std::move(server));
      asio::post(pool_, [this, pair, held = n == 1] {
        if (held) {
          std::unique_lock lk(mu_);
          // The predicate is tested before sleeping, so a second connection that arrived earlier
          // is not missed. `stopping_` covers the case where none ever comes.
          cv_.wait(lk, [&] { return accepted_ >= 2 || stopping_; });
        }
        relay(pair->first.get(), pair->second.get());
      });
    }
  }
  // Copies bytes both ways on one thread. The end of either side ends the whole relay; a
  // half-closed connection is not kept going.
  void relay(int a, int b) {
    char buf[16384];
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (stopping_) return;
      }
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      // The 100 ms timeout bounds how long an idle connection takes to notice `stopping_`, and so
      // how long the destructor waits for it.
      if (::poll(p, 2, 100) < 0) return;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors are let through as well, so that recv() reports them and the loop
        // ends instead of spinning.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const auto n = ::recv(p[i].fd, buf, sizeof buf, 0);
        // With two entries, `1 - i` is the opposite side: data read from entry 0 goes to entry 1
        // and the other way round.
        if (n <= 0 || !send_all(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
      }
    }
  }

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  UniqueFd listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  int accepted_ = 0;
  bool stopping_ = false;
  // The accept loop and the held connection each block a thread, so at least three are needed for
  // the second connection to run; six leave room for five connections at once.
  asio::thread_pool pool_{6};
};

// The certificate probe runs beside the hop's own connection, not before it: with a server that
// answers neither until both have come, the session still connects, with the certificate.
TEST(HostCertificateProbe, RunsBesideTheHopsOwnConnection) {
  SshdConfig cfg;
  cfg.host_cert = HostCertOptions{};
  // The principal has to match the hop's host, which is the address here and not "localhost".
  cfg.host_cert->principals = "127.0.0.1";
  auto server = Sshd::start(cfg);
  ASSERT_TRUE(server) << Sshd::last_error();
  auto key = make_key(server->dir(), "client");
  server->authorize(key);
  HoldingRelay relay(server->port());

  auto hooks = std::make_shared<TestHooks>();
  const std::string trusted = server->ca().fingerprint();
  hooks->cas_for = [&](const ssh::HopSpec&) { return std::vector<std::string>{trusted}; };
  ssh::HopSpec hop;
  hop.name = hop.host = "127.0.0.1";
  // The client dials the relay, not sshd, so both of its connections pass through the hold.
  hop.port = relay.port();
  hop.username = server->user();
  ssh::AuthKey auth;
  auth.label = "k";
  auth.private_key = SecretString::from(key.private_text());
  hop.auth = std::move(auth);
  std::vector<ssh::HopSpec> hops;
  hops.push_back(std::move(hop));
  ssh::EngineOptions options;
  options.probe_timeout = std::chrono::minutes(2);  // a probe that went first would wait for good
  auto engine = ssh::SessionEngine::start(std::move(hops), {80, 24}, hooks, options);
  ASSERT_TRUE(hooks->wait_connected()) << hooks->error();
  // Exactly two: the hop's own connection and the probe.
  EXPECT_EQ(relay.accepted(), 2);
  ASSERT_EQ(hooks->certificates().size(), 1u);
  EXPECT_EQ(hooks->certificates()[0].key.fingerprint(), server->host_fingerprint());
  engine->close();
  ASSERT_TRUE(hooks->wait_closed());
}

// Builds the options of one case. The validity is a start and an end relative to now: "-5m:+1h"
// began five minutes ago and ends in an hour, while "+1h:+2h" has not begun. With `host` false a
// user certificate is made instead.
HostCertOptions cert(std::string principals, std::string validity = "-5m:+1h", bool host = true,
                     std::vector<std::string> options = {}) {
  HostCertOptions s;
  s.principals = std::move(principals);
  s.validity = std::move(validity);
  s.host = host;
  s.options = std::move(options);
  return s;
}

// Each refused case departs from the valid one in a single respect, so its error text points at
// one rule. "local*" fits "localhost" and passes, whereas a bare "*" is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostCertificate,
    ::testing::Values(
        CertCase{"valid", cert("localhost"), false, ""},
        CertCase{"wildcard_principal", cert("web.example.com,local*"), false, ""},
        CertCase{"not_yet_valid", cert("localhost", "+1h:+2h"), false, "it is not valid yet"},
        CertCase{"expired", cert("localhost", "-2h:-1h"), false, "it has expired"},
        CertCase{"wrong_principal", cert("a.example.com,b.example.com"), false,
                 "it is not valid for \"localhost\" (it lists a.example.com, b.example.com)"},
        // A certificate for every host is refused, also beside a fitting principal.
        CertCase{"every_host", cert("*"), false, "it lists the wildcard principal \"*\""},
        CertCase{"every_host_beside_own", cert("localhost,*"), false, "it lists the wildcard principal \"*\""},
        CertCase{"user_certificate", cert("localhost", "-5m:+1h", false), false, "it is not a host certificate"},
        CertCase{"critical_option", cert("localhost", "-5m:+1h", true, {"force-command=ls"}), false,
                 "it has unsupported critical options"},
        CertCase{"untrusted_authority", cert("localhost"), true, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
