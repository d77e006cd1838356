// Every registered command called with malformed arguments, through the same path as the page's
// calls (argument text read by read_args, then dispatch): missing keys, bodies of the wrong shape,
// every argument name the commands read given a value of the wrong type, oversized and
// control-character strings, and nesting past the bound. No call may crash or hang; a call whose
// arguments have the wrong types is refused with a validation error; and no refusal repeats a
// value it was given (arguments carry passwords and keys).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/identity_app.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// Marks each string value so that a refusal repeating one can be found.
std::string mark(int n) { return "VALUE-MARK-" + std::to_string(n) + "-END"; }

// The argument names the commands read, from their sources: every name given to a getter of
// the argument decoder (args.str("name"), args.opt_integer("name"), ...).
std::set<std::string> argument_names() {
  std::set<std::string> out;
  const std::regex getter(
      R"(\.(str|opt_str|opt_secret|str_list|opt_str_list|boolean|opt_boolean|integer|opt_integer|term_size|channel|value)\(\s*"([A-Za-z0-9_]+)\")");
  for (const auto& entry : std::filesystem::directory_iterator(std::string(BC_SOURCE_DIR) + "/src/commands")) {
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    for (std::sregex_iterator it(text.begin(), text.end(), getter), end; it != end; ++it) out.insert((*it)[2]);
  }
  return out;
}

struct Case {
  std::string what;
  std::string text;          // the argument text as the page sends it
  bool wrong_types = false;  // every argument present has the wrong type: a refusal is certain
};

std::vector<Case> cases(const std::set<std::string>& names) {
  std::vector<Case> out;
  out.push_back({"no arguments", "{}"});
  for (const char* body : {"[]", "\"text\"", "42", "true", "null", "[{\"a\":1}]"})
    out.push_back({std::string("a body of the wrong shape: ") + body, body});

  // Every name at once with a value of one wrong type.
  auto every = [&](const json& value) {
    json o = json::object();
    for (const auto& n : names) o[n] = value;
    return o.dump();
  };
  out.push_back({"every argument an object", every(json{{"x", mark(1)}}), false});
  out.push_back({"every argument a large number", every(json(123456789012345LL))});
  out.push_back({"every argument a negative number", every(json(-987654321987LL))});
  out.push_back({"every argument a fraction", every(json(2.5))});
  out.push_back({"every argument true", every(json(true))});
  out.push_back({"every argument a list of numbers", every(json::array({1, 2, 3}))});

  // Strings: long, with control characters, with invalid text, each one marked.
  int n = 2;
  auto strings = [&](const std::string& what, const std::string& filler) {
    json o = json::object();
    for (const auto& name : names) o[name] = mark(n++) + filler;
    out.push_back({what, o.dump(-1, ' ', false, json::error_handler_t::replace)});
  };
  strings("every argument a 64 KiB string", std::string(64 * 1024, 'a'));
  strings("every argument with control characters", std::string("\x01\x1b[31m\r\n\t\x7f\xc2\x9b\xe2\x80\xae", 15));
  strings("every argument an empty-looking string", " \t ");
  json lists = json::object();
  for (const auto& name : names) lists[name] = json::array({mark(n++), mark(n++)});
  out.push_back({"every argument a list of marked strings", lists.dump()});

  // Nesting past the bound, and just under it.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  out.push_back({"a member nested past the bound", "{\"id\":" + deep + "}"});
  out.push_back({"a body nested past the bound", deep});
  const std::string under = std::string(500, '[') + std::string(500, ']');
  json o = json::object();
  for (const auto& name : names) o[name] = json::parse(under);
  out.push_back({"every argument nested 500 deep", o.dump(), false});
  return out;
}

// The program's own start-up over a fresh data directory, without a window, a keychain or a
// display: the state every command meets in a first run.
class CommandSweep : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("HOME", app.dir.path().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    app.start();
    state = app.state;
  }
  bc::test::IdentityApp app;
  std::shared_ptr<bc::AppState> state;
};

}  // namespace

TEST_F(CommandSweep, EveryCommandRefusesMalformedArgumentsWithoutCrashingHangingOrEchoing) {
  const auto names = argument_names();
  ASSERT_GT(names.size(), 20u) << "the argument names were not found in the command sources";
  const auto all = cases(names);
  const auto commands = bc::commands::CommandTable::instance().names();
  ASSERT_GT(commands.size(), 50u);
  // Commands that act on the desktop or the network when their arguments are all optional: only
  // the refusals before any command runs (nesting past the bound) are tried on them.
  const std::set<std::string> outside = {
      "open_logs_folder", "open_in_system_terminal", "check_for_update", "install_update", "sync_now", "contact_peer"};
  std::size_t calls = 0, refusals = 0;
  for (const auto& command : commands) {
    for (const auto& c : all) {
      bc::commands::Call call;
      call.name = command;
      ASSERT_TRUE(bc::commands::read_args(call, c.text)) << c.what;
      if (outside.contains(command) && !call.too_deep) continue;
      auto done = std::make_shared<std::promise<bc::Result<json>>>();
      auto answer = done->get_future();
      bc::commands::dispatch(bc::commands::CommandTable::instance(), state, std::move(call),
                             [done](bc::Result<json> r) { done->set_value(std::move(r)); });
      ++calls;
      ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << command << " hangs on " << c.what;
      auto r = answer.get();
      if (r) continue;
      ++refusals;
      const std::string text = r.error().display();
      EXPECT_EQ(text.find("VALUE-MARK-"), std::string::npos)
          << command << " repeats a value on " << c.what << ": " << text.substr(0, 200);
      for (const char* number : {"123456789012345", "987654321987"})
        EXPECT_EQ(text.find(number), std::string::npos) << command << " repeats a value on " << c.what;
      if (c.wrong_types) {
        EXPECT_EQ(r.error().kind(), bc::AppError::Kind::Validation)
            << command << " on " << c.what << ": " << r.error().debug().substr(0, 200);
      }
    }
  }
  std::printf("sweep: %zu commands, %zu cases, %zu calls, %zu refusals\n", commands.size(), all.size(), calls,
              refusals);
}
