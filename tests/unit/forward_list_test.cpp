// Live forwards: validation, the entry list and its events, starting and stopping against a fake
// SSH connection, and the listening and connecting sockets on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "ssh/forward/control.hpp"
#include "util/runtime.hpp"

namespace bc::ssh::forward {
namespace {

// Tests port forwards from address validation up to real sockets on loopback. FakeHost owns the
// ForwardList and records every published list, while FakeConnection records requests to the
// server and answers each opened socket with a FakeListener. The fixture runs the start, stop and
// remove coroutines to completion on its runtime, so a test can inspect entries, events and calls
// as soon as a helper returns. An entry has to be added first, and the id it gets identifies it in
// every later step. ForwardList and the socket functions are also tested on their own.
PortForward fwd(ForwardKind kind, std::string bind_host, std::uint16_t bind_port, std::string dest_host = "",
                std::uint16_t dest_port = 0) {
  PortForward f;
  f.kind = kind;
  f.bind_host = std::move(bind_host);
  f.bind_port = bind_port;
  f.dest_host = std::move(dest_host);
  f.dest_port = dest_port;
  return f;
}

TEST(ForwardValidation, EdgeCases) {
  // Returns either the normalised address or the refusal text, so accepted and refused hosts can
  // be checked in the same way.
  auto bind_host = [](std::string h) {
    auto r = validate_forward(fwd(ForwardKind::Dynamic, std::move(h), 1080));
    return r ? r->bind_host : r.error().display();
  };
  EXPECT_EQ(bind_host(" [::1] "), "::1");
  // Brackets are stripped repeatedly, not just one pair.
  EXPECT_EQ(bind_host("[[::1]]"), "::1");
  // An empty address stays empty in the entry; the real default is only chosen on listening, by
  // local_listen_host or remote_listen_host.
  EXPECT_EQ(bind_host(""), "");
  EXPECT_EQ(bind_host("*"), "*");
  EXPECT_EQ(bind_host("-evil"), "Invalid listening address \"-evil\" in a port forward");
  EXPECT_EQ(bind_host("a b"), "Invalid listening address \"a b\" in a port forward");
  EXPECT_EQ(bind_host("a!"), "Invalid listening address \"a!\" in a port forward");

  // A dynamic forward's destination is cleared and not refused, even though one was given.
  auto dyn = validate_forward(fwd(ForwardKind::Dynamic, "", 1080, "ignored", 99));
  ASSERT_TRUE(dyn);
  EXPECT_EQ(dyn->dest_host, "");
  EXPECT_EQ(dyn->dest_port, 0);
  EXPECT_EQ(validate_forward(fwd(ForwardKind::Local, "", 8080, "db", 0)).error().display(),
            "Port forwards need a destination host and port");
  EXPECT_EQ(validate_forward(fwd(ForwardKind::Local, "", 0, "db", 5432)).error().display(),
            "Port forwards need a listening port between 1 and 65535");
  EXPECT_EQ(validate_forward(fwd(ForwardKind::Remote, "", 80, "-x", 80)).error().display(),
            "Invalid destination host \"-x\" in a port forward");
}

TEST(ForwardJson, StatusMembersInOrder) {
  ForwardStatus s{"01H", fwd(ForwardKind::Local, "", 8080, "db", 5432), true, ForwardState::Failed, "boom"};
  EXPECT_EQ(to_json(s).dump(),
            R"({"id":"01H","forward":{"kind":"local","bindHost":"","bindPort":8080,"destHost":"db","destPort":5432},)"
            R"("saved":true,"state":"failed","error":"boom"})");
  s.error.reset();
  // An absent error is written as null, so the member is present in each status.
  EXPECT_EQ(to_json(s)["error"], nullptr);
  EXPECT_EQ(to_json(std::vector<ForwardStatus>{}).dump(), "[]");
}

// Records which way it was ended. Stopping a forward awaits stop(), while teardown calls abort(),
// which is not a coroutine and so needs nothing to wait on.
class FakeListener : public ListenerTask {
public:
  void abort() override { aborted = true; }
  asio::awaitable<void> stop() override {
    stopped = true;
    co_return;
  }
  bool aborted = false;
  bool stopped = false;
  int bound_port = 0;
  std::string bound_address;
};

class FakeConnection : public ForwardConnection {
public:
  asio::awaitable<Status> request_listen(std::string host, std::uint32_t port) override {
    // The body has no co_await, so the lock is never held across a suspension, where the coroutine
    // might resume on another thread.
    std::lock_guard lk(mu);
    calls.push_back("tcpip-forward " + host + ":" + std::to_string(port));
    if (refuse) co_return fail(AppError::ssh("request denied"));
    co_return Status{};
  }
  asio::awaitable<Status> cancel_listen(std::string host, std::uint32_t port) override {
    // The request is logged before it is refused, so a test can check the host and port sent even
    // though the answer is a failure.
    std::lock_guard lk(mu);
    calls.push_back("cancel-tcpip-forward " + host + ":" + std::to_string(port));
    co_return fail(AppError::ssh("refused"));  // ignored by a stop
  }
  // Takes over the socket but only reads its address; the descriptor is closed when the parameter
  // is destroyed. Nothing is left listening on the port, and only the recorded address and port
  // remain for the tests.
  std::shared_ptr<ListenerTask> start_listener(UniqueFd socket, std::string, PortForward) override {
    auto l = std::make_shared<FakeListener>();
    // Large enough for any address family. Only IPv4 is decoded, so a listener on another family
    // keeps port 0 and an empty address.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      char buf[INET_ADDRSTRLEN];
      l->bound_address = ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
      l->bound_port = ntohs(in->sin_port);
    }
    std::lock_guard lk(mu);
    listeners.push_back(l);
    return l;
  }
  std::mutex mu;
  bool refuse = false;
  std::vector<std::string> calls;
  std::vector<std::shared_ptr<FakeListener>> listeners;
};

class FakeHost : public ForwardHost {
public:
  ForwardList& forwards() override { return list; }
  // Stores a copy of the whole list, so earlier events keep the states they were published with.
  // The lock is there because publishing can happen on a runtime thread while the test reads.
  void publish(const std::vector<ForwardStatus>& l) override {
    std::lock_guard lk(mu);
    events.push_back(l);
  }
  Result<std::shared_ptr<ForwardConnection>> connection() override {
    // Resetting `conn` is how a test simulates a session that is not connected.
    if (!conn) return fail(AppError::ssh("Not connected"));
    return std::shared_ptr<ForwardConnection>(conn);
  }
  std::size_t event_count() {
    std::lock_guard lk(mu);
    return events.size();
  }
  std::vector<ForwardStatus> last() {
    std::lock_guard lk(mu);
    // At least one list must have been published, as back() on an empty vector is undefined.
    return events.back();
  }
  ForwardList list;
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  std::mutex mu;
  std::vector<std::vector<ForwardStatus>> events;
};

// A port on loopback that is taken for the life of the object.
class TakenPort {
public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero from the initialiser, which makes bind pick a free one; getsockname
    // below then reads which one it was. The listening socket keeps the port occupied until the
    // destructor closes it.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

private:
  int fd_;
  std::uint16_t port_;
};

class ForwardControlTest : public ::testing::Test {
protected:
  // block_on returns only when the coroutine has finished, so the checks that follow need no
  // polling or pauses.
  void start(const std::string& id) { runtime->block_on(start_forward(host, runtime, id)); }
  void stop(const std::string& id) { runtime->block_on(stop_forward(host, id)); }
  void remove(const std::string& id) { runtime->block_on(remove_forward(host, id)); }
  // Searches a snapshot and returns a copy, so a status taken before a later step does not change
  // with it. An unknown id fails the test but still returns a default status, letting the
  // remaining checks run.
  ForwardStatus status(const std::string& id) {
    for (auto& s : host->list.snapshot())
      if (s.id == id) return s;
    ADD_FAILURE() << "no entry " << id;
    return {};
  }
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(1, 1);
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
};

TEST_F(ForwardControlTest, ALocalPortInUseFailsTheEntryAfterThreeEvents) {
  TakenPort taken;
  const std::string id = add_forward(*host, fwd(ForwardKind::Local, "", taken.port(), "db", 5432), false);
  start(id);
  // Adding and starting together publish the entry as Starting twice, and once more when listening
  // has failed.
  ASSERT_EQ(host->event_count(), 3u);
  EXPECT_EQ(host->events[0][0].state, ForwardState::Starting);
  EXPECT_EQ(host->events[1][0].state, ForwardState::Starting);
  const ForwardStatus s = status(id);
  EXPECT_EQ(s.state, ForwardState::Failed);
  EXPECT_EQ(s.error, "Could not listen on 127.0.0.1:" + std::to_string(taken.port()) + ": Address already in use");
}

TEST_F(ForwardControlTest, StartStopAndRestartALocalForward) {
  // Marked as saved so that the last check can show that the flag survives a stop and a restart.
  const std::string id = add_forward(*host, fwd(ForwardKind::Local, "localhost", 0, "db", 5432), true);
  // Port 0 never comes from validation; here it lets the system pick a free port.
  start(id);
  ASSERT_EQ(status(id).state, ForwardState::Active);
  ASSERT_EQ(host->conn->listeners.size(), 1u);
  EXPECT_EQ(host->conn->listeners[0]->bound_address, "127.0.0.1");  // "localhost" is loopback IPv4 only

  const auto before = host->event_count();
  start(id);  // running: nothing changes, no event
  EXPECT_EQ(host->event_count(), before);
  EXPECT_EQ(host->conn->listeners.size(), 1u);

  stop(id);
  EXPECT_TRUE(host->conn->listeners[0]->stopped);
  EXPECT_EQ(status(id).state, ForwardState::Stopped);
  // One stop publishes one list, and the entry stays in it as Stopped; only removing takes it out.
  EXPECT_EQ(host->event_count(), before + 1);
  stop(id);  // already stopped: one event, still stopped
  EXPECT_EQ(host->event_count(), before + 2);
  // Stopping an unknown id publishes nothing, unlike removing one, which still publishes the
  // unchanged list.
  stop("no-such-id");
  EXPECT_EQ(host->event_count(), before + 2);

  start(id);
  EXPECT_EQ(status(id).state, ForwardState::Active);
  // A restart opens a new socket and gets a second listener; the stopped one is not reused.
  EXPECT_EQ(host->conn->listeners.size(), 2u);
  EXPECT_TRUE(status(id).saved);
}

TEST_F(ForwardControlTest, RemoteForwardsAskTheServerAndAreFoundByPort) {
  host->conn->refuse = true;
  const std::string refused = add_forward(*host, fwd(ForwardKind::Remote, "", 8022, "localhost", 22), false);
  start(refused);
  EXPECT_EQ(host->conn->calls.back(), "tcpip-forward localhost:8022");
  EXPECT_EQ(status(refused).error,
            "The server refused to listen on localhost:8022 (request denied); it may be in use or not allowed");

  host->conn->refuse = false;
  // Both forwards use port 9000 on different bind addresses. Lookup goes by port alone, so both
  // match and list order decides.
  const std::string a = add_forward(*host, fwd(ForwardKind::Remote, "*", 9000, "a.local", 1), false);
  const std::string b = add_forward(*host, fwd(ForwardKind::Remote, "0.0.0.0", 9000, "b.local", 2), false);
  start(a);
  start(b);
  EXPECT_EQ(host->conn->calls.back(), "tcpip-forward 0.0.0.0:9000");
  auto target = host->list.find_remote(9000);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->id, a);  // the first in list order
  EXPECT_EQ(target->dest_host, "a.local");
  EXPECT_FALSE(host->list.find_remote(9001));

  stop(a);
  // The cancel names the same host and port as the request did, with "*" passed on as it is.
  EXPECT_EQ(host->conn->calls.back(), "cancel-tcpip-forward *:9000");
  EXPECT_EQ(status(a).state, ForwardState::Stopped);  // a refused cancel still stops it
  // The stopped entry is still in the list but no longer matches, so the lookup moves on to the
  // second forward.
  EXPECT_EQ(host->list.find_remote(9000)->id, b);
}

TEST_F(ForwardControlTest, RemovingSendsOneOrTwoEvents) {
  const std::string id = add_forward(*host, fwd(ForwardKind::Dynamic, "", 0), false);
  start(id);
  auto n = host->event_count();
  // Removing an unknown id still publishes the list once, with its single entry intact.
  remove("unknown");
  EXPECT_EQ(host->event_count(), n + 1);
  EXPECT_EQ(host->last().size(), 1u);
  remove(id);
  // Removing a running forward publishes twice. The unknown id took index n, so n + 1 shows the
  // entry as Stopped and n + 2 is the list without it.
  EXPECT_EQ(host->event_count(), n + 3);
  EXPECT_EQ(host->events[n + 1][0].state, ForwardState::Stopped);
  EXPECT_TRUE(host->last().empty());
  EXPECT_TRUE(host->conn->listeners[0]->stopped);
}

TEST_F(ForwardControlTest, WithoutAConnectionTheEntryFails) {
  host->conn.reset();
  const std::string id = add_forward(*host, fwd(ForwardKind::Local, "", 1, "db", 1), false);
  start(id);
  EXPECT_EQ(status(id).state, ForwardState::Failed);
  EXPECT_EQ(status(id).error, "Not connected");
}

TEST_F(ForwardControlTest, ConnectionErrorsKeepTheStateAndRestartsClearThem) {
  const std::string id = add_forward(*host, fwd(ForwardKind::Dynamic, "", 0), false);
  start(id);
  const auto n = host->event_count();
  // The error is attached to a running forward and published, but the forward stays Active: one
  // failed client does not end the listener.
  set_forward_error(*host, id, "SOCKS client error: only SOCKS5 is supported");
  EXPECT_EQ(host->event_count(), n + 1);
  EXPECT_EQ(status(id).state, ForwardState::Active);
  EXPECT_EQ(status(id).error, "SOCKS client error: only SOCKS5 is supported");
  stop(id);
  EXPECT_EQ(status(id).error, "SOCKS client error: only SOCKS5 is supported");  // a stop keeps it
  start(id);
  // Starting again clears the old error, so a text left from an earlier run is not shown beside a
  // fresh Active state.
  EXPECT_FALSE(status(id).error);
}

TEST_F(ForwardControlTest, TeardownAbortsListenersAndDropsRegistrationsSilently) {
  const std::string local = add_forward(*host, fwd(ForwardKind::Local, "", 0, "db", 1), false);
  const std::string remote = add_forward(*host, fwd(ForwardKind::Remote, "", 7000, "db", 1), false);
  start(local);
  // A remote forward is registered with the server and gets no local listener, so index 0 below
  // belongs to the local one.
  start(remote);
  const auto n = host->event_count();
  // Teardown is given the list and not the host, so it has no means to publish. It ends what is
  // running but leaves the displayed states alone, which is why an entry can read Active and still
  // be startable.
  teardown_forwards(host->list);
  EXPECT_EQ(host->event_count(), n);
  EXPECT_TRUE(host->conn->listeners[0]->aborted);
  EXPECT_FALSE(host->list.find_remote(7000));
  EXPECT_EQ(status(local).state, ForwardState::Active);  // states are left as they were
  // Not running any more: a start goes ahead.
  EXPECT_TRUE(host->list.startable(local));
}

TEST(ForwardList, AStartWhoseEntryVanishedHandsItsListenerBack) {
  ForwardList list;
  const std::string id = list.add(fwd(ForwardKind::Local, "", 1, "db", 1), false);
  list.remove(id);
  StartSuccess ok;
  ok.listener = std::make_shared<FakeListener>();
  // apply_start returns the listener that is left without an owner. With the entry gone that is
  // the new one, and the caller has to end it or it would go on listening with nothing in the list
  // to stop it.
  EXPECT_EQ(list.apply_start(id, ok), ok.listener);

  // Two starts racing: the second listener replaces the first, which comes back to be aborted.
  const std::string twice = list.add(fwd(ForwardKind::Local, "", 1, "db", 1), false);
  StartSuccess first, second;
  first.listener = std::make_shared<FakeListener>();
  second.listener = std::make_shared<FakeListener>();
  // Null means the listener was taken in and nothing was displaced.
  EXPECT_EQ(list.apply_start(twice, first), nullptr);
  EXPECT_EQ(list.apply_start(twice, second), first.listener);
}

TEST(ForwardSockets, ListenAndConnectErrorTexts) {
  EXPECT_EQ(local_listen_host(""), "127.0.0.1");
  EXPECT_EQ(local_listen_host("localhost"), "127.0.0.1");
  EXPECT_EQ(local_listen_host("LocalHost"), "LocalHost");  // other spellings go to the resolver
  EXPECT_EQ(local_listen_host("*"), "0.0.0.0");
  EXPECT_EQ(remote_listen_host(""), "localhost");
  EXPECT_EQ(remote_listen_host("*"), "*");

  // Port 0 lets the system choose, which avoids clashes with whatever else runs on the machine;
  // the chosen port is read back for the connection.
  auto listener = open_listener("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().display();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);
  // Nobody calls accept, but the kernel completes the handshake for a listening socket, so
  // connecting succeeds.
  auto connected = connect_tcp("127.0.0.1", port);
  ASSERT_TRUE(connected) << connected.error().display();

  listener = UniqueFd();  // the port is free again, and nobody listens on it
  auto refused = connect_tcp("127.0.0.1", port);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            AppError::ssh("Could not connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused"));

  // An address of no interface here (TEST-NET-1): taken as it is, no resolver involved.
  auto bad = open_listener("192.0.2.1", 8080);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), AppError::ssh("Could not listen on 192.0.2.1:8080: Cannot assign requested address"));
}

}  // namespace
}  // namespace bc::ssh::forward
