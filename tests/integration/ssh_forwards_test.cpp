// Live port forwards of a terminal session, driven through the command table against a real
// sshd: the bytes of local, dynamic and remote forwards, the SOCKS5 exchange byte by byte,
// stopping and removing, failures recorded in the forward list, argument checks, and the saved
// forwards of a connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "support/loopback.hpp"
#include "support/session_fixture.hpp"
#include "util/hex.hpp"
#include "util/unique_fd.hpp"

using namespace bc;
using namespace bc::test;

namespace {

// ---- plain sockets on 127.0.0.1 -----------------------------------------------------------

std::string str(std::uint16_t port) { return std::to_string(port); }

// Reads until the peer ends the connection; `closed` tells whether it did (end of stream or a
// reset) rather than the read timing out.
std::string recv_to_end(int fd, bool& closed) {
  std::string out;
  char buf[65536];
  for (;;) {
    const auto r = ::recv(fd, buf, sizeof buf, 0);
    if (r > 0) {
      out.append(buf, static_cast<std::size_t>(r));
      continue;
    }
    closed = r == 0 || errno == ECONNRESET;
    return out;
  }
}

std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  randombytes_buf(s.data(), s.size());
  return s;
}

std::string sha256(std::string_view data) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return hex_encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// A loopback TCP server that runs `handle` on a thread of its own for every connection.
class TcpServer {
public:
  explicit TcpServer(std::function<void(int)> handle) : handle_(std::move(handle)) {
    listener_ = listen_loopback(port_);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR) continue;
          return;  // shut down
        }
        std::lock_guard lk(mu_);
        ++accepted_;
        open_.push_back(c);
        workers_.emplace_back([this, c] {
          handle_(c);
          ::shutdown(c, SHUT_RDWR);
        });
      }
    });
  }
  ~TcpServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // wakes the accept
    acceptor_.join();
    {
      std::lock_guard lk(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    for (int c : open_) ::close(c);
  }
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() {
    std::lock_guard lk(mu_);
    return accepted_;
  }

private:
  std::function<void(int)> handle_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  int accepted_ = 0;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Answers every HTTP request with `body`, then closes.
std::function<void(int)> http_file(std::string body) {
  return [body = std::move(body)](int c) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    send_all(c, "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    send_all(c, body);
  };
}

// Sends back what it receives; ends its side when the client has ended its own.
void echo(int c) {
  char buf[16384];
  for (;;) {
    const auto n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0 || !send_all(c, std::string_view(buf, static_cast<std::size_t>(n)))) return;
  }
}

// Keeps the connection open, sending nothing, until the client goes.
void hold(int c) {
  char buf[256];
  while (::recv(c, buf, sizeof buf, 0) > 0) {
  }
}

// The body of `GET /file` on the port ("" when the answer was not a 200 with a body).
std::string http_get(std::uint16_t port) {
  auto fd = dial(port);
  if (!fd || !send_all(fd.get(), "GET /file HTTP/1.0\r\nHost: localhost\r\n\r\n")) return "";
  bool closed = false;
  auto answer = recv_to_end(fd.get(), closed);
  const auto head_end = answer.find("\r\n\r\n");
  if (!closed || head_end == std::string::npos || !answer.starts_with("HTTP/1.0 200")) return "";
  return answer.substr(head_end + 4);
}

json local(std::uint16_t bind_port, std::uint16_t dest_port) {
  return {
      {"kind", "local"}, {"bindHost", ""}, {"bindPort", bind_port}, {"destHost", "127.0.0.1"}, {"destPort", dest_port}};
}
json remote(std::uint16_t bind_port, std::uint16_t dest_port) {
  return {{"kind", "remote"},
          {"bindHost", ""},
          {"bindPort", bind_port},
          {"destHost", "127.0.0.1"},
          {"destPort", dest_port}};
}
json dynamic(std::uint16_t bind_port) { return {{"kind", "dynamic"}, {"bindHost", ""}, {"bindPort", bind_port}}; }

// The entry with the id in one forwards event (null when the list lacks it).
json entry_in(const json& event, const std::string& id) {
  if (event.is_null()) return nullptr;
  for (const auto& e : event["forwards"])
    if (e["id"] == id) return e;
  return nullptr;
}

class ForwardsTest : public SessionTest {
protected:
  // Opens a connected session on a new saved connection carrying `saved` forwards.
  void start_session(std::vector<db::connections::PortForward> saved = {}) {
    db::connections::ConnectionInput in;
    in.name = "web";
    in.host = "127.0.0.1";
    in.port = server->port();
    in.username = server->user();
    in.credential_id = key_credential(key);
    if (!saved.empty()) in.port_forwards = std::move(saved);
    auto conn = db::connections::create_connection(db.pool, in);
    ASSERT_TRUE(conn) << conn.error().display();
    session = connect(conn->id, ch);
    ASSERT_FALSE(session.empty());
  }

  // ssh_forward_add; the new id ("" with the test failed when the call failed).
  std::string add(const json& forward) {
    auto r = call("ssh_forward_add", {{"sessionId", session}, {"forward", forward}});
    EXPECT_TRUE(r) << r.error().display();
    return r && r->is_string() ? r->get<std::string>() : "";
  }
  Result<json> act(const std::string& command, const std::string& id) {
    return call(command, {{"sessionId", session}, {"forwardId", id}});
  }
  // The entry as the last forwards event shows it.
  json entry(const std::string& id) {
    auto events = ch->events_of("forwards");
    return events.empty() ? json(nullptr) : entry_in(events.back(), id);
  }
  // Waits for a forwards event, past the first `skip`, whose entry for the id shows `error`
  // (as its beginning when `prefix`); the entry, or null.
  json wait_error(const std::string& id, const std::string& error, int skip, bool prefix = false) {
    auto event = ch->wait_event_where(
        "forwards",
        [&](const json& e) {
          auto entry = entry_in(e, id);
          if (entry.is_null() || !entry["error"].is_string()) return false;
          auto text = entry["error"].get<std::string>();
          return prefix ? text.starts_with(error) : text == error;
        },
        skip);
    return entry_in(event, id);
  }

  std::shared_ptr<RecordingChannel> ch = std::make_shared<RecordingChannel>();
  std::string session;
};

// ---- local and dynamic forwards: the data path --------------------------------------------

TEST_F(ForwardsTest, LocalForwardCarriesConcurrentDownloadsIntact) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  const auto body = random_bytes(4 << 20);
  TcpServer http(http_file(body));
  const auto port = free_port();
  const auto id = add(local(port, http.port()));
  auto e = entry(id);
  EXPECT_EQ(e["state"], "active") << e.dump();
  EXPECT_EQ(e["error"], nullptr);
  EXPECT_EQ(e["saved"], false);

  std::vector<std::future<std::string>> downloads;
  for (int i = 0; i < 3; ++i) downloads.push_back(std::async(std::launch::async, [port] { return http_get(port); }));
  for (auto& d : downloads) EXPECT_EQ(sha256(d.get()), sha256(body));
  EXPECT_EQ(http.accepted(), 3);
  EXPECT_EQ(entry(id)["error"], nullptr);

  // Bulk bytes both ways at once: an upload echoed back while it is still being sent.
  TcpServer echoes(echo);
  const auto echo_port = free_port();
  add(local(echo_port, echoes.port()));
  auto c = dial(echo_port);
  ASSERT_TRUE(c);
  std::thread upload([fd = c.get(), &body] {
    send_all(fd, body);
    ::shutdown(fd, SHUT_WR);
  });
  bool closed = false;
  const auto back = recv_to_end(c.get(), closed);
  upload.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(sha256(back), sha256(body)) << back.size() << " of " << body.size() << " bytes came back";
}

TEST_F(ForwardsTest, DynamicForwardServesCurl) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  const auto body = random_bytes(3 << 20);
  TcpServer http(http_file(body));
  const auto port = free_port();
  const auto id = add(dynamic(port));
  ASSERT_EQ(entry(id)["state"], "active");
  // By name (resolved by the server) and by IPv4 address (resolved by curl).
  for (const auto& [option, host] : {std::pair{"--socks5-hostname", "localhost"}, std::pair{"--socks5", "127.0.0.1"}}) {
    auto r = run_program({"curl", "-sS", "--fail", "--max-time", "60", option, "127.0.0.1:" + str(port),
                          "http://" + std::string(host) + ":" + str(http.port()) + "/file"});
    EXPECT_EQ(r.status, 0) << option;
    EXPECT_EQ(sha256(r.out), sha256(body)) << option << ": " << r.out.size() << " bytes";
  }
  EXPECT_EQ(entry(id)["error"], nullptr);
}

TEST_F(ForwardsTest, Socks5ExchangeByteByByte) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  TcpServer echoes(echo);
  const auto port = free_port();
  const auto id = add(dynamic(port));
  ASSERT_EQ(entry(id)["state"], "active");
  const std::string ok_method = bytes({5, 0});
  const std::string zeros = bytes({0, 0, 0, 0, 0, 0});

  {
    // A successful CONNECT: the reply never names the bound address; data sent right behind the
    // request, before the reply, still reaches the destination.
    auto c = dial(port);
    ASSERT_TRUE(c);
    const auto dest = echoes.port();
    ASSERT_TRUE(send_all(c.get(), bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, dest >> 8, dest & 0xff}) + "early "));
    EXPECT_EQ(hex_encode(recv_exact(c.get(), 12)), hex_encode(ok_method + bytes({5, 0, 0, 1}) + zeros));
    ASSERT_TRUE(send_all(c.get(), "bytes"));
    EXPECT_EQ(recv_exact(c.get(), 11), "early bytes");
    ::shutdown(c.get(), SHUT_WR);
    bool closed = false;
    EXPECT_EQ(recv_to_end(c.get(), closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(entry(id)["error"], nullptr);
  }

  const auto refused = free_port();
  struct Case {
    const char* name;
    std::string request;
    bool end_after;      // the client ends its side after the request
    std::string answer;  // every byte the client receives before the connection ends
    std::string error;   // the forward's error text afterwards (its beginning when `prefix`)
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"user/password method only", bytes({5, 1, 2}), false, bytes({5, 0xff}),
       "SOCKS client error: authentication is not supported"},
      {"no methods", bytes({5, 0}), false, bytes({5, 0xff}), "SOCKS client error: authentication is not supported"},
      {"SOCKS4", bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), false, "", "SOCKS client error: only SOCKS5 is supported"},
      {"BIND", bytes({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), false, ok_method + bytes({5, 7, 0, 1}) + zeros,
       "SOCKS client error: only CONNECT is supported"},
      {"unknown address type", bytes({5, 1, 0, 5, 1, 0, 9}), false, ok_method + bytes({5, 8, 0, 1}) + zeros,
       "SOCKS client error: unsupported address type"},
      {"host name not UTF-8", bytes({5, 1, 0, 5, 1, 0, 3, 2, 0xff, 0xfe, 0, 80}), false, ok_method,
       "SOCKS client error: invalid host name"},
      {"refused destination", bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, refused >> 8, refused & 0xff}), false,
       ok_method + bytes({5, 5, 0, 1}) + zeros, "The server could not connect to 127.0.0.1:" + str(refused) + " (",
       true},
      {"client leaves mid-greeting", bytes({5, 2}), true, "", "io error: ", true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    const int seen = ch->count("forwards");
    auto c = dial(port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(send_all(c.get(), t.request));
    if (t.end_after) ::shutdown(c.get(), SHUT_WR);
    bool closed = false;
    EXPECT_EQ(hex_encode(recv_to_end(c.get(), closed)), hex_encode(t.answer));
    EXPECT_TRUE(closed);
    auto e = wait_error(id, t.error, seen, t.prefix);
    ASSERT_FALSE(e.is_null()) << "no error \"" << t.error << "\" in " << entry(id).dump();
    EXPECT_EQ(e["state"], "active");
  }
}

// ---- remote forwards ----------------------------------------------------------------------

TEST_F(ForwardsTest, RemoteForwardsReachLocalDestinations) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  TcpServer echoes(echo);
  const auto port = free_port();
  const auto id = add(remote(port, echoes.port()));
  auto e = entry(id);
  ASSERT_EQ(e["state"], "active") << e.dump();
  EXPECT_EQ(e["forward"], remote(port, echoes.port()));

  {
    // Through the server's listening port to the echo server, end of stream passed on both ways.
    auto c = dial(port);
    ASSERT_TRUE(c) << "the server does not listen on " << port;
    ASSERT_TRUE(send_all(c.get(), "across the server"));
    ::shutdown(c.get(), SHUT_WR);
    bool closed = false;
    EXPECT_EQ(recv_to_end(c.get(), closed), "across the server");
    EXPECT_TRUE(closed);
  }

  // A destination that refuses: the server's connection is closed, the entry records why.
  const auto dead = free_port();
  const auto port2 = free_port();
  const auto id2 = add(remote(port2, dead));
  ASSERT_EQ(entry(id2)["state"], "active");
  const int seen = ch->count("forwards");
  {
    auto c = dial(port2);
    ASSERT_TRUE(c);
    bool closed = false;
    EXPECT_EQ(recv_to_end(c.get(), closed), "");
    EXPECT_TRUE(closed);
  }
  auto failed = wait_error(id2, "Could not connect to 127.0.0.1:" + str(dead) + ": Connection refused", seen);
  ASSERT_FALSE(failed.is_null()) << entry(id2).dump();
  EXPECT_EQ(failed["state"], "active");
  EXPECT_EQ(entry_in(ch->events_of("forwards").back(), id)["error"], nullptr);  // the other is untouched

  // Stopping cancels the server's listener. sshd answers the cancel before it closes the
  // socket (on its next round), so the port may take a moment to refuse.
  ASSERT_TRUE(act("ssh_forward_stop", id));
  EXPECT_EQ(entry(id)["state"], "stopped");
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    refused = !dial(port);
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused) << "the server still listens on " << port;
}

// ---- stopping and removing ----------------------------------------------------------------

TEST_F(ForwardsTest, StopAndRemoveCloseListenersAndConnections) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  TcpServer quiet(hold);
  const auto lport = free_port();
  const auto lid = add(local(lport, quiet.port()));
  const auto dport = free_port();
  const auto did = add(dynamic(dport));

  // One connection through the local forward, held open by its destination ...
  auto through = dial(lport);
  ASSERT_TRUE(through);
  ASSERT_TRUE(send_all(through.get(), "x"));
  for (int i = 0; i < 1000 && quiet.accepted() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(quiet.accepted(), 1);
  // ... and one SOCKS client that stops talking after the method selection.
  auto socks = dial(dport);
  ASSERT_TRUE(socks);
  ASSERT_TRUE(send_all(socks.get(), bytes({5, 1, 0})));
  ASSERT_EQ(recv_exact(socks.get(), 2), bytes({5, 0}));

  int seen = ch->count("forwards");
  ASSERT_TRUE(act("ssh_forward_stop", lid));
  EXPECT_EQ(ch->count("forwards"), seen + 1);
  EXPECT_EQ(entry(lid)["state"], "stopped");
  bool closed = false;
  recv_to_end(through.get(), closed);
  EXPECT_TRUE(closed) << "the forwarded connection outlived its forward";
  EXPECT_FALSE(dial(lport)) << "the stopped forward still listens";

  // A stopped forward starts again; starting a running one changes nothing and sends nothing.
  ASSERT_TRUE(act("ssh_forward_start", lid));
  EXPECT_EQ(entry(lid)["state"], "active");
  EXPECT_TRUE(dial(lport));
  seen = ch->count("forwards");
  ASSERT_TRUE(act("ssh_forward_start", lid));
  EXPECT_EQ(ch->count("forwards"), seen);

  // Removing a running forward: the list with it stopped, then the list without it.
  seen = ch->count("forwards");
  ASSERT_TRUE(act("ssh_forward_remove", did));
  auto events = ch->events_of("forwards");
  ASSERT_EQ(events.size(), static_cast<std::size_t>(seen + 2));
  EXPECT_EQ(entry_in(events[seen], did)["state"], "stopped");
  EXPECT_TRUE(entry_in(events[seen + 1], did).is_null());
  EXPECT_EQ(entry_in(events[seen + 1], lid)["state"], "active");
  closed = false;
  recv_to_end(socks.get(), closed);
  EXPECT_TRUE(closed) << "the SOCKS connection outlived its forward";
  EXPECT_FALSE(dial(dport)) << "the removed forward still listens";

  // Ids that match nothing: stop sends nothing, remove sends the list unchanged.
  seen = ch->count("forwards");
  ASSERT_TRUE(act("ssh_forward_stop", "no-such-forward"));
  EXPECT_EQ(ch->count("forwards"), seen);
  ASSERT_TRUE(act("ssh_forward_remove", "no-such-forward"));
  ASSERT_EQ(ch->count("forwards"), seen + 1);
  EXPECT_EQ(ch->events_of("forwards").back()["forwards"].size(), 1u);
}

// ---- failures and refusals ----------------------------------------------------------------

TEST_F(ForwardsTest, StartFailuresMarkTheEntryFailedButAnswerItsId) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  std::uint16_t busy = 0;
  auto taken = listen_loopback(busy);
  ASSERT_TRUE(taken);
  const auto id = add(local(busy, 9));
  ASSERT_FALSE(id.empty());
  auto events = ch->events_of("forwards");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(entry_in(events[0], id)["state"], "starting");
  EXPECT_EQ(entry_in(events[1], id)["state"], "starting");
  auto e = entry_in(events[2], id);
  EXPECT_EQ(e["state"], "failed");
  EXPECT_EQ(e["error"], "Could not listen on 127.0.0.1:" + str(busy) + ": Address already in use");

  // The server refuses a privileged port to its unprivileged user; an empty listening address
  // was asked for as "localhost".
  const auto rid = add(remote(1, 9));
  e = entry(rid);
  EXPECT_EQ(e["state"], "failed");
  const auto text = e["error"].is_string() ? e["error"].get<std::string>() : "";
  EXPECT_TRUE(text.starts_with("The server refused to listen on localhost:1 (") &&
              text.ends_with("); it may be in use or not allowed"))
      << text;
  EXPECT_EQ(entry(id)["state"], "failed");
}

TEST_F(ForwardsTest, AddRefusesInvalidForwards) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  const std::string bad_arg = "invalid args `forward` for command `ssh_forward_add`: ";
  struct Case {
    json forward;
    std::string error;  // the display text (its beginning when `prefix`)
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {local(0, 80), "Port forwards need a listening port between 1 and 65535"},
      {{{"kind", "local"}, {"bindHost", "-lo"}, {"bindPort", 8080}, {"destHost", "db"}, {"destPort", 5432}},
       "Invalid listening address \"-lo\" in a port forward"},
      {{{"kind", "dynamic"}, {"bindHost", "a b"}, {"bindPort", 8080}},
       "Invalid listening address \"a b\" in a port forward"},
      {{{"kind", "remote"}, {"bindHost", ""}, {"bindPort", 8080}, {"destHost", "db!"}, {"destPort", 5432}},
       "Invalid destination host \"db!\" in a port forward"},
      {{{"kind", "local"}, {"bindPort", 8080}, {"destPort", 5432}}, "Port forwards need a destination host and port"},
      {local(8080, 0), "Port forwards need a destination host and port"},
      {{{"bindPort", 8080}}, bad_arg + "missing field `kind`"},
      {{{"kind", "sideways"}, {"bindPort", 8080}}, bad_arg, true},
      {{{"kind", "local"}, {"bindPort", 70000}}, bad_arg, true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.forward.dump());
    auto r = call("ssh_forward_add", {{"sessionId", session}, {"forward", t.forward}});
    ASSERT_FALSE(r);
    if (t.prefix)
      EXPECT_TRUE(r.error().display().starts_with(t.error)) << r.error().display();
    else
      EXPECT_EQ(r.error().display(), t.error);
  }
  EXPECT_EQ(ch->count("forwards"), 0) << "a refused forward was added";

  // What passes is stored cleaned: brackets dropped, a dynamic forward's destination cleared.
  const auto port = free_port();
  const auto id = add(
      {{"kind", "dynamic"}, {"bindHost", " [127.0.0.1] "}, {"bindPort", port}, {"destHost", "db"}, {"destPort", 5432}});
  auto e = entry(id);
  EXPECT_EQ(
      e["forward"].dump(),
      json({{"kind", "dynamic"}, {"bindHost", "127.0.0.1"}, {"bindPort", port}, {"destHost", ""}, {"destPort", 0}})
          .dump());
  EXPECT_EQ(e["state"], "active");
}

TEST_F(ForwardsTest, CommandsNeedALiveConnectedSession) {
  const json forward = dynamic(free_port());
  auto all = [&](const std::string& session_id, const std::string& expected) {
    EXPECT_EQ(error_text(call("ssh_forward_add", {{"sessionId", session_id}, {"forward", forward}})), expected);
    for (const char* command : {"ssh_forward_start", "ssh_forward_stop", "ssh_forward_remove"})
      EXPECT_EQ(error_text(call(command, {{"sessionId", session_id}, {"forwardId", "f"}})), expected) << command;
  };
  all("no-such-session", "session not found");

  // A session waiting for the host-key answer is not connected yet.
  auto conn = connection("web", *server, key_credential(key));
  auto opened_id = open(conn, ch);
  ASSERT_TRUE(opened_id) << opened_id.error().display();
  ASSERT_FALSE(ch->wait_event("hostKey").is_null());
  all(opened_id->get<std::string>(), "The session isn't connected yet");
  EXPECT_EQ(ch->count("forwards"), 0);
}

// ---- saved forwards -----------------------------------------------------------------------

TEST_F(ForwardsTest, SavedForwardsStartWhenTheSessionConnects) {
  const auto body = random_bytes(1 << 20);
  TcpServer http(http_file(body));
  using db::connections::ForwardKind;
  const db::connections::PortForward saved_local{ForwardKind::Local, "", free_port(), "127.0.0.1", http.port()};
  const db::connections::PortForward saved_dynamic{ForwardKind::Dynamic, "localhost", free_port(), "", 0};
  ASSERT_NO_FATAL_FAILURE(start_session({saved_local, saved_dynamic}));

  auto event = ch->wait_event_where("forwards", [](const json& e) {
    return e["forwards"].size() == 2 && e["forwards"][0]["state"] == "active" && e["forwards"][1]["state"] == "active";
  });
  ASSERT_FALSE(event.is_null()) << testing::PrintToString(ch->events_of("forwards"));
  const auto& list = event["forwards"];
  EXPECT_EQ(list[0]["forward"], db::connections::to_json(saved_local));
  EXPECT_EQ(list[1]["forward"], db::connections::to_json(saved_dynamic));
  for (const auto& e : list) {
    EXPECT_EQ(e["saved"], true);
    EXPECT_EQ(e["error"], nullptr);
  }

  EXPECT_EQ(sha256(http_get(saved_local.bind_port)), sha256(body));
  auto socks = dial(saved_dynamic.bind_port);
  ASSERT_TRUE(socks);
  ASSERT_TRUE(send_all(socks.get(), bytes({5, 1, 0})));
  EXPECT_EQ(recv_exact(socks.get(), 2), bytes({5, 0}));

  // The session's end takes its forwards with it: listeners and open connections.
  const int events = ch->count("forwards");
  ASSERT_TRUE(call("ssh_close", {{"sessionId", session}}));
  ASSERT_FALSE(ch->wait_event("closed").is_null());
  bool closed = false;
  recv_to_end(socks.get(), closed);
  EXPECT_TRUE(closed) << "a SOCKS connection outlived its session";
  bool listening = true;
  for (int i = 0; i < 500 && listening; ++i) {
    listening = dial(saved_local.bind_port) || dial(saved_dynamic.bind_port);
    if (listening) std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(listening) << "a forward still listens after its session ended";
  EXPECT_EQ(ch->count("forwards"), events);
}

}  // namespace
