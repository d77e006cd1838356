#pragma once
// Sessions opened through the command table against a real sshd: a session channel that records
// what the session sends, saved connections with key credentials, and ssh_open.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "commands/dispatch.hpp"
#include "db/connections.hpp"
#include "db/credentials.hpp"
#include "ssh/engine/engine.hpp"
#include "ssh/session/registry.hpp"
#include "ssh/session/session.hpp"
#include "ssh/transfer/transfer.hpp"
#include "support/app_fixture.hpp"
#include "support/sshd_fixture.hpp"

namespace bc::test {

using namespace std::chrono_literals;

// A session channel that records what the session sends.
class RecordingChannel : public commands::Channel {
public:
  void send_json(const json& m) override {
    std::lock_guard lk(mu_);
    events_.push_back(m);
    cv_.notify_all();
  }
  void send_bytes(std::span<const std::uint8_t> b) override {
    std::lock_guard lk(mu_);
    output_.append(reinterpret_cast<const char*>(b.data()), b.size());
    cv_.notify_all();
  }
  // Waits for an event of the type; returns it (null after the timeout).
  json wait_event(const std::string& type, int nth = 1, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lk(mu_);
    json found;
    cv_.wait_for(lk, timeout, [&] {
      int n = 0;
      for (const auto& e : events_)
        if (e["type"] == type && ++n == nth) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  // The last `n` bytes of terminal output, for failure messages.
  std::string output_tail(std::size_t n = 400) {
    std::lock_guard lk(mu_);
    return output_.substr(output_.size() - std::min(n, output_.size()));
  }
  bool wait_output(const std::string& needle, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return output_.find(needle) != std::string::npos; });
  }
  // Every event of the type received so far, in order.
  std::vector<json> events_of(const std::string& type) {
    std::lock_guard lk(mu_);
    std::vector<json> out;
    for (const auto& e : events_)
      if (e["type"] == type) out.push_back(e);
    return out;
  }
  // Waits for an event of the type, past the first `skip` of them, for which `pred` holds;
  // returns it (null after the timeout).
  json wait_event_where(const std::string& type, const std::function<bool(const json&)>& pred, int skip = 0,
                        std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lk(mu_);
    json found;
    cv_.wait_for(lk, timeout, [&] {
      int n = 0;
      for (const auto& e : events_)
        if (e["type"] == type && ++n > skip && pred(e)) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  int count(const std::string& type) {
    std::lock_guard lk(mu_);
    return static_cast<int>(
        std::count_if(events_.begin(), events_.end(), [&](const json& e) { return e["type"] == type; }));
  }
  std::vector<std::string> statuses() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e["type"] == "status") out.push_back(e["message"]);
    return out;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> events_;
  std::string output_;
};

class SessionTest : public AppTest {
protected:
  void SetUp() override {
    unlock();
    state->sessions = std::make_shared<ssh::SessionRegistry>();
    state->transfers = std::make_shared<ssh::TransferRegistry>();
    server = Sshd::start(config());
    if (!server) GTEST_SKIP() << "sshd: " << Sshd::last_error();
    key = make_key(server->dir(), "client");
    server->authorize(key);
  }
  void TearDown() override {
    if (state->sessions) {
      // Close whatever a failed test left open, then wait for the engine threads.
      for (const auto& id : opened) ssh::close_session(*state, id);
      ssh::SessionEngine::wait_all(10s);
    }
  }
  virtual SshdConfig config() { return {}; }

  std::string key_credential(const KeyPair& k, const std::string& name = "deploy key") {
    db::credentials::CredentialInput in;
    in.name = name;
    in.cred_type = db::credentials::CredType::Key;
    in.username = server->user();
    in.private_key = SecretString::from(k.private_text());
    auto c = db::credentials::create_credential(db.pool, *state->vault, in);
    EXPECT_TRUE(c) << c.error().display();
    return c ? c->id : "";
  }

  std::string connection(const std::string& name, const Sshd& d, std::optional<std::string> credential,
                         std::optional<std::string> jump = std::nullopt, std::string host = "127.0.0.1") {
    db::connections::ConnectionInput in;
    in.name = name;
    in.host = std::move(host);
    in.port = d.port();
    in.username = d.user();
    in.credential_id = std::move(credential);
    in.jump_host_id = std::move(jump);
    auto c = db::connections::create_connection(db.pool, in);
    EXPECT_TRUE(c) << c.error().display();
    return c ? c->id : "";
  }

  // ssh_open through the command table with a recording channel.
  Result<json> open(const std::string& connection_id, const std::shared_ptr<RecordingChannel>& channel,
                    json size = json{{"cols", 80}, {"rows", 24}}) {
    auto done = std::make_shared<std::promise<Result<json>>>();
    auto answer = done->get_future();
    commands::Call c;
    c.name = "ssh_open";
    c.args = {{"connectionId", connection_id}, {"size", size}, {"channel", "ch-1"}};
    c.channels = [channel](const json&) -> commands::ChannelPtr { return channel; };
    commands::dispatch(commands::CommandTable::instance(), state, std::move(c),
                       [done](Result<json> r) { done->set_value(std::move(r)); });
    auto r = answer.get();
    if (r) opened.push_back(r->get<std::string>());
    return r;
  }
  Result<json> reply(const std::string& session, json value, bool save = false) {
    return call("ssh_reply", {{"sessionId", session}, {"value", value}, {"save", save}});
  }
  Result<json> write(const std::string& session, const std::string& data) {
    return call("ssh_write", {{"sessionId", session}, {"data", data}});
  }

  // Opens a session on the connection, trusts the host key when asked, and waits until the
  // session is connected; returns the session id ("" on failure, with the test failed).
  std::string connect(const std::string& connection_id, const std::shared_ptr<RecordingChannel>& channel) {
    auto id = open(connection_id, channel);
    EXPECT_TRUE(id) << id.error().display();
    if (!id) return "";
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      if (channel->count("connected") > 0) return id->get<std::string>();
      if (channel->count("closed") > 0) break;
      if (channel->count("hostKey") > 0 && !answered_host_key_) {
        answered_host_key_ = true;
        EXPECT_TRUE(reply(*id, "yes"));
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the session did not connect: " << testing::PrintToString(channel->statuses());
    return "";
  }

  std::unique_ptr<Sshd> server;
  KeyPair key;
  std::vector<std::string> opened;

private:
  bool answered_host_key_ = false;
};

}  // namespace bc::test
