// The core's own commands through the real command table: the user agreement record, the log
// bridge, settings; and change signing's wake-up of the sync scheduler.
#include <gtest/gtest.h>

#include "commands/core.hpp"
#include "lib/sign.hpp"
#include "net/network.hpp"
#include "support/app_fixture.hpp"
#include "support/log_capture.hpp"
#include "util/notifier.hpp"

namespace bc::test {
namespace {

class CoreCommandsTest : public AppTest {};

TEST_F(CoreCommandsTest, AgreementRecord) {
  EXPECT_EQ(call("get_eula_acceptance").value_or("?"), json(nullptr));
  LogCapture logs;
  ASSERT_TRUE(call("accept_eula", {{"version", " \t2024-06\u3000 "}}));
  EXPECT_EQ(call("get_eula_acceptance").value_or("?"), json("2024-06"));
  EXPECT_EQ(logs.lines("brindlecrest_lib::commands"),
            std::vector<std::string>{"brindlecrest_lib::commands|info|license agreement 2024-06 accepted"});

  // 32 bytes pass; 33 bytes (also as 11 three-byte characters) and blank text are refused, and the
  // stored record stays.
  ASSERT_TRUE(call("accept_eula", {{"version", std::string(32, 'v')}}));
  std::string three_byte;
  for (int i = 0; i < 11; ++i) three_byte += "\u20ac";
  for (const std::string& bad : {std::string(33, 'v'), three_byte, std::string("   "), std::string()}) {
    EXPECT_EQ(error_text(call("accept_eula", {{"version", bad}})), "Unknown license agreement version") << bad;
  }
  EXPECT_EQ(call("get_eula_acceptance").value_or("?"), json(std::string(32, 'v')));
}

// The version is the page's text: in the log it can neither start a line of its own nor pass a
// written-out "\n" off as the escape of a line break, and controls are shown, not obeyed.
TEST_F(CoreCommandsTest, AgreementVersionIsLoggedVisible) {
  LogCapture logs;
  const std::pair<std::string, std::string> cases[] = {
      {"1\n[ERROR][x] forged", "1\\n[ERROR][x] forged"},
      {"1\\n[ERROR][x] forged", "1\\\\n[ERROR][x] forged"},
      {"2\r\t\x1b[2J\x7f\u0085\u202eend", "2\\r\\t\\x1b[2J\\x7f\\u{85}\\u{202e}end"},
  };
  for (const auto& [version, shown] : cases) ASSERT_TRUE(call("accept_eula", {{"version", version}})) << version;
  std::vector<std::string> want;
  for (const auto& [version, shown] : cases)
    want.push_back("brindlecrest_lib::commands|info|license agreement " + shown + " accepted");
  EXPECT_EQ(logs.lines("brindlecrest_lib::commands"), want);
}

TEST_F(CoreCommandsTest, LogBridge) {
  LogCapture logs;
  struct Case {
    const char* level;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {"warn", "disk full", "ui|warning|disk full"},
      {"error", "boom", "ui|error|boom"},
      {"WARN", "loud", "ui|info|loud"},
      {"warning", "w", "ui|info|w"},
      {"", "empty level", "ui|info|empty level"},
      // A message can never start a line of its own in the log.
      {"info", "a\nb\r[2025-01-01][00:00:00][ERROR][brindlecrest_lib] forged\x1b[0m\u2028",
       "ui|info|a\\nb\\r[2025-01-01][00:00:00][ERROR][brindlecrest_lib] forged\\x1b[0m\\u{2028}"},
  };
  for (const auto& c : cases) ASSERT_TRUE(call("log_message", {{"level", c.level}, {"message", c.message}}));
  const auto lines = logs.lines("ui");
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].line);
}

TEST(UiLogTextTest, KeepsTheFirst2000Characters) {
  EXPECT_EQ(commands::ui_log_text(std::string(2500, 'a')), std::string(2000, 'a'));
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "\U0001F600";  // four bytes each
  EXPECT_EQ(commands::ui_log_text(wide), wide);
  EXPECT_EQ(commands::ui_log_text(wide + "x"), wide);
}

TEST_F(CoreCommandsTest, SettingsRoundTrip) {
  EXPECT_EQ(call("get_settings").value_or("?").dump(), R"({"osDetection":true,"theme":"midnight"})");
  auto saved = call("save_settings", {{"settings", {{"osDetection", false}, {"theme", "paper"}}}});
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(saved->dump(), R"({"osDetection":false,"theme":"paper"})");
  EXPECT_EQ(call("get_settings").value_or("?").dump(), R"({"osDetection":false,"theme":"paper"})");
  EXPECT_EQ(error_text(call("save_settings", {{"settings", {{"theme", "x"}}}})),
            "invalid args `settings` for command `save_settings`: missing field `osDetection`");
}

TEST_F(CoreCommandsTest, SigningWakesTheSchedulerOnlyWhenOperationsWereStored) {
  auto notifier = std::make_shared<ChangeNotifier>();
  state->net = std::make_shared<net::Network>(state->db, state->vault, notifier);
  auto& trigger = state->net->sync->trigger;

  // Locked vault: nothing is signed, nothing wakes.
  state->runtime->block_on(sign_changes(*state));
  EXPECT_FALSE(trigger.has_permit());

  // Unlocked: the seeded outbox becomes operations; two signings leave one stored wake-up.
  unlock();
  state->runtime->block_on(sign_changes(*state));
  EXPECT_TRUE(trigger.has_permit());
  exec("UPDATE teams SET name = 'Renamed' WHERE team_id = ?", personal);
  state->runtime->block_on(sign_changes(*state));
  state->runtime->block_on(trigger.wait());
  EXPECT_FALSE(trigger.has_permit());

  // Nothing new in the outbox: no wake-up.
  state->runtime->block_on(sign_changes(*state));
  EXPECT_FALSE(trigger.has_permit());
}

}  // namespace
}  // namespace bc::test
