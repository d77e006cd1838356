// Two instances of the real program (two data directories), reaching each other on loopback only:
// a team invite pasted on B and joined, a team connection made on A arriving on B, B removed with
// the exposure report on A; and adding B to A by address, pairing B with the code A shows, then
// both syncing as devices of one user, a team of A's included. LAN discovery and relays stay off,
// and every address either side dials is 127.0.0.1.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "e2e/ui_webdriver.hpp"

namespace bc::test::ui {
namespace {

const json kQuietOn = {{"enabled", true}, {"discovery", false}, {"relay", "off"}, {"relayUrl", ""}, {"port", 0}};

// One instance: past the gates, with a display name and networking on through its dialog.
struct Instance {
  UiApp app;
  std::string name;

  bool start(const std::string& display_name) {
    name = display_name;
    if (!app.available()) return false;
    app.launch();
    EXPECT_TRUE(app.command("accept_eula", {{"version", "1.2"}}).contains("ok"));
    EXPECT_TRUE(app.command("setup_identity", {{"password", nullptr}}).contains("ok"));
    EXPECT_TRUE(app.command("configure_updates", {{"enabled", false}, {"channel", "stable"}}).contains("ok"));
    EXPECT_TRUE(app.command("update_profile", {{"displayName", name}}).contains("ok"));
    // Quiet settings first (no discovery, no relay, any port), then "Turn on" in the dialog.
    EXPECT_TRUE(app.command("net_configure", {{"settings", {{"enabled", false}, {"discovery", false}, {"port", 0}}}})
                    .contains("ok"));
    reload_page();
    open_network();
    app.click(".net-card button", "Turn on");
    app.wait_text(".net-state", "On");
    close_dialogs();
    return true;
  }

  void reload_page() {
    app.js("window.__oldPage = true; location.reload()");
    app.wait_js("return !window.__oldPage && !!document.querySelector('.app .conn-list, .app .cred-page')");
  }

  void open_network() {
    app.click(".sidebar button", "Network & peers…");
    app.wait_text(".modal h2", "Network & peers");
    app.wait_js("return !!document.querySelector('.net-state')");
  }

  void close_dialogs() {
    // One Escape per dialog; a dialog takes keys again once its confirmation has gone.
    for (int i = 0; i < 20 && app.js("return !!document.querySelector('.modal')") == true; ++i) {
      app.press("Escape");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    app.wait_js("return !document.querySelector('.modal')");
  }

  json status() { return app.command("net_status")["ok"]; }

  // This node's address on loopback: its node id at 127.0.0.1 and its UDP port.
  std::string loopback_address() {
    const json s = status();
    return s["nodeId"].get<std::string>() + "@127.0.0.1:" + std::to_string(s["port"].get<int>());
  }

  void set_value(const std::string& css, const std::string& value) {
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
    return v.is_string() ? v.get<std::string>() : std::string();
  }

  // A connection made through the command, in `team_id` (none: the Personal workspace).
  void add_connection(const std::string& conn_name, const std::string& host, const std::string& team_id = {}) {
    json input = {{"name", conn_name}, {"host", host}, {"port", 22}, {"notes", ""}};
    if (!team_id.empty()) input["teamId"] = team_id;
    EXPECT_TRUE(app.command("create_connection", {{"input", input}}).contains("ok")) << conn_name;
  }

  // A team made in the "New team" dialog, whose settings stay open; its id.
  std::string create_team(const std::string& team) {
    app.click(".sidebar button", "New team…");
    app.wait_text(".modal h2", "New team");
    app.type(".modal input", team);
    app.click(".modal button", "Create team");
    app.wait_text(".team-members h3", "Members (1)");
    const json teams = app.command("list_teams");
    for (const auto& t : teams["ok"])
      if (t["name"] == team) return t["teamId"];
    ADD_FAILURE() << "no team " << team << " in " << teams.dump();
    return {};
  }

  // A new invite link from the open team settings, naming this node at its loopback address (the
  // link names it by the addresses it knows of itself). The dialogs are closed afterwards.
  std::string invite_link() {
    app.click(".team-invites button", "Create invite link");
    app.wait_js("return !!document.querySelector('.team-link')");
    const std::string link = value_of(".team-link");
    close_dialogs();
    const auto peer_at = link.find("&peer=");
    EXPECT_NE(peer_at, std::string::npos) << link;
    if (peer_at == std::string::npos) return link;
    return link.substr(0, peer_at) + "&peer=" + std::regex_replace(loopback_address(), std::regex("@"), "%40");
  }

  // Pastes `link` in "Join a team": its summary shows, then "Join" is pressed.
  void paste_invite(const std::string& link, const std::string& summary) {
    app.click(".sidebar button", "Join a team…");
    app.wait_text(".modal h2", "Join a team");
    set_value(".modal textarea", link);
    app.wait_text(".join-summary", summary);
    app.click(".modal button", "Join");
  }

  // "Sync now" in the network dialog, until its notice says how it went; the dialogs close.
  void sync_now(const std::string& notice = "Synced with 1 device") {
    open_network();
    app.click(".net-sync button", "Sync now");
    app.wait_text(".notice", notice);
    close_dialogs();
  }

  ~Instance() {
    if (app.available()) app.command("net_configure", {{"settings", {{"enabled", false}, {"discovery", false}}}});
  }
};

// The reason a test must wait for commands of this build, or empty when they are all there.
std::string missing_commands(UiApp& app, const std::vector<std::pair<std::string, json>>& probes) {
  for (const auto& [cmd, args] : probes) {
    const json r = app.command(cmd, args);
    const std::string text = r.value("error", std::string());
    if (text == cmd + " is not available in this version yet") return text;
  }
  return {};
}

class UiNetworkPeers : public ::testing::Test {
protected:
  void SetUp() override {
    if (!a.app.available()) GTEST_SKIP() << a.app.why_unavailable();
    ASSERT_TRUE(a.start("Ana"));
    ASSERT_TRUE(b.start("Ben"));
  }

  Instance a, b;
};

TEST_F(UiNetworkPeers, InviteJoinSyncAndRemoveWithExposureReport) {
  // A: a team with a credential, and an invite for B.
  const std::string team_id = a.create_team("Shared Ops");
  ASSERT_FALSE(team_id.empty());
  ASSERT_TRUE(a.app
                  .command("create_credential", {{"input",
                                                  {{"teamId", team_id},
                                                   {"name", "deploy key pass"},
                                                   {"credType", "PASSWORD"},
                                                   {"username", "deploy"},
                                                   {"password", "hunter2"}}}})
                  .contains("ok"));
  const std::string link = a.invite_link();

  // B: paste and join.
  b.paste_invite(link, "Ana invites you to Shared Ops as Editor, valid until ");
  b.app.wait_text(".notice", "You joined Shared Ops");
  b.app.wait_js("return !document.querySelector('.modal')");
  b.app.wait_text(".sidebar", "Shared Ops");

  // A: the invite is used; a team connection made now reaches B with B's next sync.
  a.app.js_click(".sidebar button[aria-label='Team settings for Shared Ops']");
  a.app.wait_text(".team-members h3", "Members (2)");
  a.app.wait_text(".team-invite", "Joined: Ben");
  a.close_dialogs();
  a.add_connection("team-web-01", "10.9.8.7", team_id);
  b.sync_now();
  b.app.wait_text(".conn-list", "team-web-01");

  // A removes B: the credential B could read is listed to be changed.
  a.app.js_click(".sidebar button[aria-label='Team settings for Shared Ops']");
  a.app.click(".team-member button[aria-label='Remove Ben']");
  a.app.click(".team-confirm button", "Remove");
  a.app.wait_text(".notice", "Ben was removed");
  a.app.wait_text(".team-exposure", "Ben is no longer in the team.");
  EXPECT_TRUE(a.app.has_text(".team-exposure li", "deploy key pass"));
  a.app.screenshot(output_dir() / "team-exposure-after-removal.png");
}

TEST_F(UiNetworkPeers, AddByAddressAndPairWithTheCodeShown) {
  const std::string why = missing_commands(
      b.app,
      {{"add_peer", {{"address", std::string(64, '0')}}},
       {"pair_device",
        {{"nodeId", std::string(64, '0')}, {"code", "AAAA-AAAA-AAAA"}, {"keepData", true}, {"password", nullptr}}}});
  if (!why.empty()) GTEST_SKIP() << "waits for the peer and pairing commands: " << why;

  // A adds B by its loopback address and reaches it at once.
  a.open_network();
  a.app.type(".net-peers input", b.loopback_address());
  a.app.click(".net-peers button", "Add peer");
  a.app.wait_text(".notice", "Connected to Ben");
  a.app.wait_text(".net-peer", "Ben");
  EXPECT_TRUE(a.app.has_text(".net-peer .badge", "Not paired"));
  EXPECT_TRUE(a.app.has_text(".net-peer .badge", "Manual"));

  // B learnt A from that contact; A shows a code and B enters it.
  b.open_network();
  b.app.wait_text(".net-peer", "Ana");
  a.app.click(".net-pair button", "Show a pairing code");
  a.app.wait_js("return !!document.querySelector('.net-code')");
  const std::string code = a.app.js("return document.querySelector('.net-code').textContent").get<std::string>();
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}"))) << code;
  EXPECT_TRUE(a.app.has_text(".net-code-box", "Expires in "));
  b.app.click(".net-pair button", "Enter a code from another device");
  b.app.wait_js("return !!document.querySelector('.net-pair select')");
  EXPECT_NE(
      b.app.js("return document.querySelector('.net-pair select option').textContent").get<std::string>().find("Ana"),
      std::string::npos);
  b.app.type(".net-code-input", code);
  b.app.click(".net-pair button", "Pair");
  b.app.wait_text(".notice", "Paired: this device is now Ana's.");
  a.app.wait_text(".net-code-box", "Paired with Ben. It now uses your identity and syncs with this device.");
  EXPECT_EQ(a.app.command("get_profile")["ok"]["userId"], b.app.command("get_profile")["ok"]["userId"]);

  EXPECT_TRUE(b.app.has_text(".net-peer .badge", "Your device"));
  a.close_dialogs();
  b.close_dialogs();

  // B knew A only from A's contact, and adopting restarted B's node: B keeps A where the pairing
  // reached it, so a connection A makes now arrives with B's sync.
  a.add_connection("mine-01", "10.1.1.1");
  b.sync_now();
  b.app.wait_text(".conn-list", "mine-01");
  // A reaches B's restarted node too, on the port B had: a connection of B's arrives on A.
  b.add_connection("laptop-01", "10.1.1.2");
  a.sync_now();
  a.app.wait_text(".conn-list", "laptop-01");
  b.open_network();
  b.app.wait_text(".net-peer", "Ana");
  EXPECT_TRUE(b.app.has_text(".net-peer .badge", "Manual"));
  b.app.js("document.querySelector('.net-peer').scrollIntoView({block: 'center'})");
  b.app.screenshot(output_dir() / "network-paired-device.png");
  b.close_dialogs();

  // A team A makes reaches B as one of A's own devices, with its connections: B is no member of
  // its own, so an invite of A's is refused there (teammates join as in the test above).
  const std::string team_id = a.create_team("Shared Ops");
  ASSERT_FALSE(team_id.empty());
  a.add_connection("team-web-01", "10.9.8.7", team_id);
  const std::string link = a.invite_link();
  b.sync_now();
  b.app.wait_text(".sidebar", "Shared Ops");
  b.app.js_click(".sidebar button[aria-label='Team settings for Shared Ops']");
  b.app.wait_text(".team-members h3", "Members (1)");
  b.close_dialogs();
  b.app.wait_text(".conn-list", "team-web-01");
  b.paste_invite(link, "Ana invites you to Shared Ops as Editor, valid until ");
  b.app.wait_text(".join-error", "That invite is from one of your own devices");
  b.close_dialogs();
}

}  // namespace
}  // namespace bc::test::ui
