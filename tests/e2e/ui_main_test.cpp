// The main window through the real program: creating, filtering, saving views, deleting with
// undo, themes across restarts, keyboard movement through a long list, and screenshots.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "e2e/ui_webdriver.hpp"

namespace bc::test::ui {
namespace {

// Runs one query on the program's database (read while the program runs: WAL readers are fine).
json query(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  json rows = json::array();
  // Opened for writing because one test sends an UPDATE through here. Without SQLITE_OPEN_CREATE,
  // a wrong path is reported as a failure instead of leaving a new empty database that answers
  // with no tables.
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db;
    // A failed open usually still hands back a handle, which has to be closed as well; closing a
    // null one does nothing.
    sqlite3_close(h);
    return rows;
  }
  // The program may be holding a lock at this moment: wait up to five seconds for it instead of
  // failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(h) << ": " << sql;
  } else {
    // An UPDATE does all its work in the first step, which returns SQLITE_DONE, so the caller gets
    // an empty array for it.
    while (sqlite3_step(st) == SQLITE_ROW) {
      // A row is an array in the order of the selected columns, without their names. That is why a
      // count is read as [0][0].
      json row = json::array();
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // Integers stay numbers so that tests can compare them with plain ints. Whatever is
        // neither integer nor NULL is read as text, a floating-point value included.
        if (sqlite3_column_type(st, i) == SQLITE_INTEGER)
          row.push_back(sqlite3_column_int64(st, i));
        else if (sqlite3_column_type(st, i) == SQLITE_NULL)
          row.push_back(nullptr);
        else
          row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
      }
      rows.push_back(row);
    }
  }
  // The statement has to go before the connection: sqlite3_close refuses to close while one is
  // still open. After a failed prepare st is null, and finalizing null does nothing.
  sqlite3_finalize(st);
  sqlite3_close(h);
  return rows;
}

// Each test gets a fixture, and with it a UiApp, of its own. SetUp brings the program to an open
// main window; the tests then act through the page and check the outcome both there and in the
// database file.
class UiMain : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp also keeps the test body from running, so the tests can
    // rely on a launched program with an identity.
    if (!app.available()) GTEST_SKIP() << app.why_unavailable();
    app.launch();
    // Past the gates through the commands the gates call; the gates themselves are covered by
    // the first-launch test.
    ASSERT_TRUE(app.command("accept_eula", {{"version", "1.2"}}).contains("ok"));
    // A null password creates the identity without a master password, so a later relaunch is not
    // held up by an unlock prompt.
    ASSERT_TRUE(app.command("setup_identity", {{"password", nullptr}}).contains("ok"));
    json teams = app.command("list_teams");
    if (teams.contains("error")) GTEST_SKIP() << "the main window needs list_teams: " << teams["error"];
    // The first-run update question (covered by the updates test) sits over the pane's buttons.
    ASSERT_TRUE(app.command("configure_updates", {{"enabled", false}, {"channel", "stable"}}).contains("ok"));
    // The page was loaded before these commands ran and may still show a gate; loading it again
    // makes it start from the state they left.
    reload_page();
  }

  void reload_page() {
    app.js("location.reload()");
    wait_main();
  }

  // Either the connection list or the credentials page counts as the main window; the gates have
  // neither.
  void wait_main() { app.wait_js("return !!document.querySelector('.app .conn-list, .app .cred-page')"); }

  std::filesystem::path db() const { return app.home() / "data" / "com.brindlecrest.desktop" / "brindlecrest.db"; }

  // Creates a connection through the command, not the form, and returns the record the program
  // answered with, whose id the tests use.
  json create(const std::string& name, const std::string& host, const std::string& user = "") {
    json input = {{"name", name}, {"host", host}, {"port", 22}, {"notes", ""}};
    // Without a user the member is left out altogether instead of being sent as an empty text.
    if (!user.empty()) input["username"] = user;
    json r = app.command("create_connection", {{"input", input}});
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After an error
    // answer the caller gets a null record and the failure is already noted.
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return r["ok"];
  }

  std::string notice() {
    return app.js("const n = document.querySelector('.notice'); return n ? n.textContent : ''").get<std::string>();
  }

  UiApp app;
};

TEST_F(UiMain, NewConnectionNeedsHostThenSavesWithANewTag) {
  app.press("n", {"ctrl"});
  app.wait_text(".pane h2", "New connection");
  app.click(".pane button[type=submit]");
  app.wait_text(".pane .error-box", "Host is required");
  // The message alone does not prove that nothing was saved, so the table is checked too.
  EXPECT_TRUE(query(db(), "SELECT id FROM connections").empty());

  app.type("input[placeholder='10.0.1.5 or db.example.com']", "db1.example.com");
  app.type("input[placeholder='root']", "admin");
  app.type(".tag-picker input", "env:prod");
  app.press("Enter");
  // Enter has to turn the typed text into a chip before the form is sent; submitting earlier could
  // save the connection without its tag.
  app.wait_text(".tag-picker .chip", "prod");
  app.click(".pane button[type=submit]");
  app.wait_text(".notice", "Connection created");

  // These are inner joins, so a connection with no live tag link gives no row at all. One row
  // therefore proves the connection, the tag and the link between them.
  json rows = query(db(), "SELECT c.name, c.host, c.username, t.key, t.value FROM connections c "
                          "JOIN connection_tags l ON l.connection_id = c.id AND l.is_deleted = 0 "
                          "JOIN tags t ON t.id = l.tag_id");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  // No name was typed, so the host appears twice: it has become the name as well.
  EXPECT_EQ(rows[0], json({"db1.example.com", "db1.example.com", "admin", "env", "prod"}));
  // The new connection is focused and shown in the detail pane.
  app.wait_text(".pane h2", "db1.example.com");
  EXPECT_TRUE(app.has_text(".ssh-line code", "ssh admin@db1.example.com"));
}

TEST_F(UiMain, FilterSavedAsSmartViewThenDeleted) {
  const json tag = app.command("create_tag", {{"input", {{"key", "env"}, {"value", "prod"}}}})["ok"];
  json a = create("prod-root", "a.example.com", "root");
  app.command("bulk_tag_connections", {{"connectionIds", json::array({a["id"]})},
                                       {"add", json::array({tag["id"]})},
                                       {"remove", json::array()}});
  // The counterpart that must drop out of the filter: its name also starts with prod, but it has
  // neither the env:prod tag nor the user root.
  create("prod-deploy", "b.example.com", "deploy");
  reload_page();

  const std::string query_text = "env:prod -tag:legacy user:root";
  app.type(".filter-box input", query_text);
  app.wait_js("return document.querySelectorAll('.conn-row').length === 1");
  EXPECT_TRUE(app.has_text(".conn-row", "prod-root"));
  // One chip for each of the three terms, including the negated one, which excludes nothing here
  // because no connection is tagged legacy.
  EXPECT_EQ(app.js("return document.querySelectorAll('.filter-chip').length"), 3);

  app.click(".filter-box button", "Save as smart view");
  app.wait_text(".modal h2", "Save smart view");
  app.type(".modal input", "Prod roots");
  app.click(".modal button[type=submit]");
  app.wait_text(".list-title h1", "Prod roots");
  EXPECT_TRUE(app.has_text(".sidebar", "Prod roots"));
  // (The store seeds an "Untagged" view of its own.)
  const std::string ours = "SELECT name, query FROM smart_views WHERE name = 'Prod roots'";
  json views = query(db(), ours);
  ASSERT_EQ(views.size(), 1u);
  // The view keeps the filter exactly as typed. A braced list of two strings becomes a JSON array,
  // the same shape that query() gives a row.
  EXPECT_EQ(views[0], json({"Prod roots", query_text}));

  app.js_click("button[aria-label='Delete smart view Prod roots']");
  app.wait_text(".modal h2", "Delete smart view?");
  EXPECT_TRUE(app.has_text(".modal p", "“Prod roots” will be removed. Connections are not affected."));
  app.click(".modal button", "Delete");
  app.wait_text(".list-title h1", "All connections");
  app.wait_js("return !document.querySelector('.sidebar').textContent.includes('Prod roots')");
  // The view's row is really gone from its table, whereas deleted connections stay in theirs with
  // is_deleted set.
  EXPECT_TRUE(query(db(), ours).empty());
  EXPECT_EQ(query(db(), "SELECT count(*) FROM connections WHERE is_deleted = 0")[0][0], 2);
}

TEST_F(UiMain, DeleteThreeConnectionsAndUndo) {
  for (int i = 1; i <= 4; ++i) create("srv" + std::to_string(i), "h" + std::to_string(i));
  reload_page();
  app.click(".conn-row", "srv1");
  // Two Shift+J presses extend the selection from srv1 over srv2 and srv3, which leaves srv4 as
  // the one row after the delete.
  app.press("j", {"shift"}, 2);
  app.wait_text(".pane h2", "3 selected");
  app.press("Delete");
  app.wait_text(".notice", "Deleted 3 connections");
  // Deleting marks the rows and keeps them, and undo clears the mark again: 3 marked here, 4
  // unmarked after Ctrl+Z.
  EXPECT_EQ(query(db(), "SELECT count(*) FROM connections WHERE is_deleted = 1")[0][0], 3);
  app.wait_js("return document.querySelectorAll('.conn-row').length === 1");

  app.press("z", {"ctrl"});
  app.wait_text(".notice", "Restored 3 connections");
  EXPECT_EQ(query(db(), "SELECT count(*) FROM connections WHERE is_deleted = 0")[0][0], 4);
  app.wait_js("return document.querySelectorAll('.conn-row').length === 4");
  // Undo brings back the selection too, not just the rows.
  app.wait_text(".pane h2", "3 selected");
}

// A change reads again only what it touched, and the filtered list (searched off the page's
// thread) follows it: a star reads its own row, a rename written behind the page's back and
// announced for the connections alone reads that list and moves the row into the filter's result.
TEST_F(UiMain, AChangeReadsOnlyWhatItTouchedAndTheFilteredListFollows) {
  const json web_a = create("web-a", "a.example.com");
  const json web_b = create("web-b", "b.example.com");
  const json db_c = create("db-c", "c.example.com");
  reload_page();
  app.type(".filter-box input", "web");
  // Comparing the joined ids checks the order of the rows as well as which ones passed the filter;
  // db-c is left out.
  app.wait_js("return [...document.querySelectorAll('.conn-row')].map((r) => r.dataset.id).join() === " +
              json(web_a["id"].get<std::string>() + "," + web_b["id"].get<std::string>()).dump());

  // The calls the page made from here on.
  app.command("__test_calls");
  // Reading the calls also empties the record, so each comparison below sees just the calls since
  // the previous read. An answer without "ok" becomes null and fails the comparison.
  const auto calls = [&] { return app.command("__test_calls").value("ok", json()); };
  const std::string b_star = ".conn-row[data-id='" + web_b["id"].get<std::string>() + "'] .row-star";
  app.js_click(b_star);
  // The star is looked up anew on each poll, because the row may be drawn again while its state
  // changes.
  app.wait_js("const s = document.querySelector(" + json(b_star).dump() +
              "); return !!s && s.classList.contains('on')");
  app.wait_js("return document.querySelectorAll('.conn-row .row-star.on').length === 1");
  // The whole array is compared, so one call too many fails the test: the star is written, then
  // that single id is read back, not the full list.
  EXPECT_EQ(calls(),
            json::array({{{"cmd", "set_favorites"}, {"args", {{"ids", {web_b["id"]}}, {"favorite", true}}}},
                         {{"cmd", "list_connections"}, {"args", {{"teamId", nullptr}, {"ids", {web_b["id"]}}}}}}));
  EXPECT_EQ(query(db(), "SELECT is_favorite FROM connection_local_state WHERE connection_id = '" +
                            web_b["id"].get<std::string>() + "'"),
            json::array({json::array({1})}));
  EXPECT_EQ(app.js("return document.querySelectorAll('.conn-row').length"), 2);

  // Writing straight to the file means the page cannot learn of the new name until the event below
  // announces it.
  query(db(), "UPDATE connections SET name = 'web-c' WHERE id = '" + db_c["id"].get<std::string>() + "'");
  app.js("window.__bcEvent('data-changed', {lists: ['connections']})");
  app.wait_js("return [...document.querySelectorAll('.conn-row')].map((r) => r.textContent).join().includes('web-c')");
  // Under its new name the third connection now matches "web" and sorts last: web-a, web-b, web-c.
  EXPECT_EQ(app.js("return [...document.querySelectorAll('.conn-row')].map((r) => r.dataset.id)"),
            json::array({web_a["id"], web_b["id"], db_c["id"]}));
  // One read of the whole connection list, without ids, and nothing else: the event named no other
  // list, so none is read again.
  EXPECT_EQ(calls(), json::array({{{"cmd", "list_connections"}, {"args", {{"teamId", nullptr}}}}}));
  EXPECT_TRUE(app.has_text(".conn-row[data-id='" + web_b["id"].get<std::string>() + "'] .row-star.on", ""));

  // The star survives in the narrowed list too.
  app.type(".filter-box input", " is:fav");
  // Typing adds to what the field already holds, so the filter is now "web is:fav" and web-b is
  // the one starred row among the three.
  app.wait_js("return document.querySelectorAll('.conn-row').length === 1");
  EXPECT_TRUE(app.has_text(".conn-row", "web-b"));
}

// The list's row elements are kept by slot and drawn again with whatever row comes there: a
// button that had the keyboard focus must not keep it for another connection.
TEST_F(UiMain, AFocusedRowButtonLetsGoWhenItsRowShowsAnotherConnection) {
  const json a = create("alpha", "a.example.com");
  const json b = create("bravo", "b.example.com");
  reload_page();
  app.wait_js("return document.querySelectorAll('.conn-row').length === 2");
  const std::string a_star = ".conn-row[data-id='" + a["id"].get<std::string>() + "'] .row-star";
  app.js("document.querySelector(" + json(a_star).dump() + ").focus()");
  // Makes sure the focus really is in alpha's row; otherwise the last check of this test would
  // pass without proving anything.
  ASSERT_EQ(app.js("return document.activeElement.closest('.conn-row')?.dataset.id ?? null"), a["id"]);

  // The filter puts bravo in alpha's place: the same element now shows bravo.
  app.js("const i = document.querySelector('.filter-box input'); i.value = 'bravo';"
         "i.dispatchEvent(new Event('input', {bubbles: true}))");
  app.wait_js("const r = document.querySelectorAll('.conn-row'); return r.length === 1 && r[0].dataset.id === " +
              json(b["id"]).dump());
  // The filter was set by script without focusing its field, so the focus can only have left
  // through the redraw of the row. The active element is now outside every row, and closest()
  // finds none.
  EXPECT_EQ(app.js("return document.activeElement.closest('.conn-row')?.dataset.id ?? null"), json(nullptr));
}

TEST_F(UiMain, ThemeSurvivesARestart) {
  app.press(",", {"ctrl"});
  app.wait_text(".modal h2", "Settings");
  app.click(".theme-btn", "Daylight");
  // Waits for the colour the page actually computes, which shows that the theme was applied and
  // not merely marked as chosen.
  app.wait_js(
      "return getComputedStyle(document.documentElement).getPropertyValue('--color-canvas').trim() === '#f3f4f7'");
  app.wait_js(
      "return document.querySelector('.theme-btn.on') && document.querySelector('.theme-btn.on').textContent.includes('Daylight')");
  // The choice is stored as the plain word, without quotes, so it can be compared as a simple
  // text.
  EXPECT_EQ(query(db(), "SELECT value FROM app_settings WHERE key = 'settings.theme'"),
            json::array({json::array({"daylight"})}));

  app.relaunch();
  wait_main();
  app.wait_js(
      "return getComputedStyle(document.documentElement).getPropertyValue('--color-canvas').trim() === '#f3f4f7'");
  EXPECT_EQ(app.js("return document.documentElement.style.getPropertyValue('--tag-ink-mix')"), "40%");
  EXPECT_EQ(app.command("get_settings")["ok"]["theme"], "daylight");
}

TEST_F(UiMain, KeyboardMovesThroughTenThousandRowsWithBoundedRendering) {
  // Ten thousand rows straight into the store while the program is closed.
  app.quit();
  {
    // With the program stopped there is no other writer, and the next start has to read all these
    // rows from the file.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &h), SQLITE_OK);
    // The recursive part counts i from 0 to 9999. Zero-padded names make text order equal to
    // number order, which the row positions below depend on. Row 299, for example, becomes
    // node-00299 at 10.0.1.49.
    const char* sql = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
                      "INSERT INTO connections (id, team_id, name, host, port, created_at, updated_at) "
                      "SELECT printf('01BULK%020d', i), (SELECT team_id FROM teams WHERE is_personal = 1), "
                      "printf('node-%05d', i), printf('10.0.%d.%d', i / 250, i % 250), 22, 1, 1 FROM n";
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_close(h);
  }
  app.relaunch();
  wait_main();
  app.wait_js(
      "return document.querySelector('.list-sub') && document.querySelector('.list-sub').textContent.includes('10000 connections')",
      60s);

  const std::string rendered = "return document.querySelectorAll('.vrow').length";
  // Taken from the real height of the list, so the limit holds whatever size the window gets.
  const int viewport_rows = app.js("return Math.ceil(document.querySelector('.vlist').clientHeight / 52)").get<int>();
  // The limit grows with the window and not with the number of connections: a list 520 pixels high
  // gives 10 + 1 + 24 = 35 row elements out of 10000.
  const int bound = viewport_rows + 1 + 2 * 12;
  EXPECT_LE(app.js(rendered).get<int>(), bound);

  // Nothing is focused yet, so the first press lands on row 0 and the 300th on row 299.
  app.press("j", {}, 300);
  app.wait_text(".pane h2", "node-00299");
  // The focused row is on screen and the document still holds only a window of rows.
  app.wait_js("const r = document.querySelector('.conn-row.focused'); const l = document.querySelector('.vlist');"
              "if (!r || !r.textContent.includes('node-00299')) return false;"
              "const a = r.getBoundingClientRect(), b = l.getBoundingClientRect();"
              "return a.top >= b.top - 1 && a.bottom <= b.bottom + 1");
  EXPECT_LE(app.js(rendered).get<int>(), bound);
  // A hundred rows back up from 299 is 199. Moving in this direction must not pile up row elements
  // either.
  app.press("k", {}, 100);
  app.wait_text(".pane h2", "node-00199");
  EXPECT_LE(app.js(rendered).get<int>(), bound);

  app.press("a", {"ctrl"});
  // Select all covers the connections that have no element in the page, and it must not cause them
  // to be drawn.
  app.wait_text(".pane h2", "10000 selected");
  EXPECT_LE(app.js(rendered).get<int>(), bound);
}

TEST_F(UiMain, ScreenshotsOfTheMainScreensInDarkAndLight) {
  const json tags =
      json::array({app.command("create_tag", {{"input", {{"key", "env"}, {"value", "prod"}}}})["ok"]["id"],
                   app.command("create_tag", {{"input", {{"key", "role"}, {"value", "db"}}}})["ok"]["id"],
                   app.command("create_tag", {{"input", {{"key", ""}, {"value", "legacy"}}}})["ok"]["id"]});
  const char* names[] = {"web-prod-01", "db-primary", "cache-eu", "bastion", "legacy-ftp"};
  std::vector<std::string> ids;
  // Odd positions get root, so db-primary and bastion log in as root and the other three as
  // deploy.
  for (int i = 0; i < 5; ++i)
    ids.push_back(create(names[i], std::string(names[i]) + ".example.com", i % 2 ? "root" : "deploy")["id"]);
  app.command("bulk_tag_connections", {{"connectionIds", json::array({ids[0], ids[1]})},
                                       {"add", json::array({tags[0]})},
                                       {"remove", json::array()}});
  // db-primary now has both env:prod and role:db, which makes it the one match for the smart view
  // created below.
  app.command("bulk_tag_connections",
              {{"connectionIds", json::array({ids[1]})}, {"add", json::array({tags[1]})}, {"remove", json::array()}});
  app.command("bulk_tag_connections",
              {{"connectionIds", json::array({ids[4]})}, {"add", json::array({tags[2]})}, {"remove", json::array()}});
  app.command("set_favorites", {{"ids", json::array({ids[1]})}, {"favorite", true}});
  app.command("create_smart_view", {{"input", {{"name", "Prod databases"}, {"query", "env:prod role:db"}}}});

  // Each pass takes the same five pictures, with the theme in the file name. No image is compared;
  // the test fails when an expected screen does not appear.
  for (const std::string theme : {"midnight", "daylight"}) {
    // The command changes the stored setting, and the reload that follows makes the page start
    // with that theme.
    app.command("save_settings", {{"settings", {{"osDetection", true}, {"theme", theme}}}});
    reload_page();
    const auto dir = output_dir();
    app.click(".conn-row", "db-primary");
    app.wait_text(".pane h2", "db-primary");
    app.screenshot(dir / ("main-list-detail-" + theme + ".png"));
    app.press("n", {"ctrl"});
    app.wait_text(".pane h2", "New connection");
    app.screenshot(dir / ("main-editor-" + theme + ".png"));
    // Each screen is closed before the next shortcut, so that it does not take the keys or cover
    // the next picture.
    app.press("Escape");
    app.press("k", {"ctrl"});
    app.wait_js("return !!document.querySelector('.palette input')");
    app.type(".palette input", "db");
    app.screenshot(dir / ("palette-" + theme + ".png"));
    app.press("Escape");
    app.press(",", {"ctrl"});
    app.wait_text(".modal h2", "Settings");
    app.screenshot(dir / ("settings-" + theme + ".png"));
    app.press("Escape");
    app.click(".side-main", "Credentials");
    app.wait_text(".list-title h1", "Credentials");
    app.screenshot(dir / ("credentials-" + theme + ".png"));
  }
}

}  // namespace
}  // namespace bc::test::ui
