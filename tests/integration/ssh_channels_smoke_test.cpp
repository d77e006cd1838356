// Port forwards and SFTP through a real session (smoke).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/session_fixture.hpp"

using namespace bc;
using namespace bc::test;

namespace {

// Sends data through a logged-in session in two ways: a local port forward and a folder listing
// over SFTP. For the forward, listen_on() opens a loopback listener, serve_once() answers one
// connection on it from a thread, and fetch() reads the same bytes back through the forwarded
// port. The listener must exist before the forward is added, because its port is the forward's
// destination.
class ChannelsTest : public SessionTest {};

// Accepts one connection, sends `payload`, closes.
std::thread serve_once(int listener, std::string payload) {
  // The payload is copied into the thread, which also takes over the listener and closes it.
  return std::thread([listener, payload] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c >= 0) {
      std::size_t off = 0;
      while (off < payload.size()) {
        // send() may take part of the buffer, hence the offset; MSG_NOSIGNAL turns a vanished peer
        // into an error return instead of a SIGPIPE.
        auto n = ::send(c, payload.data() + off, payload.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += n;
      }
      ::close(c);
    }
    ::close(listener);
  });
}

int listen_on(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 8);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Binding to port 0 let the kernel choose; getsockname() told which port it was.
  port = ntohs(a.sin_port);
  return fd;
}

std::string fetch(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    // The end of the stream marks the end of the payload, so the server's close has to travel
    // through the forward too.
    if (n <= 0) break;
    out.append(buf, n);
  }
  ::close(fd);
  return out;
}

TEST_F(ChannelsTest, LocalForwardCarriesAConnection) {
  auto conn = connection("web", *server, key_credential(key));
  auto ch = std::make_shared<RecordingChannel>();
  auto id = connect(conn, ch);
  ASSERT_FALSE(id.empty());
  std::uint16_t dest_port = 0;
  int listener = listen_on(dest_port);
  std::string payload(3'000'000, 'x');
  // The bytes run through all 256 values (i = 37 gives 259, stored as 3), so shifted or altered
  // data shows.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  auto t = serve_once(listener, payload);
  const auto bind_port = free_port();
  auto added = call("ssh_forward_add", {{"sessionId", id},
                                        {"forward", {{"kind", "local"}, {"bindHost", ""}, {"bindPort", bind_port},
                                                     {"destHost", "127.0.0.1"}, {"destPort", dest_port}}}});
  ASSERT_TRUE(added) << added.error().display();
  auto got = fetch(bind_port);
  t.join();
  EXPECT_EQ(got.size(), payload.size());
  EXPECT_TRUE(got == payload);
  auto ev = ch->wait_event("forwards", 3);
  EXPECT_EQ(ev["forwards"][0]["state"], "active") << ev.dump();
}

TEST_F(ChannelsTest, SftpListsTheHomeFolder) {
  auto conn = connection("web", *server, key_credential(key));
  auto ch = std::make_shared<RecordingChannel>();
  auto id = connect(conn, ch);
  ASSERT_FALSE(id.empty());
  auto listing = call("sftp_list", {{"sessionId", id}, {"path", ""}});
  ASSERT_TRUE(listing) << listing.error().display();
  EXPECT_FALSE(listing->at("path").get<std::string>().empty()) << listing->dump();
}

}  // namespace
