// The side panel of a connected terminal tab through the real window: the Files pane lists the
// server's home folder and downloads a file to the path the save dialog gives, and the Ports
// pane starts a local forward that carries a TCP conversation through the SSH server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "e2e/ui_webdriver.hpp"
#include "support/sshd_fixture.hpp"

namespace bc::test::ui {
namespace {

// An owned socket descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  explicit operator bool() const { return fd >= 0; }
};

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// A listening loopback socket on a free port; `port` receives the port.
Fd listen_loopback(int& port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(0);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.fd, 4) != 0) return Fd();
  socklen_t len = sizeof a;
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

// A connected socket, or an empty one with errno set.
Fd connect_loopback(int port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return s;
}

bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// Reads until `n` bytes arrived, the peer closed, or the timeout passed.
std::string read_n(int fd, std::size_t n, std::chrono::milliseconds timeout = 20s) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n && std::chrono::steady_clock::now() < until) {
    if (!readable(fd, 100ms)) continue;
    char buf[4096];
    const auto got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// True when the peer closes the connection (end of file) within the timeout.
bool closed_by_peer(int fd, std::chrono::milliseconds timeout) {
  if (!readable(fd, timeout)) return false;
  char c;
  return ::read(fd, &c, 1) == 0;
}

// True when `pred` holds within the timeout.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  for (const auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

bool write_all(int fd, const std::string& data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class UiSidePanel : public ::testing::Test {
protected:
  void SetUp() override {
    if (!app.available()) GTEST_SKIP() << app.why_unavailable();
    sshd = Sshd::start();
    ASSERT_TRUE(sshd) << Sshd::last_error();
    const KeyPair key = make_key(sshd->dir(), "client");
    sshd->authorize(key);

    app.launch();
    ASSERT_TRUE(app.command("accept_eula", {{"version", "1.2"}}).contains("ok"));
    ASSERT_TRUE(app.command("setup_identity", {{"password", nullptr}}).contains("ok"));
    json cred = app.command("create_credential", {{"input",
                                                   {{"name", "deploy key"},
                                                    {"credType", "KEY"},
                                                    {"username", sshd->user()},
                                                    {"privateKey", key.private_text()}}}});
    ASSERT_TRUE(cred.contains("ok")) << cred.dump();
    json conn = app.command("create_connection", {{"input",
                                                   {{"name", "lab"},
                                                    {"host", "127.0.0.1"},
                                                    {"port", sshd->port()},
                                                    {"username", sshd->user()},
                                                    {"credentialId", cred["ok"]["id"]},
                                                    {"notes", ""}}}});
    ASSERT_TRUE(conn.contains("ok")) << conn.dump();
    app.js("location.reload()");
    app.wait_js("return !!document.querySelector('.app .conn-row')");

    // A session through the tab, trusting the fixture's host key on the way.
    app.js("document.querySelector('.conn-row').dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))");
    app.wait_text(".term-card h2", "Trust this host?");
    app.click(".term-card button", "Trust and connect");
    app.wait_js("return [...document.querySelectorAll('.tab.term')].some(t => t.title === 'lab (connected)')", 30s);
    app.wait_text(".terminal-pane.active .term-status", "Connected to lab");
  }

  std::unique_ptr<Sshd> sshd;  // outlives the program, which ends first
  UiApp app;
};

TEST_F(UiSidePanel, FilesListsTheHomeFolderAndDownloadsAFile) {
  const passwd* pw = ::getpwnam(sshd->user().c_str());
  ASSERT_NE(pw, nullptr);
  // The server reports the home folder with links resolved.
  const std::filesystem::path home = std::filesystem::canonical(pw->pw_dir);

  // A file of its own in the login's home folder (shared with other tests: a unique name),
  // binary and large enough to take several reads.
  std::mt19937 rng(std::random_device{}());
  const std::string name = "bc-e2e-" + std::to_string(rng()) + ".bin";
  std::string bytes(300 * 1024 + 7, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng());
  const auto remote = home / name;
  std::ofstream(remote, std::ios::binary) << bytes;
  ::chmod(remote.c_str(), 0644);
  struct Remove {
    std::filesystem::path p;
    ~Remove() { std::filesystem::remove(p); }
  } remove_remote{remote};

  app.click(".terminal-pane.active .foot-btn", "Files");
  app.wait_js("return document.querySelector('.session-panel .files-path')?.value === " + json(home.string()).dump(),
              30s);
  app.wait_text(".files-list .f-row .f-name", name);
  EXPECT_EQ(app.js("return document.querySelector('.session-panel .files-path').value"), home.string());

  // The save dialog answers a path in a folder of this test.
  TempDir out;
  const auto target = out.path() / "copy.bin";
  ASSERT_TRUE(app.command("__test_dialog_answer", {{"answer", target.string()}}).contains("ok"));
  EXPECT_EQ(
      app.js(
          "const row = [...document.querySelectorAll('.f-row')].find(r => r.querySelector('.f-name')?.textContent === "
          "arguments[0]); if (!row) return false; row.querySelector(\"[aria-label='Download']\").click(); return true;",
          json::array({name})),
      true);
  app.wait_js(
      "return [...document.querySelectorAll('.transfers .tr-row')].some(r => r.querySelector('.tr-name')?.textContent === " +
          json(name).dump() + " && r.classList.contains('done'))",
      60s);
  EXPECT_FALSE(app.has_text(".transfers .tr-row", "failed"));
  app.screenshot(output_dir() / "side-panel-files.png");

  ASSERT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(target), bytes.size());
  EXPECT_TRUE(read_file(target) == bytes) << "the downloaded bytes differ";
  // Only the finished file is left in the folder (the transfer's temporary file was renamed).
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(out.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(UiSidePanel, PortsAddsALocalForwardThatCarriesAConnection) {
  int dest_port = 0;
  Fd server = listen_loopback(dest_port);
  ASSERT_TRUE(server);
  const int bind_port = free_port();

  app.click(".terminal-pane.active .foot-btn", "Ports");
  app.wait_text(".session-panel", "No port forwards in this session.");
  app.click(".ports-pane .fw-add", "Add port forward");
  app.type(".fw-form input[placeholder='8080']", std::to_string(bind_port));
  app.type(".fw-form input[placeholder='localhost:5432']", "127.0.0.1:" + std::to_string(dest_port));
  app.click(".fw-form .btn.primary", "Start");
  const std::string text = "localhost:" + std::to_string(bind_port) + " → 127.0.0.1:" + std::to_string(dest_port);
  app.wait_js("return [...document.querySelectorAll('.fw-card.active .fw-text')].some(e => e.textContent === " +
                  json(text).dump() + ")",
              30s);
  EXPECT_TRUE(app.has_text(".terminal-pane.active .foot-btn .success-text", "1"))
      << "the footer counts the active forward; the panel reads: "
      << app.js("return document.querySelector('.session-panel')?.innerText ?? null").dump();
  app.screenshot(output_dir() / "side-panel-ports.png");

  // A conversation both ways: client -> forward -> sshd -> the loopback server, and back.
  Fd client = connect_loopback(bind_port);
  ASSERT_TRUE(client) << "nothing listens on the forward's port: " << std::strerror(errno);
  ASSERT_TRUE(write_all(client.fd, "ping from the client"));
  ASSERT_TRUE(readable(server.fd, 20s)) << "the server end was never reached";
  Fd accepted(::accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(read_n(accepted.fd, 20), "ping from the client");
  ASSERT_TRUE(write_all(accepted.fd, "pong from the server"));
  EXPECT_EQ(read_n(client.fd, 20), "pong from the server");
  // The server closing its end closes the client's too.
  accepted = Fd();
  EXPECT_TRUE(closed_by_peer(client.fd, 10s));

  // Stopping the forward frees its port.
  app.click(".fw-card .btn", "Stop");
  app.wait_js("return !!document.querySelector('.fw-card.stopped')", 20s);
  EXPECT_TRUE(eventually([&] { return !connect_loopback(bind_port); }, 10s)) << "the port still accepts connections";
}

}  // namespace
}  // namespace bc::test::ui
