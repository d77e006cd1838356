// The network, team, new-team and join dialogs through the real window with one instance:
// networking on and off and its settings, this device's addresses, sync with no devices, the
// pairing and peer commands' refusals shown as they come, creating a team, roles, invites
// (create, copy, revoke), removing a member with the exposure report, key rotation, leaving and
// removing the team, joining refused; screenshots of every dialog in a dark and a light theme.
// Networking runs with LAN discovery and relays off, so nothing leaves the machine.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <string>

#include "e2e/ui_webdriver.hpp"

namespace bc::test::ui {
namespace {

// Runs one statement on the program's database and returns its rows (WAL: fine while it runs).
json query(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  json rows = json::array();
  // Opened for writing because the team test also inserts a row through here. Without the create
  // flag, a wrong path fails at this call instead of leaving an empty database behind.
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db;
    // SQLite normally hands back a handle even when opening fails, so it is closed on this path
    // too; closing a null handle does nothing.
    sqlite3_close(h);
    return rows;
  }
  // The program has the same file open, so a lock it holds is waited out for up to 5 seconds
  // instead of failing the statement at once.
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(h) << ": " << sql;
  } else {
    int rc;
    // rc outlives the loop so the check after it can tell a finished statement from one that broke
    // off. An INSERT is done at its first step and gives an empty array.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      json row = json::array();
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // Integers and NULL keep their JSON type, so a test can compare against a number: a
        // reader's revoked invite comes back as [["READER", 1]]. Values of other types are read as
        // text.
        if (sqlite3_column_type(st, i) == SQLITE_INTEGER)
          row.push_back(sqlite3_column_int64(st, i));
        else if (sqlite3_column_type(st, i) == SQLITE_NULL)
          row.push_back(nullptr);
        else
          row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
      }
      rows.push_back(row);
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(h) << ": " << sql;
  }
  // The statement has to be finalized before the close, which would otherwise report the
  // connection as busy. After a failed prepare st is null, and finalizing that does nothing.
  sqlite3_finalize(st);
  sqlite3_close(h);
  return rows;
}

// Handed whole to net_configure in the team test, which needs networking on but does not go
// through the network dialog for it.
const json kQuietSettings = {{"enabled", true}, {"discovery", false}, {"relay", "off"}, {"relayUrl", ""}, {"port", 0}};

// Starts the program anew for each test, since gtest builds a fresh fixture every time, and brings
// it past the first-run gates with a profile named Ana. Networking is still off when a test body
// begins. The helpers drive the page through app, while query and setting read the program's
// database file, so a test can check both what is shown and what was stored.
class UiNetwork : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip here also skips the test body, but gtest still calls TearDown, which therefore asks
    // for availability again.
    if (!app.available()) GTEST_SKIP() << app.why_unavailable();
    app.launch();
    ASSERT_TRUE(app.command("accept_eula", {{"version", "1.2"}}).contains("ok"));
    ASSERT_TRUE(app.command("setup_identity", {{"password", nullptr}}).contains("ok"));
    ASSERT_TRUE(app.command("configure_updates", {{"enabled", false}, {"channel", "stable"}}).contains("ok"));
    ASSERT_TRUE(app.command("update_profile", {{"displayName", "Ana"}}).contains("ok"));
    // The commands above went to the program behind the page's back, so the page is loaded again
    // to start from the new state.
    reload_page();
  }

  void TearDown() override {
    // Networking off again before the program goes, so the node stops in order.
    if (app.available()) app.command("net_configure", {{"settings", {{"enabled", false}, {"discovery", false}}}});
  }

  void reload_page() {
    // The marker lives on the old window object and is gone once the new page has loaded. Without
    // it the wait could be met by the old page's elements before the reload has begun.
    app.js("window.__oldPage = true; location.reload()");
    app.wait_js("return !window.__oldPage && !!document.querySelector('.app .conn-list, .app .cred-page')");
  }

  std::filesystem::path db() const { return app.home() / "data" / "com.brindlecrest.desktop" / "brindlecrest.db"; }

  std::string setting(const std::string& key) {
    json rows = query(db(), "SELECT value FROM app_settings WHERE key = '" + key + "'");
    // A key with no row gives an empty string, so a comparison fails with a readable message
    // instead of an exception from indexing an empty array.
    return rows.empty() ? std::string() : rows[0][0].get<std::string>();
  }

  // Sets a field's value as typing or choosing would, with the events the page listens to.
  void set_value(const std::string& css, const std::string& value) {
    // The selector is dumped as JSON to become a quoted script string, so selectors with quotes of
    // their own, such as [aria-label='Role of Bo'], arrive intact. Assigning a value from script
    // fires no events, hence the two sent by hand. A selector that matches nothing returns false
    // and fails the expectation by name.
    EXPECT_EQ(app.js("const e = document.querySelector(" + json(css).dump() +
                         "); if (!e) return false; e.focus(); e.value = arguments[0];"
                         "e.dispatchEvent(new Event('input', {bubbles: true}));"
                         "e.dispatchEvent(new Event('change', {bubbles: true})); return true;",
                     json::array({value})),
              true)
        << "no element " << css;
  }

  std::string value_of(const std::string& css) {
    json v = app.js("const e = document.querySelector(" + json(css).dump() + "); return e ? e.value : null");
    // A missing element and an empty field both come back as an empty string, so wait for the
    // element first where the difference matters.
    return v.is_string() ? v.get<std::string>() : std::string();
  }

  void wait_notice(const std::string& text, bool error = false) {
    // The plain selector matches error notices as well, so leaving error false checks the text
    // only and does not prove that the notice was a success.
    app.wait_text(error ? ".notice.error" : ".notice", text);
  }

  void open_network() {
    app.click(".sidebar button", "Network & peers…");
    app.wait_text(".modal h2", "Network & peers");
    // The heading can be there before the state is drawn; callers read .net-state right after this
    // returns, so it is waited for too.
    app.wait_js("return !!document.querySelector('.net-state')");
  }

  void close_dialogs() {
    // One Escape per dialog; a dialog takes keys again once its confirmation has gone.
    for (int i = 0; i < 20 && app.js("return !!document.querySelector('.modal')") == true; ++i) {
      app.press("Escape");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The loop gives up after 20 tries, about two seconds of pauses; this wait is what reports a
    // dialog that would not close.
    app.wait_js("return !document.querySelector('.modal')");
  }

  bool has_heading(const std::string& text) {
    // Compares the whole trimmed heading, so a longer one that merely contains "Sync" does not
    // count. It looks once without waiting, so callers first wait for something drawn with the
    // same state.
    return app.js("return [...document.querySelectorAll('.modal h3')].some(e => e.textContent.trim() === " +
                  json(text).dump() + ")") == true;
  }

  UiApp app;
};

// The steps build on one another: the settings saved while networking is off are the ones it is
// turned on with, and the sync, pairing and peer checks need it on.
TEST_F(UiNetwork, NetworkingOnAndOffSettingsAddressesSyncAndRefusals) {
  open_network();
  // Off: only the card, the settings and the peers.
  EXPECT_TRUE(app.has_text(".net-state", "Off"));
  EXPECT_TRUE(app.has_text(".modal button", "Turn on"));
  EXPECT_FALSE(has_heading("Sync"));
  EXPECT_FALSE(has_heading("Pair a device"));
  EXPECT_FALSE(has_heading("This device"));
  EXPECT_TRUE(has_heading("Settings"));
  EXPECT_TRUE(app.has_text(".net-peers", "No peers yet. Devices on this network appear here automatically"));
  EXPECT_TRUE(app.has_text(".net-relay-explanation", "Direct connections only"));

  // The port field clamps; Discard goes back to the stored settings.
  const std::string port = ".net-settings input[type=number]";
  EXPECT_EQ(value_of(port), "47474");
  // 65535 is the highest UDP port, so 70000 is brought down to it in the field itself, before
  // anything is saved.
  set_value(port, "70000");
  EXPECT_EQ(value_of(port), "65535");
  app.wait_text(".net-settings button", "Save");
  // Nothing is running yet that a save would have to restart; the longer label is checked further
  // down, with networking on.
  EXPECT_FALSE(app.has_text(".net-settings button", "Save and restart"));
  app.click(".net-settings button", "Discard");
  // The row of actions is there only while the form has something to save, so its absence shows
  // that the form has settled.
  app.wait_js("return !document.querySelector('.net-settings .row-actions')");
  EXPECT_EQ(value_of(port), "47474");

  // A relay address alone, with the relay off, offers nothing to save.
  set_value(".net-settings select", "custom");
  set_value(".net-settings input.mono", "relay.example");
  EXPECT_TRUE(app.has_text(".net-relay-explanation", "needs the same relay"));
  app.click(".net-settings button", "Save");
  wait_notice("Enter the relay's URL, starting with https://", true);
  set_value(".net-settings select", "off");
  app.wait_js("return !document.querySelector('.net-settings .row-actions')");

  // Saving while off keeps networking off; the relay address is kept whatever the mode.
  app.click(".net-settings label", "Find devices on this network");
  set_value(port, "0");
  app.click(".net-settings button", "Save");
  app.wait_js("return !document.querySelector('.net-settings .row-actions')");
  // Compared as text, so the order of the keys counts too. The click on the label turned discovery
  // from on to off.
  EXPECT_EQ(setting("net.settings"),
            R"({"enabled":false,"discovery":false,"relay":"off","relayUrl":"relay.example","port":0})");
  EXPECT_TRUE(app.has_text(".net-state", "Off"));

  // On: the node's identity and addresses.
  app.click(".net-card button", "Turn on");
  app.wait_text(".net-state", "On");
  // Differs from the string above in enabled alone: turning on must not touch the other stored
  // settings.
  EXPECT_EQ(setting("net.settings"),
            R"({"enabled":true,"discovery":false,"relay":"off","relayUrl":"relay.example","port":0})");
  const json status = app.command("net_status")["ok"];
  // Fatal, because the lines below read the node id and port as a string and a number, which would
  // throw if the node had not come up.
  ASSERT_EQ(status["state"], "online") << status.dump();
  app.wait_text(".net-device", status["nodeId"].get<std::string>());
  // The stored port is 0, so the number shown has to come from the running node's status.
  EXPECT_TRUE(app.has_text(".net-device", "UDP port " + std::to_string(status["port"].get<int>())));
  // Which addresses exist depends on the machine running the test, so both outcomes are accepted
  // as long as the dialog agrees with the status.
  if (status["addresses"].empty())
    EXPECT_TRUE(app.has_text(".net-addresses", "No network addresses yet"));
  else
    EXPECT_TRUE(app.has_text(".net-share", status["shareAddress"].get<std::string>()));
  EXPECT_TRUE(has_heading("Sync"));
  EXPECT_TRUE(has_heading("Pair a device"));

  // Sync with no devices, and the workspace that only lives here.
  app.click(".net-sync button", "Sync now");
  wait_notice("No devices to sync with yet. Pair one below.");
  EXPECT_TRUE(app.has_text(".net-sync .net-row", "Only on this device. Pair another device to sync it."));

  // A pairing code shown with its expiry and tries, then cancelled.
  app.click(".net-pair button", "Show a pairing code");
  // Waits for text as well as the element, since the code box could be drawn before its code has
  // arrived.
  app.wait_js("return !!document.querySelector('.net-pair .net-code')?.textContent");
  app.wait_text(".net-pair", "Expires in");
  app.click(".net-pair button", "Cancel");
  // Cancel brings back both pairing choices; waiting for the button keeps the next click from
  // landing on the view that is going away.
  app.wait_text(".net-pair button", "Enter a code from another device");
  app.click(".net-pair button", "Enter a code from another device");
  app.wait_text(".net-pair", "The device showing the code isn't listed under Peers yet.");
  app.click(".net-pair button", "Cancel");
  app.wait_text(".net-pair button", "Show a pairing code");
  // With no address entered, the form cannot be submitted.
  EXPECT_EQ(app.js("return document.querySelector('.net-peers button[type=submit]').disabled"), true);
  // An address whose node id is no public key is refused with the parser's text.
  app.type(".net-peers input", std::string(64, 'a') + "@127.0.0.1:47474");
  app.click(".net-peers button", "Add peer");
  wait_notice("That isn't a valid node ID (64 hex characters)", true);
  // Settings changed while on save with a restart.
  set_value(port, "1");
  app.wait_text(".net-settings button", "Save and restart");
  // Discarded rather than saved, so the node is not restarted on port 1 and stays online for the
  // screenshots.
  app.click(".net-settings button", "Discard");

  for (const std::string theme : {"midnight", "daylight"}) {
    app.command("save_settings", {{"settings", {{"osDetection", true}, {"theme", theme}}}});
    // The theme was saved by command, so the page has to load again to take it up. The reload also
    // clears away the dialog still open from the steps above.
    reload_page();
    open_network();
    app.wait_text(".net-state", "On");
    app.screenshot(output_dir() / ("network-dialog-" + theme + ".png"));
    app.click(".net-pair button", "Enter a code from another device");
    app.wait_text(".net-pair", "isn't listed under Peers yet");
    app.js("document.querySelector('.net-pair').scrollIntoView()");
    app.screenshot(output_dir() / ("network-pairing-" + theme + ".png"));
    close_dialogs();
  }

  // Off again: the sections go.
  open_network();
  app.click(".net-card button", "Turn off");
  app.wait_text(".net-state", "Off");
  EXPECT_FALSE(has_heading("Sync"));
  EXPECT_FALSE(has_heading("This device"));
  // The page dropping its sections is not enough: the program itself must report no node id once
  // networking is off.
  EXPECT_EQ(app.command("net_status")["ok"]["nodeId"], nullptr);
}

// Takes one team from creation to removal, each step relying on what the last one left: the first
// invite needs networking still off, the exposure report needs a credential and a second member,
// and leaving comes last because it ends Ana's access to the team's controls.
TEST_F(UiNetwork, TeamMembersRolesInvitesExposureAndLeaving) {
  // New team: the name is required; the team dialog opens on the new team.
  app.click(".sidebar button", "New team…");
  app.wait_text(".modal h2", "New team");
  EXPECT_EQ(app.js("return document.querySelector('.modal button[type=submit]').disabled"), true);
  app.type(".modal input", "Ops Team");
  // The name field has a maxlength and this one does not, which is how the selector skips the
  // first input.
  app.type(".modal input:not([maxlength])", "Servers of the ops group");
  app.click(".modal button", "Create team");
  wait_notice("Created Ops Team. Invite people to share it.");
  app.wait_text(".modal h2", "Ops Team");
  EXPECT_TRUE(app.has_text(".modal h2 .badge", "Admin"));
  app.wait_text(".team-members h3", "Members (1)");
  EXPECT_TRUE(app.has_text(".team-member", "Ana (you)"));
  // Ana is the only member, so no row offers a Remove button.
  EXPECT_FALSE(app.js("return !!document.querySelector('.team-member button[aria-label^=Remove]')") == true);
  const json teams = app.command("list_teams")["ok"];
  std::string team_id;
  for (const auto& t : teams)
    if (t["name"] == "Ops Team") team_id = t["teamId"];
  // Fatal, since the credential, the inserted member and the final check are all tied to this id.
  ASSERT_FALSE(team_id.empty()) << teams.dump();

  // An invite needs networking.
  app.click(".team-invites button", "Create invite link");
  wait_notice("Turn on peer networking first: the invite tells the new member how to reach you", true);
  // Turned on by command while the team dialog stays open, so the same button can be tried again
  // without losing the place.
  ASSERT_TRUE(app.command("net_configure", {{"settings", kQuietSettings}}).contains("ok"));
  // The value counts hours: 1 here is what shows as "expires in 1h" on the invite below.
  set_value(".team-invites select[aria-label=Validity]", "1");
  set_value(".team-invites select[aria-label='Role of the invited person']", "READER");
  EXPECT_TRUE(app.has_text(".team-invites .field-hint", "Connect only; changes nothing."));
  app.click(".team-invites button", "Create invite link");
  app.wait_js("return !!document.querySelector('.team-link')");
  const std::string link = value_of(".team-link");
  // The whole link has to match, so the order of its parts is fixed as well. The role is the one
  // chosen above, the space in the team's name is written as %20, and the peer part begins with a
  // node id of 64 hex digits, with anything allowed after it.
  EXPECT_TRUE(
      std::regex_match(link, std::regex("brindlecrest://invite\\?v=1&team=.*&secret=[0-9a-f]{32}&role=READER&exp=[0-9]+"
                                        "&name=Ops%20Team&from=Ana&peer=[0-9a-f]{64}.*")))
      << link;
  EXPECT_TRUE(app.has_text(".team-link-box", "This is the only time the link is shown."));
  app.click(".team-link-box button", "Copy");
  wait_notice("Invite link copied");
  app.wait_text(".team-invite", "Waiting · expires in 1h");
  EXPECT_TRUE(app.has_text(".team-invite .badge", "Reader"));
  app.click(".team-invite button", "Revoke");
  app.wait_text(".team-invite", "Revoked");
  // Revoking marks the row and keeps it. Exactly one row also shows that the attempt refused while
  // networking was off stored nothing.
  EXPECT_EQ(query(db(), "SELECT role, revoked FROM team_invites"), json::array({json::array({"READER", 1})}));

  // A second member (as a join would have added) and a credential they could read.
  ASSERT_TRUE(app.command("create_credential", {{"input",
                                                 {{"teamId", team_id},
                                                  {"name", "db password"},
                                                  {"credType", "PASSWORD"},
                                                  {"username", "postgres"},
                                                  {"password", "s3cret"}}}})
                  .contains("ok"));
  // Written straight into the database because there is no second instance here to join. The keys
  // are random bytes of the right length, 32 each, as nothing in this test has to be read with
  // them.
  query(db(),
        "INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, added_by, "
        "created_at, updated_at) VALUES ('" +
            team_id + "', 'user-bo', 'Bo', 'EDITOR', randomblob(32), randomblob(32), NULL, 1, 1)");
  // The open dialog knows nothing of the inserted row; closing it and opening it again makes it
  // load the members anew.
  close_dialogs();
  app.js_click(".sidebar button[aria-label='Team settings for Ops Team']");
  app.wait_text(".team-members h3", "Members (2)");
  EXPECT_TRUE(app.has_text(".team-invite", "Revoked"));  // the list comes back; the link does not
  EXPECT_FALSE(app.js("return !!document.querySelector('.team-link')") == true);

  // Roles.
  set_value(".team-member select[aria-label='Role of Bo']", "READER");
  wait_notice("Bo is now Reader");
  // The notice alone does not show that the list has been redrawn, so the select is checked for
  // the new role too.
  app.wait_js("return document.querySelector(\"select[aria-label='Role of Bo']\").value === 'READER'");
  EXPECT_EQ(query(db(), "SELECT role FROM team_members WHERE user_id = 'user-bo'"),
            json::array({json::array({"READER"})}));
  // Ana is the only admin, so this must be refused; the removal, rotation and invite controls used
  // below depend on her keeping the role.
  set_value(".team-member select[aria-label='Role of Ana']", "READER");
  wait_notice("A team needs at least one admin", true);

  // Removing asks first; Escape closes only the confirmation.
  app.click(".team-member button[aria-label='Remove Bo']");
  app.wait_text(".team-confirm h2", "Remove Bo?");
  app.press("Escape");
  app.wait_js("return !document.querySelector('.team-confirm')");
  EXPECT_TRUE(app.has_text(".modal h2", "Ops Team"));
  app.click(".team-member button[aria-label='Remove Bo']");
  app.click(".team-confirm button", "Remove");
  wait_notice("Bo was removed");
  app.wait_text(".team-members h3", "Members (1)");
  app.wait_text(".team-exposure", "Bo is no longer in the team.");
  EXPECT_TRUE(app.has_text(".team-exposure li", "db password"));
  // The password is still the one Bo could read, so the report lists it as open.
  EXPECT_TRUE(app.has_text(".team-exposure li", "Not changed yet"));

  // Screenshots of every dialog in a dark and a light theme.
  for (const std::string theme : {"midnight", "daylight"}) {
    app.command("save_settings", {{"settings", {{"osDetection", true}, {"theme", theme}}}});
    reload_page();
    app.js_click(".sidebar button[aria-label='Team settings for Ops Team']");
    // Seen again after a reload, so the report is kept by the program and not just held in the
    // page that did the removal.
    app.wait_text(".team-exposure", "Bo is no longer in the team.");
    app.wait_text(".team-invite", "Revoked");
    app.screenshot(output_dir() / ("team-dialog-" + theme + ".png"));
    app.click(".team-security button", "Rotate workspace key");
    app.wait_text(".team-confirm h2", "Rotate the workspace key?");
    app.screenshot(output_dir() / ("team-confirm-" + theme + ".png"));
    // Closes the confirmation and the team dialog under it, one Escape each, so no key is rotated
    // here; that happens once, after the loop.
    close_dialogs();
    app.click(".sidebar button", "New team…");
    app.wait_text(".modal h2", "New team");
    app.type(".modal input", "Design");
    app.screenshot(output_dir() / ("new-team-dialog-" + theme + ".png"));
    close_dialogs();
    app.click(".sidebar button", "Join a team…");
    app.wait_text(".modal h2", "Join a team");
    // The link has no secret and no peer, yet the summary appears: it needs only the name, role,
    // sender and expiry. The link is never sent, just shown for the screenshot.
    app.type(".modal textarea", "brindlecrest://invite?v=1&team=T&id=I&role=EDITOR&exp=4102444800000&name=Ops&from=Bo");
    app.wait_text(".join-summary", "Bo invites you to Ops as Editor, valid until ");
    app.screenshot(output_dir() / ("join-team-dialog-" + theme + ".png"));
    close_dialogs();
  }

  app.js_click(".sidebar button[aria-label='Team settings for Ops Team']");
  app.wait_text(".team-exposure", "Bo is no longer in the team.");
  app.click(".team-exposure button", "Mark as handled");
  app.wait_js("return !document.querySelector('.team-exposure')");
  // The section vanishing could be the page's doing alone, so the program is asked whether it
  // recorded the report as handled.
  EXPECT_EQ(app.command("team_exposure", {{"teamId", team_id}})["ok"]["dismissed"], true);

  // Rotation, details.
  app.click(".team-security button", "Rotate workspace key");
  app.click(".team-confirm button", "Rotate");
  wait_notice("Workspace key rotated");
  set_value(".team-about input[maxlength]", "Ops Team 2");
  app.click(".team-about button", "Save");
  wait_notice("Team details saved");
  app.wait_text(".modal h2", "Ops Team 2");
  // The new name has to reach the sidebar as well as the dialog; from here on the confirmations
  // and notices use it.
  app.wait_text(".sidebar", "Ops Team 2");

  // Leaving, then removing from this device.
  app.click(".team-security button", "Leave team");
  app.wait_text(".team-confirm h2", "Leave Ops Team 2?");
  app.click(".team-confirm button", "Leave");
  wait_notice("You left Ops Team 2");
  // Leaving does not delete the team: it stays on this device marked as removed, without its
  // security section, until the second step below.
  app.wait_text(".team-gone", "You're no longer a member of this team.");
  EXPECT_TRUE(app.has_text(".modal h2 .badge", "Removed"));
  EXPECT_FALSE(app.js("return !!document.querySelector('.team-security')") == true);
  app.click(".team-gone button", "Remove from this device");
  app.wait_text(".team-confirm h2", "Remove Ops Team 2 from this device?");
  app.click(".team-confirm button", "Remove");
  wait_notice("Ops Team 2 was removed from this device");
  // The dialog goes by itself here, with no Escape sent, as the team it showed no longer exists on
  // the device.
  app.wait_js("return !document.querySelector('.modal')");
  const json left = app.command("list_teams");
  // Fatal, because indexing a constant JSON object by a key it lacks is undefined. The loop then
  // compares ids, since the team was renamed along the way.
  ASSERT_TRUE(left.contains("ok")) << left.dump();
  for (const auto& t : left["ok"]) EXPECT_NE(t["teamId"], team_id);
}

// Goes through the refusals one at a time: text that is no invite, an expired invite, then a
// valid-looking one with networking off, which this test never turns on.
TEST_F(UiNetwork, JoiningShowsTheLinkAndItsRefusal) {
  app.click(".sidebar button", "Join a team…");
  app.wait_text(".modal h2", "Join a team");
  app.wait_js("return document.activeElement && document.activeElement.tagName === 'TEXTAREA'");
  EXPECT_EQ(app.js("return document.querySelector('.modal button[type=submit]').disabled"), true);

  // Not a link: no summary, and the native side says why.
  app.type(".modal textarea", "hello");
  // The button is disabled only while the field is empty; other text can be sent even though the
  // page finds no invite in it.
  EXPECT_FALSE(app.js("return !!document.querySelector('.join-summary')") == true);
  app.click(".modal button", "Join");
  app.wait_text(".join-error", "That isn't a Brindlecrest invite. Paste the whole brindlecrest://invite link.");

  // An expired link is named so, and still sent.
  const std::string secret(32, 'a');
  const std::string expired =
      "brindlecrest://invite?v=1&team=01HZTEAM000000000000000000.0123456789abcdef0123456789abcdef&id=X&secret=" +
      secret + "&role=EDITOR&exp=1000&name=Ops&from=Bo&peer=" + std::string(64, 'b');
  set_value(".modal textarea", expired);
  // The page judges the expiry by itself, before anything is sent. Its wording differs slightly
  // from the program's refusal below, so each check can only be met by its own side.
  app.wait_text(".join-summary.danger-text", "This invite has expired. Ask for a new one.");
  app.click(".modal button", "Join");
  app.wait_text(".join-error", "This invite expired. Ask for a new one.");

  // A readable link while networking is off.
  std::string live = expired;
  // Swaps the 8 characters of "exp=1000" for an expiry far ahead and leaves the rest alone, so the
  // different answer comes from the date.
  live.replace(live.find("exp=1000"), 8, "exp=4102444800000");
  set_value(".modal textarea", live);
  app.wait_text(".join-summary", "Bo invites you to Ops as Editor, valid until ");
  app.click(".modal button", "Join");
  app.wait_text(".join-error", "Turn on peer networking first, so you can reach the team");
  // A refusal leaves the dialog open, so the user can turn networking on and try again.
  EXPECT_TRUE(app.has_text(".modal h2", "Join a team"));
}

}  // namespace
}  // namespace bc::test::ui
