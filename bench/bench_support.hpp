#pragma once
// What the benchmarks against OpenSSH share: sizes from the environment, timing and medians, the
// servers' and OpenSSH's set-up, SFTP files, and the table of series printed at the end of a run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "ssh/engine/engine.hpp"
#include "ssh/transfer/transfer.hpp"
#include "support/final_channel.hpp"
#include "support/sftp_pipe.hpp"
#include "support/sshd_fixture.hpp"
#include "util/runtime.hpp"

namespace bc::bench {

using Clock = std::chrono::steady_clock;

// A whole number from the environment variable `name`, or `fallback` when it is unset or empty.
inline std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs per series, ours and OpenSSH's taking turns.
inline const int kRounds = static_cast<int>(env_size("BC_BENCH_ROUNDS", 5));

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- servers and clients --------------------------------------------------------------------

// The servers' configuration: BC_BENCH_CIPHER pins them (and so every client) to one cipher.
inline test::SshdConfig sshd_config() {
  test::SshdConfig cfg;
  if (const char* c = std::getenv("BC_BENCH_CIPHER"); c && *c) cfg.extra.push_back(std::string("Ciphers ") + c);
  return cfg;
}

// A folder on the server that both its user and we may write.
inline std::string shared_folder(const test::Sshd& s) {
  const std::string dir = s.file("data");
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 01777);
  return dir;
}

// OpenSSH's options for every host (`Host *`): our key as `user`, no prompts and no known-hosts
// files, so that it never reads the user's own.
inline std::string openssh_defaults(const test::KeyPair& key, const std::string& user) {
  return "Host *\n  User " + user + "\n  IdentityFile " + key.private_path +
         "\n  IdentitiesOnly yes\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n"
         "  GlobalKnownHostsFile /dev/null\n  LogLevel ERROR\n  BatchMode yes\n";
}

// A hop of our session to `s`, dialled as `host`, that logs in with `key`.
inline ssh::HopSpec key_hop(const std::string& host, const test::Sshd& s, const test::KeyPair& key) {
  ssh::HopSpec h;
  h.name = h.host = host;
  h.port = s.port();
  h.username = s.user();
  ssh::AuthKey a;
  a.label = "bench";
  a.private_key = SecretString::from(key.private_text());
  h.auth = std::move(a);
  return h;
}

// ---- SFTP -----------------------------------------------------------------------------------

// Starts the SFTP client a session opened, with a 30 s request timeout; null when it did not open
// or start.
inline std::shared_ptr<ssh::sftp::Client> started_client(Result<std::shared_ptr<ssh::sftp::Client>> opened) {
  if (!opened) return nullptr;
  if (!test::run_coro((*opened)->start())) return nullptr;
  (*opened)->set_timeout(std::chrono::seconds(30));
  return *opened;
}

// Starts one transfer by the transfer task over `client`; its final message comes on the channel.
inline std::shared_ptr<test::FinalChannel> start_sftp_transfer(std::shared_ptr<Runtime> runtime,
                                                               std::shared_ptr<ssh::sftp::Client> client, bool download,
                                                               const std::string& remote, const std::string& local) {
  auto registry = std::make_shared<ssh::TransferRegistry>();
  ssh::sftp::SftpOpener open = [client]() -> asio::awaitable<Result<std::shared_ptr<ssh::sftp::Client>>> {
    co_return client;
  };
  auto channel = std::make_shared<test::FinalChannel>();
  const auto dir = download ? ssh::sftp::TransferDirection::Download : ssh::sftp::TransferDirection::Upload;
  ssh::sftp::start_transfer(std::move(runtime), registry, open, {dir, remote, local, true}, channel);
  return channel;
}

// ---- SFTP files -----------------------------------------------------------------------------

// A file of `size` bytes, `block` over and over; kept when it already has that size.
inline void ensure_file(const std::filesystem::path& p, std::size_t size, std::span<const std::uint8_t> block) {
  if (std::filesystem::exists(p) && std::filesystem::file_size(p) == size) return;
  std::ofstream out(p, std::ios::binary);
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min(left, block.size());
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  out.close();
  ::chmod(p.c_str(), 0666);
}

// Removes the last run's copy and flushes the disk: no write-back of one run lands in the next.
inline void settle(const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::remove(target, ec);
  ::sync();
}

// The two ends of one transfer between a local folder and a server's, and the `sftp -b` line that
// makes the same transfer.
struct SftpFiles {
  std::filesystem::path source, target;
  std::string remote, local;
  std::string batch;
};

inline SftpFiles sftp_files(const std::filesystem::path& local_dir, const std::filesystem::path& remote_dir,
                            bool download) {
  std::filesystem::create_directories(local_dir);
  SftpFiles f;
  f.source = (download ? remote_dir : local_dir) / "source";
  f.target = (download ? local_dir : remote_dir) / "target";
  f.remote = (download ? f.source : f.target).string();
  f.local = (download ? f.target : f.source).string();
  f.batch = download ? "get " + f.remote + " " + f.local : "put " + f.local + " " + f.remote;
  return f;
}

// ---- results --------------------------------------------------------------------------------

// Every series runs once, its rounds inside, timed by the wall clock.
inline void one_run(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

struct Row {
  std::string name;
  double ours = 0, openssh = 0;
  std::string failure;  // set when the series did not finish
};
inline std::vector<Row>& table() {
  static std::vector<Row> rows;
  return rows;
}

// Counters and a table row for a series that moved `bytes` in each run (seconds per run).
inline void report(benchmark::State& state, const std::string& name, std::size_t bytes, const std::vector<double>& ours,
                   const std::vector<double>& theirs) {
  const double o = static_cast<double>(bytes) / 1e6 / median(ours);
  const double t = static_cast<double>(bytes) / 1e6 / median(theirs);
  state.counters["ours_MBps"] = o;
  state.counters["openssh_MBps"] = t;
  state.counters["ratio"] = o / t;
  table().push_back({name, o, t, {}});
}

// A series that could not finish: said on stderr, kept in the table with why, and skipped.
inline void give_up(benchmark::State& state, const std::string& name, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", name.c_str(), why.c_str());
  table().push_back({name, 0, 0, why});
  state.SkipWithError(why.c_str());
}

inline void print_table() {
  std::printf("\n%-40s %12s %14s %8s\n", "series (median of rounds)", "ours MB/s", "OpenSSH MB/s", "ratio");
  for (const auto& row : table()) {
    if (row.failure.empty())
      std::printf("%-40s %12.1f %14.1f %8.2f\n", row.name.c_str(), row.ours, row.openssh, row.ours / row.openssh);
    else
      std::printf("%-40s %s\n", row.name.c_str(), row.failure.c_str());
  }
}

inline void exit_on_signal(int sig) {
  std::signal(sig, SIG_DFL);
  std::exit(128 + sig);  // runs the static destructors: the rig stops what it started
}

// The whole program: runs the chosen series, then prints the table (and `after_table`, when there
// is a table). SIGINT and SIGTERM end it like a normal exit, so the servers are stopped either way.
inline int run_series(int argc, char** argv, const std::function<void()>& after_table = {}) {
  std::signal(SIGINT, exit_on_signal);
  std::signal(SIGTERM, exit_on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (!table().empty()) {
    print_table();
    if (after_table) after_table();
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace bc::bench
