// The session engine against real OpenSSH servers on 127.0.0.1.
#include <gtest/gtest.h>

#include "ssh/engine.hpp"
#include "support/ssh_test_hooks.hpp"
#include "support/sshd_fixture.hpp"

using namespace bc;
using namespace bc::test;
using namespace std::chrono_literals;

namespace {

ssh::HopSpec hop_for(const Sshd& d, ssh::HopAuth auth, std::string host = "127.0.0.1") {
  ssh::HopSpec h;
  h.connection_id = "conn-" + std::to_string(d.port());
  h.workspace_id = "ws";
  h.name = host;
  h.host = std::move(host);
  h.port = d.port();
  h.username = d.user();
  h.auth = std::move(auth);
  return h;
}

ssh::AuthKey key_auth(const KeyPair& k, std::optional<std::string> passphrase = std::nullopt) {
  ssh::AuthKey a;
  a.label = "test key";
  a.private_key = SecretString::from(k.private_text());
  if (passphrase) a.passphrase = SecretString::from(*passphrase);
  return a;
}

template <class... H>
std::vector<ssh::HopSpec> chain(H&&... h) {
  std::vector<ssh::HopSpec> v;
  (v.push_back(std::move(h)), ...);
  return v;
}

struct Session {
  std::shared_ptr<TestHooks> hooks = std::make_shared<TestHooks>();
  std::shared_ptr<ssh::SessionEngine> engine;
  void start(std::vector<ssh::HopSpec> hops, ssh::EngineOptions opts = {}, ssh::TermSize size = {80, 24}) {
    engine = ssh::SessionEngine::start(std::move(hops), size, hooks, std::move(opts));
  }
  void type(std::string text) { engine->send({ssh::SessionInput::Kind::Data, std::move(text), {}}); }
  ~Session() {
    if (engine) engine->close();
  }
};

class EngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    server_ = Sshd::start();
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
  ASSERT_TRUE(s.hooks->wait_output("early-42"));
  s.type("exit 3\n");
  ASSERT_TRUE(s.hooks->wait_closed());
  auto outcome = *s.hooks->outcome();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(*outcome, 3u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.hooks->closed_count(), 1);
  EXPECT_EQ(s.hooks->uses(), 1);
  auto statuses = s.hooks->statuses();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], "Connecting to 127.0.0.1:" + std::to_string(server_->port()) + "\u2026");
  EXPECT_EQ(statuses[1], "Authenticating as " + server_->user() + "\u2026");
}

}  // namespace
