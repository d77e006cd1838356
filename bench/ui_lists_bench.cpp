// The connection list at 10,000 connections in the real window: the program under Xvfb, driven by
// WebKitWebDriver, every time taken in the page.
//   list       list_connections from the call to the parsed answer; reference: the page's own
//              JSON.parse of the same answer's text (what any answer in this form costs at least);
//   change     a star clicked on a row (a WebDriver click), from the click to the next frame drawn
//              after the row shows its new star; reference: one frame;
//   keystroke  queries typed into the filter box one key at a time through WebDriver, from the key
//              to the next frame drawn after the list showed its results (p50, p95, and the first
//              letter of each query, typed into the empty box), and from the key to the next frame
//              drawn at all (whether typing kept the frame rate); reference: one frame.
// Each benchmark runs once and reports counters: times in ms and their ratios to the references.
// BC_BENCH_REFERENCE names another build of the program (e.g. main's) to measure beside this one,
// sample by sample (counters *_ref and *_to_ref); while one is measured the other is stopped
// (SIGSTOP, with its web processes), so that its background work cannot take the CPU from the one
// measured. BC_BENCH_CONNECTIONS sets the count (10,000).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "support/e2e.hpp"

namespace {

using bc::test::e2e::App;
using bc::test::e2e::AppOptions;
using bc::test::e2e::Json;
using namespace std::chrono_literals;

int connection_count() {
  const char* v = std::getenv("BC_BENCH_CONNECTIONS");
  return v && *v ? std::atoi(v) : 10'000;
}

[[noreturn]] void setup_failed(const std::string& what) {
  std::fprintf(stderr, "bench set-up failed: %s\n", what.c_str());
  std::abort();
}

class Db {
public:
  using Value = std::variant<std::string, long long>;
  explicit Db(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) setup_failed("open " + file.string());
    sqlite3_busy_timeout(db_, 30'000);  // the program holds the database open meanwhile
  }
  ~Db() { sqlite3_close(db_); }
  // Runs one statement; the first column of its first row, if any.
  std::string run(const char* sql, const std::vector<Value>& args = {}) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) setup_failed(sqlite3_errmsg(db_));
    for (int i = 0; i < static_cast<int>(args.size()); ++i) {
      if (auto* s = std::get_if<std::string>(&args[i]))
        sqlite3_bind_text(st, i + 1, s->c_str(), -1, SQLITE_TRANSIENT);
      else
        sqlite3_bind_int64(st, i + 1, std::get<long long>(args[i]));
    }
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) setup_failed(sqlite3_errmsg(db_));
    std::string first = rc == SQLITE_ROW && sqlite3_column_text(st, 0)
                            ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                            : std::string();
    sqlite3_finalize(st);
    return first;
  }

private:
  sqlite3* db_ = nullptr;
};

// Connections named and tagged like a fleet (role, environment, region), a fifth with notes,
// some favourites and some used lately, written straight into the program's database.
void seed(const std::filesystem::path& file, int n) {
  Db db(file);
  db.run("BEGIN IMMEDIATE");
  const std::string team = db.run("SELECT team_id FROM teams WHERE is_personal = 1");
  const char* roles[] = {"web", "db", "cache", "queue", "lb", "worker"};
  const char* envs[] = {"prod", "staging", "dev", "qa"};
  const char* regions[] = {"eu-west", "us-east", "ap-south"};
  const char* users[] = {"root", "deploy", "ubuntu", "admin"};
  auto id = [](char kind, int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "01BENCH%c%018d", kind, i);
    return std::string(buf);
  };
  std::vector<std::string> tag_ids[3];
  int t = 0;
  auto add_tags = [&](std::vector<std::string>& ids, const char* key, auto& values) {
    for (const char* v : values) {
      ids.push_back(id('T', t++));
      db.run("INSERT INTO tags (id, team_id, key, value, created_at, updated_at) VALUES (?, ?, ?, ?, 1, 1)",
             {ids.back(), team, key, v});
    }
  };
  add_tags(tag_ids[0], "role", roles);
  add_tags(tag_ids[1], "env", envs);
  add_tags(tag_ids[2], "region", regions);
  unsigned state = 42;
  auto rand = [&](unsigned m) { return ((state = state * 1103515245u + 12345u) >> 8) % m; };
  const long long now = static_cast<long long>(std::time(nullptr)) * 1000;
  for (int i = 0; i < n; ++i) {
    const unsigned role = rand(6), env = rand(4), region = rand(3);
    const std::string cid = id('C', i);
    const std::string name = std::string(roles[role]) + "-" + envs[env] + "-" + std::to_string(100000 + i).substr(1);
    const std::string host = std::string(roles[role]) + std::to_string(i % 97) + "." + envs[env] + ".example.com";
    const std::string notes = rand(5) == 0 ? std::string("Primary ") + roles[role] + " node in " + envs[env] +
                                                 "; ticket OPS-" + std::to_string(i)
                                           : std::string();
    db.run("INSERT INTO connections (id, team_id, name, host, port, username, notes, port_forwards, created_at, "
           "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, '[]', 1, 1)",
           {cid, team, name, host, rand(10) ? 22LL : 2222LL, std::string(users[rand(4)]), notes});
    const std::string links[] = {tag_ids[0][role], tag_ids[1][env], tag_ids[2][region]};
    for (const auto& tag : links)
      db.run("INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES (?, ?, ?, 1)",
             {cid, tag, team});
    if (rand(3) == 0)
      db.run("INSERT INTO connection_local_state (connection_id, is_favorite, last_connected_at, connect_count) "
             "VALUES (?, ?, ?, ?)",
             {cid, static_cast<long long>(rand(10) == 0), now - static_cast<long long>(rand(30 * 86'400)) * 1000,
              static_cast<long long>(1 + rand(200))});
  }
  db.run("DELETE FROM oplog_outbox");  // seeded rows are not changes of this device to sign
  db.run("COMMIT");
}

// One program with the list loaded. The benchmarks measure this build's program and, when
// BC_BENCH_REFERENCE names another build (e.g. main's), that one too, taking turns sample by
// sample so that both see the same load.
struct Subject {
  std::string name;
  std::unique_ptr<App> app;
  double frame_ms = 0;  // median time between frames, measured once

  Json page(const std::string& body, Json args = Json::array());
};

// A process and every process below it (a program's web processes), from /proc.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
      children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(std::atoi(name.c_str())));
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  return tree;
}

// Every program but the one measured, stopped for the lifetime of this object.
class OthersStopped {
public:
  OthersStopped(std::vector<Subject>& all, std::size_t measured) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i == measured) continue;
      for (pid_t pid : process_tree(all[i].app->pid()))
        if (::kill(pid, SIGSTOP) == 0) stopped_.push_back(pid);
    }
  }
  ~OthersStopped() {
    for (pid_t pid : stopped_) ::kill(pid, SIGCONT);
  }
  OthersStopped(const OthersStopped&) = delete;
  OthersStopped& operator=(const OthersStopped&) = delete;

private:
  std::vector<pid_t> stopped_;
};

std::unique_ptr<App> start_program(const std::filesystem::path& program) {
  AppOptions options;
  options.program = program;
  auto a = std::make_unique<App>(options);
  if (!a->invoke("accept_eula", {{"version", "1.2"}}) || !a->invoke("setup_identity", {{"password", nullptr}}))
    setup_failed("the gates:\n" + a->output_text());
  seed(a->db_file(), connection_count());
  a->execute("location.reload()");
  const std::string shown = std::to_string(connection_count()) + " connections";
  if (!App::wait_for(
          [&] {
            const Json r = a->execute("const s = document.querySelector('.list-sub'); return s ? s.textContent : ''");
            return r.is_string() && r.get<std::string>().find(shown) != std::string::npos;
          },
          300s))
    setup_failed("the list did not show " + shown);
  return a;
}

// Page helpers: afterPaint(cb) calls cb with the time just after the next frame was drawn.
constexpr const char* kHelpers = R"JS(
  const afterPaint = (cb) => requestAnimationFrame(() => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => cb(performance.now());
    ch.port2.postMessage(0);
  });
  const median = (v) => { const s = [...v].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
)JS";

Json Subject::page(const std::string& body, Json args) {
  return app->execute_async(std::string(kHelpers) + body, std::move(args));
}

double measure_frame(Subject& s) {
  const Json r = s.page(R"JS(
    const done = arguments[arguments.length - 1];
    const gaps = []; let last = null;
    const step = (t) => { if (last !== null) gaps.push(t - last); last = t;
                          if (gaps.length < 60) requestAnimationFrame(step); else done(median(gaps)); };
    requestAnimationFrame(step);)JS");
  return r.is_number() ? r.get<double>() : 16.7;
}

std::vector<Subject>& subjects() {
  static std::vector<Subject> all = [] {
    std::vector<Subject> v;
    v.push_back({"this", start_program({}), 0});
    if (const char* ref = std::getenv("BC_BENCH_REFERENCE"); ref && *ref)
      v.push_back({"reference", start_program(ref), 0});
    for (std::size_t i = 0; i < v.size(); ++i) {
      OthersStopped others(v, i);
      v[i].frame_ms = measure_frame(v[i]);
    }
    return v;
  }();
  return all;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Counters of one figure: this build's value, its ratio to one frame, and with a reference build,
// the reference's value and this build's ratio to it.
void report(benchmark::State& state, const std::string& name, const std::vector<double>& values) {
  auto& all = subjects();
  state.counters[name] = values[0];
  state.counters[name + "_to_frame"] = values[0] / all[0].frame_ms;
  if (values.size() > 1 && values[1] > 0) {
    state.counters[name + "_ref"] = values[1];
    state.counters[name + "_to_ref"] = values[0] / values[1];
  }
}

// One sample of list_connections: {list, parse} in ms.
std::pair<double, double> list_sample(Subject& s) {
  const Json r = s.page(R"JS(
    const done = arguments[arguments.length - 1];
    const post = (cmd, args) => window.webkit.messageHandlers.bridge.postMessage({cmd, args});
    (async () => {
      let t0 = performance.now();
      const v = await post('list_connections', {teamId: null});
      const list = performance.now() - t0;
      const text = JSON.stringify(v);
      t0 = performance.now();
      JSON.parse(text);
      done({list, parse: performance.now() - t0, MB: text.length / 1e6});
    })().catch((e) => done({error: String(e)}));)JS");
  if (!r.contains("list")) setup_failed("list_connections: " + r.dump());
  return {r["list"].get<double>(), r["parse"].get<double>()};
}

void BM_ListConnections(benchmark::State& state) {
  for (auto _ : state) {
    auto& all = subjects();
    std::vector<std::vector<double>> lists(all.size()), parses(all.size());
    for (int round = 0; round < 15; ++round)
      for (std::size_t i = 0; i < all.size(); ++i) {
        OthersStopped others(all, i);
        auto [l, p] = list_sample(all[i]);
        lists[i].push_back(l);
        parses[i].push_back(p);
      }
    std::vector<double> list_ms, parse_ms;
    for (std::size_t i = 0; i < all.size(); ++i) {
      list_ms.push_back(median(lists[i]));
      parse_ms.push_back(median(parses[i]));
    }
    report(state, "list_ms", list_ms);
    state.counters["parse_ms"] = parse_ms[0];
    state.counters["list_to_parse"] = list_ms[0] / parse_ms[0];
  }
}
BENCHMARK(BM_ListConnections)->Iterations(1)->Unit(benchmark::kMillisecond);

// One star click on the first row (a WebDriver click): the ms from the click to the next frame
// drawn after the row shows its new star.
double star_sample(Subject& s) {
  s.page(R"JS(
    const done = arguments[arguments.length - 1];
    const row = document.querySelector('.vrow .conn-row');
    const id = row.dataset.id, was = row.querySelector('.row-star').classList.contains('on');
    const rec = window.__benchStar = {t0: null, painted: null};
    document.addEventListener('click', () => { rec.t0 = performance.now(); }, {capture: true, once: true});
    const mo = new MutationObserver(() => {
      const star = document.querySelector(`.conn-row[data-id="${id}"] .row-star`);
      if (star && star.classList.contains('on') !== was) { mo.disconnect(); afterPaint((t) => { rec.painted = t; }); }
    });
    mo.observe(document.querySelector('.vlist'), {subtree: true, childList: true, attributes: true});
    done(null);)JS");
  const auto stars = s.app->find_all(".vrow .conn-row .row-star");
  if (stars.empty()) setup_failed("no row to star");
  s.app->click(stars.front());
  const Json r = s.page(R"JS(
    const done = arguments[arguments.length - 1];
    const until = performance.now() + 30000;
    const wait = () => { const rec = window.__benchStar;
      if (rec.painted !== null) done(rec.painted - rec.t0);
      else if (performance.now() > until) done(null); else setTimeout(wait, 5); };
    wait();)JS");
  if (!r.is_number()) setup_failed("the star never changed");
  s.page("const done = arguments[arguments.length - 1]; setTimeout(() => done(null), 300);");
  return r.get<double>();
}

void BM_StarClick(benchmark::State& state) {
  for (auto _ : state) {
    auto& all = subjects();
    std::vector<std::vector<double>> times(all.size());
    for (int round = 0; round < 12; ++round)
      for (std::size_t i = 0; i < all.size(); ++i) {
        OthersStopped others(all, i);
        times[i].push_back(star_sample(all[i]));
      }
    std::vector<double> p50, max;
    for (auto& t : times) {
      p50.push_back(median(t));
      max.push_back(quantile(t, 1.0));
    }
    report(state, "star_p50_ms", p50);
    report(state, "star_max_ms", max);
  }
}
BENCHMARK(BM_StarClick)->Iterations(1)->Unit(benchmark::kMillisecond);

// Types `text` into the emptied filter box key by key; per key {ms: from the key to the frame
// drawn after the list settled, frame: from the key to the next frame drawn}.
std::vector<Json> type_query(Subject& s, const std::string& text) {
  s.app->execute(R"JS(
    const input = document.querySelector('.filter-box input');
    input.value = ''; input.dispatchEvent(new Event('input', {bubbles: true}));)JS");
  s.page("const done = arguments[arguments.length - 1]; setTimeout(() => done(null), 1000);");
  const auto boxes = s.app->find_all(".filter-box input");
  if (boxes.empty()) setup_failed("no filter box");
  std::vector<Json> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    s.page(R"JS(
      const done = arguments[arguments.length - 1];
      const rec = window.__benchKey = {t0: null, first: null, last: null, changed: performance.now()};
      document.querySelector('.filter-box input').addEventListener('keydown', () => {
        rec.t0 = performance.now();
        afterPaint((t) => { rec.first = t; rec.last = Math.max(rec.last ?? 0, t); });
      }, {capture: true, once: true});
      const mo = window.__benchKeyObserver ||= new MutationObserver(() => {
        const r = window.__benchKey;
        if (!r || r.t0 === null) return;
        r.changed = performance.now();
        afterPaint((t) => { r.last = Math.max(r.last ?? 0, t); });
      });
      mo.observe(document.querySelector('.conn-list'), {subtree: true, childList: true, characterData: true, attributes: true});
      done(null);)JS");
    s.app->type(boxes.front(), text.substr(i, 1));
    // Settled: nothing changed in the list for 250 ms after the key.
    const Json r = s.page(R"JS(
      const done = arguments[arguments.length - 1];
      const until = performance.now() + 30000;
      const wait = () => { const r = window.__benchKey;
        const quiet = r.t0 !== null && r.first !== null && performance.now() - Math.max(r.t0, r.changed) > 250;
        if (quiet) done({ms: r.last - r.t0, frame: r.first - r.t0});
        else if (performance.now() > until) done(null); else setTimeout(wait, 10); };
      wait();)JS");
    if (!r.is_object()) setup_failed("the list did not settle while typing " + text);
    out.push_back(r);
  }
  return out;
}

void BM_Keystrokes(benchmark::State& state) {
  const std::vector<std::string> queries = {"web prod", "db eu", "env:prod role:db", "ops-12", "cache us", "queue qa"};
  for (auto _ : state) {
    auto& all = subjects();
    std::vector<std::vector<double>> keys(all.size()), frames(all.size()), firsts(all.size());
    for (const auto& q : queries)
      for (std::size_t i = 0; i < all.size(); ++i) {
        OthersStopped others(all, i);
        const auto typed = type_query(all[i], q);
        for (const auto& k : typed) {
          keys[i].push_back(k["ms"].get<double>());
          frames[i].push_back(k["frame"].get<double>());
        }
        firsts[i].push_back(typed.front()["ms"].get<double>());
      }
    std::vector<double> p50, p95, first, frame95;
    for (std::size_t i = 0; i < all.size(); ++i) {
      p50.push_back(quantile(keys[i], 0.5));
      p95.push_back(quantile(keys[i], 0.95));
      first.push_back(quantile(firsts[i], 1.0));
      frame95.push_back(quantile(frames[i], 0.95));
    }
    state.counters["keys"] = static_cast<double>(keys[0].size());
    report(state, "key_p50_ms", p50);
    report(state, "key_p95_ms", p95);
    report(state, "first_letter_max_ms", first);
    report(state, "key_to_next_frame_p95_ms", frame95);
    state.counters["frame_ms"] = all[0].frame_ms;
  }
}
BENCHMARK(BM_Keystrokes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
