// SFTP throughput: our transfer path (state machine over pipes to sftp-server, local files on the
// blocking pool) against OpenSSH's `sftp -D` on the same sftp-server, alternating run by run so
// that both see the same machine. Each benchmark reports both rates and their ratio:
//   ours_MiBps, openssh_MiBps, ratio (ours / openssh; above 1 is faster)
// Sizes in MiB are the benchmark argument (512 and 1024).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>

#include "ssh/transfer/transfer.hpp"
#include "support/final_channel.hpp"
#include "support/sftp_pipe.hpp"
#include "support/temp_dir.hpp"
#include "util/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bc;
using Clock = std::chrono::steady_clock;

// Each iteration runs this many pairs of transfers, so the 512 MiB case moves 1536 MiB with each
// tool.
constexpr int kRounds = 3;

using bc::test::FinalChannel;

// root must stay the first member: remote and local are initialised from its path, in declaration
// order.
struct Dirs {
  bc::test::TempDir root;
  fs::path remote = root.path() / "remote";
  fs::path local = root.path() / "local";
  Dirs() {
    fs::create_directories(remote);
    fs::create_directories(local);
  }
};

// Created on first use and kept until exit, so source files written by one benchmark can be found
// again by a later one.
Dirs& dirs() {
  static Dirs d;
  return d;
}

// A file that already has the right size is kept as it is. The generator is seeded with the size,
// so equal sizes get equal bytes. A block is 2^17 words of 8 bytes, or 1 MiB; the last write is
// cut to what remains, so size ends at exactly 0.
void ensure_file(const fs::path& p, std::size_t size) {
  if (fs::exists(p) && fs::file_size(p) == size) return;
  std::mt19937_64 rng(size);
  std::ofstream out(p, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);
  while (size > 0) {
    for (auto& w : block) w = rng();
    const std::size_t n = std::min(size, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
}

// The clock covers launching the server and the client's start as well as the transfer, because
// the sftp command timed in openssh() pays for its own start-up too. The runtime is static and
// made before the clock starts, so its creation is not counted.
double ours(ssh::sftp::TransferDirection dir, const fs::path& remote, const fs::path& local) {
  static auto runtime = std::make_shared<Runtime>(2, 4);
  auto registry = std::make_shared<ssh::TransferRegistry>();
  const auto t0 = Clock::now();
  auto pipe = bc::test::SftpPipe::launch(dirs().remote);
  auto client = pipe->client();
  if (!bc::test::run_coro(client->start())) throw std::runtime_error("sftp start failed");
  // The opener hands out the client started above, so the transfer opens no second one.
  ssh::sftp::SftpOpener open = [client]() -> asio::awaitable<Result<std::shared_ptr<ssh::sftp::Client>>> {
    co_return client;
  };
  auto channel = std::make_shared<FinalChannel>();
  ssh::sftp::TransferRequest req{dir, remote.string(), local.string(), true};
  ssh::sftp::start_transfer(runtime, registry, open, req, channel);
  // The outcome arrives through the channel, so this wait marks the end of the transfer. Stopping
  // the pipe comes after the clock is read, and any final message other than "done" throws.
  const auto final = channel->wait();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  pipe->stop();
  if (final["type"] != "done") throw std::runtime_error("transfer failed: " + final.dump());
  return secs;
}

// Runs one get or put from a batch file. The temporary stream closes at the end of its statement,
// so the line is on file before sftp reads it. With -D sftp talks to the server program directly,
// without ssh, and with -b a failed transfer gives a non-zero exit status, which throws here.
double openssh(bool download, const fs::path& remote, const fs::path& local) {
  const fs::path batch = dirs().root.path() / "batch";
  std::ofstream(batch) << (download ? "get " + remote.string() + " " + local.string()
                                    : "put " + local.string() + " " + remote.string())
                       << "\n";
  const std::string cmd = "sftp -q -D " + bc::test::sftp_server_path() + " -b " + batch.string() + " >/dev/null 2>&1";
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("sftp failed: " + cmd);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs before every transfer, outside the library's timing. Removing the target makes each run
// create the file anew; on the first round there is nothing to remove, which is not an error.
void settle(benchmark::State& state, const fs::path& remove) {
  state.PauseTiming();
  fs::remove(remove);
  ::sync();  // no write-back of the previous run lands in the next one
  state.ResumeTiming();
}

void run(benchmark::State& state, bool download) {
  if (bc::test::sftp_server_path().empty()) {
    state.SkipWithError("no sftp-server");
    return;
  }
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  const std::size_t size = mib << 20;
  // The source lies on the sending side and the target on the other: a 512 MiB download reads
  // remote/source-512 and writes local/target, an upload the reverse. Both tools write the same
  // target, hence the settle before each.
  const fs::path source = (download ? dirs().remote : dirs().local) / ("source-" + std::to_string(mib));
  const fs::path target = (download ? dirs().local : dirs().remote) / "target";
  ensure_file(source, size);
  const fs::path remote = download ? source : target;
  const fs::path local = download ? target : source;
  const auto dir = download ? ssh::sftp::TransferDirection::Download : ssh::sftp::TransferDirection::Upload;

  double ours_s = 0, openssh_s = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      settle(state, target);
      ours_s += ours(dir, remote, local);
      if (fs::file_size(target) != size) state.SkipWithError("wrong size (ours)");
      settle(state, target);
      openssh_s += openssh(download, remote, local);
      if (fs::file_size(target) != size) state.SkipWithError("wrong size (openssh)");
    }
  }
  // For 512 MiB and one iteration the total is 1536 MiB. If ours took 2 s and OpenSSH 3 s, the
  // rates are 768 and 512 MiB/s. The ratio can be taken from the times alone, 3 / 2 = 1.5, because
  // both moved the same amount.
  const double total_mib = static_cast<double>(mib) * kRounds * static_cast<double>(state.iterations());
  state.counters["ours_MiBps"] = total_mib / ours_s;
  state.counters["openssh_MiBps"] = total_mib / openssh_s;
  state.counters["ratio"] = openssh_s / ours_s;
  fs::remove(target);
}

void BM_SftpDownload(benchmark::State& state) { run(state, true); }
void BM_SftpUpload(benchmark::State& state) { run(state, false); }

// Real time is used because the work happens in other threads and child processes, which the main
// thread's CPU time would miss. One iteration is enough, as the rounds repeat inside it.
BENCHMARK(BM_SftpDownload)->Arg(512)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SftpUpload)->Arg(512)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
