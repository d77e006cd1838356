// A terminal tab under a flood of output, through the real window against a real server: `cat`
// of a file of 64 MB (more than the emulator's own write buffer takes) shows all of it and gives
// the prompt back, nothing is discarded on the way, and Ctrl+C during an endless flood reaches
// the shell, whose prompt then comes back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "e2e/ui_webdriver.hpp"
#include "support/sshd_fixture.hpp"

namespace bc::test::ui {
namespace {

// The lines the emulator holds around its cursor, the cursor's line last, and what the page
// logged as errors and received as terminal output so far.
constexpr const char* kScreen = R"JS(
  const term = document.querySelector('.terminal-pane.active .term-container').bcTerminal;
  const b = term.buffer.active, cursor = b.baseY + b.cursorY, lines = [];
  for (let y = Math.max(0, cursor - 3); y <= cursor; y++) lines.push(b.getLine(y)?.translateToString(true) ?? '');
  return {lines, errors: window.__floodErrors, received: window.__floodBytes};
)JS";

// Counts the output bytes the page receives (as bytes, or as text with the count of bytes it
// stands for) and keeps what it logs as errors (a write the emulator refused is reported there).
constexpr const char* kWatch = R"JS(
  window.__floodErrors = []; window.__floodBytes = 0;
  const logError = console.error.bind(console);
  console.error = (...args) => { window.__floodErrors.push(args.map(String).join(' ')); logError(...args); };
  const deliver = window.__bcChannel;
  window.__bcChannel = (id, m, size) => {
    if (m instanceof Uint8Array) window.__floodBytes += m.length;
    else if (typeof m === 'string') window.__floodBytes += size;
    deliver(id, m, size);
  };
)JS";

constexpr const char* kPrompt = "flood-prompt> ";

class UiTerminalFlood : public ::testing::Test {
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
    const json cred = app.command("create_credential", {{"input",
                                                         {{"name", "flood key"},
                                                          {"credType", "KEY"},
                                                          {"username", sshd->user()},
                                                          {"privateKey", key.private_text()}}}});
    ASSERT_TRUE(cred.contains("ok")) << cred.dump();
    const json conn = app.command("create_connection", {{"input",
                                                         {{"name", "flood"},
                                                          {"host", "127.0.0.1"},
                                                          {"port", sshd->port()},
                                                          {"username", sshd->user()},
                                                          {"credentialId", cred["ok"]["id"]},
                                                          {"notes", ""}}}});
    ASSERT_TRUE(conn.contains("ok")) << conn.dump();
    app.js("location.reload()");
    app.wait_js("return !!document.querySelector('.app .conn-row')");
    app.js("document.querySelector('.conn-row').dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))");
    app.wait_text(".term-card h2", "Trust this host?");
    app.click(".term-card button", "Trust and connect");
    app.wait_js("return [...document.querySelectorAll('.tab.term')].some(t => t.title === 'flood (connected)')", 30s);
    app.js(kWatch);
    // A prompt of our own, so that its return is plain to see.
    type_line("PS1='" + std::string(kPrompt) + "'");
    ASSERT_TRUE(prompt_back(30s));
  }

  void type_line(const std::string& text) {
    app.type(".terminal-pane.active .xterm-helper-textarea", text);
    app.press("Enter");
  }

  // The cursor's line is the prompt with nothing typed after it.
  bool prompt_back(std::chrono::milliseconds timeout) {
    return !app.wait_js("const s = (() => {" + std::string(kScreen) +
                            "})(); return s.lines.at(-1) === " + json(kPrompt).dump() + " ? s : null;",
                        timeout)
                .is_null();
  }

  std::unique_ptr<Sshd> sshd;
  UiApp app;
};

TEST_F(UiTerminalFlood, CatOfALargeFileShowsAllOfItAndGivesThePromptBack) {
  // 64 MB of numbered lines; the terminal turns each LF into CR LF.
  constexpr int kLines = 1'000'000;
  const std::string file = sshd->file("flood.txt");
  std::size_t bytes = 0;
  std::string last_line;
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 1; i <= kLines; ++i) {
      last_line = "line " + std::to_string(i) + " " + std::string(50, static_cast<char>('a' + i % 26));
      out << last_line << '\n';
      bytes += last_line.size() + 2;
    }
  }
  ::chmod(file.c_str(), 0644);
  const double before = app.js("return window.__floodBytes").get<double>();
  type_line("cat " + file + "; echo END-$((6*7))");
  ASSERT_TRUE(prompt_back(240s)) << app.js(kScreen).dump();

  const json screen = app.js(kScreen);
  const json& lines = screen["lines"];
  ASSERT_EQ(lines.size(), 4u) << screen.dump();
  EXPECT_EQ(lines[1], last_line) << screen.dump();
  EXPECT_EQ(lines[2], "END-42") << screen.dump();
  EXPECT_EQ(screen["errors"], json::array()) << "the page reported errors";
  // The file, its command line and the prompt around it: nothing is missing.
  EXPECT_GE(screen["received"].get<double>() - before, static_cast<double>(bytes));
}

TEST_F(UiTerminalFlood, CtrlCDuringAnEndlessFloodReachesTheShell) {
  type_line("yes flood-line-of-some-length-to-fill-the-screen-quickly");
  app.wait_js("return window.__floodBytes > 4e6", 60s);
  app.press("c", {"ctrl"});
  ASSERT_TRUE(prompt_back(60s)) << app.js(kScreen).dump();
  EXPECT_EQ(app.js(kScreen)["errors"], json::array()) << "the page reported errors";
  // The shell takes the next command at once.
  type_line("echo after-$((6*7))");
  app.wait_js("const s = (() => {" + std::string(kScreen) + "})(); return s.lines.includes('after-42');", 30s);
}

}  // namespace
}  // namespace bc::test::ui
