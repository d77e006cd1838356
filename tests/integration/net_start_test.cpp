// Starting peer networking reads the device's stored network settings: turned off (the default)
// or without an unlocked identity the node stays off and nothing is logged, so an ordinary start
// is quiet; only a start that was asked for and cannot happen is an error.
#include <gtest/gtest.h>

#include <mutex>

#include "net/network.hpp"
#include "net/settings.hpp"
#include "support/app_fixture.hpp"
#include "support/log_capture.hpp"
#include "util/notifier.hpp"

namespace bc::test {
namespace {

TEST(NetSettingsTest, ReadsTheStoredRecord) {
  const net::NetSettings defaults;
  const auto with = [&](auto change) {
    net::NetSettings s = defaults;
    change(s);
    return std::optional(s);
  };
  const std::optional<net::NetSettings> invalid;
  const std::pair<std::string, std::optional<net::NetSettings>> cases[] = {
      {"{}", defaults},
      {R"( {"enabled":true} )", with([](auto& s) { s.enabled = true; })},
      {R"({"enabled":true,"colour":{"r":[1,2]}})", with([](auto& s) { s.enabled = true; })},
      {R"({"discovery":false,"relay":"custom","relayUrl":"https://relay.example","port":0})", with([](auto& s) {
         s.discovery = false;
         s.relay = net::RelayMode::Custom;
         s.relay_url = "https://relay.example";
         s.port = 0;
       })},
      {R"({"relay":{"public":null},"port":65535})", with([](auto& s) {
         s.relay = net::RelayMode::Public;
         s.port = 65535;
       })},
      // One bad member spoils the whole record.
      {R"({"enabled":true,"port":70000})", invalid},
      {R"({"enabled":true,"port":-1})", invalid},
      {R"({"enabled":true,"port":1.5})", invalid},
      {R"({"enabled":true,"enabled":false})", invalid},
      {R"({"enabled":null})", invalid},
      {R"({"enabled":"true"})", invalid},
      {R"({"relay":"Public"})", invalid},
      {R"({"relay":{"custom":1}})", invalid},
      {R"({"relay":{"off":null,"public":null}})", invalid},
      {R"({"relay":{}})", invalid},
      {R"({"enabled":true} x)", invalid},
      {R"([true])", invalid},
      {"", invalid},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(net::read_settings(text), want) << text;
}

class NetStartTest : public AppTest {
protected:
  NetStartTest() {
    notifier = std::make_shared<ChangeNotifier>([this](std::string_view event, const json&) {
      std::lock_guard lock(mu);
      events.emplace_back(event);
    });
    state->net = std::make_shared<net::Network>(state->db, state->vault, notifier);
  }

  // Starts the node and answers the state it was left in, with its error text.
  std::string start() {
    (void)state->runtime->block_on(net::start(*state->net));
    const auto status = state->net->status();
    return std::string(net::to_string(status.state)) + (status.error ? ": " + *status.error : "");
  }

  std::shared_ptr<ChangeNotifier> notifier;
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(NetStartTest, StaysOffAndQuietUnlessTurnedOnAndUnlocked) {
  LogCapture logs;
  // Locked: off whatever the settings say.
  EXPECT_EQ(start(), "off");
  set_setting(net::kSettingsKey, R"({"enabled":true})");
  EXPECT_EQ(start(), "off");

  unlock();
  struct Case {
    const char* stored;  // nullptr: no row
    std::string state;
  };
  const Case off[] = {{nullptr, "off"}, {R"({"enabled":false})", "off"}, {R"({"enabled":true,"port":70000})", "off"}};
  for (const auto& c : off) {
    if (c.stored)
      set_setting(net::kSettingsKey, c.stored);
    else
      exec("DELETE FROM app_settings WHERE key = ?", net::kSettingsKey);
    EXPECT_EQ(start(), c.state) << (c.stored ? c.stored : "no row");
  }
  EXPECT_TRUE(logs.lines("brindlecrest_lib::net").empty());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(events, std::vector<std::string>(5, "network-changed"));  // every start tells the page
  }

  // Turned on and unlocked: this build has no peer node, and says so.
  set_setting(net::kSettingsKey, R"({"enabled":true})");
  EXPECT_EQ(start(), "error: peer networking is not available in this version yet");
  EXPECT_EQ(logs.lines("brindlecrest_lib::net"),
            std::vector<std::string>{
                "brindlecrest_lib::net|error|could not start peer networking: peer networking is not available in "
                "this version yet"});
}

}  // namespace
}  // namespace bc::test
