/*
 * Starts a desktop program inside a private environment and drives its page over WebDriver.
 * start() brings up a virtual display, a session bus, a keyring, the program and the driver in
 * that order, since each later step needs what the earlier ones provide. Page helpers such as
 * click() and find_all() go through webdriver(), which needs the session id start() stores and
 * sends its requests with http(). Child processes are launched by spawn() and reaped by
 * wait_child(); the program's exit status is cached because a child can be reaped only once.
 * Start-up failures are recorded as test failures rather than thrown, so the object exists even
 * after a failed start.
 */
#include "support/e2e.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/free_port.hpp"

// POSIX leaves this declaration to the program; spawn() passes it on when no environment is given.
extern char** environ;

namespace bc::test::e2e {
namespace {

// Directory name under the data and state roots, from which data_dir() and log_dir() are built.
constexpr const char* kAppId = "com.brindlecrest.desktop";
// The JSON member under which WebDriver answers carry an element's id; find_all() skips entries
// without it.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
using Clock = std::chrono::steady_clock;

// Gives an empty string when the file can't be opened, so failure messages can include a log that
// was never written.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Probes by making a real TCP connection to loopback and dropping it at once, so the listener sees
// one short connection per successful probe.
bool port_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// What spawn() needs to launch one child. The caller keeps ownership of both descriptors and
// closes its copies after spawn(); -1 means unused.
struct Spawn {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // empty: inherit
  std::filesystem::path output;  // stdout and stderr; empty: /dev/null
  int fd3 = -1;                  // handed to the child as fd 3
  int stdin_fd = -1;
};

// Returns the child's pid, or -1 after recording a test failure. The caller must reap the child,
// through wait_child() or end_child().
pid_t spawn(const Spawn& s) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string out = s.output.empty() ? std::string("/dev/null") : s.output.string();
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Stderr duplicates the descriptor just opened for stdout, so this must follow that open; both
  // streams then append to one file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (s.stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, s.stdin_fd, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate on 3 survives exec, while the caller's original pipe ends, made with O_CLOEXEC,
  // are closed in the child.
  if (s.fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, s.fd3, 3);
  std::vector<char*> argv, envp;
  // The pointers borrow from the strings in `s`, which outlive the call below. The const_cast only
  // satisfies the C signature.
  for (auto& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : s.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so the message below formats rc and not errno.
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), s.env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "could not start " << s.argv[0] << ": " << std::strerror(rc);
    return -1;
  }
  return pid;
}

// One line from `fd`, waiting at most `timeout`.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  // Reads one byte at a time so nothing after the newline is consumed. At end of file or on
  // timeout it returns what has arrived so far, which is empty if the child wrote nothing.
  std::string line;
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Short poll slices bring the loop back to its deadline check at least about every 50 ms while
    // the pipe is silent.
    if (poll(&p, 1, 50) <= 0) continue;
    char c;
    const auto n = read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// Polls without blocking and reaps the child once it ends. A normal exit gives its exit code and a
// signal gives 128 plus its number, so SIGKILL (9) gives 137. A waitpid error gives -1, and
// nullopt means the child is still running.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    // The deadline is tested after waitpid, so a timeout of 0 still makes one check; running()
    // relies on that.
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Asks the child to end, waits up to 5 s, then kills it. Clearing the caller's pid makes a second
// call do nothing and keeps a reaped, possibly reused pid from being signalled.
void end_child(pid_t& pid, int sig = SIGTERM) {
  if (pid <= 0) return;
  kill(pid, sig);
  if (!wait_child(pid, 5s)) {
    kill(pid, SIGKILL);
    wait_child(pid, 5s);
  }
  pid = -1;
}

// libcurl's write callback, which may run several times per response. Returning anything other
// than the byte count received would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

App::App(AppOptions options) {
  // A function-local static runs the global curl set-up once per process, however many App objects
  // a test program creates.
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == 0;
  (void)curl_ready;
  if (sodium_init() < 0) std::abort();
  start(options);
}

App::~App() { stop_all(); }

// These paths mirror the XDG_DATA_HOME and XDG_STATE_HOME values that start() puts in the
// program's environment.
std::filesystem::path App::data_dir() const { return dir_.path() / "data" / kAppId; }
std::filesystem::path App::log_dir() const { return dir_.path() / "state" / kAppId / "logs"; }
std::string App::log_text() const { return read_all(log_file()); }
std::string App::output_text() const { return read_all(dir_.path() / "app.out"); }

// Each failing step records a test failure and returns, leaving the children started so far for
// stop_all() to end.
void App::start(AppOptions& options) {
  const auto root = dir_.path();
  for (auto d : {"home", "data", "state", "config", "cache", "runtime"}) std::filesystem::create_directories(root / d);
  // The XDG base directory specification requires the runtime directory to be accessible to its
  // owner only.
  chmod((root / "runtime").c_str(), 0700);

  // Display: Xvfb picks a free display number and reports it on fd 3.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return ADD_FAILURE() << "pipe";
  xvfb_pid_ = spawn(
      {{"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {}, root / "xvfb.out", fds[1]});
  // With the parent's write end closed, read_line() sees end of file if Xvfb dies early, instead
  // of waiting out the 20 s.
  close(fds[1]);
  const std::string number = read_line(fds[0], 20s);
  close(fds[0]);
  if (number.empty()) return ADD_FAILURE() << "Xvfb did not start: " << read_all(root / "xvfb.out");
  display_ = ":" + number;

  // A private session bus with an unlocked keyring, so the keychain never prompts.
  if (pipe2(fds, O_CLOEXEC) != 0) return ADD_FAILURE() << "pipe";
  dbus_pid_ = spawn({{"dbus-daemon", "--session", "--nofork", "--print-address=3"}, {}, root / "dbus.out", fds[1]});
  close(fds[1]);
  const std::string bus = read_line(fds[0], 20s);
  close(fds[0]);
  if (bus.empty()) return ADD_FAILURE() << "dbus-daemon did not start: " << read_all(root / "dbus.out");

  // The child environment is built from scratch, so the user's own home, session bus and display
  // don't leak in; only PATH is taken over.
  const std::string path_env = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  std::vector<std::string> base_env = {
      path_env,
      "HOME=" + (root / "home").string(),
      "DBUS_SESSION_BUS_ADDRESS=" + bus,
      "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_STATE_HOME=" + (root / "state").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_CACHE_HOME=" + (root / "cache").string(),
      "LANG=C.UTF-8",
  };
  if (pipe2(fds, O_CLOEXEC) != 0) return ADD_FAILURE() << "pipe";
  Spawn keyring{
      {"gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"}, base_env, root / "keyring.out"};
  // The keyring daemon reads its unlock password from stdin. Closing the write end after the
  // password gives it the end of file that finishes the input.
  keyring.stdin_fd = fds[0];
  keyring_pid_ = spawn(keyring);
  close(fds[0]);
  (void)!write(fds[1], "e2e-keyring-password", 20);
  close(fds[1]);
  // A started process doesn't yet mean a usable service, so this asks the bus until the secrets
  // name has an owner.
  const bool keyring_up = wait_for(
      [&] {
        // The single quotes keep the shell from splitting or interpreting the bus address.
        const std::string cmd = "env " + std::string("DBUS_SESSION_BUS_ADDRESS='") + bus +
                                "' dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                                "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return false;
        char buf[256] = {};
        std::string out;
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
        return out.find("boolean true") != std::string::npos;
      },
      20s);
  if (!keyring_up) return ADD_FAILURE() << "the keyring did not start: " << read_all(root / "keyring.out");

  std::filesystem::create_directories(data_dir());
  chmod(data_dir().c_str(), 0700);
  // Runs once the data directory exists and before the program starts, so files placed here are
  // present at its first look.
  if (options.prepare) options.prepare(data_dir());

  // The program, with its automation server on a free loopback port.
  const int inspector_port = free_port();
  std::vector<std::string> env = base_env;
  env.push_back("DISPLAY=" + display_);
  env.push_back("GDK_BACKEND=x11");
  env.push_back("NO_AT_BRIDGE=1");
  env.push_back("WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector_port));
  // The child doesn't inherit the environment, so sanitizer settings must be passed on explicitly
  // for sanitizer builds to honour them.
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
  for (auto& [k, v] : options.env) env.push_back(k + "=" + v);
  // The steady clock measures the start-up duration; spawned_at_ms_ takes the wall clock instead,
  // as milliseconds since the Unix epoch.
  const auto started = Clock::now();
  spawned_at_ms_ =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string program =
      options.program.empty() ? std::string(BC_BINARY_DIR) + "/brindlecrest" : options.program.string();
  app_pid_ = spawn({{program, "--automation"}, env, root / "app.out"});
  // Without WebDriver, start() ends right after the launch: it neither waits for the program nor
  // sets session_ or start_ms_.
  if (app_pid_ < 0 || !options.webdriver) return;

  // The wait also ends when the program exits, so a crash at start is reported at once and not
  // after the full timeout. The second running() tells the two outcomes apart.
  if (!wait_for([&] { return port_open(inspector_port) || !running(); }, options.start_timeout) || !running())
    return ADD_FAILURE() << "the program did not open its automation server\n" << output_text();

  driver_port_ = free_port();
  driver_pid_ = spawn({{"WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(driver_port_),
                        "--target=127.0.0.1:" + std::to_string(inspector_port)},
                       env,
                       root / "driver.out"});
  const std::string base = "http://127.0.0.1:" + std::to_string(driver_port_);
  // http() reports status 0 while the driver still refuses connections, so polling goes on until
  // it answers 200.
  if (!wait_for(
          [&] {
            long status = 0;
            auto v = http("GET", base + "/status", nullptr, &status);
            return status == 200;
          },
          20s))
    return ADD_FAILURE() << "WebKitWebDriver did not start: " << read_all(root / "driver.out");

  Json caps = {{"capabilities", {{"alwaysMatch", Json::object()}}}};
  long status = 0;
  Json created = http("POST", base + "/session", caps, &status);
  if (status != 200 || !created["value"].contains("sessionId"))
    return ADD_FAILURE() << "no WebDriver session: " << created.dump() << "\n" << output_text();
  session_ = created["value"]["sessionId"].get<std::string>();

  // The address is checked along with readyState because an initial blank document can also be
  // complete.
  const bool loaded = wait_for(
      [&] {
        Json r =
            execute("return document.readyState === 'complete' && location.href.startsWith('bc-app://localhost/');");
        return r.is_boolean() && r.get<bool>();
      },
      options.start_timeout);
  // Covers the time from just before the launch until the page check ended, including driver start
  // and session creation. It is set even when the page didn't load.
  start_ms_ = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (!loaded) ADD_FAILURE() << "the page did not load\n" << output_text();
}

// Not a pure query: if the program has ended, this reaps it and stores its status for wait_exit()
// and stop().
bool App::running() {
  if (app_pid_ <= 0 || app_status_) return false;
  if (auto s = wait_child(app_pid_, 0ms)) {
    app_status_ = *s;
    return false;
  }
  return true;
}

// Returns the cached status if the end was already seen; nullopt means the program was never
// started or is still running after the timeout.
std::optional<int> App::wait_exit(std::chrono::milliseconds timeout) {
  if (app_status_) return app_status_;
  if (app_pid_ <= 0) return std::nullopt;
  if (auto s = wait_child(app_pid_, timeout)) app_status_ = *s;
  return app_status_;
}

// Asks for a clean shutdown and returns the exit status; a program that doesn't handle SIGTERM
// (15) gives 143. The result is -1 if it had to be killed or never started.
int App::stop(std::chrono::milliseconds timeout) {
  if (!app_status_ && app_pid_ > 0) {
    kill(app_pid_, SIGTERM);
    if (!wait_exit(timeout)) {
      kill(app_pid_, SIGKILL);
      wait_exit(5s);
      return -1;
    }
  }
  return app_status_.value_or(-1);
}

// The driver goes first, since it is connected to the program, and the session id is dropped with
// it. The program follows, then the keyring before the bus it is registered on, and the display
// last. Finished children are skipped, so calling this after stop() works.
void App::stop_all() {
  end_child(driver_pid_);
  session_.clear();
  if (app_pid_ > 0 && !app_status_) {
    kill(app_pid_, SIGKILL);
    wait_exit(5s);
  }
  end_child(keyring_pid_);
  end_child(dbus_pid_);
  end_child(xvfb_pid_);
}

// Gives three kinds of result: null with status 0 when the transfer fails, a discarded value when
// the body isn't JSON, and otherwise the parsed body, whatever the HTTP status. `body` is sent
// only with POST.
Json App::http(std::string_view method, const std::string& url, const Json& body, long* status) {
  CURL* c = curl_easy_init();
  std::string response;
  const std::string payload = body.is_null() ? std::string() : body.dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // libcurl copies this string, so a temporary will do. CURLOPT_POSTFIELDS below isn't copied, so
  // `payload` must live until the transfer is over.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  // Keeps libcurl from using signals for its timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (status) *status = rc == CURLE_OK ? code : 0;
  if (rc != CURLE_OK) return nullptr;
  return Json::parse(response, nullptr, false);
}

// Sends one command to the current session and unwraps the answer's "value". A failure is recorded
// in the test and gives null, but null can also be the legitimate value of a successful command.
Json App::webdriver(std::string_view method, std::string_view path, const Json& body) {
  if (session_.empty()) {
    ADD_FAILURE() << "no WebDriver session";
    return nullptr;
  }
  const std::string url =
      "http://127.0.0.1:" + std::to_string(driver_port_) + "/session/" + session_ + std::string(path);
  long status = 0;
  // WebDriver expects a JSON object as the body of a POST, so a missing body becomes {}.
  Json r = http(method, url, method == "POST" && body.is_null() ? Json::object() : body, &status);
  if (status != 200) {
    ADD_FAILURE() << method << " " << path << " failed (" << status << "): " << (r.is_discarded() ? "" : r.dump());
    return nullptr;
  }
  return r.is_object() && r.contains("value") ? r["value"] : Json(nullptr);
}

// The script is a function body: it must use `return` to give a value, and it reads the members of
// `args` through `arguments`.
Json App::execute(std::string_view script, Json args) {
  return webdriver("POST", "/execute/sync", {{"script", script}, {"args", std::move(args)}});
}

// Here the script answers by calling a callback, which the driver appends as the last argument,
// after the members of `args`.
Json App::execute_async(std::string_view script, Json args) {
  return webdriver("POST", "/execute/async", {{"script", script}, {"args", std::move(args)}});
}

// Turns both outcomes of the page's promise into a plain object, so a rejected command comes back
// as an error result and doesn't fail the test by itself. An undefined answer becomes null,
// because JSON.stringify gives no text for undefined.
Result<Json> App::invoke(std::string_view command, Json args) {
  // The answer travels as JSON text so that member order survives WebDriver's own encoding.
  const Json r = execute_async(R"JS(
    const [cmd, args, done] = arguments;
    window.webkit.messageHandlers.bridge.postMessage({cmd, args}).then(
      (v) => done({ok: true, text: JSON.stringify(v === undefined ? null : v)}),
      (e) => done({ok: false, error: e instanceof Error ? e.message : String(e)}));
  )JS",
                               Json::array({command, std::move(args)}));
  // Reached when webdriver() gave null, in which case it has already recorded the failure.
  if (!r.is_object()) return fail(AppError::validation("no answer from the page"));
  if (r.value("ok", false)) return Json::parse(r["text"].get<std::string>());
  return fail(AppError::validation(r.value("error", std::string())));
}

// Polls until something matches and returns the first match's id, or records a failure and returns
// an empty string.
std::string App::find(std::string_view css, std::chrono::milliseconds timeout) {
  std::string id;
  wait_for(
      [&] {
        auto all = find_all(css);
        if (all.empty()) return false;
        id = all.front();
        return true;
      },
      timeout);
  if (id.empty()) ADD_FAILURE() << "no element matches " << css;
  return id;
}

std::vector<std::string> App::find_all(std::string_view css) {
  std::vector<std::string> out;
  // The plural command answers a selector without matches with an empty array, not an error, so
  // find() can poll without recording failures.
  const Json r = webdriver("POST", "/elements", {{"using", "css selector"}, {"value", css}});
  if (r.is_array())
    for (const auto& e : r)
      if (e.contains(kElementKey)) out.push_back(e[kElementKey].get<std::string>());
  return out;
}

void App::click(const std::string& element) { webdriver("POST", "/element/" + element + "/click", Json::object()); }

// Sends the text as keystrokes to the element; it doesn't clear existing content first.
void App::type(const std::string& element, std::string_view text) {
  webdriver("POST", "/element/" + element + "/value", {{"text", text}});
}

std::string App::text(const std::string& element) {
  const Json r = webdriver("GET", "/element/" + element + "/text");
  return r.is_string() ? r.get<std::string>() : std::string();
}

// WebDriver answers null for an absent attribute, so absent and empty attributes both come back as
// an empty string.
std::string App::attribute(const std::string& element, std::string_view name) {
  const Json r = webdriver("GET", "/element/" + element + "/attribute/" + std::string(name));
  return r.is_string() ? r.get<std::string>() : std::string();
}

bool App::screenshot(const std::filesystem::path& png) {
  const Json r = webdriver("GET", "/screenshot");
  if (!r.is_string()) return false;
  const auto b64 = r.get<std::string>();
  // Base64 turns 4 characters into at most 3 bytes, so a buffer as long as the text is enough: 8
  // characters give at most 6 bytes. The resize below trims the rest.
  std::string bytes(b64.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), b64.data(), b64.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  bytes.resize(len);
  std::ofstream(png, std::ios::binary) << bytes;
  return true;
}

std::string App::title() {
  const Json r = webdriver("GET", "/title");
  return r.is_string() ? r.get<std::string>() : std::string();
}

Json App::window_rect() { return webdriver("GET", "/window/rect"); }

Json App::set_window_rect(int width, int height) {
  return webdriver("POST", "/window/rect", {{"width", width}, {"height", height}});
}

// Tests the predicate before the deadline, so it runs at least once even with a zero timeout. The
// predicate isn't interrupted, so a slow one can overrun the timeout.
bool App::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace bc::test::e2e
