// The real program under Xvfb: its window, the command bridge from the page, what the page may
// reach outside itself, ordered delivery of events and channel messages, output not kept once
// delivered, the exit sequence on SIGTERM, and a start-up that must fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

// Argument values nested past the bound are refused through the real bridge with the
// invalid-arguments text, also far past it, and the program goes on answering. `levels` counts
// the extra member's value; with the argument object the text is one level deeper.
TEST(ShellE2E, DeeplyNestedArgumentsAreRefused) {
  App app;
  ASSERT_TRUE(app.has_session());
  const auto call = [&](int levels, const char* cmd = "log_message") {
    return app.execute_async(R"JS(
      const [n, cmd, done] = arguments;
      let extra = [];
      for (let i = 1; i < n; i++) extra = [extra];
      setTimeout(() => done('no answer'), 5000);
      try {
        window.webkit.messageHandlers.bridge
          .postMessage({cmd, args: {level: 'info', message: 'm', extra}})
          .then((r) => done('ok: ' + JSON.stringify(r)), (e) => done(String(e && e.message !== undefined ? e.message : e)));
      } catch (e) { done('threw: ' + String(e)); })JS",
                             Json::array({levels, cmd}));
  };
  // (Deeper still, from about 30,000 levels, the web view itself drops the message before it
  // reaches the program.)
  const Json answers = Json::array({call(511), call(512), call(20'000)});
  const std::string refusal = "invalid args `extra` for command `log_message`: nested deeper than 512 levels";
  EXPECT_EQ(answers, Json::array({"ok: null", refusal, refusal}));
  // The shell's own operations are refused alike, before they read their arguments.
  EXPECT_EQ(call(512, "dialog_open"), "invalid args `extra` for command `dialog_open`: nested deeper than 512 levels");
  EXPECT_TRUE(app.invoke("get_settings")) << app.output_text();
  EXPECT_EQ(app.stop(), 0);
}

// The page cannot reach the desktop by itself: links leave the program only on the user's own
// click and only for web and mail addresses; injected <base> and forms are inert.
TEST(ShellE2E, PageCannotReachTheDesktopByItself) {
  App app;
  ASSERT_TRUE(app.has_session());
  const auto opened = [&] { return app.invoke("__test_opened").value_or(Json("no answer")); };
  // A link on top of whatever the page shows, for WebDriver to click as the user would.
  const auto add_link = [&](const std::string& href, bool blank) {
    app.execute(R"JS(
      const [href, blank] = arguments;
      document.getElementById('bc-test-link')?.remove();
      const a = Object.assign(document.createElement('a'), {id: 'bc-test-link', href, textContent: 'link'});
      if (blank) a.target = '_blank';
      a.style.cssText = 'position:fixed;top:0;left:0;z-index:2147483647;padding:20px;background:#fff';
      document.body.append(a);)JS",
                {href, blank});
    return app.find("#bc-test-link");
  };

  // Scripts alone: links clicked in place and into a new window, window.open, a form. None reaches
  // the opener, and the injected <base> changes nothing.
  const Json violations = app.execute_async(R"JS(
    const done = arguments[0];
    const seen = [];
    document.addEventListener('securitypolicyviolation', (e) => seen.push(e.violatedDirective));
    const base = Object.assign(document.createElement('base'), {href: 'https://example.invalid/'});
    document.head.prepend(base);
    const relative = Object.assign(document.createElement('a'), {href: 'relative'}).href;
    for (const href of ['https://example.invalid/clicked', 'mailto:a@example.invalid']) {
      const a = Object.assign(document.createElement('a'), {href});
      document.body.append(a);
      a.click();
      a.target = '_blank';
      a.click();
      a.remove();
    }
    window.open('https://example.invalid/opened', '_blank', 'noopener');
    const form = Object.assign(document.createElement('form'), {method: 'get', action: 'https://example.invalid/form'});
    document.body.append(form);
    form.submit();
    setTimeout(() => done({seen, relative, baseURI: document.baseURI}), 500);)JS");
  ASSERT_TRUE(violations.is_object()) << violations.dump();
  EXPECT_EQ(violations["relative"], "bc-app://localhost/relative");
  EXPECT_EQ(violations["baseURI"], "bc-app://localhost/index.html");
  const auto seen = violations["seen"].get<std::vector<std::string>>();
  EXPECT_THAT(seen, testing::Contains("base-uri"));
  EXPECT_THAT(seen, testing::Contains("form-action"));
  EXPECT_EQ(opened(), Json::array());
  EXPECT_EQ(app.webdriver("GET", "/url"), "bc-app://localhost/index.html");

  // The policy travels with the page itself.
  const Json policy = app.execute_async(R"JS(
    fetch('/index.html').then((r) => arguments[0](r.headers.get('Content-Security-Policy')),
                              (e) => arguments[0](String(e)));)JS");
  ASSERT_TRUE(policy.is_string()) << policy.dump();
  EXPECT_NE(policy.get<std::string>().find("base-uri 'none'; form-action 'none'"), std::string::npos) << policy;

  // The user's clicks: web and mail links go to the desktop, in this window or a new one; other
  // schemes go nowhere. The page stays where it is.
  app.click(add_link("https://example.invalid/user", false));
  app.click(add_link("mailto:b@example.invalid", true));
  app.click(add_link("file:///etc/passwd", false));
  app.click(add_link("ftp://example.invalid/", true));
  app.click(add_link("https://example.invalid/last", true));
  EXPECT_TRUE(App::wait_for([&] { return opened().size() == 3; }, 5s)) << opened();
  EXPECT_EQ(opened(),
            Json::array({"https://example.invalid/user", "mailto:b@example.invalid", "https://example.invalid/last"}));
  EXPECT_EQ(app.webdriver("GET", "/url"), "bc-app://localhost/index.html");
  EXPECT_EQ(app.stop(), 0);
}

TEST(ShellE2E, EventsAndChannelMessagesArriveInOrder) {
  App app;
  ASSERT_TRUE(app.has_session());
  // Native side, from a runtime thread: for i < count an event, a JSON message and a binary message
  // of (i % 4 + 1) bytes of value i % 256, then the answer. Binary messages that are whole text
  // arrive as strings with their byte count; either way their bytes are exactly those sent.
  const Json log = app.execute_async(R"JS(
    const done = arguments[0];
    const seen = [];
    const binary = (id, b) => `b:${id}:${b.length}:${Array.from(b).join('.')}`;
    window.__bcEvent = (name, payload) => seen.push(`e:${name}:${payload.i}`);
    window.__bcChannel = (id, m, size) => seen.push(m instanceof Uint8Array ? binary(id, m)
        : typeof m === 'string' ? (b => b.length === size ? binary(id, b) : 'wrong size')(new TextEncoder().encode(m))
        : `j:${id}:${m.i}`);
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

// The resident size of process `pid` in MB (VmRSS).
double resident_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  return 0;
}

// Binary output handed to the page is not kept by the native side: after 256 MB of it, the
// program is about as large as after the first few megabytes. Each call's arguments used to stay
// allocated, so it grew by all it delivered.
TEST(ShellE2E, DeliveredOutputIsNotRetained) {
  App app;
  ASSERT_TRUE(app.has_session());
  // `rounds` times: 16 binary messages of 1 MB on channel 9 (as text, or bytes of every value,
  // which travel in both forms), then the answer, which comes after them. The page counts the
  // bytes that arrived.
  constexpr const char* kFlood = R"JS(
    const [rounds, text, done] = arguments;
    const encoder = new TextEncoder();
    window.__received = 0;
    window.__bcChannel = (id, m, size) => {
      if (id === 9) window.__received += typeof m === 'string' ? (encoder.encode(m).length === size ? size : 0) : m.length;
    };
    (async () => {
      for (let i = 0; i < rounds; i++)
        await window.webkit.messageHandlers.bridge.postMessage({cmd: '__test_stream', args: {count: 16, size: 1 << 20, channel: 9, text}});
      done(window.__received);
    })().catch((e) => done(String(e)));)JS";
  EXPECT_EQ(app.execute_async(kFlood, Json::array({1, false})), Json(16 << 20));
  EXPECT_EQ(app.execute_async(kFlood, Json::array({2, true})), Json(32 << 20));
  const double before = resident_mb(app.pid());
  EXPECT_EQ(app.execute_async(kFlood, Json::array({16, true})), Json(256 << 20));
  const double after = resident_mb(app.pid());
  EXPECT_GT(before, 0);
  EXPECT_LT(after - before, 64) << "from " << before << " MB to " << after << " MB";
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
