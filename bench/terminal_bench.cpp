// Terminal output floods, the whole program against reference terminals, side by side in one run
// (Xvfb, a real sshd on loopback, the test build of the program):
//   ours (webgl), ours (dom)   a terminal tab of the real program with each xterm.js renderer;
//   vte                        a GTK window with a VTE terminal running `ssh -tt` (vte_terminal.py);
//   xterm                      xterm running `ssh -tt HOST COMMAND` (only whole runs: it cannot tell
//                              when a line is drawn, so its time is until it has read everything
//                              and exited, less the time of the same with `true`).
// Workloads: `seq 1 1000000`, `cat` of 10 MB and of 50 MB (time from typing the command to the
// frame that shows the end marker), and Ctrl+C one second into the 50 MB `cat` (time from Ctrl+C
// to the frame that shows the prompt again). For each: the median time, the peak PSS of all the
// terminal's processes (the program and its WebKit processes; python and ssh; xterm and ssh), and
// both as ratios against vte. Beside each tab, its page-only floor: the page writing the same
// output to its emulator itself, with no server and no bridge (what the tab would take if the
// transport cost nothing); and the idle memory of each terminal once its session is up.
//
// Run: bash scripts/deps.sh --bench; build/terminal_bench   (BC_BENCH_ROUNDS, default 5;
// BC_BENCH_TERMINALS, default "webgl,dom,vte,xterm", picks the terminals; BC_BENCH_APP_ENV adds to the
// program's environment, BC_BENCH_PROGRAM names another build of it)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "support/e2e.hpp"
#include "support/sshd_fixture.hpp"

extern char** environ;

using namespace bc;
using namespace bc::bench;
using namespace std::chrono_literals;
using bc::test::e2e::App;
using bc::test::e2e::Json;

namespace {

constexpr const char* kPrompt = "bench-prompt> ";

// ---- memory ---------------------------------------------------------------------------------

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `roots` and all their descendants.
std::set<pid_t> process_tree(const std::set<pid_t>& roots) {
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::set<pid_t> tree = roots;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent)
      if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
  }
  return tree;
}

double pss_mb(pid_t pid) {
  std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("Pss:")) return std::stod(line.substr(4)) / 1024;
  return 0;
}

std::string process_name(pid_t pid) {
  std::string name = read_text("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Samples the summed PSS of a process tree every 50 ms while it lives, and keeps how the
// largest sample divides among the processes (by name).
class PeakPss {
public:
  explicit PeakPss(std::set<pid_t> roots) : roots_(std::move(roots)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        double sum = 0;
        std::map<std::string, double> parts;
        for (pid_t p : process_tree(roots_)) {
          const double mb = pss_mb(p);
          sum += mb;
          parts[process_name(p)] += mb;
        }
        if (sum > peak_) {
          peak_ = sum;
          parts_ = std::move(parts);
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~PeakPss() { finish(); }
  double finish() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return peak_;
  }
  // "name MB, ..." of the peak sample, after finish().
  std::string parts() const {
    std::string out;
    for (const auto& [name, mb] : parts_)
      if (mb >= 1) out += (out.empty() ? "" : ", ") + name + " " + std::to_string(static_cast<int>(mb));
    return out;
  }

private:
  std::set<pid_t> roots_;
  std::atomic<bool> stop_{false};
  double peak_ = 0;  // the sampling thread's until finish() joins it
  std::map<std::string, double> parts_;
  std::thread thread_;
};

// ---- the server and the workloads -----------------------------------------------------------

struct Workload {
  std::string name;
  std::string command;  // run in the shell; prints its end marker last (not for interrupts)
  bool interrupt = false;
  // What the page is given for its floor: "seq" (the numbers 1 to 1,000,000) or "lines" (the
  // text file's lines up to `bytes`), each line ended by CR LF as the terminal sends it.
  std::string output;
  std::size_t bytes = 0;
};

struct Rig {
  std::unique_ptr<test::Sshd> sshd = test::Sshd::start(sshd_config());
  test::KeyPair key;
  std::string ssh_config;
  std::vector<Workload> workloads;

  Rig() {
    if (!sshd) return;
    key = test::make_key(sshd->dir(), "client");
    sshd->authorize(key);
    ssh_config = sshd->file("ssh_config");
    std::ofstream(ssh_config) << openssh_defaults(key, sshd->user());
    const std::string ten = text_file("ten.txt", 10'000'000), fifty = text_file("fifty.txt", 50'000'000);
    workloads = {{"seq 1 1000000", "seq 1 1000000", false, "seq"},
                 {"cat 10 MB", "cat " + ten, false, "lines", 10'000'000},
                 {"cat 50 MB", "cat " + fifty, false, "lines", 50'000'000},
                 {"Ctrl+C in cat 50 MB", "cat " + fifty, true}};
  }

  // Lines of text of about `bytes` bytes, readable by the server's user.
  std::string text_file(const std::string& name, std::size_t bytes) const {
    const std::string path = sshd->file(name);
    std::ofstream out(path, std::ios::binary);
    std::size_t written = 0;
    for (int i = 0; written < bytes; ++i) {
      const std::string line = "line " + std::to_string(i) + " " + std::string(60, static_cast<char>('a' + i % 26));
      out << line << '\n';
      written += line.size() + 1;
    }
    out.close();
    ::chmod(path.c_str(), 0644);
    return path;
  }

  std::vector<std::string> ssh_argv(std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {"ssh", "-F", ssh_config, "-tt", "-p", std::to_string(sshd->port())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("127.0.0.1");
    return argv;
  }
};

// One measured run: milliseconds and peak PSS in MB; none when the run failed.
struct Run {
  double ms = 0;
  double pss = 0;
  std::string parts;  // the peak by process
};

// Each run ends with a marker of its own, which its command line shows only as a sum.
int run_number(const Workload& w, int round) { return round * 1000 + static_cast<int>(w.command.size()); }
std::string marker_for(const Workload& w, int round) { return "END-" + std::to_string(run_number(w, round) * 7); }
std::string with_marker(const Workload& w, int round) {
  return w.command + "; echo END-$((" + std::to_string(run_number(w, round)) + "*7))";
}

// ---- ours -----------------------------------------------------------------------------------

// BC_BENCH_APP_ENV ("NAME=value NAME=value") adds to the program's environment, for measuring
// settings side by side.
// BC_BENCH_PROGRAM runs another build of the program in place of this build's.
bc::test::e2e::AppOptions app_options() {
  bc::test::e2e::AppOptions options;
  if (const char* program = std::getenv("BC_BENCH_PROGRAM"); program && *program) options.program = program;
  const char* extra = std::getenv("BC_BENCH_APP_ENV");
  std::istringstream words(extra ? extra : "");
  for (std::string word; words >> word;)
    if (const auto eq = word.find('='); eq != std::string::npos && eq > 0)
      options.env.emplace_back(word.substr(0, eq), word.substr(eq + 1));
  return options;
}

class Ours {
public:
  explicit Ours(const Rig& rig) : rig_(rig), app_(app_options()) {
    app_.webdriver("POST", "/timeouts", Json{{"script", 600'000}});
    ok_ = app_.invoke("accept_eula", {{"version", "1.2"}}) && app_.invoke("setup_identity", {{"password", nullptr}});
    auto cred = app_.invoke("create_credential", {{"input",
                                                   {{"name", "bench key"},
                                                    {"credType", "KEY"},
                                                    {"username", rig.sshd->user()},
                                                    {"privateKey", rig.key.private_text()}}}});
    ok_ = ok_ && cred &&
          app_.invoke("create_connection", {{"input",
                                             {{"name", "bench"},
                                              {"host", "127.0.0.1"},
                                              {"port", rig.sshd->port()},
                                              {"username", rig.sshd->user()},
                                              {"credentialId", (*cred)["id"]},
                                              {"notes", ""}}}});
  }

  // Opens a tab drawn by `renderer` ("webgl" or "dom"), closing the one before.
  bool open(const std::string& renderer) {
    if (!ok_) return false;
    app_.execute("document.querySelector('.tab.term.active .tab-close')?.click();"
                 "localStorage.setItem('brindlecrest.terminalRenderer', arguments[0]);"
                 "setTimeout(() => location.reload(), 100);",
                 Json::array({renderer}));
    std::this_thread::sleep_for(1s);
    if (!App::wait_for([&] { return app_.execute("return !!document.querySelector('.conn-row')") == true; }, 30s))
      return false;
    app_.execute("document.querySelector('.conn-row').dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))");
    const bool connected = App::wait_for(
        [&] {
          app_.execute("const b = [...document.querySelectorAll('.term-card button')]"
                       ".find((e) => e.textContent === 'Trust and connect'); if (b) b.click();");
          return app_.execute("return [...document.querySelectorAll('.tab.term')].some((t) => t.title === "
                              "'bench (connected)')") == true;
        },
        60s);
    if (!connected) return false;
    return in_page("PS1='" + std::string(kPrompt) + "'", "", false).has_value();
  }

  std::optional<Run> run(const Workload& w, int round) {
    PeakPss pss({app_.pid()});
    auto ms = w.interrupt ? in_page(w.command, "", true) : in_page(with_marker(w, round), marker_for(w, round), false);
    const double peak = pss.finish();
    if (!ms) return std::nullopt;
    return Run{*ms, peak, pss.parts()};
  }

  // The page-only floor: the same output written by the page itself, no server and no bridge in
  // between (through the tab's own output path when it has one, kept within the same window of
  // unparsed bytes the session allows), to the frame that shows the end marker.
  std::optional<double> floor(const Workload& w, int round) {
    const Json r = app_.execute_async(R"JS(
      const [kind, bytes, marker, done] = arguments;
      try {
      const el = document.querySelector('.terminal-pane.active .term-container'), term = el.bcTerminal;
      const write = el.bcWrite ?? ((d, cb) => term.write(d, cb));
      const chunks = [], enc = new TextEncoder();
      let text = '';
      const add = (line) => {
        text += line + '\r\n';
        if (text.length >= 262144) { chunks.push(text); text = ''; }
      };
      if (kind === 'seq') for (let i = 1; i <= 1000000; i++) add(String(i));
      else for (let i = 0, n = 0; n < bytes; i++) {
        const line = 'line ' + i + ' ' + String.fromCharCode(97 + i % 26).repeat(60);
        add(line);
        n += line.length + 1;
      }
      add(marker);
      chunks.push(text);
      const data = el.bcWriteText ? chunks : chunks.map((c) => enc.encode(c));
      const atCursor = () => {
        const b = term.buffer.active, c = b.baseY + b.cursorY;
        for (let y = Math.max(0, c - 2); y <= c; y++) if ((b.getLine(y)?.translateToString(true) ?? '').trimEnd() === marker) return true;
        return false;
      };
      const t0 = performance.now();
      let next = 0, inFlight = 0;
      const feed = () => {
        while (next < data.length && inFlight < 4) {
          inFlight++;
          write(data[next++], () => { inFlight--; feed(); });
        }
      };
      feed();
      const look = () => {
        if (atCursor()) requestAnimationFrame(() => done({ms: performance.now() - t0}));
        else requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
      } catch (e) { done({error: String(e)}); }
    )JS",
                                      Json::array({w.output, w.bytes, "FLOOR-" + marker_for(w, round)}));
    if (!r.is_object() || !r.contains("ms")) {
      std::fprintf(stderr, "floor: %s\n", r.dump().c_str());
      return std::nullopt;
    }
    return r["ms"].get<double>();
  }

  // The summed PSS of the program and its WebKit processes, now (and by process on stderr).
  double pss_now() const {
    double sum = 0;
    std::string parts;
    for (pid_t p : process_tree({app_.pid()})) {
      const double mb = pss_mb(p);
      sum += mb;
      parts += " " + process_name(p) + " " + std::to_string(static_cast<int>(mb));
    }
    std::fprintf(stderr, "idle:%s\n", parts.c_str());
    return sum;
  }

private:
  // Types `command` into the terminal and waits for `marker` (the prompt when empty) at the
  // cursor, parsed and drawn; with `interrupt` Ctrl+C goes a second in, and the time counts from
  // there.
  std::optional<double> in_page(const std::string& command, std::string marker, bool interrupt) {
    if (marker.empty()) marker = std::string(kPrompt).substr(0, std::strlen(kPrompt) - 1);  // no trailing space
    const Json r = app_.execute_async(R"JS(
      let [command, marker, interrupt, done] = arguments;
      try {
      const term = document.querySelector('.terminal-pane.active .term-container').bcTerminal;
      const atCursor = () => {
        const b = term.buffer.active, c = b.baseY + b.cursorY;
        for (let y = Math.max(0, c - 2); y <= c; y++) if ((b.getLine(y)?.translateToString(true) ?? '').trimEnd() === marker) return true;
        return false;
      };
      let t0 = performance.now(), waiting = !interrupt;
      // Looked at before every frame: the frame after the one that first shows it is drawn.
      const look = () => {
        if (waiting && atCursor()) {
          waiting = false;
          requestAnimationFrame(() => done({ms: performance.now() - t0}));
          return;
        }
        requestAnimationFrame(look);
      setTimeout(() => {
        if (!waiting) return;
        waiting = false;
        const b = term.buffer.active, c = b.baseY + b.cursorY;
        done({error: 'not seen: ' + marker, at: [c - 1, c].map((y) => b.getLine(y)?.translateToString(true))});
      }, 100000);
      };
      requestAnimationFrame(look);
      term.input(command + '\r', true);
      // With Ctrl+C, what reaches the page from then on is counted: its bytes ("after"), the
      // deliveries ("n"), when the last came ("last") and where and when the echoed "^C" came
      // ("caret": what was already on its way when the server took the interrupt).
      if (interrupt) setTimeout(() => {
        t0 = performance.now(); waiting = true;
        const deliver = window.__bcChannel; let after = 0, last = 0, n = 0;
        let caret = null;
        window.__bcChannel = (id, m, size) => {
          const k = typeof m === 'string' ? m.indexOf('^C') : -1;
          if (k >= 0 && caret === null) caret = {at: after + k, ms: performance.now() - t0};
          after += (m instanceof Uint8Array ? m.length : typeof m === 'string' ? size : 0); n++; last = performance.now() - t0; deliver(id, m, size); };
        const fin = done; done = (r) => { window.__bcChannel = deliver; r.after = after; r.last = last; r.n = n; r.caret = caret; fin(r); };
        term.input('\x03', true); }, 1000);
      } catch (e) { done({error: String(e)}); }
    )JS",
                                      Json::array({command, marker, interrupt}));
    if (!r.is_object() || !r.contains("ms")) {
      std::fprintf(stderr, "ours: %s\n", r.dump().c_str());
      return std::nullopt;
    }
    if (r.contains("after")) std::fprintf(stderr, "  after Ctrl+C: %s\n", r.dump().c_str());  // see above
    return r["ms"].get<double>();
  }

  const Rig& rig_;
  App app_;
  bool ok_ = false;
};

// ---- vte ------------------------------------------------------------------------------------

class Vte {
public:
  explicit Vte(const Rig& rig, const std::string& display) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(BC_SOURCE_DIR) + "/bench/vte_terminal.py"};
    for (auto& a : rig.ssh_argv()) argv.push_back(a);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
    env.push_back("DISPLAY=" + display);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, "/usr/bin/python3", &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    ok_ = pid_ > 0 && line() == "started" && ask("prompt " + std::string(kPrompt)).has_value();
  }
  ~Vte() {
    if (to_) {
      std::fputs("quit\n", to_);
      std::fclose(to_);
    }
    if (from_) std::fclose(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }

  double pss_now() const {
    double sum = 0;
    for (pid_t p : process_tree({pid_})) sum += pss_mb(p);
    return sum;
  }

  std::optional<Run> run(const Workload& w, int round) {
    PeakPss pss({pid_});
    auto ms =
        w.interrupt ? ask("interrupt " + w.command) : ask("run " + marker_for(w, round) + " " + with_marker(w, round));
    const double peak = pss.finish();
    if (!ms) return std::nullopt;
    return Run{*ms, peak};
  }

private:
  std::string line() {
    char buf[256];
    if (!from_ || !std::fgets(buf, sizeof buf, from_)) return {};
    std::string s(buf);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::optional<double> ask(const std::string& request) {
    std::fputs((request + "\n").c_str(), to_);
    std::fflush(to_);
    const std::string answer = line();
    if (!answer.starts_with("done ")) return std::nullopt;
    return std::stod(answer.substr(5));
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  bool ok_ = false;
};

// ---- xterm ----------------------------------------------------------------------------------

// xterm running `ssh -tt HOST command` until it exits: seconds and peak PSS.
std::optional<Run> xterm_run(const Rig& rig, const std::string& display, const std::string& command) {
  std::vector<std::string> argv = {"xterm", "-display", display, "-geometry", "150x48", "-sl", "10000", "-e"};
  for (auto& a : rig.ssh_argv()) argv.push_back(a);
  argv.push_back(command);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "xterm", nullptr, nullptr, args.data(), environ) != 0) return std::nullopt;
  PeakPss pss({pid});
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = seconds_since(t0) * 1000;
  return Run{ms, pss.finish()};
}

// ---- the table ------------------------------------------------------------------------------

struct Series {
  std::vector<double> ms, pss;
};

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);  // a reference terminal that went away must not end the run
  if (std::system(
          "command -v xterm >/dev/null && /usr/bin/python3 -c 'import gi; gi.require_version(\"Vte\", \"2.91\")' "
          "2>/dev/null") != 0)
    std::fprintf(stderr, "reference terminals missing: run bash scripts/deps.sh --bench\n");
  Rig rig;
  if (!rig.sshd) {
    std::fprintf(stderr, "sshd: %s\n", test::Sshd::last_error().c_str());
    return 1;
  }
  std::map<std::string, std::map<std::string, Series>> results;  // terminal -> workload -> series
  std::map<std::string, double> idle;                            // terminal -> PSS in MB when idle
  // BC_BENCH_TERMINALS (default "webgl,dom,vte,xterm") picks the terminals that run.
  const char* picked = std::getenv("BC_BENCH_TERMINALS");
  const std::string terminals = picked && *picked ? picked : "webgl,dom,vte,xterm";
  auto wanted = [&](const std::string& t) { return ("," + terminals + ",").find("," + t + ",") != std::string::npos; };

  {
    Ours ours(rig);
    for (const std::string renderer : {"webgl", "dom"}) {
      if (!wanted(renderer)) continue;
      const std::string name = "ours (" + renderer + ")";
      if (!ours.open(renderer)) {
        std::fprintf(stderr, "%s: the tab did not connect\n", name.c_str());
        continue;
      }
      std::this_thread::sleep_for(2s);
      idle[name] = ours.pss_now();
      for (int round = 1; round <= kRounds; ++round)
        for (const auto& w : rig.workloads)
          if (auto r = ours.run(w, round)) {
            results[name][w.name].ms.push_back(r->ms);
            results[name][w.name].pss.push_back(r->pss);
            std::fprintf(stderr, "%s, %s: %.0f ms, %.0f MB (%s)\n", name.c_str(), w.name.c_str(), r->ms, r->pss,
                         r->parts.c_str());
          }
      // The floors last: what the page made for them must not count in the tab's memory.
      for (int round = 1; round <= kRounds; ++round)
        for (const auto& w : rig.workloads)
          if (auto ms = w.output.empty() ? std::nullopt : ours.floor(w, round)) {
            results[name + " floor"][w.name].ms.push_back(*ms);
            std::fprintf(stderr, "%s floor, %s: %.0f ms\n", name.c_str(), w.name.c_str(), *ms);
          }
    }
  }

  // The references draw on a display of their own.
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<std::string> xvfb = {"Xvfb",      "-displayfd", std::to_string(fds[1]), "-screen", "0", "1400x900x24",
                                   "-nolisten", "tcp"};
  std::vector<char*> xargs;
  for (auto& a : xvfb) xargs.push_back(a.data());
  xargs.push_back(nullptr);
  pid_t xvfb_pid = -1;
  posix_spawnp(&xvfb_pid, "Xvfb", &fa, nullptr, xargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string number;
  for (char c; ::read(fds[0], &c, 1) == 1 && c != '\n';) number += c;
  ::close(fds[0]);
  const std::string display = ":" + number;

  if (wanted("vte")) {
    Vte vte(rig, display);
    if (!vte.ok()) std::fprintf(stderr, "vte: did not start (python3-gi, gir1.2-vte-2.91)\n");
    if (vte.ok()) {
      std::this_thread::sleep_for(2s);
      idle["vte"] = vte.pss_now();
    }
    for (int round = 1; vte.ok() && round <= kRounds; ++round)
      for (const auto& w : rig.workloads)
        if (auto r = vte.run(w, round)) {
          results["vte"][w.name].ms.push_back(r->ms);
          results["vte"][w.name].pss.push_back(r->pss);
          std::fprintf(stderr, "vte, %s: %.0f ms, %.0f MB\n", w.name.c_str(), r->ms, r->pss);
        }
  }
  if (wanted("xterm")) {
    double setup = 0;
    for (int i = 0; i < 3; ++i)
      if (auto r = xterm_run(rig, display, "true")) setup += r->ms / 3;
    for (int round = 1; setup > 0 && round <= kRounds; ++round)
      for (const auto& w : rig.workloads) {
        if (w.interrupt) continue;
        if (auto r = xterm_run(rig, display, w.command)) {
          results["xterm"][w.name].ms.push_back(std::max(r->ms - setup, 1.0));
          results["xterm"][w.name].pss.push_back(r->pss);
          std::fprintf(stderr, "xterm, %s: %.0f ms, %.0f MB\n", w.name.c_str(), r->ms - setup, r->pss);
        }
      }
  }
  if (xvfb_pid > 0) {
    ::kill(xvfb_pid, SIGTERM);
    ::waitpid(xvfb_pid, nullptr, 0);
  }

  std::printf("\n%-22s %-18s %6s %10s %9s %9s\n", "workload", "terminal", "ms", "peak MB", "ms/vte", "MB/vte");
  for (const auto& w : rig.workloads) {
    const auto ref = results["vte"].find(w.name);
    const double ref_ms = ref != results["vte"].end() ? median(ref->second.ms) : 0;
    const double ref_pss = ref != results["vte"].end() ? median(ref->second.pss) : 0;
    for (const char* t : {"ours (webgl)", "ours (webgl) floor", "ours (dom)", "ours (dom) floor", "vte", "xterm"}) {
      const auto it = results[t].find(w.name);
      if (it == results[t].end() || it->second.ms.empty()) continue;
      const double ms = median(it->second.ms);
      const double pss = it->second.pss.empty() ? 0 : *std::max_element(it->second.pss.begin(), it->second.pss.end());
      std::printf("%-22s %-18s %6.0f %10s %9s %9s\n", w.name.c_str(), t, ms,
                  pss > 0 ? std::to_string(static_cast<int>(pss)).c_str() : "-",
                  ref_ms > 0 ? std::to_string(ms / ref_ms).substr(0, 5).c_str() : "-",
                  ref_pss > 0 && pss > 0 ? std::to_string(pss / ref_pss).substr(0, 5).c_str() : "-");
    }
  }
  // How far each tab is from what its page alone needs for the same output.
  std::printf("\n%-22s %-14s %12s\n", "workload", "terminal", "ms/floor");
  for (const auto& w : rig.workloads)
    for (const std::string t : {"ours (webgl)", "ours (dom)"}) {
      const auto it = results[t].find(w.name), fl = results[t + " floor"].find(w.name);
      if (it == results[t].end() || fl == results[t + " floor"].end()) continue;
      std::printf("%-22s %-14s %12.3f\n", w.name.c_str(), t.c_str(), median(it->second.ms) / median(fl->second.ms));
    }
  std::printf("\n%-22s %10s %9s\n", "idle", "PSS MB", "MB/vte");
  for (const auto& [t, mb] : idle)
    std::printf("%-22s %10.0f %9s\n", t.c_str(), mb,
                idle.contains("vte") ? std::to_string(mb / idle["vte"]).substr(0, 5).c_str() : "-");
  return 0;
}
