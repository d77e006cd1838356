// Terminal sessions against OpenSSH on loopback, side by side in one run:
//   - terminal output throughput: `cat` of a large file through a session into its channel, against
//     `ssh host cat big >/dev/null` (and with -tt, the same pseudo-terminal path as a session);
//   - time to a connected session, directly and through 3 jump hosts, against `ssh` and `ssh -J`.
// Run: build-x/ssh_bench --benchmark_min_warmup_time=0.1
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "bench_support.hpp"
#include "ssh/engine/engine.hpp"
#include "support/ssh_test_hooks.hpp"
#include "support/sshd_fixture.hpp"

extern char** environ;

using namespace bc;
using namespace bc::test;
using namespace bc::bench;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kBigBytes = 256u << 20;

// Output hooks that only count bytes and look for an end marker in the stream.
class CountingHooks : public TestHooks {
public:
  void output(std::span<const std::uint8_t> bytes) override {
    total_ += bytes.size();
    acknowledge(total_);  // a consumer that keeps up: the session reads on
    std::lock_guard lk(mu_);
    // Only the chunk's end (with the end of the chunk before it) can hold the marker.
    const std::size_t keep = std::min<std::size_t>(bytes.size(), 256);
    tail_.append(reinterpret_cast<const char*>(bytes.data() + bytes.size() - keep), keep);
    if (tail_.find(marker_) != std::string::npos) {
      seen_ = true;
      cv_.notify_all();
    }
    if (tail_.size() > 64) tail_.erase(0, tail_.size() - 64);
  }
  void expect(std::string marker) {
    std::lock_guard lk(mu_);
    marker_ = std::move(marker);
    seen_ = false;
    tail_.clear();
  }
  bool wait_marker(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return seen_; });
  }
  std::size_t total() const { return total_; }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string marker_ = "\x01\x02";
  std::string tail_;
  bool seen_ = false;
  std::atomic<std::size_t> total_{0};
};

struct Rig {
  std::unique_ptr<Sshd> target;
  std::vector<std::unique_ptr<Sshd>> jumps;
  KeyPair key;
  std::string big;
  std::string ssh_config;

  // Built on first use; destroyed at exit, which stops the servers.
  static Rig& get() {
    static std::unique_ptr<Rig> rig = [] {
      auto r = std::make_unique<Rig>();
      r->target = Sshd::start();
      if (!r->target) return r;
      r->key = make_key(r->target->dir(), "client");
      r->target->authorize(r->key);
      for (int i = 0; i < 3; ++i) {
        r->jumps.push_back(Sshd::start());
        r->jumps.back()->authorize(r->key);
      }
      r->big = r->target->file("big.txt");
      run_program({"sh", "-c",
                   "head -c " + std::to_string(kBigBytes * 3 / 4) + " /dev/urandom | base64 -w 76 > '" + r->big +
                       "' && chmod 644 '" + r->big + "'"});
      r->ssh_config = r->target->file("ssh_config");
      std::ofstream(r->ssh_config) << openssh_defaults(r->key, r->target->user());
      return r;
    }();
    return *rig;
  }

  ssh::HopSpec hop(const Sshd& d) const { return key_hop("127.0.0.1", d, key); }
};

double process_cpu_seconds(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Runs a program with stdout to /dev/null and returns its wall time in seconds.
double timed_run(std::vector<std::string> argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  return seconds_since(t0);
}

std::vector<std::string> ssh_argv(const Rig& r, std::vector<std::string> extra, const std::string& command) {
  std::vector<std::string> argv = {"ssh", "-F", r.ssh_config, "-p", std::to_string(r.target->port())};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("127.0.0.1");
  argv.push_back(command);
  return argv;
}

void BM_TerminalOutput_Session(benchmark::State& state) {
  auto& r = Rig::get();
  if (!r.target) return state.SkipWithError("sshd could not start");
  auto hooks = std::make_shared<CountingHooks>();
  std::vector<ssh::HopSpec> hops;
  hops.push_back(r.hop(*r.target));
  auto engine = ssh::SessionEngine::start(std::move(hops), {200, 50}, hooks);
  hooks->acknowledge_to(engine);
  if (!hooks->wait_connected()) return state.SkipWithError("session did not connect");
  int round = 0;
  std::size_t bytes = 0;
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) {
    const std::string marker = "END-" + std::to_string(++round * 7);
    hooks->expect(marker);
    const std::size_t before = hooks->total();
    auto t0 = Clock::now();
    engine->send(
        {ssh::SessionInput::Kind::Data, "cat '" + r.big + "'; echo END-$((" + std::to_string(round) + "*7))\n", {}});
    if (!hooks->wait_marker(120s)) return state.SkipWithError("no end marker");
    state.SetIterationTime(seconds_since(t0));
    bytes += hooks->total() - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // The engine thread's share: CPU seconds this process spent per GiB of terminal output.
  state.counters["cpu_s_per_GiB"] = (process_cpu_seconds() - cpu0) / (static_cast<double>(bytes) / (1u << 30));
  engine->close();
  hooks->wait_closed();
}
BENCHMARK(BM_TerminalOutput_Session)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void openssh_output(benchmark::State& state, std::vector<std::string> extra) {
  auto& r = Rig::get();
  if (!r.target) return state.SkipWithError("sshd could not start");
  // The connection's own cost, measured apart and taken off, leaves the streaming time.
  double setup = 0;
  for (int i = 0; i < 3; ++i) setup += timed_run(ssh_argv(r, extra, "true")) / 3;
  const double cpu0 = process_cpu_seconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    double t = timed_run(ssh_argv(r, extra, "cat '" + r.big + "'"));
    state.SetIterationTime(std::max(t - setup, 1e-6));
  }
  std::ifstream f(r.big, std::ios::binary | std::ios::ate);
  const auto bytes = static_cast<std::int64_t>(f.tellg()) * state.iterations();
  state.SetBytesProcessed(bytes);
  // The ssh client's CPU seconds per GiB (its connection set-up included).
  state.counters["cpu_s_per_GiB"] =
      (process_cpu_seconds(RUSAGE_CHILDREN) - cpu0) / (static_cast<double>(bytes) / (1u << 30));
  state.counters["connect_ms"] = setup * 1000;
}
void BM_TerminalOutput_OpenSsh(benchmark::State& state) { openssh_output(state, {}); }
void BM_TerminalOutput_OpenSshPty(benchmark::State& state) { openssh_output(state, {"-tt"}); }
BENCHMARK(BM_TerminalOutput_OpenSsh)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TerminalOutput_OpenSshPty)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void session_connect(benchmark::State& state, int jumps) {
  auto& r = Rig::get();
  if (!r.target) return state.SkipWithError("sshd could not start");
  for (auto _ : state) {
    auto hooks = std::make_shared<TestHooks>();
    std::vector<ssh::HopSpec> hops;
    for (int i = 0; i < jumps; ++i) hops.push_back(r.hop(*r.jumps[static_cast<std::size_t>(i)]));
    hops.push_back(r.hop(*r.target));
    auto t0 = Clock::now();
    auto engine = ssh::SessionEngine::start(std::move(hops), {80, 24}, hooks);
    if (!hooks->wait_connected()) return state.SkipWithError("session did not connect");
    state.SetIterationTime(seconds_since(t0));
    engine->close();
    hooks->wait_closed();
  }
}
void BM_Connect_Session_Direct(benchmark::State& state) { session_connect(state, 0); }
void BM_Connect_Session_3Jumps(benchmark::State& state) { session_connect(state, 3); }
BENCHMARK(BM_Connect_Session_Direct)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Connect_Session_3Jumps)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void openssh_connect(benchmark::State& state, int jumps) {
  auto& r = Rig::get();
  if (!r.target) return state.SkipWithError("sshd could not start");
  std::vector<std::string> extra;
  if (jumps > 0) {
    std::string j;
    for (int i = 0; i < jumps; ++i) {
      if (!j.empty()) j += ",";
      j += "127.0.0.1:" + std::to_string(r.jumps[static_cast<std::size_t>(i)]->port());
    }
    extra = {"-J", j};
  }
  // A pseudo-terminal and a shell that exits at once: the same work as a session getting to
  // "connected", plus ssh's own exit.
  extra.push_back("-tt");
  for (auto _ : state) state.SetIterationTime(timed_run(ssh_argv(r, extra, "exit")));
}
void BM_Connect_OpenSsh_Direct(benchmark::State& state) { openssh_connect(state, 0); }
void BM_Connect_OpenSsh_3Jumps(benchmark::State& state) { openssh_connect(state, 3); }
BENCHMARK(BM_Connect_OpenSsh_Direct)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Connect_OpenSsh_3Jumps)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
