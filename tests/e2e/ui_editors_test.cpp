// The editors through the real window: a private key loaded through the shell's file chooser or
// a typed path, a jump host picked from the keyboard in the connection editor, and the detail
// pane's OS selector at the window's smallest and usual widths.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "e2e/ui_webdriver.hpp"
#include "support/sshd_fixture.hpp"

namespace bc::test::ui {
namespace {

class UiEditors : public ::testing::Test {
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
    app.wait_js("return !window.__oldPage && !!document.querySelector('.app .conn-list, .app .cred-page')");
  }

  json create(const std::string& name, const std::string& host) {
    json r =
        app.command("create_connection", {{"input", {{"name", name}, {"host", host}, {"port", 22}, {"notes", ""}}}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return r["ok"];
  }

  json connection_named(const std::string& name) {
    json list = app.command("list_connections");
    for (const auto& c : list["ok"])
      if (c["name"] == name) return c;
    return json();
  }

  // Replaces a field's text the way typing does (the field's input handler runs).
  void set_value(const std::string& css, const std::string& text) {
    app.js("const e = document.querySelector(arguments[0]); e.focus(); e.value = arguments[1];"
           "e.dispatchEvent(new Event('input', {bubbles: true}));",
           json::array({css, text}));
  }

  std::string value_of(const std::string& css) {
    json v = app.js("const e = document.querySelector(arguments[0]); return e ? e.value : null;", json::array({css}));
    return v.is_string() ? v.get<std::string>() : std::string();
  }

  UiApp app;
};

// The long list reaches the page in a compact form that the bridge layer turns back into records:
// each listed record must read exactly as the answer that made it (values and member order).
TEST_F(UiEditors, ListedConnectionsReadAsTheAnswersThatMadeThem) {
  const json r = app.js_async(R"JS(
    const post = (cmd, args) => window.webkit.messageHandlers.bridge.postMessage({cmd, args});
    const teamId = (await post('list_teams', {})).find((t) => t.isPersonal).teamId;
    const env = await post('create_tag', {input: {teamId, key: 'env', value: 'prod'}});
    const role = await post('create_tag', {input: {teamId, key: 'role', value: 'db'}});
    const made = [];
    const make = async (input) => made.push(JSON.stringify(await post('create_connection', {input})));
    await make({name: 'a-one', host: 'h1', port: 22, username: 'root', notes: 'line\nnext\u0001 東京 \u{1F600}',
                tagIds: [env.id, role.id], portForwards: [{kind: 'local', bindPort: 8080, destHost: 'db', destPort: 5432}]});
    await make({name: 'b-two', host: 'h2', port: 2222, notes: ''});
    await make({name: 'c-three', host: 'h3', port: 22, username: 'root', notes: '"quoted"', tagIds: [role.id]});
    const listed = await post('list_connections', {teamId: null});
    const some = await post('list_connections', {teamId: null, ids: []});
    return {made, listed: listed.map((c) => JSON.stringify(c)), some,
            shared: listed[0].tagIds === listed[2].tagIds || listed[0].portForwards === listed[1].portForwards};
  )JS");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["listed"], r["ok"]["made"]);
  EXPECT_EQ(r["ok"]["some"], json::array());
  EXPECT_EQ(r["ok"]["shared"], false);  // each record has arrays of its own
}

TEST_F(UiEditors, PrivateKeyLoadsThroughTheChooserOrATypedHomePath) {
  const auto ssh_dir = app.home() / ".ssh";
  std::filesystem::create_directories(ssh_dir);
  const KeyPair key = make_key(ssh_dir.string(), "id_lab");
  const std::string key_text = key.private_text();
  ASSERT_FALSE(key_text.empty());
  reload_page();

  app.click(".side-main", "Credentials");
  app.wait_text(".list-title h1", "Credentials");
  app.click(".cred-page button", "New credential");
  app.wait_text(".cred-pane h2", "New credential");
  const std::string area = ".cred-pane textarea";

  // "Load from file…" asks the shell's file chooser; the chosen file is read by the native side.
  ASSERT_TRUE(app.command("__test_dialog_answer", {{"answer", json::array({key.private_path})}}).contains("ok"));
  app.click(".cred-pane button", "Load from file");
  app.wait_js("return document.querySelector(" + json(area).dump() + ").value === " + json(key_text).dump());
  EXPECT_EQ(value_of(".cred-pane input[placeholder='e.g. prod-deploy key']"), "id_lab");

  // The typed path: "~" is the home folder, and failures name the file as typed.
  set_value(area, "");
  app.click(".cred-pane button", "Type a path");
  const std::string path_field = ".cred-pane input[aria-label='Key file path']";
  struct Case {
    const char* typed;
    const char* message;
  };
  for (const Case& c : {Case{"~/.ssh/id_x", "No file at ~/.ssh/id_x"}, Case{"~/.ssh", "~/.ssh is not a regular file"},
                        Case{"id_lab", "Enter the full path of the key file, e.g. ~/.ssh/id_ed25519"}}) {
    set_value(path_field, "");
    app.type(path_field, c.typed);
    app.press("Enter");
    app.wait_text(".cred-pane .error-box", c.message);
    EXPECT_FALSE(app.has_text(".cred-pane .error-box", "io error")) << c.typed;
  }
  set_value(path_field, "");
  app.type(path_field, "~/.ssh/id_lab");
  app.press("Enter");
  app.wait_js("return document.querySelector(" + json(area).dump() + ").value === " + json(key_text).dump());
  app.wait_js("return !document.querySelector('.cred-pane .error-box')");

  app.click(".cred-pane button[type=submit]");
  app.wait_text(".notice", "Credential saved");
  json creds = app.command("list_credentials");
  ASSERT_EQ(creds["ok"].size(), 1u) << creds.dump();
  EXPECT_EQ(creds["ok"][0]["name"], "id_lab");
  EXPECT_EQ(creds["ok"][0]["fingerprint"], key.fingerprint());
}

TEST_F(UiEditors, JumpHostPickedFromTheKeyboardIsSaved) {
  const std::string bastion = create("bastion", "10.0.0.1")["id"];
  const std::string bastion_eu = create("bastion-eu", "10.0.0.2")["id"];
  reload_page();

  // The exact name typed and Enter picks that host; the connection is not saved yet.
  app.press("n", {"ctrl"});
  app.wait_text(".pane h2", "New connection");
  app.type("input[placeholder='10.0.1.5 or db.example.com']", "db.internal");
  app.type(".pane input[aria-label='Jump host']", "bastion");
  app.press("Enter");
  app.wait_text(".pane .jump-chosen", "10.0.0.1");
  EXPECT_TRUE(connection_named("db.internal").is_null()) << "Enter on an exact name saved the connection";

  // The keyboard stays in the form: Ctrl+Enter saves with the jump host.
  app.press("Enter", {"ctrl"});
  app.wait_text(".notice", "Connection created");
  EXPECT_EQ(connection_named("db.internal")["jumpHostId"], bastion);

  // Picked with ArrowDown and Enter in the edit form, then saved with Ctrl+Enter.
  app.wait_text(".pane h2", "db.internal");
  app.click(".pane button[aria-label='Edit (E)']");
  app.wait_text(".pane h2", "Edit connection");
  app.click(".pane button[aria-label='Clear jump host']");
  app.type(".pane input[aria-label='Jump host']", "eu");
  app.wait_text(".pane .suggest-item", "bastion-eu");
  app.press("ArrowDown");
  app.press("Enter");
  app.wait_text(".pane .jump-chosen", "10.0.0.2");
  app.press("Enter", {"ctrl"});
  app.wait_text(".notice", "Connection saved");
  EXPECT_EQ(connection_named("db.internal")["jumpHostId"], bastion_eu);
}

TEST_F(UiEditors, OsSelectorFitsTheDetailPane) {
  // One connection never detected, one whose server described itself at length (what a session's
  // detection stores, written straight into the program's database).
  create("web", "web.example.com");
  const std::string db_id = create("db", "db.example.com")["id"];
  {
    sqlite3* h = nullptr;
    const auto file = app.home() / "data" / "com.brindlecrest.desktop" / "brindlecrest.db";
    ASSERT_EQ(sqlite3_open(file.c_str(), &h), SQLITE_OK);
    sqlite3_busy_timeout(h, 5000);
    const std::string sql = "INSERT INTO connection_local_state (connection_id, os_id, os_name, os_detected_at) "
                            "VALUES ('" +
                            db_id +
                            "', 'rhel', 'Red Hat Enterprise Linux 9.3 (Plow)', 1) "
                            "ON CONFLICT (connection_id) DO UPDATE SET os_id = excluded.os_id, "
                            "os_name = excluded.os_name, os_detected_at = excluded.os_detected_at";
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(h);
  }
  reload_page();
  // The window's smallest width, then its usual one.
  for (const int width : {960, 1320}) {
    app.resize(width, 820);
    app.wait_js("return window.innerWidth <= " + std::to_string(width) + " && window.innerWidth > " +
                std::to_string(width - 100));
    for (const std::string name : {"web", "db"}) {
      app.wait_js("return [...document.querySelectorAll('.conn-row')].some(r => r.textContent.includes('" + name +
                  ".example.com'))");
      app.click(".conn-row", name + ".example.com");
      app.wait_js("return document.querySelector('.pane h2')?.textContent === '" + name + "'");
      // How far the selector reaches past the pane body's content box, and the body's own overflow.
      json m = app.js("const s = document.querySelector(\".pane select[aria-label='Operating system']\");"
                      "const b = document.querySelector('.pane .pane-body'), r = b.getBoundingClientRect();"
                      "const box = s.getBoundingClientRect();"
                      "return {past: box.right - (r.right - parseFloat(getComputedStyle(b).paddingRight)),"
                      "        scroll: b.scrollWidth - b.clientWidth, width: box.width, first: s.options[0].text};");
      const std::string where = name + " at " + std::to_string(width) + ": " + m.dump();
      EXPECT_LE(m["past"].get<double>(), 0.5) << where;
      EXPECT_LE(m["scroll"].get<double>(), 0) << where;
      EXPECT_GT(m["width"].get<double>(), 60) << "the selector stays usable: " << where;
      EXPECT_EQ(m["first"], name == "db" ? "Detected: Red Hat Enterprise Linux 9.3 (Plow)" : "Not detected yet");
    }
  }
}

}  // namespace
}  // namespace bc::test::ui
