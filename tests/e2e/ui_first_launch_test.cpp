// First launch through the real window: the agreement gate, the identity setup card, and a quiet
// log at the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/ui_process.hpp"
#include "e2e/ui_webdriver.hpp"

namespace bc::test::ui {
namespace {

TEST(UiFirstLaunch, AgreementDeclineBackThenSetupWithoutMasterPassword) {
  UiApp app;
  if (!app.available()) GTEST_SKIP() << app.why_unavailable();
  app.launch();

  app.wait_text("h1", "Brindlecrest license agreement");
  const std::string box = "input[type=checkbox]";
  EXPECT_EQ(app.js("return [...document.querySelectorAll('button')].find(b => b.textContent === 'Continue').disabled"),
            true);
  app.click(box);
  EXPECT_EQ(app.js("return [...document.querySelectorAll('button')].find(b => b.textContent === 'Continue').disabled"),
            false);

  // Decline shows the warning in place of the box; Back brings the box back, still ticked.
  app.click("button", "Decline");
  app.wait_text("p", "Brindlecrest can only be used under this agreement.");
  EXPECT_EQ(app.js("return document.querySelector('input[type=checkbox]') === null"), true);
  app.click("button", "Back");
  app.wait_js("return !!document.querySelector('input[type=checkbox]')");
  EXPECT_EQ(app.js("return document.querySelector('input[type=checkbox]').checked"), true);
  app.click("button", "Continue");

  // No Secret Service on this bus: the first-launch card asks for a master password.
  app.wait_text("h1", "Protect your identity");
  const std::string set_button =
      "return [...document.querySelectorAll('button')].find(b => b.textContent === 'Set master password').disabled";
  app.type("input[placeholder='Master password (8+ characters)']", "seven77");
  app.type("input[placeholder='Confirm']", "seven77");
  EXPECT_EQ(app.js(set_button), true) << "a 7-character password must not be accepted";
  app.type("input[placeholder='Master password (8+ characters)']", "8");
  EXPECT_EQ(app.js(set_button), true) << "the confirmation differs";
  EXPECT_TRUE(app.has_text("p", "The passwords don't match."));
  app.type("input[placeholder='Confirm']", "8");
  EXPECT_EQ(app.js(set_button), false) << "8 equal characters enable it";

  app.screenshot(output_dir() / "first-launch-setup-dark.png");
  app.click("button", "Continue without a master password");
  app.wait_js("return !document.querySelector('.gate')");

  // The identity exists now, stored without a password, and the agreement stays accepted.
  json status = app.command("key_status");
  EXPECT_EQ(status["ok"]["state"], "unlocked") << status.dump();
  json accepted = app.command("get_eula_acceptance");
  EXPECT_EQ(accepted["ok"], "1.2") << accepted.dump();
  json profile = app.command("get_profile");
  EXPECT_EQ(profile["ok"]["storage"], "file") << profile.dump();

  // A restart goes straight past both gates.
  app.relaunch();
  app.wait_js("return !!document.querySelector('.app, .loading')");
  EXPECT_FALSE(app.has_text("h1", "license agreement"));
  EXPECT_FALSE(app.has_text("h1", "Protect your identity"));

  // That was a healthy start: the identity unlocked at once, peer networking turned off, automatic
  // update checks not decided yet (so none asked). Once the main window is shown and the page's own update-status call has
  // been answered (by the time a second one is: both answer at once), the program ends; the log
  // of this run (each run begins a fresh file) holds no error and no warning.
  app.wait_js("return !!document.querySelector('.app .conn-list, .app .cred-page')");
  app.command("update_status");
  // Ended by SIGTERM, the program takes its normal exit path and writes out the rest of its log.
  const auto pid = program_pid(app.home());
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  for (int i = 0; i < 300 && process_alive(*pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(process_alive(*pid));
  const std::string log =
      read_proc_file(app.home() / "state" / "com.brindlecrest.desktop" / "logs" / "brindlecrest.log");
  EXPECT_NE(log.find("[INFO][brindlecrest_lib] identity: Unlocked\n"), std::string::npos) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("][ERROR]["), std::string::npos) << line;
    EXPECT_EQ(line.find("][WARN]["), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace bc::test::ui
