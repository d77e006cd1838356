#pragma once
// End-to-end harness: the real program under Xvfb with its own D-Bus session, an unlocked
// gnome-keyring, temporary XDG directories and HOME, driven over W3C WebDriver by
// WebKitWebDriver attached to the program's automation server. Everything is stopped by pid.
//
//   bc::test::e2e::App app;                        // starts the program and a WebDriver session
//   EXPECT_EQ(app.title(), "Brindlecrest");
//   auto r = app.invoke("get_settings");           // a command from the page, through the bridge
//   auto el = app.find("#root button");  app.click(el);  app.type(el, "text");
//   app.screenshot("/tmp/shot.png");
//   EXPECT_EQ(app.stop(), 0);                      // SIGTERM, then the exit status
//
// Failures of the harness itself (a process that does not start, a WebDriver error) are reported
// with ADD_FAILURE and give empty values, so a test fails with a message instead of hanging.
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace bc::test::e2e {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

struct AppOptions {
  // Attach WebKitWebDriver and open a session (off for runs that are expected to fail early).
  bool webdriver = true;
  // Runs before the program starts, with the data directory (already created, 0700): put
  // fixtures there (a database file, key files).
  std::function<void(const std::filesystem::path& data_dir)> prepare;
  // Extra environment for the program (NAME, value).
  std::vector<std::pair<std::string, std::string>> env;
  // How long to wait for the page to have loaded "index.html".
  std::chrono::milliseconds start_timeout = 60s;
  // Another build of the program (benchmarks comparing builds); empty: this build's.
  std::filesystem::path program;
};

class App {
public:
  explicit App(AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- this run's files ----
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path data_dir() const;  // $XDG_DATA_HOME/<application id>
  std::filesystem::path log_dir() const;   // $XDG_STATE_HOME/<application id>/logs
  std::filesystem::path log_file() const { return log_dir() / "brindlecrest.log"; }
  std::filesystem::path db_file() const { return data_dir() / "brindlecrest.db"; }
  std::string log_text() const;     // the current log file
  std::string output_text() const;  // the program's standard output and error

  // ---- the process ----
  pid_t pid() const { return app_pid_; }
  bool running();
  // Waits for the program to end by itself: its exit status (128 + signal when killed), or none.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s);
  // SIGTERM, then waits: the exit status (128 + signal when killed), or -1 after the timeout (the
  // program is then killed).
  int stop(std::chrono::milliseconds timeout = 30s);
  // Milliseconds from starting the process to the page having loaded.
  double start_ms() const { return start_ms_; }
  // The wall-clock time (Unix epoch milliseconds) just before the process was started.
  double spawned_at_ms() const { return spawned_at_ms_; }

  // ---- WebDriver ----
  bool has_session() const { return !session_.empty(); }
  Json execute(std::string_view script, Json args = Json::array());
  // The script ends by calling its last argument (the callback) with the result.
  Json execute_async(std::string_view script, Json args = Json::array());
  // Runs a command from the page: its answer, or its error text as an AppError::validation.
  Result<Json> invoke(std::string_view command, Json args = Json::object());
  // An element id, waiting up to `timeout` for it to appear; "" (and a test failure) if it doesn't.
  std::string find(std::string_view css, std::chrono::milliseconds timeout = 10s);
  std::vector<std::string> find_all(std::string_view css);
  void click(const std::string& element);
  void type(const std::string& element, std::string_view text);
  std::string text(const std::string& element);
  std::string attribute(const std::string& element, std::string_view name);
  bool screenshot(const std::filesystem::path& png);
  std::string title();
  Json window_rect();
  Json set_window_rect(int width, int height);
  // Raw WebDriver call on the session ("GET", "/url", null): the "value" member.
  Json webdriver(std::string_view method, std::string_view path, const Json& body = nullptr);

  // Polls `pred` every 20 ms until it holds or the timeout passes.
  static bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

private:
  void start(AppOptions& options);
  void stop_all();
  Json http(std::string_view method, const std::string& url, const Json& body, long* status = nullptr);

  TempDir dir_;
  std::string display_;
  pid_t xvfb_pid_ = -1, dbus_pid_ = -1, keyring_pid_ = -1, app_pid_ = -1, driver_pid_ = -1;
  std::optional<int> app_status_;
  int driver_port_ = 0;
  std::string session_;
  double start_ms_ = 0;
  double spawned_at_ms_ = 0;
};

}  // namespace bc::test::e2e
