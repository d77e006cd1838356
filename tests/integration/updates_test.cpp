// Update checks and installation against a local HTTPS update server (a test CA, packages signed
// by the minisign tool), through the real command table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/app_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/update_server.hpp"
#include "updates/updates.hpp"
#include "util/notifier.hpp"

namespace bc::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The progress channel of install_update: keeps every message.
class RecordingChannel : public Channel {
public:
  // Messages may arrive on a runtime thread while the test reads them, so both sides take the
  // lock.
  void send_json(const json& m) override {
    std::lock_guard lock(mu_);
    messages_.push_back(m);
  }
  void send_bytes(std::span<const std::uint8_t>) override {}
  // Returns a copy made under the lock, so a test can walk it while more messages arrive.
  std::vector<json> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // A reference the test's channel resolver turns back into this channel.
  static json reference() { return {{"__channel", 1}}; }

private:
  std::mutex mu_;
  std::vector<json> messages_;
};

// Tests the condition before the deadline, so it runs at least once and a condition that already
// holds returns without sleeping. The limit is approximate: a slow condition or the 20 ms sleep
// can run past it.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class UpdatesTest : public AppTest {
protected:
  // Swaps in a notifier that records events instead of showing them, and writes a small script as
  // the installed program. Both must be ready before the updater is configured, because its
  // settings hold the program's path.
  UpdatesTest() {
    state->notifier = std::make_shared<ChangeNotifier>([this](std::string_view event, const json& payload) {
      std::lock_guard lock(events_mu);
      events.emplace_back(std::string(event), payload);
    });
    program = fs::path(files.path()) / "Brindlecrest.AppImage";
    UpdateServer::write(program, "#!/bin/sh\necho old\n");
    fs::permissions(program, fs::perms(0755));
    configure_updater({});
  }

  // The updater as the program builds it, pointed at the test server, as an AppImage copy.
  void configure_updater(std::function<void(updates::UpdaterConfig&)> change) {
    // Every call builds a new Updates object, so a release found earlier is forgotten. Tests that
    // need a pending release must check again after configuring.
    updates::UpdaterConfig c;
    c.endpoint = server.endpoint();
    c.ca_file = server.ca_file();
    c.public_key = server.public_key_base64();
    c.current_version = "1.1.0";
    c.arch = "x86_64";
    c.installed = {updates::PackageKind::AppImage, program};
    c.timeout = 10s;
    // Only records the path, so an installation can run to its end without replacing the test
    // process.
    c.restart = [this](const fs::path& p) {
      std::lock_guard lock(events_mu);
      restarted_into = p;
      // Whatever the restart runs must find the database checkpointed.
      std::error_code ec;
      // A missing WAL file counts as empty. If the size can't be read, file_size returns the
      // largest unsigned value, which the cast turns into -1, so that case doesn't pass for a
      // checkpointed database.
      wal_size_at_restart =
          fs::exists(db.path + "-wal") ? static_cast<std::int64_t>(fs::file_size(db.path + "-wal", ec)) : 0;
    };
    // The change runs last, so a test can override any of the defaults above.
    if (change) change(c);
    state->updates = std::make_shared<updates::Updates>(std::move(c));
  }

  // Sends install_update through the command table and waits for its answer. The promise is shared
  // with the callback, which may run on another thread. The wait has no time limit, so a command
  // that never answers hangs the test.
  Result<json> install(const std::shared_ptr<RecordingChannel>& ch) {
    auto done = std::make_shared<std::promise<Result<json>>>();
    auto answer = done->get_future();
    commands::Call c;
    c.name = "install_update";
    c.args = {{"channel", RecordingChannel::reference()}};
    // Resolves just the one reference that the arguments carry. Anything else gives null.
    c.channels = [ch](const json& ref) -> ChannelPtr { return ref == RecordingChannel::reference() ? ch : nullptr; };
    commands::dispatch(commands::CommandTable::instance(), state, std::move(c),
                       [done](Result<json> r) { done->set_value(std::move(r)); });
    return answer.get();
  }

  // Events of other kinds are skipped, and payloads are returned as JSON text so that they compare
  // directly with a command's dumped answer.
  std::vector<std::string> update_events() {
    std::lock_guard lock(events_mu);
    std::vector<std::string> out;
    for (auto& [e, p] : events)
      if (e == "update-available") out.push_back(p.dump());
    return out;
  }

  // The script header is 24 bytes, so a size of 100 gives the header and 76 fill characters. A
  // size below 24 would cut the header itself.
  static std::string package_of(std::size_t size, char fill = 'p') {
    std::string s = "#!/bin/sh\n# new version\n";
    s.resize(size, fill);
    return s;
  }

  UpdateServer server;
  TempDir files;
  fs::path program;
  // Guards the events and what the restart callback records, since both can be written from
  // runtime threads.
  std::mutex events_mu;
  std::vector<std::pair<std::string, json>> events;
  std::optional<fs::path> restarted_into;
  // Starts at -1 so that a restart that never happened can't look like an empty WAL.
  std::int64_t wal_size_at_restart = -1;
};

TEST_F(UpdatesTest, FreshProfileAsksNothing) {
  // An empty installation leaves no package kind, which the status shows as a null bundle and
  // canInstall false. The null enabled means that nobody has chosen yet, which differs from false.
  configure_updater([](auto& c) { c.installed = {}; });
  const auto s = call("update_status");
  ASSERT_TRUE(s) << error_text(s);
  EXPECT_EQ(s->dump(), R"({"enabled":null,"channel":"stable","lastCheck":null,"currentVersion":"1.1.0",)"
                       R"("bundle":null,"canInstall":false,"available":null})");
  // Asking for the status must not contact the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdatesTest, CheckOffersOnlyNewerReleases) {
  struct Case {
    const char* version;  // none: the server answers 204
    bool offered;
  };
  // The running version is 1.1.0. By semantic version order 1.1.0-rc.1 comes before 1.1.0 and
  // isn't offered, while 1.1.1-beta.2 comes after it and is offered, even on the stable channel.
  const Case cases[] = {{"1.2.0", true},       {"1.1.0", false},       {"1.0.9", false},
                        {"1.1.0-rc.1", false}, {"1.1.1-beta.2", true}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version ? c.version : "204");
    // An earlier release is pending: a check that finds nothing forgets it.
    server.publish("stable", "9.0.0", "x");
    const auto earlier = call("check_for_update");
    ASSERT_TRUE(earlier) << error_text(earlier);
    if (c.version)
      server.publish("stable", c.version, package_of(100));
    else
      server.clear_manifest("stable");
    LogCapture logs;
    // Taken just before the check, so the comparison below shows that this check, and not the
    // earlier one, set the time. It holds for checks that find nothing too.
    const auto before = now_ms();
    const auto r = call("check_for_update");
    ASSERT_TRUE(r) << error_text(r);
    const auto status = call("update_status").value();
    EXPECT_GE(status["lastCheck"].get<std::int64_t>(), before);
    if (c.offered) {
      EXPECT_EQ((*r)["version"], c.version);
      EXPECT_EQ((*r)["notes"], std::string("Release ") + c.version + "\nwith fixes");
      EXPECT_EQ((*r)["date"], 1796119200500);  // 2026-12-01T10:00:00.5Z
      // The command's answer, the stored status and the last event must all describe the release
      // in the same way.
      EXPECT_EQ(status["available"], *r);
      EXPECT_EQ(update_events().back(), r->dump());
      EXPECT_EQ(logs.lines("brindlecrest_lib::updates"),
                std::vector<std::string>{"brindlecrest_lib::updates|info|update available: " + std::string(c.version) +
                                         " (stable)"});
    } else {
      EXPECT_EQ(*r, json(nullptr));
      EXPECT_EQ(status["available"], json(nullptr));
      EXPECT_EQ(logs.lines("brindlecrest_lib::updates"),
                std::vector<std::string>{"brindlecrest_lib::updates|info|no update available (stable)"});
    }
  }
  // The path carries the platform, the architecture and the running version, and the channel goes
  // in the query.
  EXPECT_EQ(server.requests().front(), "/updates/linux/x86_64/1.1.0?channel=stable");
}

TEST_F(UpdatesTest, BlankNotesAndMissingDateArriveAsNull) {
  // The last argument overrides members of the manifest. Notes made only of whitespace count as no
  // notes.
  server.publish("stable", "1.2.0", "x", "files", "key", {{"notes", " \n\t\r\n "}, {"pub_date", nullptr}});
  const auto r = call("check_for_update");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->dump(), R"({"version":"1.2.0","notes":null,"date":null})");
  // Controls in notes are shown, not obeyed; line breaks stay.
  server.publish("stable", "1.2.0", "x", "files", "key", {{"notes", "a\x1b[2Jb\nc"}});
  // The escape byte arrives as four visible characters, a backslash followed by x1b. The newline
  // passes through unchanged.
  EXPECT_EQ(call("check_for_update").value()["notes"], "a\\x1b[2Jb\nc");
}

// A failed check changes nothing: no last-check time, the pending release kept, a Warn line.
TEST_F(UpdatesTest, FailedChecksChangeNothing) {
  // A reference into the live updater, so an edit takes effect at the next check without losing
  // the pending release. It stays valid because this test never calls configure_updater.
  auto& config = state->updates->config;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error_part;
  };
  // Each case breaks one stage: reading the manifest, its size, the answer's status or the
  // connection. The stopped server must come last, since every round starts with a check that
  // succeeds. The text onnect matches the word with either a capital or a small first letter.
  const Case cases[] = {
      {"not JSON", [&] { server.set_manifest("stable", "{\"version\": "); }, "is not valid JSON"},
      {"duplicate", [&] { server.set_manifest("stable", R"({"version":"1.3.0","version":"1.4.0"})"); },
       "names a member twice"},
      {"no signature", [&] { server.set_manifest("stable", R"({"version":"1.3.0","url":"https://127.0.0.1/x"})"); },
       "has no signature"},
      {"plain http",
       [&] {
         // The release is otherwise valid, so the refusal can only come from the address scheme.
         server.publish("stable", "1.3.0", "x", "files", "key", {{"url", "http://127.0.0.1/x"}});
       },
       "not an https address"},
      {"not a version", [&] { server.publish("stable", "1.3", "x"); }, "not a semantic version"},
      {"too large", [&] { server.set_manifest("stable", std::string(70'000, ' ')); }, "larger than 65536 bytes"},
      {"error status", [&] { config.endpoint = server.base() + "/status/503"; }, "the update server answered 503"},
      {"untrusted certificate", [&] { config.ca_file.clear(); }, "certificate"},
      {"stopped server", [&] { server.stop(); }, "onnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous case changed in the configuration. Publishing again likewise
    // replaces its broken manifest.
    config.endpoint = server.endpoint();
    config.ca_file = server.ca_file();
    server.publish("stable", "1.2.0", "x");
    ASSERT_TRUE(call("check_for_update"));
    // Overwrites the time set by the successful check with a value no real check would store, so
    // any write by the failing one shows.
    set_setting("updates.last_check", "1000");
    c.arrange();
    LogCapture logs;
    const auto r = call("check_for_update");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Net);
    EXPECT_TRUE(r.error().detail().starts_with("Couldn't check for updates: ")) << r.error().detail();
    EXPECT_NE(r.error().detail().find(c.error_part), std::string::npos) << r.error().detail();
    const auto lines = logs.lines("brindlecrest_lib::updates");
    // The capture starts after the successful check, so the failure's line is the only one
    // expected.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("brindlecrest_lib::updates|warning|update check failed: ")) << lines[0];
    const auto status = call("update_status").value();
    EXPECT_EQ(status["lastCheck"], 1000);
    // Several cases serve a manifest naming 1.3.0, so still seeing 1.2.0 shows that nothing from
    // the refused answer was kept.
    EXPECT_EQ(status["available"]["version"], "1.2.0");
  }
}

TEST_F(UpdatesTest, BadAddressIsRefusedBeforeAnyRequest) {
  configure_updater([](auto& c) { c.endpoint = "not an address"; });
  const auto r = call("check_for_update");
  ASSERT_FALSE(r);
  // The kind is Validation, not Net as for failed requests, because the address is refused before
  // the network is used.
  EXPECT_EQ(r.error().kind(), AppError::Kind::Validation);
  EXPECT_TRUE(r.error().detail().starts_with("Bad update address: ")) << r.error().detail();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdatesTest, ChannelFollowsSettingAndPreReleases) {
  struct Case {
    const char* running;
    const char* stored;  // none: no row
    const char* effective;
  };
  // A stored value wins only if it is exactly stable or beta. Otherwise the running version
  // decides: a pre-release follows beta and a release follows stable. So Beta with a capital falls
  // back to stable on 1.1.0, and nightly falls back to beta on 1.2.0-beta.1.
  const Case cases[] = {{"1.1.0", nullptr, "stable"}, {"1.2.0-beta.1", nullptr, "beta"},
                        {"1.1.0", "beta", "beta"},    {"1.2.0-beta.1", "stable", "stable"},
                        {"1.1.0", "Beta", "stable"},  {"1.2.0-beta.1", "nightly", "beta"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.running) + " " + (c.stored ? c.stored : "-"));
    configure_updater([&](auto& cfg) { cfg.current_version = c.running; });
    // Removes the row left by the previous case, so that a null stored value really means no row.
    exec("DELETE FROM app_settings WHERE key = 'updates.channel'");
    if (c.stored) set_setting("updates.channel", c.stored);
    EXPECT_EQ(call("update_status").value()["channel"], c.effective);
    ASSERT_TRUE(call("check_for_update"));
    // The status and the request must agree on the channel.
    EXPECT_EQ(server.requests().back(), std::string("/updates/linux/x86_64/") + c.running + "?channel=" + c.effective);
  }
}

TEST_F(UpdatesTest, ConfigureStoresWakesAndForgetsOnChannelChange) {
  server.publish("stable", "1.2.0", "x");
  ASSERT_TRUE(call("check_for_update"));
  // Holds a permit after a notification until someone waits. No loop runs in this test, so a
  // permit stays visible and has_permit shows whether a command sent one.
  auto& wake = state->updates->wake;

  LogCapture logs;
  auto s = call("configure_updates", {{"enabled", true}, {"channel", "stable"}});
  ASSERT_TRUE(s) << error_text(s);
  EXPECT_EQ((*s)["enabled"], true);
  // Turning checks on without changing the channel keeps the pending release.
  EXPECT_EQ((*s)["available"]["version"], "1.2.0");
  EXPECT_TRUE(wake.has_permit());
  EXPECT_EQ(logs.lines("brindlecrest_lib::updates"),
            std::vector<std::string>{"brindlecrest_lib::updates|info|automatic update checks on (stable)"});
  // Uses up the permit, so that the next has_permit reflects only the command that follows.
  // Without it the later check for no wake would fail.
  state->runtime->block_on(wake.wait());

  // The values already in effect: both rows written again, nothing logged, no wake, the last check kept.
  const auto last = text("SELECT value FROM app_settings WHERE key = 'updates.last_check'");
  // The channel is sent here as an object with stable as its key and null as its value, which the
  // reader accepts just like the plain word.
  ASSERT_TRUE(call("configure_updates", {{"enabled", true}, {"channel", {{"stable", nullptr}}}}));
  EXPECT_FALSE(wake.has_permit());
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'updates.last_check'"), last);
  // The capture still covers the first command, so a count of one means that this one logged
  // nothing.
  EXPECT_EQ(logs.lines("brindlecrest_lib::updates").size(), 1u);

  // Switching channels while on: the pending release and the last check go, and the loop wakes.
  s = call("configure_updates", {{"enabled", true}, {"channel", "beta"}});
  EXPECT_EQ((*s)["available"], json(nullptr));
  EXPECT_EQ((*s)["lastCheck"], json(nullptr));
  EXPECT_EQ((*s)["channel"], "beta");
  EXPECT_TRUE(wake.has_permit());
  state->runtime->block_on(wake.wait());

  // Switching while off: the same forgetting, no wake.
  ASSERT_TRUE(call("check_for_update"));
  // Goes from beta back to stable while also turning checks off. The check just before gives it a
  // last-check time to forget.
  s = call("configure_updates", {{"enabled", false}, {"channel", "stable"}});
  EXPECT_EQ((*s)["enabled"], false);
  EXPECT_EQ((*s)["lastCheck"], json(nullptr));
  EXPECT_FALSE(wake.has_permit());
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'updates.channel'"), "stable");

  // The channel reader refuses other words.
  EXPECT_EQ(error_text(call("configure_updates", {{"enabled", true}, {"channel", "nightly"}})),
            "invalid args `channel` for command `configure_updates`: unknown variant `nightly`, expected `stable` or "
            "`beta`");
}

TEST_F(UpdatesTest, LoopChecksWhenDueAndWhenWoken) {
  // The short delay makes the first check come quickly. The period is longer than the 10 s that
  // wait_until allows, so later requests within the test come from a wake and not from the timer.
  configure_updater([](auto& c) {
    c.loop_delay = 50ms;
    c.loop_period = 60s;
  });
  server.publish("stable", "1.2.0", "x");
  server.publish("beta", "1.3.0-beta.1", "x");
  set_setting("updates.enabled", "true");
  // 25 hours back, one more than the 24-hour interval.
  set_setting("updates.last_check", std::to_string(now_ms() - 25 * 3600 * 1000LL));  // due
  // The settings and manifests must be in place first, because the loop reads them from its own
  // task soon after it starts.
  state->runtime->spawn(updates::update_loop(state));
  ASSERT_TRUE(wait_until([&] { return server.requests().size() == 1; }));
  EXPECT_EQ(server.requests()[0], "/updates/linux/x86_64/1.1.0?channel=stable");
  // The server sees a request before the updater has handled the answer, so the test also waits
  // for the event. Otherwise the channel switch could overlap the first check.
  ASSERT_TRUE(wait_until([&] { return update_events().size() == 1; }));

  // A channel switch wakes the loop, which checks the new channel at once (the period is a minute).
  ASSERT_TRUE(call("configure_updates", {{"enabled", true}, {"channel", "beta"}}));
  ASSERT_TRUE(wait_until([&] { return server.requests().size() == 2; }));
  EXPECT_EQ(server.requests()[1], "/updates/linux/x86_64/1.1.0?channel=beta");
  // Switching channels cleared the pending release, so a value here must come from the beta check.
  // This wait again covers the gap between the request and its result.
  ASSERT_TRUE(wait_until([&] { return call("update_status").value()["available"] != json(nullptr); }));
  EXPECT_EQ(call("update_status").value()["available"]["version"], "1.3.0-beta.1");

  // Woken again with the check just done, the loop finds it recent and asks nothing.
  state->updates->wake.notify();
  // An absent request gives nothing to wait for, so the test allows half a second, ten times the
  // loop's starting delay.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(UpdateLoopDecision, ChecksWhenOnAndDue) {
  const std::int64_t now = 1'800'000'000'000;
  const std::int64_t hour = 3'600'000;
  struct Case {
    const char* name;
    std::optional<bool> enabled;
    std::optional<std::int64_t> last;
    bool check;
  };
  // The interval includes its end: exactly 24 hours is due and 23 is not. A last check in the
  // future, as after the clock was set back, counts as due, or checks could stop until that time
  // came. An undecided setting behaves like off.
  const Case cases[] = {
      {"never decided", std::nullopt, std::nullopt, false},
      {"off, never checked", false, std::nullopt, false},
      {"on, never checked", true, std::nullopt, true},
      {"on, 23 h ago", true, now - 23 * hour, false},
      {"on, exactly 24 h ago", true, now - 24 * hour, true},
      {"on, 25 h ago", true, now - 25 * hour, true},
      {"on, just now", true, now, false},
      {"on, in the future", true, now + 1, true},
      {"off, 25 h ago", false, now - 25 * hour, false},
  };
  for (const auto& c : cases) EXPECT_EQ(updates::loop_should_check(c.enabled, c.last, now), c.check) << c.name;
}

// The whole text must be a number with at most one sign, so spaces, fractions, exponents and hex
// are refused. The largest 64-bit value is read, and the value one above it gives nothing instead
// of wrapping round.
TEST(UpdateSettings, LastCheckText) {
  EXPECT_EQ(updates::parse_last_check("1700000000000"), 1700000000000);
  EXPECT_EQ(updates::parse_last_check("+5"), 5);
  EXPECT_EQ(updates::parse_last_check("-5"), -5);
  EXPECT_EQ(updates::parse_last_check("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", "+", "-", "+-5", "1e3", " 5", "5 ", "0x10", "9223372036854775808", "1.5"})
    EXPECT_EQ(updates::parse_last_check(bad), std::nullopt) << bad;
}

// ---- installation ---------------------------------------------------------------------------

TEST_F(UpdatesTest, InstallRefusesCopiesThatCannotUpdateThemselves) {
  for (auto kind : {updates::PackageKind::Deb, updates::PackageKind::Rpm, updates::PackageKind::None}) {
    // A new updater has no pending release, so each round publishes and checks again. That way the
    // refusal comes from the package kind and not from a missing update.
    configure_updater([&](auto& c) { c.installed = {kind, {}}; });
    server.publish("stable", "1.2.0", "x");
    ASSERT_TRUE(call("check_for_update"));
    // Counted after the check, so an equal count later shows that the installation asked for
    // neither a manifest nor a package.
    const auto before = server.requests().size();
    auto ch = std::make_shared<RecordingChannel>();
    EXPECT_EQ(error_text(install(ch)), "This copy can't update itself. Download the new version from brindlecrest.app");
    EXPECT_TRUE(ch->messages().empty());
    EXPECT_EQ(server.requests().size(), before);
  }
  // An AppImage with nothing pending.
  configure_updater({});
  EXPECT_EQ(error_text(install(std::make_shared<RecordingChannel>())), "update not found");
}

TEST_F(UpdatesTest, InstallReplacesTheProgramAndRestartsIntoIt) {
  // The files route states the package's length and the chunked route doesn't, which is why the
  // expected total is null for the second.
  for (const char* route : {"files", "chunked"}) {
    SCOPED_TRACE(route);
    configure_updater({});
    // The first round replaced the program, so the old one is written back before the second.
    UpdateServer::write(program, "#!/bin/sh\necho old\n");
    const fs::path marker = fs::path(files.path()) / "restarted";
    // The new program leaves a marker when it runs: the restart below runs it.
    std::string package = "#!/bin/sh\ntouch '" + marker.string() + "'\n";
    package.resize(300'000, '#');
    package += "\n";
    // The package is 300,001 bytes: the script padded with # to 300,000 and a final newline. The
    // padding starts on a new line, so the shell reads it as a comment and the file still runs.
    server.publish("stable", "1.2.0", package, route);
    ASSERT_TRUE(call("check_for_update"));
    // The route is appended so that the two rounds store different values, and the large text
    // gives the checkpoint something to move.
    set_setting("filler", std::string(50'000, 'f') + route);  // something in the WAL

    LogCapture logs;
    auto ch = std::make_shared<RecordingChannel>();
    const auto r = install(ch);
    ASSERT_TRUE(r) << error_text(r);

    const auto messages = ch->messages();
    ASSERT_GE(messages.size(), 2u);
    // Starting from zero with a strict comparison rules out an empty first step as well as
    // repeated or falling counts.
    std::uint64_t last = 0;
    // Leaves out the last message, which is checked separately as the change to installing.
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
      EXPECT_EQ(messages[i]["kind"], "downloading");
      EXPECT_EQ(messages[i]["total"], route == std::string("files") ? json(package.size()) : json(nullptr));
      EXPECT_GT(messages[i]["downloaded"].get<std::uint64_t>(), last);
      last = messages[i]["downloaded"].get<std::uint64_t>();
    }
    EXPECT_EQ(last, package.size());
    EXPECT_EQ(messages.back().dump(), R"({"kind":"installing"})");
    EXPECT_EQ(UpdateServer::read(program), package);
    // The downloaded file must be made executable, or the restart could not run it.
    EXPECT_TRUE((fs::status(program).permissions() & fs::perms::owner_exec) != fs::perms::none);
    ASSERT_EQ(restarted_into, program);
    // Zero means that the database was checkpointed before the restart callback ran, not merely at
    // some later time.
    EXPECT_EQ(wal_size_at_restart, 0);
    EXPECT_EQ(logs.lines("brindlecrest_lib::updates"),
              (std::vector<std::string>{"brindlecrest_lib::updates|info|downloading update 1.2.0",
                                        "brindlecrest_lib::updates|info|installing update 1.2.0"}));
    // What the shell's restart does: run the installed program.
    fs::remove(marker);
    // Runs the installed file through the shell, so content, permissions and path are tested
    // together.
    ASSERT_EQ(std::system(program.c_str()), 0);
    EXPECT_TRUE(fs::exists(marker));
    // Nothing was left beside the program.
    EXPECT_EQ(std::distance(fs::directory_iterator(files.path()), fs::directory_iterator()), 2);
    // Cleared so that the second round can't pass on the path recorded by the first.
    restarted_into.reset();
  }
}

TEST_F(UpdatesTest, NothingIsInstalledWithoutAVerifiedSignature) {
  // Read once for all cases, because none of them may change the program.
  const std::string old_program = UpdateServer::read(program);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error_part;
  };
  const std::string package = package_of(200'000);
  const Case cases[] = {
      {"signed by another key", [&] { server.publish("stable", "1.2.0", package, "files", "other"); },
       "not with the update key"},
      {"package changed after signing",
       [&] {
         // The replacement has the same length as the signed package, so a size comparison can't
         // catch it and only the signature over the content does.
         server.publish("stable", "1.2.0", package);
         UpdateServer::write(server.root() / "files" / "brindlecrest-1.2.0.AppImage", package_of(200'000, 'q'));
       },
       "does not match its content"},
      {"trusted comment changed",
       [&] {
         // Takes a valid signature and changes only its trusted comment. Both texts are 12
         // characters long, so the rest of the signature file stays in place.
         auto sig = server.put_package("brindlecrest-1.2.0.AppImage", package);
         sig.replace(sig.find("test release"), 12, "evil release");
         server.publish("stable", "1.2.0", package);
         // Publishing writes a manifest with a good signature, so the altered one must be put in
         // afterwards, encoded in base64 as the manifest expects.
         auto m = json::parse(UpdateServer::read(server.root() / "manifest-stable.json"));
         m["signature"] = UpdateServer::base64(sig);
         server.set_manifest("stable", m.dump());
       },
       "trusted comment does not verify"},
      {"larger than the cap",
       [&] {
         // Builds a new updater with a cap of 100,000 bytes for a package of 200,000. It has to
         // run before the check, since the new updater has no pending release.
         configure_updater([](auto& c) { c.max_package = 100'000; });
         server.publish("stable", "1.2.0", package);
       },
       "larger than 100000 bytes"},
      {"larger than the cap, chunked",
       [&] {
         configure_updater([](auto& c) { c.max_package = 100'000; });
         // With no length stated in advance, the excess can only be found by counting bytes as
         // they arrive.
         server.publish("stable", "1.2.0", package, "chunked");
       },
       "larger than 100000 bytes"},
      {"missing package",
       [&] {
         // The manifest stays valid, so the check succeeds and only the download meets the missing
         // file.
         server.publish("stable", "1.2.0", package);
         fs::remove(server.root() / "files" / "brindlecrest-1.2.0.AppImage");
       },
       "answered 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the lower cap that an earlier case may have set.
    configure_updater({});
    c.arrange();
    ASSERT_TRUE(call("check_for_update"));
    LogCapture logs;
    auto ch = std::make_shared<RecordingChannel>();
    const auto r = install(ch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Net);
    EXPECT_TRUE(r.error().detail().starts_with("Couldn't download the update: ")) << r.error().detail();
    EXPECT_NE(r.error().detail().find(c.error_part), std::string::npos) << r.error().detail();
    // Progress may be reported before the failure, but never the installing step, which must wait
    // until the signature has been verified.
    for (const auto& m : ch->messages()) EXPECT_EQ(m["kind"], "downloading");
    EXPECT_EQ(UpdateServer::read(program), old_program);
    EXPECT_FALSE(restarted_into);
    const auto lines = logs.lines("brindlecrest_lib::updates");
    // The first line announces the download and the second reports its failure. A third would mean
    // that the work went on.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].starts_with("brindlecrest_lib::updates|error|update download failed: ")) << lines[1];
    // Only the program itself is in the directory, so a refused or partial download leaves no file
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(files.path()), fs::directory_iterator()), 1);
    // The release stays pending for another try.
    EXPECT_EQ(call("update_status").value()["available"]["version"], "1.2.0");
  }
}

TEST_F(UpdatesTest, FailedInstallKeepsTheProgramRunning) {
  server.publish("stable", "1.2.0", package_of(1000));
  ASSERT_TRUE(call("check_for_update"));
  // Done after the check, so the download still succeeds and the failure falls in the installing
  // step.
  fs::remove(program);  // the file the program ran from is gone
  LogCapture logs;
  auto ch = std::make_shared<RecordingChannel>();
  const auto r = install(ch);
  ASSERT_FALSE(r);
  // A failed installation is reported as Validation, while a failed download is reported as Net.
  EXPECT_EQ(r.error().kind(), AppError::Kind::Validation);
  EXPECT_TRUE(r.error().detail().starts_with("Couldn't install the update: ")) << r.error().detail();
  // Unlike the failed downloads above, this one passed verification and reached the installing
  // step.
  EXPECT_EQ(ch->messages().back().dump(), R"({"kind":"installing"})");
  // A failed installation must not restart, since there is no new program in place to run.
  EXPECT_FALSE(restarted_into);
  EXPECT_TRUE(logs.lines("brindlecrest_lib::updates")
                  .back()
                  .starts_with("brindlecrest_lib::updates|error|update install failed: "));
  // The database is still usable.
  EXPECT_TRUE(call("update_status"));
}

}  // namespace
}  // namespace bc::test
