// First launch through the real window: the agreement gate and the identity setup card.
#include <gtest/gtest.h>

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
}

}  // namespace
}  // namespace bc::test::ui
