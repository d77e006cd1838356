// Terminal sessions against OpenSSH on loopback, side by side in one run:
//   - terminal output throughput: `cat` of a large file through a session into its channel, against
//     `ssh host cat big >/dev/null` (and with -tt, the same pseudo-terminal path as a session);
//   - connecting: a session whose shell exits at once (`exit` typed before it runs), from start to
//     its end, against `ssh -tt host exit`: directly, directly to a host with a certificate of a
//     trusted authority (ours probes for it; OpenSSH checks it against an @cert-authority line),
//     and through 3 jump hosts (`ssh -J`). Ours and OpenSSH take turns, BC_BENCH_CONNECT_ROUNDS
//     (10) runs each; the medians and `ratio` (OpenSSH's time / ours: above 1 is faster) are
//     printed in a table at the end. Both ends do the same work: key exchange, host-key check,
//     public-key login, a pseudo-terminal and a shell, and the connection's end (our shell is a
//     login shell, OpenSSH's runs one command: if anything, ours does more).
// Run: build/ssh_bench --benchmark_filter=Connect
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
#include "ssh/session/hostkey.hpp"
#include "support/ssh_test_hooks.hpp"
#include "support/sshd_fixture.hpp"
#include "util/time.hpp"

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

// Runs a program with stdout to /dev/null and returns its wall time in seconds, or -1 when it
// failed.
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
  const double t = seconds_since(t0);
  posix_spawn_file_actions_destroy(&fa);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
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

// ---- connecting ---------------------------------------------------------------------------

const int kConnectRounds = static_cast<int>(env_size("BC_BENCH_CONNECT_ROUNDS", 10));

struct ConnectRow {
  std::string name;
  double ours_ms = 0, openssh_ms = 0;
};
std::vector<ConnectRow>& connect_table() {
  static std::vector<ConnectRow> rows;
  return rows;
}

// A certified server and the known-hosts file that makes OpenSSH trust its authority.
struct Certified {
  std::unique_ptr<Sshd> server;
  std::string known_hosts;

  static Certified& get(const KeyPair& key) {
    static Certified c = [&] {
      Certified out;
      SshdConfig cfg = sshd_config();
      cfg.host_cert = HostCertOptions{};
      cfg.host_cert->principals = "127.0.0.1";
      out.server = Sshd::start(cfg);
      if (!out.server) return out;
      out.server->authorize(key);
      out.known_hosts = out.server->file("known_hosts_ca");
      std::ofstream(out.known_hosts) << "@cert-authority * " << out.server->ca().public_line() << "\n";
      return out;
    }();
    return c;
  }
};

// One session of ours whose shell exits at once: seconds from start to its end, or -1. The
// authority `trusted_ca` (when given) covers the last hop only.
double our_connect(std::vector<ssh::HopSpec> hops, const std::string& trusted_ca) {
  auto hooks = std::make_shared<TestHooks>();
  if (!trusted_ca.empty()) {
    hooks->cas_for = [trusted_ca, target = hops.back().port](const ssh::HopSpec& h) {
      return h.port == target ? std::vector<std::string>{trusted_ca} : std::vector<std::string>{};
    };
    // As the application decides: a certificate of the trusted authority, checked in full.
    hooks->host_policy = [](const ssh::HopSpec& hop, const std::vector<std::string>& cas,
                            const ssh::ServerHostKey& k) -> Status {
      auto by_cert = ssh::accept_by_certificate(k, cas, hop.host, static_cast<std::uint64_t>(now_ms() / 1000));
      if (!by_cert) return fail(by_cert.error());
      if (!*by_cert) return fail(AppError::ssh("no certificate"));
      return {};
    };
  }
  const auto t0 = Clock::now();
  auto engine = ssh::SessionEngine::start(std::move(hops), {80, 24}, hooks);
  engine->send({ssh::SessionInput::Kind::Data, "exit\n", {}});
  if (!hooks->wait_closed(60s)) return -1;
  const double t = seconds_since(t0);
  const auto outcome = hooks->outcome();
  return outcome && *outcome ? t : -1;
}

void connect_series(benchmark::State& state, const std::string& name, int jumps, bool certified) {
  auto& r = Rig::get();
  if (!r.target) return state.SkipWithError("sshd could not start");
  const Sshd* target = r.target.get();
  std::string ca;
  std::vector<std::string> extra;
  if (certified) {
    auto& c = Certified::get(r.key);
    if (!c.server) return state.SkipWithError("the certified sshd could not start");
    target = c.server.get();
    ca = c.server->ca().fingerprint();
    extra = {"-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + c.known_hosts};
  }
  if (jumps > 0) {
    std::string j;
    for (int i = 0; i < jumps; ++i) {
      if (!j.empty()) j += ",";
      j += "127.0.0.1:" + std::to_string(r.jumps[static_cast<std::size_t>(i)]->port());
    }
    extra.insert(extra.end(), {"-J", j});
  }
  extra.push_back("-tt");
  std::vector<std::string> argv = {"ssh", "-F", r.ssh_config, "-p", std::to_string(target->port())};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"127.0.0.1", "exit"});

  std::vector<double> ours, theirs;
  for (auto _ : state) {
    for (int round = 0; round < kConnectRounds; ++round) {
      std::vector<ssh::HopSpec> hops;
      for (int i = 0; i < jumps; ++i) hops.push_back(r.hop(*r.jumps[static_cast<std::size_t>(i)]));
      hops.push_back(r.hop(*target));
      const double o = our_connect(std::move(hops), ca);
      if (o < 0) return state.SkipWithError("the session did not run (ours)");
      ours.push_back(o);
      const double t = timed_run(argv);
      if (t < 0) return state.SkipWithError("ssh did not run");
      theirs.push_back(t);
    }
  }
  const double o = median(ours) * 1000, t = median(theirs) * 1000;
  state.counters["ours_ms"] = o;
  state.counters["openssh_ms"] = t;
  state.counters["ratio"] = t / o;
  connect_table().push_back({name, o, t});
}
void BM_Connect_Direct(benchmark::State& s) { connect_series(s, "direct, key", 0, false); }
void BM_Connect_DirectCertified(benchmark::State& s) { connect_series(s, "direct, key, host certificate", 0, true); }
void BM_Connect_3Jumps(benchmark::State& s) { connect_series(s, "3 jump hosts, key", 3, false); }
BENCHMARK(BM_Connect_Direct)->Apply(one_run);
BENCHMARK(BM_Connect_DirectCertified)->Apply(one_run);
BENCHMARK(BM_Connect_3Jumps)->Apply(one_run);

}  // namespace

int main(int argc, char** argv) {
  const int rc = run_series(argc, argv);
  if (!connect_table().empty()) {
    std::printf("\n%-40s %10s %12s %8s\n", "connect (median of rounds)", "ours ms", "OpenSSH ms", "ratio");
    for (const auto& row : connect_table())
      std::printf("%-40s %10.1f %12.1f %8.2f\n", row.name.c_str(), row.ours_ms, row.openssh_ms,
                  row.openssh_ms / row.ours_ms);
  }
  return rc;
}
