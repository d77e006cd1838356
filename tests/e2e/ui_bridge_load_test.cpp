// The command bridge under load through the real window: ten thousand connections created from
// the page with eight calls in flight, one list of all of them (an answer of several megabytes),
// and restarts that load that list again. Every answer goes back to the page through WebKit's
// reply path, which broke after a few thousand replies when answers were made in a JavaScript
// context of the bridge's own instead of the message's.
#include <gtest/gtest.h>

#include <string>

#include "e2e/ui_process.hpp"
#include "e2e/ui_webdriver.hpp"

namespace bc::test::ui {
namespace {

constexpr int kConnections = 10000;
constexpr int kInFlight = 8;

// Starts the creates in the page; progress is read from window.__load while they run, so no
// single WebDriver call has to wait for all of them.
constexpr const char* kStartCreates = R"JS(
  const [total, inFlight] = arguments;
  const load = window.__load = {done: 0, failed: [], finished: false};
  const post = (cmd, args) => window.webkit.messageHandlers.bridge.postMessage({cmd, args});
  let next = 0;
  const worker = async () => {
    while (next < total) {
      const i = next++;
      const input = {name: `load-${String(i).padStart(5, '0')}`, host: `10.7.${i >> 8}.${i & 255}`, port: 22,
                     username: 'ops', notes: `row ${i}`};
      try {
        const c = await post('create_connection', {input});
        if (c.name === input.name) load.done++;
        else load.failed.push(`${i}: answered ${JSON.stringify(c).slice(0, 200)}`);
      } catch (e) {
        load.failed.push(`${i}: ${e && e.message || e}`);
      }
    }
  };
  Promise.all(Array.from({length: inFlight}, worker)).then(() => { load.finished = true; });
  return true;
)JS";

// The connections the program lists, counted in the page: {"ok": count} or {"error": text}.
constexpr const char* kCountListed = R"JS(
  const list = await window.webkit.messageHandlers.bridge.postMessage({cmd: 'list_connections', args: {}});
  return {count: list.length, named: list.filter((c) => c.name.startsWith('load-')).length,
          bytes: JSON.stringify(list).length};
)JS";

class UiBridgeLoad : public ::testing::Test {
protected:
  void SetUp() override {
    if (!app.available()) GTEST_SKIP() << app.why_unavailable();
    app.launch();
    ASSERT_TRUE(app.command("accept_eula", {{"version", "1.2"}}).contains("ok"));
    ASSERT_TRUE(app.command("setup_identity", {{"password", nullptr}}).contains("ok"));
  }

  // Fails with what the program left behind when it is no longer running.
  void expect_running(const std::string& when) {
    const auto pid = program_pid(app.home());
    EXPECT_TRUE(pid && process_alive(*pid)) << "the program is gone " << when << "\nlog:\n" << log_tail();
  }

  std::string log_tail() const {
    const std::string log =
        read_proc_file(app.home() / "state" / "com.brindlecrest.desktop" / "logs" / "brindlecrest.log");
    return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
  }

  void expect_all_listed(const std::string& when) {
    const json listed = app.js_async(kCountListed);
    ASSERT_TRUE(listed.contains("ok")) << when << ": " << listed.dump();
    EXPECT_EQ(listed["ok"]["count"], kConnections) << when;
    EXPECT_EQ(listed["ok"]["named"], kConnections) << when;
    // The answer is the several-megabyte one that used to crash the reply path.
    EXPECT_GT(listed["ok"]["bytes"].get<long>(), 2'000'000) << when;
  }

  UiApp app;
};

TEST_F(UiBridgeLoad, TenThousandCreatesFromThePageThenListsAndRestarts) {
  ASSERT_EQ(app.js(kStartCreates, json::array({kConnections, kInFlight})), true);
  json progress;
  bool alive = true;
  const auto until = std::chrono::steady_clock::now() + 5min;
  while (std::chrono::steady_clock::now() < until) {
    const auto pid = program_pid(app.home());
    if (!(alive = pid && process_alive(*pid))) break;
    progress = app.js("return {done: window.__load.done, failed: window.__load.failed.slice(0, 5),"
                      "failures: window.__load.failed.length, finished: window.__load.finished}");
    if (progress.value("finished", false)) break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(alive) << "the program ended during the creates; last progress " << progress.dump() << "\nlog:\n"
                     << log_tail();
  ASSERT_TRUE(progress.value("finished", false)) << "the creates did not finish; last progress " << progress.dump();
  EXPECT_EQ(progress["done"], kConnections) << progress.dump();
  EXPECT_EQ(progress["failures"], 0) << progress.dump();

  expect_all_listed("after the creates");
  expect_running("after listing every connection");
  // Still answering small calls after the large one.
  EXPECT_TRUE(app.command("get_settings").contains("ok"));
  expect_running("after the last call");

  // Start-up with ten thousand connections lists them all, on every start.
  for (int start = 1; start <= 3; ++start) {
    const std::string when = "on start " + std::to_string(start);
    app.relaunch();
    app.wait_js(
        "const s = document.querySelector('.list-sub'); return !!s && s.textContent.includes('10000 connections')",
        60s);
    expect_all_listed(when);
    expect_running(when);
  }
}

}  // namespace
}  // namespace bc::test::ui
