// Sessions through two jump hosts (client -> j1 -> j2 -> target, three real sshd on 127.0.0.1):
// bulk writes in both of the session's directions, and what a closed session leaves behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/loopback.hpp"
#include "support/session_fixture.hpp"
#include "support/test_files.hpp"
#include "util/unique_fd.hpp"

using namespace bc;
using namespace bc::test;
namespace fs = std::filesystem;

namespace {

// TCP connections in the ESTABLISHED state that have `port` at either end (this network
// namespace: the client's and the server's sockets alike).
int established_on(std::uint16_t port) {
  int found = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      auto port_of = [](const std::string& address) {
        return static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16));
      };
      if (state == "01" && (port_of(local) == port || port_of(remote) == port)) ++found;
    }
  }
  return found;
}

// Bounds a blocking socket's reads and writes, so that a fault fails the test instead of hanging it.
void bound_io(int fd) {
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
std::string pattern_text(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t x = seed;
  for (auto& c : out) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>(x >> 56);
  }
  return out;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class ChainTest : public SessionTest {
protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (IsSkipped()) return;
    // Each jump host may only open a tunnel to the next hop.
    j2 = Sshd::start({.permit_open = "127.0.0.1:" + std::to_string(server->port())});
    ASSERT_TRUE(j2) << Sshd::last_error();
    j1 = Sshd::start({.permit_open = "127.0.0.1:" + std::to_string(j2->port())});
    ASSERT_TRUE(j1) << Sshd::last_error();
    j1->authorize(key);
    j2->authorize(key);
    const auto credential = key_credential(key);
    const auto first = connection("j1", *j1, credential);
    second_jump = connection("j2", *j2, credential, first);
    target = connection("target", *server, credential, second_jump);
  }

  // Opens a session on the target, trusting each hop's host key as it is asked.
  std::string connect_through_chain(const std::shared_ptr<RecordingChannel>& channel) {
    auto id = open(target, channel);
    EXPECT_TRUE(id) << id.error().display();
    if (!id) return "";
    int answered = 0;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      if (channel->count("connected") > 0) return id->get<std::string>();
      if (channel->count("closed") > 0) break;
      if (channel->count("hostKey") > answered) {
        ++answered;
        EXPECT_TRUE(reply(*id, "yes"));
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the session did not connect: " << testing::PrintToString(channel->statuses());
    return "";
  }

  Result<json> upload(const std::string& session, const fs::path& from, const std::string& to,
                      const std::shared_ptr<RecordingChannel>& channel) {
    auto done = std::make_shared<std::promise<Result<json>>>();
    auto answer = done->get_future();
    commands::Call c;
    c.name = "sftp_transfer";
    c.args = {{"sessionId", session},       {"direction", "upload"}, {"remotePath", to},
              {"localPath", from.string()}, {"overwrite", false},    {"channel", "transfer"}};
    c.channels = [channel](const json&) -> commands::ChannelPtr { return channel; };
    commands::dispatch(commands::CommandTable::instance(), state, std::move(c),
                       [done](Result<json> r) { done->set_value(std::move(r)); });
    return answer.get();
  }

  // A folder the target's user may write to, which the test reads directly.
  fs::path remote_folder() {
    const passwd* pw = ::getpwnam(server->user().c_str());
    EXPECT_NE(pw, nullptr);
    if (pw) {
      EXPECT_EQ(::chown(remote.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    return remote.path();
  }

  std::unique_ptr<Sshd> j1, j2;
  std::string second_jump;
  std::string target;
  TempDir remote;
  TempDir local;
};

TEST_F(ChainTest, UploadAndPasteReachTheTargetWholeWhileTheTerminalAnswers) {
  auto terminal = std::make_shared<RecordingChannel>();
  const auto session = connect_through_chain(terminal);
  ASSERT_FALSE(session.empty());
  const fs::path folder = remote_folder();

  // 64 MB through both tunnels: far more than any socket buffer or channel window on the way.
  constexpr std::uint64_t kUpload = 64ull << 20;
  const fs::path source = local.path() / "up.bin";
  write_pattern(source, kUpload, 7);
  auto transfer = std::make_shared<RecordingChannel>();
  auto id = upload(session, source, (folder / "up.bin").string(), transfer);
  ASSERT_TRUE(id) << id.error().display();

  // The shell keeps answering while the upload fills the tunnels.
  ASSERT_TRUE(write(session, "echo alive-$((6*7))\n"));
  EXPECT_TRUE(terminal->wait_output("alive-42", 30s));

  auto done = transfer->wait_event("done", 1, 180s);
  ASSERT_FALSE(done.is_null()) << testing::PrintToString(transfer->events_of("failed"));
  EXPECT_EQ(done["transferred"], kUpload);
  EXPECT_EQ(sha256_file(folder / "up.bin"), sha256_file(source));
  EXPECT_EQ(names_in(folder), std::set<std::string>{"up.bin"});

  // A 1 MB paste, as one write, once the terminal is in raw mode (no line discipline in the way);
  // the shell hashes exactly what arrived.
  std::string paste;
  for (int line = 0; paste.size() < (1u << 20); ++line) {
    std::string text = std::to_string(line) + ":";
    while (text.size() < 63) text += static_cast<char>('a' + (line + text.size()) % 26);
    paste += text + "\n";
  }
  paste.resize(1u << 20);
  ASSERT_TRUE(write(session, "stty raw -echo; echo RAW\"\"-READY; head -c " + std::to_string(paste.size()) +
                                 " | sha256sum; stty sane\n"));
  ASSERT_TRUE(terminal->wait_output("RAW-READY")) << terminal->output_tail();
  ASSERT_TRUE(write(session, paste));
  EXPECT_TRUE(terminal->wait_output(sha256_hex(paste) + "  -", 120s)) << terminal->output_tail();

  ASSERT_TRUE(call("ssh_close", {{"sessionId", session}}));
  EXPECT_FALSE(terminal->wait_event("closed").is_null());
}

TEST_F(ChainTest, ALocalForwardCarriesBulkBothWaysThroughTheChain) {
  auto terminal = std::make_shared<RecordingChannel>();
  const auto session = connect_through_chain(terminal);
  ASSERT_FALSE(session.empty());

  // A server behind the target that takes 16 MB, then answers with 16 MB of its own.
  constexpr std::size_t kBulk = 16u << 20;
  const std::string request = pattern_text(kBulk, 1), reply = pattern_text(kBulk, 2);
  std::uint16_t server_port = 0;
  UniqueFd listener = listen_loopback(server_port);
  ASSERT_TRUE(listener);
  std::string received_there;
  std::thread server([&] {
    UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
    if (!peer) return;
    bound_io(peer.get());
    received_there = recv_exact(peer.get(), kBulk);
    send_all(peer.get(), reply);
  });

  const auto port = free_port();
  auto id = call("ssh_forward_add", {{"sessionId", session},
                                     {"forward",
                                      {{"kind", "local"},
                                       {"bindHost", ""},
                                       {"bindPort", port},
                                       {"destHost", "127.0.0.1"},
                                       {"destPort", server_port}}}});
  ASSERT_TRUE(id) << id.error().display();
  const auto active = terminal->wait_event_where("forwards", [](const json& e) {
    return !e["forwards"].empty() && e["forwards"][0]["state"] == "active";
  });
  ASSERT_FALSE(active.is_null()) << testing::PrintToString(terminal->events_of("forwards"));

  UniqueFd client = dial(port);
  ASSERT_TRUE(client);
  bound_io(client.get());
  EXPECT_TRUE(send_all(client.get(), request));
  const std::string received_here = recv_exact(client.get(), kBulk);
  server.join();
  EXPECT_EQ(sha256_hex(received_there), sha256_hex(request));
  EXPECT_EQ(sha256_hex(received_here), sha256_hex(reply));

  // The terminal still answers afterwards.
  ASSERT_TRUE(write(session, "echo still-$((6*7))\n"));
  EXPECT_TRUE(terminal->wait_output("still-42"));
}

TEST_F(ChainTest, ClosingTheSessionEndsItOnEveryServerWithinASecond) {
  auto terminal = std::make_shared<RecordingChannel>();
  const auto session = connect_through_chain(terminal);
  ASSERT_FALSE(session.empty());
  // Files were opened: the target runs an sftp-server for the session too.
  ASSERT_TRUE(call("sftp_list", {{"sessionId", session}, {"path", ""}}));
  ASSERT_FALSE(server->children_named("sftp-server").empty());
  for (const auto* d : {j1.get(), j2.get(), server.get()}) {
    ASSERT_FALSE(d->children_named("sshd").empty());
    ASSERT_GT(established_on(d->port()), 0);
  }

  ASSERT_TRUE(call("ssh_close", {{"sessionId", session}}));
  const auto closed = terminal->wait_event("closed");
  ASSERT_FALSE(closed.is_null());
  EXPECT_TRUE(closed["error"].is_null()) << closed.dump();

  for (const auto* d : {j1.get(), j2.get(), server.get()}) {
    EXPECT_TRUE(eventually([&] { return d->children_named("sshd").empty(); }, 1s))
        << "port " << d->port() << " still serves the session";
    EXPECT_TRUE(eventually([&] { return established_on(d->port()) == 0; }, 1s))
        << "a connection to port " << d->port() << " is still open";
  }
  EXPECT_TRUE(server->children_named("sftp-server").empty());
  // Every hop said goodbye rather than just vanishing.
  for (const auto* d : {j1.get(), j2.get(), server.get()})
    EXPECT_NE(d->log().find("Received disconnect"), std::string::npos) << d->log();
}

TEST_F(ChainTest, AFailedChainLeavesNoConnectionBehind) {
  // The target refuses the key: the jump hosts were already connected and must be let go.
  const auto other = make_key(local.path().string(), "stranger");
  db::credentials::CredentialInput in;
  in.name = "stranger";
  in.cred_type = db::credentials::CredType::Key;
  in.username = server->user();
  in.private_key = SecretString::from(other.private_text());
  auto credential = db::credentials::create_credential(db.pool, *state->vault, in);
  ASSERT_TRUE(credential) << credential.error().display();
  const auto refused = connection("refused", *server, credential->id, second_jump);
  auto terminal = std::make_shared<RecordingChannel>();
  auto id = open(refused, terminal);
  ASSERT_TRUE(id);
  int answered = 0;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until && terminal->count("closed") == 0;) {
    if (terminal->count("hostKey") > answered) {
      ++answered;
      reply(id->get<std::string>(), "yes");
    }
    // The target asks for a password once the key is refused: cancel it.
    if (terminal->count("prompt") > 0) reply(id->get<std::string>(), nullptr);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(terminal->wait_event("closed").is_null());
  for (const auto* d : {j1.get(), j2.get(), server.get()})
    EXPECT_TRUE(eventually([&] { return established_on(d->port()) == 0; }, 1s))
        << "a connection to port " << d->port() << " is still open";
}

}  // namespace
