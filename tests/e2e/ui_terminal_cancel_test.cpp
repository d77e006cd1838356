// Cancelling a terminal tab that is still connecting, through the real window: a server that
// accepts the TCP connection and never says a word keeps the tab connecting; Cancel ends the
// attempt at once, the program lets go of the connection, and Enter connects again.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "e2e/ui_webdriver.hpp"

namespace bc::test::ui {
namespace {

// An owned socket descriptor.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

std::chrono::milliseconds left(std::chrono::steady_clock::time_point until) {
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
}

// A loopback listener that accepts connections and never sends a byte: the kernel completes
// each TCP handshake, so the client's connect succeeds and its SSH key exchange waits for ever.
class SilentServer {
public:
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 8) != 0) return;
    socklen_t len = sizeof a;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }

  // The next connection the program made, or an empty one after the timeout.
  Fd accept_next(std::chrono::milliseconds timeout) {
    if (!readable(fd_.get(), timeout)) return Fd();
    return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

private:
  Fd fd_;
  int port_ = 0;
};

// Reads what the client sends until `text` has arrived (true), the connection ends or the
// timeout passes.
bool receives(int fd, const std::string& text, std::chrono::milliseconds timeout) {
  std::string got;
  for (const auto until = std::chrono::steady_clock::now() + timeout; got.find(text) == std::string::npos;) {
    if (!readable(fd, left(until))) return false;
    char buf[512];
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// True when the client closes or resets the connection within the timeout; whatever it still
// sends before that is read and dropped.
bool ends_within(int fd, std::chrono::milliseconds timeout) {
  for (const auto until = std::chrono::steady_clock::now() + timeout;;) {
    if (!readable(fd, left(until))) return false;
    char buf[512];
    const auto n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

class UiTerminalCancel : public ::testing::Test {
protected:
  void SetUp() override {
    if (!app.available()) GTEST_SKIP() << app.why_unavailable();
    ASSERT_NE(server.port(), 0) << "no loopback listener";
    app.launch();
    ASSERT_TRUE(app.command("accept_eula", {{"version", "1.2"}}).contains("ok"));
    ASSERT_TRUE(app.command("setup_identity", {{"password", nullptr}}).contains("ok"));
    json input = {{"name", "silent"}, {"host", "127.0.0.1"}, {"port", server.port()}, {"notes", ""}};
    json r = app.command("create_connection", {{"input", input}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    app.js("location.reload()");
    app.wait_js("return !!document.querySelector('.app .conn-list')");
  }

  // The tab bar's status of the one terminal tab: "silent (connecting)" and so on.
  void wait_tab(const std::string& status, std::chrono::milliseconds timeout = 15s) {
    app.wait_js("return [...document.querySelectorAll('.tab.term')].some(t => t.title === " +
                    json("silent (" + status + ")").dump() + ")",
                timeout);
  }

  bool cancel_offered() { return app.has_text(".terminal-pane.active .term-footer .foot-btn", "Cancel"); }

  // The emulator draws on canvases at the next frames: wait for them, then take the picture.
  void shot(const std::string& name) {
    app.js_async("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));");
    app.screenshot(output_dir() / name);
  }

  SilentServer server;
  UiApp app;
};

TEST_F(UiTerminalCancel, CancelEndsAnAttemptTheServerNeverAnswers) {
  app.js("document.querySelector('.conn-row').dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))");
  Fd conn = server.accept_next(30s);
  ASSERT_TRUE(conn) << "the program did not connect to the listener";
  // The client has spoken first and now waits for the server's identification.
  ASSERT_TRUE(receives(conn.get(), "SSH-2.0-", 15s)) << "no SSH identification from the client";
  wait_tab("connecting");
  app.wait_text(".terminal-pane.active .term-status", "Connecting…");
  EXPECT_TRUE(cancel_offered());
  shot("terminal-connecting.png");

  app.click(".terminal-pane.active .term-footer .foot-btn", "Cancel");
  wait_tab("closed", 2s);
  EXPECT_TRUE(app.has_text(".terminal-pane.active .term-status", "Not connected"));
  EXPECT_FALSE(cancel_offered());
  EXPECT_TRUE(ends_within(conn.get(), 5s)) << "the program kept its connection after Cancel";
  shot("terminal-cancelled.png");

  // The terminal has the keyboard again, and Enter (the reconnect offer) starts a new attempt.
  app.wait_js("return document.activeElement?.classList.contains('xterm-helper-textarea') ?? false");
  app.press("Enter");
  Fd again = server.accept_next(30s);
  ASSERT_TRUE(again) << "Enter did not connect again";
  wait_tab("connecting");
  EXPECT_TRUE(cancel_offered());

  // Closing the tab while it connects lets go of that connection too.
  app.press("W", {"ctrl", "shift"});
  app.wait_js("return !document.querySelector('.tab-bar')");
  EXPECT_TRUE(ends_within(again.get(), 5s)) << "the program kept its connection after the tab closed";
}

}  // namespace
}  // namespace bc::test::ui
