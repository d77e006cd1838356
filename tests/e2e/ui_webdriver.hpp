#pragma once
// The real program under Xvfb, driven through WebKitWebDriver (W3C WebDriver over HTTP on
// 127.0.0.1). Every process is started here and stopped by its pid. Each UiApp has its own
// display, WebDriver port and HOME (so its own database), so tests run in parallel.
//
//   UiApp app;                      // Xvfb + WebKitWebDriver, no window yet
//   if (!app.available()) GTEST_SKIP() << app.why_unavailable();
//   app.launch();                   // a WebDriver session: starts brindlecrest --automation
//   app.wait_text("h1", "Brindlecrest license agreement");
//   app.click_text("button", "Decline");
//   app.relaunch();                 // same HOME: a restart of the program
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace bc::test::ui {

using json = nlohmann::json;
using namespace std::chrono_literals;

inline std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::filesystem::path candidate = std::filesystem::path(p.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

// A child process with its own environment; killed (TERM, then KILL) by pid when dropped.
class Child {
public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        posix_spawn_file_actions_t* actions = nullptr) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> envs;
    for (auto& [k, v] : merged) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: children go with it
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, argv[0].c_str(), actions, &attr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
    return *this;
  }
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
};

class UiApp {
public:
  UiApp() {
    xvfb_ = find_program("Xvfb");
    driver_ = find_program("WebKitWebDriver");
    binary_ = std::string(BC_BINARY_DIR) + "/brindlecrest";
    if (xvfb_.empty())
      why_ = "Xvfb is not installed";
    else if (driver_.empty())
      why_ = "WebKitWebDriver (webkit2gtk-driver) is not installed";
    else if (::access(binary_.c_str(), X_OK) != 0)
      why_ = "the program is not built: " + binary_;
    if (!why_.empty()) return;
    std::filesystem::create_directories(home_.path() / "data");
    std::filesystem::create_directories(home_.path() / "state");
    start_display();
    start_driver();
  }
  ~UiApp() {
    quit();
    driver_proc_.stop();
    xvfb_proc_.stop();
  }

  bool available() const { return why_.empty(); }
  const std::string& why_unavailable() const { return why_; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path database() const { return home_.path() / "data"; }

  // Starts the program in a new WebDriver session and waits for the page to have loaded.
  void launch() {
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions", {{"binary", binary_}, {"args", json::array({"--automation"})}}}}}}}};
    json r = http("POST", "/session", caps);
    ASSERT_TRUE(r.contains("value") && r["value"].contains("sessionId")) << r.dump();
    session_ = r["value"]["sessionId"].get<std::string>();
    http("POST", path("/window/rect"), json{{"width", 1320}, {"height", 820}});
    wait_js("return document.readyState === 'complete' && !!document.getElementById('root')");
  }

  // Sets the window's outer size; the page sees it once window.innerWidth has changed.
  void resize(int width, int height) {
    json r = http("POST", path("/window/rect"), json{{"width", width}, {"height", height}});
    EXPECT_TRUE(r.contains("value") && r["value"].is_object()) << r.dump();
  }

  // Ends the session, which closes the program.
  void quit() {
    if (session_.empty()) return;
    http("DELETE", "/session/" + session_, json());
    session_.clear();
  }

  // A restart of the program over the same data: the session ends, the driver goes with every
  // process it started, and a new driver starts the program again.
  void relaunch() {
    quit();
    driver_proc_.stop();
    start_driver();
    ASSERT_TRUE(why_.empty()) << why_;
    launch();
  }

  // Runs a script in the page; its return value comes back as JSON.
  json js(const std::string& script, const json& args = json::array()) {
    json r = http("POST", path("/execute/sync"), json{{"script", script}, {"args", args}});
    if (r.contains("value") && r["value"].is_object() && r["value"].contains("error"))
      ADD_FAILURE() << "script failed: " << r["value"].dump() << "\n" << script;
    return r.value("value", json());
  }

  // Awaits a promise in the page (for example a bridge call) and returns its value or error text.
  json js_async(const std::string& body) {
    const std::string script =
        "const done = arguments[arguments.length - 1];"
        "(async () => {" +
        body +
        "})().then(v => done({ok: v === undefined ? null : v}), e => done({error: String(e && e.message || e)}));";
    json r = http("POST", path("/execute/async"), json{{"script", script}, {"args", json::array()}});
    return r.value("value", json());
  }

  // Polls a script until it returns a truthy value; fails the test after the time-out.
  json wait_js(const std::string& script, std::chrono::milliseconds timeout = 15s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    json last;
    while (std::chrono::steady_clock::now() < until) {
      json r = http("POST", path("/execute/sync"), json{{"script", script}, {"args", json::array()}});
      last = r.value("value", json());
      if (!last.is_null() && last != false && last != 0 && last != "" && !(last.is_object() && last.contains("error")))
        return last;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "timed out waiting for: " << script << " (last: " << last.dump() << ")";
    return json();
  }

  // Waits until an element matching `css` whose text contains `text` exists.
  void wait_text(const std::string& css, const std::string& text) {
    wait_js("return [...document.querySelectorAll(" + json(css).dump() + ")].some(e => e.textContent.includes(" +
            json(text).dump() + "))");
  }

  bool has_text(const std::string& css, const std::string& text) {
    return js("return [...document.querySelectorAll(" + json(css).dump() + ")].some(e => e.textContent.includes(" +
              json(text).dump() + "))") == true;
  }

  // A WebDriver element reference for the first element matching css whose text contains text.
  std::string element(const std::string& css, const std::string& text = "") {
    json v = wait_js("return [...document.querySelectorAll(" + json(css).dump() +
                     ")].find(e => e.textContent.includes(" + json(text).dump() + ")) || null");
    for (auto& [k, id] : v.items()) return id.get<std::string>();
    return {};
  }

  void click(const std::string& css, const std::string& text = "") {
    const std::string id = element(css, text);
    ASSERT_FALSE(id.empty()) << "no element " << css << " containing " << text;
    // WebKitWebDriver does not scroll a nested scrolling box (the sidebar) to bring the element
    // into view, and refuses the click as "not interactable"; a user would scroll first.
    http("POST", path("/execute/sync"),
         json{{"script", "arguments[0].scrollIntoView({block: 'nearest'})"},
              {"args", json::array({json{{"element-6066-11e4-a52e-4f735466cecf", id}}})}});
    json r = http("POST", path("/element/" + id + "/click"), json::object());
    EXPECT_TRUE(r.contains("value") && r["value"].is_null()) << r.dump();
  }

  // Types into the element (it takes the focus first).
  void type(const std::string& css, const std::string& text) {
    const std::string id = element(css);
    ASSERT_FALSE(id.empty()) << "no element " << css;
    json r = http("POST", path("/element/" + id + "/value"), json{{"text", text}});
    EXPECT_TRUE(r.contains("value") && r["value"].is_null()) << r.dump();
  }

  // Presses keys as the user would, through the WebDriver actions. Modifiers: "ctrl", "shift".
  // `times` repeats the key in one action sequence (fast key repeat).
  void press(const std::string& key, std::vector<std::string> modifiers = {}, int times = 1) {
    static const std::map<std::string, std::string> special = {{"ctrl", "\uE009"},      {"shift", "\uE008"},
                                                               {"alt", "\uE00A"},       {"Enter", "\uE007"},
                                                               {"Escape", "\uE00C"},    {"Delete", "\uE017"},
                                                               {"ArrowDown", "\uE015"}, {"ArrowUp", "\uE013"},
                                                               {"Tab", "\uE004"},       {"Backspace", "\uE003"}};
    auto code = [&](const std::string& k) { return special.count(k) ? special.at(k) : k; };
    json acts = json::array();
    for (auto& m : modifiers) acts.push_back({{"type", "keyDown"}, {"value", code(m)}});
    for (int i = 0; i < times; ++i) {
      acts.push_back({{"type", "keyDown"}, {"value", code(key)}});
      acts.push_back({{"type", "keyUp"}, {"value", code(key)}});
    }
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
      acts.push_back({{"type", "keyUp"}, {"value", code(*it)}});
    json body = {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", acts}}})}};
    json r = http("POST", path("/actions"), body);
    EXPECT_TRUE(r.contains("value") && r["value"].is_null()) << r.dump();
    http("DELETE", path("/actions"), json());
  }

  // A left click at a point of the viewport (CSS pixels) through the WebDriver actions, on
  // whatever is drawn there (for example a dialog's backdrop).
  void click_at(int x, int y) {
    json acts = json::array({{{"type", "pointerMove"}, {"x", x}, {"y", y}, {"origin", "viewport"}},
                             {{"type", "pointerDown"}, {"button", 0}},
                             {{"type", "pointerUp"}, {"button", 0}}});
    json body = {
        {"actions",
         json::array(
             {{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", acts}}})}};
    json r = http("POST", path("/actions"), body);
    EXPECT_TRUE(r.contains("value") && r["value"].is_null()) << r.dump();
    http("DELETE", path("/actions"), json());
  }

  // Clicks through the page's own click(): for controls that only show on hover.
  void js_click(const std::string& css) {
    EXPECT_EQ(
        js("const e = document.querySelector(" + json(css).dump() + "); if (!e) return false; e.click(); return true;"),
        true)
        << "no element " << css;
  }

  // Calls a command through the page's bridge: {"ok": value} or {"error": text}.
  json command(const std::string& cmd, const json& args = json::object()) {
    return js_async("return await window.webkit.messageHandlers.bridge.postMessage({cmd: " + json(cmd).dump() +
                    ", args: " + args.dump() + "});");
  }

  // Saves a screenshot of the window as PNG.
  void screenshot(const std::filesystem::path& file) {
    json r = http("GET", path("/screenshot"), json());
    const std::string b64 = r.value("value", std::string());
    ASSERT_FALSE(b64.empty()) << r.dump();
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << base64_decode(b64);
  }

private:
  void start_display() {
    int fds[2];
    if (::pipe(fds) != 0) {
      why_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    xvfb_proc_ = Child({xvfb_, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1400x900x24", "-nolisten", "tcp"},
                       {}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) why_ = "Xvfb did not start";
    display_ = ":" + number;
  }

  void start_driver() {
    if (!why_.empty()) return;
    port_ = free_port();
    const std::string home = home_.path().string();
    driver_proc_ = Child({driver_, "--port=" + std::to_string(port_), "--host=127.0.0.1"},
                         {{"DISPLAY", display_},
                          {"HOME", home},
                          {"XDG_DATA_HOME", home + "/data"},
                          {"XDG_STATE_HOME", home + "/state"},
                          {"XDG_CONFIG_HOME", home + "/config"},
                          {"XDG_CACHE_HOME", home + "/cache"},
                          {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                          {"NO_AT_BRIDGE", "1"},
                          {"GDK_BACKEND", "x11"}});
    for (int i = 0; i < 200; ++i) {
      json r = http("GET", "/status", json(), false);
      if (r.contains("value")) return;
      std::this_thread::sleep_for(25ms);
    }
    why_ = "WebKitWebDriver did not answer";
  }

  std::string path(const std::string& rest) const { return "/session/" + session_ + rest; }

  static size_t collect(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  }

  json http(const std::string& method, const std::string& url, const json& body, bool report = true) {
    CURL* curl = curl_easy_init();
    std::string out;
    const std::string full = "http://127.0.0.1:" + std::to_string(port_) + url;
    const std::string payload = body.is_null() ? std::string() : body.dump();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, full.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &UiApp::collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
      if (report) ADD_FAILURE() << method << " " << url << ": " << curl_easy_strerror(rc);
      return json();
    }
    json parsed = json::parse(out, nullptr, false);
    return parsed.is_discarded() ? json() : parsed;
  }

  static std::string base64_decode(const std::string& in) {
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int val = 0, bits = -8;
    for (char c : in) {
      auto pos = chars.find(c);
      if (pos == std::string::npos) continue;
      val = (val << 6) + static_cast<int>(pos);
      bits += 6;
      if (bits >= 0) {
        out.push_back(static_cast<char>((val >> bits) & 0xFF));
        bits -= 8;
      }
    }
    return out;
  }

  TempDir home_;
  std::string xvfb_, driver_, binary_, why_, display_, session_;
  int port_ = 0;
  Child xvfb_proc_, driver_proc_;
};

// Where screenshots go: $BC_TEST_OUTPUT_DIR, else the build tree's test-output folder.
inline std::filesystem::path output_dir() {
  if (const char* d = std::getenv("BC_TEST_OUTPUT_DIR"); d && *d) return d;
  return std::filesystem::path(BC_BINARY_DIR) / "test-output" / "ui";
}

}  // namespace bc::test::ui
