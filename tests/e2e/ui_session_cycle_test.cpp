// Terminal sessions opened and closed in a row through the real window, against real servers:
// one direct, one through a jump host, one through two (three servers chained). The program must
// survive every round, and once the tabs are closed neither the program nor the servers may
// hold anything of the sessions: no TCP connection, no server-side session process.
#include <gtest/gtest.h>
#include <pwd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e/ui_process.hpp"
#include "e2e/ui_webdriver.hpp"
#include "support/sshd_fixture.hpp"

namespace bc::test::ui {
namespace {

constexpr int kRounds = 10;  // each round opens and closes all three connections

// The tab of the connection, its status and any question card on the active pane.
constexpr const char* kTabState = R"JS(
  const tabs = [...document.querySelectorAll('.tab.term')].map((t) => t.title);
  const card = document.querySelector('.terminal-pane.active .term-card h2');
  return {tabs, card: card ? card.textContent : null};
)JS";

struct Target {
  std::string name;
  std::string id;
  Sshd* server;  // where its shell runs
};

// Polls `pred` every 50 ms until it holds or the time-out passes.
bool poll(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string shell_name(const std::string& user) {
  const passwd* pw = ::getpwnam(user.c_str());
  const std::string shell = pw && pw->pw_shell ? pw->pw_shell : "/bin/sh";
  return std::filesystem::path(shell).filename().string();
}

class UiSessionCycle : public ::testing::Test {
protected:
  void SetUp() override {
    if (!app.available()) GTEST_SKIP() << app.why_unavailable();
    for (auto& s : servers) {
      s = Sshd::start();
      ASSERT_TRUE(s) << Sshd::last_error();
    }
    const KeyPair key = make_key(servers[0]->dir(), "client");
    for (auto& s : servers) s->authorize(key);
    shell = shell_name(servers[0]->user());

    app.launch();
    ASSERT_TRUE(app.command("accept_eula", {{"version", "1.2"}}).contains("ok"));
    ASSERT_TRUE(app.command("setup_identity", {{"password", nullptr}}).contains("ok"));
    const json cred = app.command("create_credential", {{"input",
                                                         {{"name", "cycle key"},
                                                          {"credType", "KEY"},
                                                          {"username", servers[0]->user()},
                                                          {"privateKey", key.private_text()}}}});
    ASSERT_TRUE(cred.contains("ok")) << cred.dump();
    // hop-1 directly, hop-2 through hop-1, inner through hop-2 and hop-1.
    json jump = nullptr;
    const char* names[] = {"hop-1", "hop-2", "inner"};
    for (int i = 0; i < 3; ++i) {
      const json conn = app.command("create_connection", {{"input",
                                                           {{"name", names[i]},
                                                            {"host", "127.0.0.1"},
                                                            {"port", servers[i]->port()},
                                                            {"username", servers[i]->user()},
                                                            {"credentialId", cred["ok"]["id"]},
                                                            {"jumpHostId", jump},
                                                            {"notes", ""}}}});
      ASSERT_TRUE(conn.contains("ok")) << conn.dump();
      jump = conn["ok"]["id"];
      targets.push_back({names[i], jump.get<std::string>(), servers[i].get()});
    }
    app.js("location.reload()");
    app.wait_js("return document.querySelectorAll('.app .conn-row').length === 3");
    pid = program_pid(app.home()).value_or(-1);
    ASSERT_GT(pid, 0) << "the program's process was not found";
  }

  std::set<int> server_ports() const {
    std::set<int> ports;
    for (const auto& s : servers) ports.insert(s->port());
    return ports;
  }

  // What is left of the sessions, counted: the program's TCP connections to each server by state
  // and each server's session processes by name. Empty when nothing is.
  std::map<std::string, int> leftovers() const {
    std::map<std::string, int> left;
    for (const auto& s : tcp_sockets_to(pid, server_ports()))
      for (std::size_t i = 0; i < servers.size(); ++i)
        if (servers[i]->port() == s.remote_port) ++left["program: TCP to " + targets[i].name + " " + s.state];
    for (std::size_t i = 0; i < servers.size(); ++i)
      for (const std::string& name : {std::string("sshd"), shell})
        if (auto n = servers[i]->children_named(name).size()) left["server " + targets[i].name + ": " + name] += int(n);
    return left;
  }

  // Opens the connection's tab and waits until it is connected and its shell runs on the server,
  // trusting each new host key on the way. Empty on success, else what was seen.
  std::string open(const Target& t) {
    const auto shells_before = t.server->children_named(shell);
    app.js("document.querySelector(`.conn-row[data-id='${arguments[0]}']`).dispatchEvent("
           "new MouseEvent('dblclick', {bubbles: true}))",
           json::array({t.id}));
    const std::string connected = t.name + " (connected)";
    const auto has_tab = [&](const json& seen, const std::string& title) {
      return std::find(seen["tabs"].begin(), seen["tabs"].end(), title) != seen["tabs"].end();
    };
    json seen;
    std::string ended;
    const bool ok = poll(
        [&] {
          if (!process_alive(pid)) return true;
          seen = app.js(kTabState);
          if (has_tab(seen, t.name + " (error)") || has_tab(seen, t.name + " (closed)")) {
            ended = app.js("return document.querySelector('.terminal-pane.active')?.innerText ?? ''").dump();
            return true;
          }
          if (seen["card"] == "Trust this host?")
            app.click(".terminal-pane.active .term-card button", "Trust and connect");
          return has_tab(seen, connected);
        },
        30s);
    if (!process_alive(pid)) return "the program is gone";
    if (!ended.empty()) return "the session ended: " + seen.dump() + " " + ended;
    if (!ok) return "not connected after 30 s: " + seen.dump();
    const auto new_shell = [&] {
      for (pid_t p : t.server->children_named(shell))
        if (std::find(shells_before.begin(), shells_before.end(), p) == shells_before.end()) return true;
      return false;
    };
    if (!poll(new_shell, 10s)) return "connected, but no new " + shell + " runs on the server";
    return {};
  }

  // Closes the active tab: Ctrl+Shift+W in the terminal, or the tab's close button.
  std::string close(bool by_keyboard) {
    if (by_keyboard) {
      app.wait_js("return document.activeElement?.classList.contains('xterm-helper-textarea') ?? false");
      app.press("W", {"ctrl", "shift"});
    } else {
      app.js_click(".tab.term.active .tab-close");
    }
    const bool closed =
        poll([&] { return !process_alive(pid) || app.js("return document.querySelectorAll('.tab.term').length") == 0; },
             10s);
    if (!process_alive(pid)) return "the program is gone";
    if (closed) return {};
    return "the tab did not close: " + app.js(kTabState).dump();
  }

  std::array<std::unique_ptr<Sshd>, 3> servers;  // outlive the program, which ends first
  std::vector<Target> targets;
  std::string shell;
  UiApp app;
  pid_t pid = -1;
};

TEST_F(UiSessionCycle, ThirtySessionsOpenAndCloseThroughJumpHostsAndLeaveNothingBehind) {
  std::vector<std::string> history;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& t : targets) {
      const std::string step = "round " + std::to_string(round + 1) + " " + t.name;
      const std::string opened = open(t);
      ASSERT_TRUE(opened.empty()) << step << ": " << opened << "\nbefore:\n"
                                  << ::testing::PrintToString(history)
                                  << "\nleft over so far: " << ::testing::PrintToString(leftovers());
      const std::string closed = close(history.size() % 2 == 0);
      ASSERT_TRUE(closed.empty()) << step << ": " << closed;
      history.push_back(step);
    }
  }
  ASSERT_TRUE(process_alive(pid));
  EXPECT_EQ(app.command("list_connections")["ok"].size(), 3u);

  // Closing a tab ends its session on both ends within a moment.
  std::map<std::string, int> left;
  poll([&] { return (left = leftovers()).empty(); }, 3s);
  EXPECT_TRUE(left.empty()) << "3 s after the last of " << history.size()
                            << " sessions closed, left over (what: how many): " << ::testing::PrintToString(left);
}

}  // namespace
}  // namespace bc::test::ui
