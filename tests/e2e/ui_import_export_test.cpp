// Import and export through the real window: an OpenSSH configuration in the user's home is
// previewed from the dialog (duplicates left unchosen, warnings shown), imported with an extra tag,
// and its connections appear in the list with their jump host linked; then the list is exported
// through the save dialog.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/ui_webdriver.hpp"

namespace bc::test::ui {
namespace {

class UiImportExport : public ::testing::Test {
protected:
  void SetUp() override {
    if (!app.available()) GTEST_SKIP() << app.why_unavailable();
    app.launch();
    ASSERT_TRUE(app.command("accept_eula", {{"version", "1.2"}}).contains("ok"));
    ASSERT_TRUE(app.command("setup_identity", {{"password", nullptr}}).contains("ok"));
  }

  void reload_page() {
    app.js("window.__oldPage = true; location.reload()");
    app.wait_js("return !window.__oldPage && !!document.querySelector('.app .conn-list')");
  }

  json connection_named(const std::string& name) {
    json list = app.command("list_connections");
    for (const auto& c : list["ok"])
      if (c["name"] == name) return c;
    return json();
  }

  UiApp app;
};

TEST_F(UiImportExport, PreviewAndApplyAnOpenSshConfigurationThenExport) {
  const auto ssh_dir = app.home() / ".ssh";
  std::filesystem::create_directories(ssh_dir);
  std::ofstream(ssh_dir / "config") << "Host bastion\n  HostName bastion.example\n  User jump\n"
                                       "Host web-1\n  HostName 10.0.0.5\n  ProxyJump bastion\n"
                                       "Host old\n  HostName old.example\n  Port 2222\n"
                                       "Match host x\n  User nobody\n";
  ASSERT_TRUE(app.command("create_connection",
                          {{"input", {{"name", "Old one"}, {"host", "OLD.example"}, {"port", 2222}, {"notes", ""}}}})
                  .contains("ok"));
  reload_page();

  app.click(".sidebar button", "Import / Export");
  app.wait_text(".modal-body", "Bring your existing connections over.");
  // The default file is offered and previewed as it stands.
  app.wait_text(".ie-source", (ssh_dir / "config").string());
  app.click(".ie-source button", "Use this file");
  app.wait_text(".ie-preview-head", "3 connections found");
  EXPECT_TRUE(app.has_text(".ie-preview-head", "1 already exist"));
  EXPECT_TRUE(app.has_text(".ie-warnings", "`Match` blocks are not imported"));
  EXPECT_TRUE(app.has_text(".ie-row", "10.0.0.5 via bastion"));
  // The duplicate starts unchosen: the button counts the other two.
  app.wait_text(".row-actions button", "Import 2");
  app.type("input[aria-label='Add tags to all']", "source:ssh");
  app.click(".row-actions button", "Import 2");
  app.wait_text(".ie-summary", "Imported 2 connections");
  app.wait_text(".notice", "Imported 2 connections");
  app.click(".row-actions button", "Done");

  // The connections are in the list, with the jump host linked and the extra tag on both.
  app.wait_text(".conn-list", "web-1");
  EXPECT_TRUE(app.has_text(".conn-list", "bastion"));
  const json web = connection_named("web-1"), bastion = connection_named("bastion");
  ASSERT_TRUE(web.is_object() && bastion.is_object());
  EXPECT_EQ(web["jumpHostId"], bastion["id"]);
  EXPECT_EQ(web["tagIds"].size(), 1u);
  EXPECT_EQ(web["tagIds"], bastion["tagIds"]);
  EXPECT_EQ(bastion["username"], "jump");

  // Export every connection through the save dialog.
  const auto out = app.home() / "export.ssh_config";
  app.click(".sidebar button", "Import / Export");
  app.click(".ie-tabs button", "Export");
  app.click(".ie-source", "OpenSSH config");
  ASSERT_TRUE(app.command("__test_dialog_answer", {{"answer", out.string()}}).contains("ok"));
  app.click(".row-actions button", "Export 3 connections");
  app.wait_text(".notice", "Exported 3 connections");
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Host web-1\n    HostName 10.0.0.5\n    ProxyJump bastion\n    # tags: source:ssh\n"),
            std::string::npos)
      << text.str();
}

}  // namespace
}  // namespace bc::test::ui
