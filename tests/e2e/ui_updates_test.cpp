// The updates screen through the real window against a local HTTPS update server: the first-run
// question, a check that finds a release, its download progress, and the restart into the
// installed package (an AppImage stand-in that leaves a marker when it runs).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "e2e/ui_webdriver.hpp"
#include "support/temp_dir.hpp"
#include "support/update_server.hpp"

namespace bc::test::ui {
namespace {

namespace fs = std::filesystem;

class UiUpdates : public ::testing::Test {
protected:
  void SetUp() override {
    program = fs::path(files.path()) / "Brindlecrest.AppImage";
    UpdateServer::write(program, "#!/bin/sh\nexit 0\n");
    fs::permissions(program, fs::perms(0755));
    // The program inherits these through WebKitWebDriver, which starts it.
    ::setenv("APPIMAGE", program.c_str(), 1);
    ::setenv("BC_TEST_UPDATE_ENDPOINT", server.endpoint().c_str(), 1);
    ::setenv("BC_TEST_UPDATE_CA_FILE", server.ca_file().c_str(), 1);
    ::setenv("BC_TEST_UPDATE_PUBLIC_KEY", server.public_key_base64().c_str(), 1);
    app.emplace();
    for (const char* name :
         {"APPIMAGE", "BC_TEST_UPDATE_ENDPOINT", "BC_TEST_UPDATE_CA_FILE", "BC_TEST_UPDATE_PUBLIC_KEY"})
      ::unsetenv(name);
    if (!app->available()) GTEST_SKIP() << app->why_unavailable();
    app->launch();
    ASSERT_TRUE(app->command("accept_eula", {{"version", "1.2"}}).contains("ok"));
    ASSERT_TRUE(app->command("setup_identity", {{"password", nullptr}}).contains("ok"));
    app->js("window.__oldPage = true; location.reload()");
    app->wait_js("return !window.__oldPage && !!document.querySelector('.app .conn-list, .app .cred-page')");
  }

  UpdateServer server{60};  // the package arrives in 64 KiB pieces, 60 ms apart
  TempDir files;
  fs::path program;
  std::optional<UiApp> app;
};

TEST_F(UiUpdates, FoundReleaseDownloadsWithProgressAndRestartsIntoIt) {
  const fs::path marker = fs::path(files.path()) / "restarted";
  std::string package = "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\nexit 0\n";
  package.resize(3 * 1024 * 1024, '#');
  package += "\n";
  server.publish("stable", "1.2.0", package, "slow");

  // First run: the question about automatic checks; "Not now" stores the answer and asks nothing.
  app->wait_text(".update-prompt", "Check for updates automatically?");
  app->click(".update-prompt button", "Not now");
  app->wait_js("return !document.querySelector('.update-prompt')");
  EXPECT_EQ(app->command("update_status")["ok"]["enabled"], false);
  EXPECT_TRUE(server.requests().empty());

  // The dialog: nothing checked yet; "Check now" finds the release.
  app->click(".side-main", "Updates…");
  app->wait_text(".modal", "Brindlecrest 1.1.0");
  EXPECT_TRUE(app->has_text(".modal", "Last checked: Never"));
  app->click(".modal button", "Check now");
  app->wait_text(".modal h3", "Brindlecrest 1.2.0 is available");
  EXPECT_TRUE(app->has_text(".update-notes", "Release 1.2.0"));
  EXPECT_TRUE(app->has_text(".modal", "Downloads it, checks its signature, installs it and restarts."));
  // The sidebar names the version too.
  EXPECT_TRUE(app->has_text(".side-section .accent-text", "1.2.0"));
  EXPECT_EQ(server.requests().at(0), "/updates/linux/x86_64/1.1.0?channel=stable");

  // Install: the progress replaces the button while the package arrives.
  app->js(
      "window.__progress = []; new MutationObserver(() => {"
      "  const e = document.querySelector('.update-progress span');"
      "  if (e && window.__progress[window.__progress.length - 1] !== e.textContent) window.__progress.push(e.textContent);"
      "}).observe(document.body, {subtree: true, childList: true, characterData: true});");
  app->click(".modal button", "Install and restart");
  const json seen = app->wait_js(
      "return [...document.querySelectorAll('.update-progress span')].map(e => e.textContent)"
      ".find(t => /^Downloading… [0-9.]+ MB of 3\\.0 MB$/.test(t) && t !== 'Downloading… 0.0 MB of 3.0 MB') || null");
  EXPECT_TRUE(seen.is_string()) << seen.dump();
  EXPECT_FALSE(app->has_text(".modal button", "Install and restart"));

  // The program checkpoints, replaces the AppImage and starts it with its own arguments.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(marker)) << "the program did not restart into the installed package";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(UpdateServer::read(marker), "--automation\n");
  EXPECT_EQ(UpdateServer::read(program), package);
  const std::string log =
      UpdateServer::read(app->home() / "state" / "com.brindlecrest.desktop" / "logs" / "brindlecrest.log");
  EXPECT_NE(log.find("[INFO][brindlecrest_lib::updates] downloading update 1.2.0"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO][brindlecrest_lib::updates] installing update 1.2.0"), std::string::npos) << log;
}

TEST_F(UiUpdates, BadSignatureInstallsNothing) {
  server.publish("stable", "1.2.0", std::string(200'000, 'x'), "files", "other");
  app->click(".update-prompt button", "Turn on");
  app->wait_js("return !document.querySelector('.update-prompt') || "
               "!document.querySelector('.update-prompt').textContent.includes('automatically?')");
  ASSERT_TRUE(app->command("check_for_update").contains("ok"));
  app->click(".update-prompt button", "See what's new");
  app->wait_text(".modal h3", "Brindlecrest 1.2.0 is available");
  app->click(".modal button", "Install and restart");
  app->wait_text(".notice.error", "Couldn't download the update: ");
  // The button comes back and nothing was replaced.
  app->wait_text(".modal button", "Install and restart");
  EXPECT_EQ(UpdateServer::read(program), "#!/bin/sh\nexit 0\n");
}

}  // namespace
}  // namespace bc::test::ui
