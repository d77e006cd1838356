// Terminal tabs and the known-hosts dialog through the real window: the terminal chunk loads
// under the page's content policy, a failed connection offers a reconnect, tabs close, a changed
// host key is replaced only after a second step, and certificate authorities are trusted and
// forgotten.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/ui_webdriver.hpp"
#include "support/sshd_fixture.hpp"

namespace bc::test::ui {
namespace {

// Waits for a file to exist and be complete (ends with a line break).
bool wait_for_file(const std::string& path, std::chrono::milliseconds timeout = 30s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (!text.str().empty() && text.str().back() == '\n') return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class UiTerminal : public ::testing::Test {
protected:
  void SetUp() override {
    if (!app.available()) GTEST_SKIP() << app.why_unavailable();
    app.launch();
    // Past the gates through the commands the gates call (the gates have their own test).
    ASSERT_TRUE(app.command("accept_eula", {{"version", "1.2"}}).contains("ok"));
    ASSERT_TRUE(app.command("setup_identity", {{"password", nullptr}}).contains("ok"));
    json teams = app.command("list_teams");
    if (teams.contains("error")) GTEST_SKIP() << "the main window needs list_teams: " << teams["error"];
  }

  // Waits for the new page: the old one can still answer for a moment after reload().
  void reload_page() {
    app.js("window.__oldPage = true; location.reload()");
    app.wait_js("return !window.__oldPage && !!document.querySelector('.app .conn-list')");
  }

  // The tooltip of the terminal tab named `title`: "{title} ({status})".
  std::string tab_tip(const std::string& title) {
    json v = app.js("const t = [...document.querySelectorAll('.tab.term')].find(e => e.querySelector('.tab-title')"
                    "?.textContent === " +
                    json(title).dump() + "); return t ? t.title : null;");
    return v.is_string() ? v.get<std::string>() : std::string();
  }

  UiApp app;
};

TEST_F(UiTerminal, FailedConnectionOffersReconnectAndTabsClose) {
  // Nothing listens on port 1: whatever the session code does, the attempt ends in an error.
  json r = app.command("create_connection",
                       {{"input", {{"name", "web"}, {"host", "127.0.0.1"}, {"port", 1}, {"notes", ""}}}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  reload_page();

  app.js("document.querySelector('.conn-row').dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))");
  // The emulator arrives in its own chunk (script-src 'self' only) and draws into the pane.
  app.wait_js("return !!document.querySelector('.terminal-pane.active .xterm')");
  app.wait_js("return [...document.querySelectorAll('.tab.term')].some(t => t.title === 'web (error)')", 30s);
  EXPECT_TRUE(app.has_text(".terminal-pane.active .term-status", "Not connected"));
  // The active terminal takes the keyboard (on the next frame).
  app.wait_js("return document.activeElement?.classList.contains('xterm-helper-textarea') ?? false");

  // Enter in the terminal starts a new attempt in the same tab.
  app.js(
      "window.__attempts = 0; new MutationObserver(() => {"
      "  if ([...document.querySelectorAll('.tab.term')].some(t => t.title === 'web (connecting)')) window.__attempts++;"
      "}).observe(document.querySelector('.tab-bar'), {subtree: true, attributes: true});");
  app.press("Enter");
  app.wait_js(
      "return window.__attempts > 0 && [...document.querySelectorAll('.tab.term')].some(t => t.title === 'web (error)')",
      30s);

  // The Files and Ports panes need a connected session.
  app.click(".foot-btn", "Files");
  app.wait_text(".session-panel", "Files are available while the session is connected.");
  app.click(".session-panel [role=tab]", "Ports");
  app.wait_text(".session-panel", "Connect to manage port forwards.");
  app.js_click(".session-panel [aria-label='Close panel (Ctrl+Shift+E)']");
  app.wait_js("return !document.querySelector('.session-panel')");

  // A second tab of the same connection is numbered; both panes stay mounted, one visible.
  app.js("document.querySelector('.tab').click()");
  app.wait_js("return !document.querySelector('.terminal-pane.active')");
  app.js("document.querySelector('.conn-row').dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))");
  app.wait_js("return document.querySelectorAll('.terminal-pane').length === 2");
  EXPECT_FALSE(tab_tip("web (2)").empty());
  EXPECT_EQ(app.js("return document.querySelectorAll('.terminal-pane.active').length"), 1);
  app.screenshot(output_dir() / "terminal-failed-connection.png");

  // Ctrl+Shift+W from inside the terminal closes the active tab; the other one stays.
  app.wait_js("return document.activeElement?.classList.contains('xterm-helper-textarea') ?? false");
  app.press("W", {"ctrl", "shift"});
  app.wait_js("return document.querySelectorAll('.terminal-pane').length === 1");
  EXPECT_FALSE(tab_tip("web").empty());
  app.press("W", {"ctrl", "shift"});
  app.wait_js("return !document.querySelector('.tab-bar')");
}

TEST_F(UiTerminal, TabStripKeepsTheActiveTabInViewAndOffersTheHiddenOnes) {
  // Nothing listens on port 1: the tabs only need to exist.
  json r = app.command(
      "create_connection",
      {{"input", {{"name", "production-database-eu-west"}, {"host", "127.0.0.1"}, {"port", 1}, {"notes", ""}}}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  reload_page();
  app.wait_js("const row = document.querySelector('.conn-row'); if (!row) return false;"
              "for (let i = 0; i < 9; i++) row.dispatchEvent(new MouseEvent('dblclick', {bubbles: true}));"
              "return true;");
  app.wait_js("return document.querySelectorAll('.tab.term').length === 9");

  // Whether a tab can be seen and clicked: both ends of it are the topmost element at their spot.
  const auto shown = [](const std::string& tab) {
    return "const t = " + tab +
           "; if (!t) return false; const r = t.getBoundingClientRect(), y = (r.top + r.bottom) / 2;"
           "return [r.left + 3, r.right - 3].every(x => document.elementFromPoint(x, y)?.closest('.tab') === t);";
  };
  const std::string active = "document.querySelector('.tab.term.active')";
  const std::string first = "document.querySelector('.tab.term')";
  app.wait_js("return " + active + "?.querySelector('.tab-title').textContent === 'production-database-eu-west (9)'");
  app.wait_js(shown(active));
  EXPECT_EQ(app.js(shown(first)), false) << "nine long tabs fit the strip: the test shows nothing";
  app.screenshot(output_dir() / "terminal-tab-strip.png");

  // The hidden tabs are offered in a menu; choosing one activates it and brings it into view.
  app.click(".tab-bar button[aria-haspopup=menu]");
  app.wait_js("return !!document.querySelector('[role=menu] [role=menuitem]')");
  const json offered = app.js("return [...document.querySelectorAll('[role=menu] [role=menuitem]')]"
                              ".map(e => e.textContent)");
  ASSERT_TRUE(offered.is_array() && !offered.empty()) << offered.dump();
  EXPECT_EQ(offered[0], "production-database-eu-west") << offered.dump();
  for (const auto& title : offered) EXPECT_NE(title, "production-database-eu-west (9)") << "the active tab is in view";
  app.click("[role=menu] [role=menuitem]", "production-database-eu-west");
  app.wait_js("return " + first + ".classList.contains('active')");
  app.wait_js(shown(first));
  app.wait_js("return !document.querySelector('[role=menu]')");

  // Ctrl+Tab moves through the tabs and the strip follows, to the last one.
  app.wait_js("return document.activeElement?.classList.contains('xterm-helper-textarea') ?? false");
  app.press("Tab", {"ctrl"}, 8);
  app.wait_js("return document.querySelector('.tab.term:last-child')?.classList.contains('active')");
  app.wait_js(shown(active));
}

TEST_F(UiTerminal, TrustsTheHostAnswersThePasswordAndTypesIntoTheShell) {
  if (!Sshd::can_password()) GTEST_SKIP() << "password logins need the fixture account (run as root)";
  auto sshd = Sshd::start(SshdConfig{.password = true});
  ASSERT_TRUE(sshd) << Sshd::last_error();
  json r = app.command(
      "create_connection",
      {{"input",
        {{"name", "lab"}, {"host", "127.0.0.1"}, {"port", sshd->port()}, {"username", Sshd::kUser}, {"notes", ""}}}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  reload_page();

  app.js("document.querySelector('.conn-row').dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))");
  // First connection: the host-key question with the server's own fingerprint, "Trust" focused.
  app.wait_text(".term-card h2", "Trust this host?");
  EXPECT_TRUE(app.has_text(".term-card .fp", sshd->host_fingerprint()));
  app.wait_js("return document.activeElement?.textContent === 'Trust and connect'");
  app.click(".term-card button", "Trust and connect");

  // The password prompt: hidden input, answered through the overlay.
  app.wait_js("return !!document.querySelector('.term-card input[type=password]')", 30s);
  app.type(".term-card input[type=password]", Sshd::kPassword);
  app.click(".term-card button", "Continue");
  app.wait_js("return [...document.querySelectorAll('.tab.term')].some(t => t.title === 'lab (connected)')", 30s);
  app.wait_text(".terminal-pane.active .term-status", "Connected to lab");

  // Keystrokes reach the remote shell in order.
  TempDir out;
  ::chmod(out.path().c_str(), 0777);
  const std::string file = (out.path() / "typed").string();
  app.type(".terminal-pane.active .xterm-helper-textarea", "echo bc-$((6*7)) > " + file);
  app.press("Enter");
  ASSERT_TRUE(wait_for_file(file)) << "the typed command did not run";
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "bc-42\n");

  // Zooming in refits the terminal, and the server learns the smaller size.
  const std::string before = (out.path() / "size-before").string(), after = (out.path() / "size-after").string();
  app.type(".terminal-pane.active .xterm-helper-textarea", "stty size > " + before);
  app.press("Enter");
  ASSERT_TRUE(wait_for_file(before));
  app.press("=", {"ctrl"}, 4);
  app.type(".terminal-pane.active .xterm-helper-textarea", "stty size > " + after);
  app.press("Enter");
  ASSERT_TRUE(wait_for_file(after));
  auto size = [](const std::string& path) {
    std::ifstream in(path);
    int rows = 0, cols = 0;
    in >> rows >> cols;
    return std::pair{rows, cols};
  };
  const auto [rows0, cols0] = size(before);
  const auto [rows1, cols1] = size(after);
  EXPECT_GT(cols0, 20);
  EXPECT_LT(cols1, cols0) << "4 steps of zoom make the font larger";
  EXPECT_LT(rows1, rows0);
  app.press("0", {"ctrl"});

  // The trusted key is in the workspace's known hosts.
  json hosts = app.command("list_known_hosts");
  ASSERT_TRUE(hosts.contains("ok")) << hosts.dump();
  bool trusted = false;
  for (const auto& h : hosts["ok"]) trusted |= h["fingerprint"] == sshd->host_fingerprint();
  EXPECT_TRUE(trusted) << hosts.dump();

  // The shell ends: a clean close, then Enter reconnects without asking about the key again.
  app.type(".terminal-pane.active .xterm-helper-textarea", "exit");
  app.press("Enter");
  app.wait_js("return [...document.querySelectorAll('.tab.term')].some(t => t.title === 'lab (closed)')", 30s);
  app.screenshot(output_dir() / "terminal-closed.png");
  app.press("Enter");
  app.wait_js("return !!document.querySelector('.term-card input[type=password]')", 30s);
  EXPECT_FALSE(app.has_text(".term-card h2", "Trust this host?"));
}

// A paste the way the web view delivers it: a paste event on the terminal's input element.
void paste(UiApp& app, const std::string& text) {
  app.js("const d = new DataTransfer(); d.setData('text/plain', arguments[0]);"
         "document.querySelector('.terminal-pane.active .xterm-helper-textarea')"
         "  .dispatchEvent(new ClipboardEvent('paste', {clipboardData: d, bubbles: true, cancelable: true}));",
         json::array({text}));
}

TEST_F(UiTerminal, ServerQuestionsAreMarkedAndPastesCannotRunAsTyped) {
  if (!Sshd::can_password()) GTEST_SKIP() << "password logins need the fixture account (run as root)";
  auto sshd = Sshd::start({.keyboard_interactive = true, .authentication_methods = "keyboard-interactive"});
  ASSERT_TRUE(sshd) << Sshd::last_error();
  json r = app.command(
      "create_connection",
      {{"input",
        {{"name", "lab"}, {"host", "127.0.0.1"}, {"port", sshd->port()}, {"username", Sshd::kUser}, {"notes", ""}}}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  reload_page();
  app.js("document.querySelector('.conn-row').dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))");
  app.wait_text(".term-card h2", "Trust this host?");
  app.click(".term-card button", "Trust and connect");
  // The keyboard-interactive question is the server's, and the card says so.
  app.wait_js("return !!document.querySelector('.term-card input[type=password]')", 30s);
  EXPECT_TRUE(app.has_text(".term-card .prompt-origin", "Asked by the server"));
  EXPECT_TRUE(app.has_text(".term-card .prompt-message.from-server", "Password:"));
  app.type(".term-card input[type=password]", Sshd::kPassword);
  app.click(".term-card button", "Continue");
  app.wait_js("return [...document.querySelectorAll('.tab.term')].some(t => t.title === 'lab (connected)')", 30s);

  TempDir out;
  ::chmod(out.path().c_str(), 0777);
  const std::string pasted = (out.path() / "pasted").string(), smuggled = (out.path() / "smuggled").string(),
                    typed = (out.path() / "typed").string();
  const std::string terminal = ".terminal-pane.active .xterm-helper-textarea";

  // A plain paste reaches the shell as text: it runs only once Enter is pressed.
  app.wait_js("return document.activeElement?.classList.contains('xterm-helper-textarea') ?? false");
  paste(app, "echo ok > " + pasted);
  app.press("Enter");
  ASSERT_TRUE(wait_for_file(pasted)) << "the pasted command did not arrive";

  // A clipboard holding the paste's end marker: the rest would run at once, Enter included.
  paste(app, "echo a\x1b[201~; touch " + smuggled + "\r");
  // The pasted line is dropped unrun (Ctrl+C); then a typed command, after the paste in order.
  app.press("c", {"ctrl"});
  app.type(terminal, "echo done > " + typed);
  app.press("Enter");
  ASSERT_TRUE(wait_for_file(typed)) << "the shell did not take the typed command";
  EXPECT_FALSE(std::filesystem::exists(smuggled)) << "the paste ran as typed text";
}

TEST_F(UiTerminal, AChangedHostKeyWaitsForItsFingerprintBeforeTheSavedPasswordGoesOut) {
  if (!Sshd::can_password()) GTEST_SKIP() << "password logins need the fixture account (run as root)";
  auto sshd = Sshd::start(SshdConfig{.password = true});
  ASSERT_TRUE(sshd) << Sshd::last_error();
  json cred = app.command("create_credential", {{"input",
                                                 {{"name", "lab password"},
                                                  {"credType", "PASSWORD"},
                                                  {"username", Sshd::kUser},
                                                  {"password", Sshd::kPassword}}}});
  ASSERT_TRUE(cred.contains("ok")) << cred.dump();
  json r = app.command("create_connection", {{"input",
                                              {{"name", "lab"},
                                               {"host", "127.0.0.1"},
                                               {"port", sshd->port()},
                                               {"username", Sshd::kUser},
                                               {"credentialId", cred["ok"]["id"]},
                                               {"notes", ""}}}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  reload_page();
  const auto tab_is = [&](const std::string& title) {
    return "return [...document.querySelectorAll('.tab.term')].some(t => t.title === " + json(title).dump() + ")";
  };

  app.wait_js("return !!document.querySelector('.conn-row')");
  app.js("document.querySelector('.conn-row').dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))");
  app.wait_text(".term-card h2", "Trust this host?");
  app.click(".term-card button", "Trust and connect");
  app.wait_js(tab_is("lab (connected)"), 30s);

  // Another server takes the port with a key of its own; the session ends and Enter reconnects.
  const std::string old_fp = sshd->host_fingerprint();
  ASSERT_TRUE(sshd->rotate_host_key());
  const std::string new_fp = sshd->host_fingerprint();
  const auto log_start = sshd->log().size();
  const auto password_sent = [&] { return sshd->log().find("password", log_start) != std::string::npos; };
  app.wait_js(
      "return [...document.querySelectorAll('.tab.term')].some(t => /^lab \\((error|closed)\\)$/.test(t.title))", 30s);
  app.wait_js("return document.activeElement?.classList.contains('xterm-helper-textarea') ?? false");
  app.press("Enter");

  // Both fingerprints side by side, the warning in plain words, "Disconnect" focused.
  app.wait_text(".term-card h2", "Host key changed");
  EXPECT_TRUE(app.has_text(".term-card .fp-compare .fp-box:not(.danger) .fp", old_fp));
  EXPECT_TRUE(app.has_text(".term-card .fp-compare .fp-box.danger .fp", new_fp));
  EXPECT_TRUE(app.has_text(".term-card p", "This can be an attack"));
  app.wait_js("return document.activeElement?.textContent === 'Disconnect'");

  // Replacing is not possible until the start of the new fingerprint is typed: neither a click on
  // the button nor Enter in the field sends an answer before.
  const std::string replace =
      "[...document.querySelectorAll('.term-card button')].find(b => b.textContent === 'Replace key and connect')";
  EXPECT_EQ(app.js("return " + replace + ".disabled"), true);
  std::string wrong = new_fp.substr(7, 6);
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  app.type(".term-card input", wrong);
  app.press("Enter");
  app.js(replace + ".click()");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(app.has_text(".term-card h2", "Host key changed"));
  EXPECT_EQ(app.js("return " + replace + ".disabled"), true);
  EXPECT_FALSE(password_sent()) << sshd->log();
  app.screenshot(output_dir() / "terminal-host-key-changed.png");

  app.js("const i = document.querySelector('.term-card input'); i.value = '';"
         "i.dispatchEvent(new Event('input', {bubbles: true}));");
  app.type(".term-card input", new_fp.substr(7, 6));
  app.wait_js("return " + replace + ".disabled === false");
  EXPECT_FALSE(password_sent());
  app.click(".term-card button", "Replace key and connect");
  app.wait_js(tab_is("lab (connected)"), 30s);
  EXPECT_TRUE(password_sent());

  json hosts = app.command("list_known_hosts");
  ASSERT_TRUE(hosts.contains("ok")) << hosts.dump();
  std::vector<std::string> fingerprints;
  for (const auto& h : hosts["ok"]) fingerprints.push_back(h["fingerprint"]);
  EXPECT_EQ(fingerprints, std::vector<std::string>{new_fp});
}

TEST_F(UiTerminal, KnownHostsTrustAndForgetAnAuthority) {
  if (json r = app.command("list_known_hosts"); r.contains("error")) GTEST_SKIP() << "list_known_hosts: " << r["error"];
  reload_page();

  app.click(".side-entry", "Known hosts");
  app.wait_text(".modal h2", "Known hosts");
  app.wait_text(".modal", "No trusted host keys yet.");
  app.wait_text(".modal-head", "0 trusted");

  // A pasted known_hosts authority line fills both fields.
  app.click(".modal button", "Certificate authority");
  app.wait_js("return document.activeElement === document.querySelector('.kh-form input')");
  const std::string line = "@cert-authority *.example.com,!legacy.example.com ssh-ed25519 "
                           "AAAAC3NzaC1lZDI1NTE5AAAAICQlwlg191lXaOYFjbXXVBSpceFVLVlCfAIvwudfc+DM ca@example\n";
  app.js("const t = document.querySelector('.kh-form textarea'); t.focus(); t.value = arguments[0];"
         "t.dispatchEvent(new Event('input', {bubbles: true}));",
         json::array({line}));
  EXPECT_EQ(app.js("return document.querySelector('.kh-form input').value"), "*.example.com,!legacy.example.com");
  EXPECT_EQ(app.js("return document.querySelector('.kh-form textarea').value"),
            "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICQlwlg191lXaOYFjbXXVBSpceFVLVlCfAIvwudfc+DM ca@example");
  app.click(".kh-form button", "Trust authority");
  app.wait_text(".notice", "Trusting host certificates for *.example.com,!legacy.example.com");
  app.wait_text(".kh-row", "SHA256:x8EJ/5Lnrc9pPMapsjrR7LmDiTfCS9pTB1PXcpCH7TU");
  EXPECT_TRUE(app.has_text(".kh-row .kh-ca", "CA"));
  EXPECT_TRUE(app.has_text(".modal-head", "1 trusted"));

  // The filter matches "{host}:{port} {fingerprint}".
  app.type(".modal input[placeholder='Filter by host or fingerprint']", "nothing-like-this");
  app.wait_js("return document.querySelectorAll('.kh-row').length === 0");
  app.js("const i = document.querySelector(\".modal input[placeholder='Filter by host or fingerprint']\");"
         "i.value = 'X8EJ'; i.dispatchEvent(new Event('input', {bubbles: true}));");
  app.wait_js("return document.querySelectorAll('.kh-row').length === 1");

  app.js_click(".kh-row [aria-label='Stop trusting this authority']");
  app.wait_text(".notice", "Removed the certificate authority");
  app.wait_text(".modal", "No trusted host keys yet.");
  json rows = app.command("list_known_hosts");
  EXPECT_EQ(rows["ok"].size(), 0u) << rows.dump();
}

}  // namespace
}  // namespace bc::test::ui
