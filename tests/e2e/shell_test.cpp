// The real program under Xvfb: its window, the command bridge from the page, ordered delivery of
// events and channel messages, the exit sequence on SIGTERM, and a start-up that must fail.
#include <gtest/gtest.h>

#include <fstream>

#include "support/e2e.hpp"

namespace bc::test::e2e {
namespace {

TEST(ShellE2E, WindowBridgeAndCleanExit) {
  App app;
  ASSERT_TRUE(app.has_session());

  EXPECT_EQ(app.title(), "Brindlecrest");
  const Json rect = app.window_rect();
  EXPECT_EQ(rect.value("width", 0), 1320);
  EXPECT_EQ(rect.value("height", 0), 820);
  // The window cannot be made smaller than 960 by 560.
  app.set_window_rect(500, 300);
  const Json small = app.window_rect();
  EXPECT_GE(small.value("width", 0), 960);
  EXPECT_GE(small.value("height", 0), 560);

  // A command round-trips from the page; member order is the command's own.
  auto settings = app.invoke("get_settings");
  ASSERT_TRUE(settings) << settings.error().display();
  EXPECT_EQ(settings->dump(), R"({"osDetection":true,"theme":"midnight"})");
  auto accepted = app.invoke("accept_eula", {{"version", " 2024-06 "}});
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(app.invoke("get_eula_acceptance").value_or("?"), Json("2024-06"));
  // Refusals reject the promise with the error's display text.
  EXPECT_EQ(app.invoke("List_tags").error().display(), "Command List_tags not found");
  EXPECT_EQ(app.invoke("log_message", {{"level", "warn"}}).error().display(),
            "command log_message missing required key message");
  // Navigation away from the embedded page is refused.
  app.execute("location.href = 'https://example.invalid/';");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app.webdriver("GET", "/url"), "bc-app://localhost/index.html");

  EXPECT_EQ(app.stop(), 0);
  // The exit sequence checkpointed the WAL into the database.
  const auto wal = app.db_file().string() + "-wal";
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
  EXPECT_EQ(app.log_text().find("panic"), std::string::npos) << app.log_text();
  EXPECT_NE(app.log_text().find("[INFO][brindlecrest_lib] Brindlecrest 1.1.0 starting on linux"), std::string::npos);
}

TEST(ShellE2E, EventsAndChannelMessagesArriveInOrder) {
  App app;
  ASSERT_TRUE(app.has_session());
  // Native side, from a runtime thread: for i < count an event, a JSON message and a binary message
  // of (i % 4 + 1) bytes of value i % 256, then the answer.
  const Json log = app.execute_async(R"JS(
    const done = arguments[0];
    const seen = [];
    window.__bcEvent = (name, payload) => seen.push(`e:${name}:${payload.i}`);
    window.__bcChannel = (id, m) => seen.push(m instanceof Uint8Array
        ? `b:${id}:${m.length}:${Array.from(m).join('.')}` : `j:${id}:${m.i}`);
    window.webkit.messageHandlers.bridge.postMessage({cmd: '__test_emit', args: {count: 300, channel: 7}})
      .then(() => done(seen), (e) => done(String(e)));)JS");
  ASSERT_TRUE(log.is_array()) << log.dump();
  ASSERT_EQ(log.size(), 900u);
  for (int i = 0; i < 300; ++i) {
    const int n = i % 4 + 1;
    std::string bytes;
    for (int k = 0; k < n; ++k) bytes += (k ? "." : "") + std::to_string(i % 256);
    EXPECT_EQ(log[3 * i], "e:data-changed:" + std::to_string(i));
    EXPECT_EQ(log[3 * i + 1], "j:7:" + std::to_string(i));
    EXPECT_EQ(log[3 * i + 2], "b:7:" + std::to_string(n) + ":" + bytes);
  }
  EXPECT_EQ(app.stop(), 0);
}

TEST(ShellE2E, UnreadableDatabaseEndsStartUp) {
  AppOptions options;
  options.webdriver = false;
  options.prepare = [](const std::filesystem::path& data) {
    std::ofstream(data / "brindlecrest.db", std::ios::binary) << std::string(8192, 'G') << "not a database";
  };
  App app(options);
  const auto status = app.wait_exit(60s);
  ASSERT_TRUE(status) << "the program kept running";
  EXPECT_EQ(*status, 128 + SIGABRT);
  const auto log = app.log_text();
  EXPECT_NE(log.find("[ERROR][brindlecrest_lib] could not open the database in " + app.data_dir().string() + ": "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[ERROR][brindlecrest_lib] panic: "), std::string::npos) << log;
}

}  // namespace
}  // namespace bc::test::e2e
