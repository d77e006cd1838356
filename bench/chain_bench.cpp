// Throughput through a chain of two jump hosts, client -> j1 -> j2 -> target (three sshd on
// 127.0.0.1), side by side with OpenSSH in one run, each series also straight to the target:
//   - SFTP upload and download (the transfer task over the session's SFTP client) against
//     `sftp -b` with `-o ProxyJump=j1,j2`;
//   - a terminal paste: the bytes go to the session's shell as one input, the way the terminal
//     sends a paste, while the shell runs `head -c N >/dev/null`, timed until the line the shell
//     prints after it comes back; against `ssh -tt` (ProxyJump=j1,j2) running the same command
//     line, fed the same bytes on its standard input.
// Every series alternates ours and OpenSSH run by run and reports the medians:
//   ours_MBps, openssh_MBps (10^6 bytes per second), ratio (ours / openssh; above 1 is faster)
// and a table of every series is printed at the end.
//
// Our sessions come from saved connections as the application opens them: j2 names j1 as its jump
// host and the target names j2 (a fourth connection, "direct", is the target without one); the
// hops are resolved and their keys read through the vault. The session is connected and its SFTP
// client open before the clock starts. OpenSSH reads a configuration file written here (hosts j1,
// j2, target; key, known hosts and batch mode for all of them) and never the user's: `ProxyJump`
// passes the same `-F` on to the ssh it starts for each jump. Its connection set-up (a batch of just
// `pwd`, median of three) is taken off its SFTP times. Note that OpenSSH runs one process per
// hop, so its three layers of encryption run on three cores; ours run on the session's one thread.
//
// The paste is fair by construction: both sessions have a terminal on the server (ssh -tt; ours
// always has one), both put it in the same mode first, both clocks start once the shell printed a
// ready line and stop at the line it prints after `head`. The mode is `stty sane raw -echo`: the
// server's line discipline does as little as it can (the pseudo-terminal still paces both sides,
// and on a busy machine it stalls now and then: compare ratios, not single figures).
// BC_BENCH_PASTE_STTY=sane pastes into canonical input with echo instead (the text comes back as
// on screen, at the pace of the server's line discipline). The text is lines of 63 lowercase
// letters: no byte is a control character of the terminal. OpenSSH reads the same bytes from a
// pipe, fed once the ready line came; its connection set-up is not in its time.
//
// A run that does not finish within BC_BENCH_TIMEOUT_S (60) fails its series with a message and
// leaves the stalled session behind (its thread is never waited for), so the run always ends.
// Sizes: BC_BENCH_SFTP_MIB (128), BC_BENCH_PASTE_MIB (16), BC_BENCH_ROUNDS (5); BC_BENCH_CIPHER
// pins the servers (and so both clients) to one cipher.
// Run: build/chain_bench [--benchmark_filter=Chain]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "db/connections.hpp"
#include "db/credentials.hpp"
#include "ssh/engine/engine.hpp"
#include "ssh/session/hops.hpp"
#include "ssh/transfer/transfer.hpp"
#include "support/db_fixture.hpp"
#include "support/ssh_test_hooks.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/runtime.hpp"
#include "vault/vault.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace bc;
using namespace bc::test;
using namespace bc::bench;
using namespace std::chrono_literals;

const std::size_t kSftpBytes = env_size("BC_BENCH_SFTP_MIB", 128) << 20;
const std::size_t kPasteBytes = env_size("BC_BENCH_PASTE_MIB", 16) << 20;
const std::chrono::seconds kRunTimeout{env_size("BC_BENCH_TIMEOUT_S", 60)};

// Counts the occurrences of a marker in a stream that arrives in pieces of any size.
class MarkerCount {
public:
  explicit MarkerCount(std::string marker) : marker_(std::move(marker)) {}

  void feed(std::string_view chunk) {
    // Across the seam: the carried tail is shorter than the marker, so a match here spans it.
    const std::size_t keep = marker_.size() - 1;
    std::string seam = carry_ + std::string(chunk.substr(0, keep));
    count_in(seam);
    count_in(chunk);
    if (chunk.size() >= keep) {
      carry_.assign(chunk.substr(chunk.size() - keep));
    } else {
      carry_.append(chunk);
      if (carry_.size() > keep) carry_.erase(0, carry_.size() - keep);
    }
  }
  int seen() const { return seen_; }

private:
  void count_in(std::string_view s) {
    for (auto at = s.find(marker_); at != std::string_view::npos; at = s.find(marker_, at + marker_.size())) ++seen_;
  }

  std::string marker_;
  std::string carry_;
  int seen_ = 0;
};

// ---- the paste ------------------------------------------------------------------------------

// The shell prints these around `head`; the command line itself (echoed by the terminal) holds
// `$((6*7))`, never the markers.
constexpr const char* kReady = "BC-READY-42";
constexpr const char* kDone = "BC-DONE-42";

// The terminal's mode while the paste runs (stty arguments).
std::string paste_mode() {
  const char* v = std::getenv("BC_BENCH_PASTE_STTY");
  return v && *v ? v : "raw -echo";
}

std::string paste_command() {
  return "stty sane " + paste_mode() + "; echo BC-READY-$((6*7)); head -c " + std::to_string(kPasteBytes) +
         " >/dev/null; stty sane; echo BC-DONE-$((6*7))";
}

const std::string& paste_text() {
  static const std::string text = [] {
    std::string t(kPasteBytes, '\n');
    std::uint32_t x = 7;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (i % 64 == 63) continue;
      x = x * 1664525u + 1013904223u;
      t[i] = static_cast<char>('a' + (x >> 24) % 26);
    }
    return t;
  }();
  return text;
}

// Session hooks that count the paste markers in the output as it arrives (on the engine thread).
class PasteHooks : public TestHooks {
public:
  PasteHooks() { count_only = true; }
  void output(std::span<const std::uint8_t> bytes) override {
    TestHooks::output(bytes);
    const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::lock_guard lk(mu_);
    ready_.feed(s);
    done_.feed(s);
    cv_.notify_all();
  }
  // Waits until the ready (or done) marker has been seen `n` times in all; false at the deadline.
  bool wait_ready(int n, Clock::time_point deadline) { return wait(ready_, n, deadline); }
  bool wait_done(int n, Clock::time_point deadline) { return wait(done_, n, deadline); }

private:
  bool wait(const MarkerCount& m, int n, Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, deadline, [&] { return m.seen() >= n; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  MarkerCount ready_{kReady}, done_{kDone};
};

// ---- processes ------------------------------------------------------------------------------

// A program started in a process group of its own (it starts ssh for each jump host), stdin and
// stdout on pipes when asked, /dev/null otherwise; stderr always /dev/null.
struct Child {
  pid_t pid = -1;
  UniqueFd in, out;  // our ends, non-blocking
};

Child spawn(std::vector<std::string> argv, bool piped) {
  Child c;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (piped && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)) return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (piped) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawnp(&c.pid, args[0], &fa, &attr, args.data(), environ) != 0) c.pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (piped) {
    ::close(in[0]);
    ::close(out[1]);
    c.in = UniqueFd(in[1]);
    c.out = UniqueFd(out[0]);
    ::fcntl(c.in.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(c.out.get(), F_SETFL, O_NONBLOCK);
  }
  return c;
}

// True when the program exited with status 0 by the deadline; past it, its process group is
// killed.
bool exits_cleanly(pid_t pid, Clock::time_point deadline) {
  if (pid <= 0) return false;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0) return false;
    if (Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
}

// Wall time of a program run to its end, or -1 when it failed or ran out of time.
double timed_run(std::vector<std::string> argv) {
  const auto t0 = Clock::now();
  const Child c = spawn(std::move(argv), false);
  return exits_cleanly(c.pid, t0 + kRunTimeout) ? seconds_since(t0) : -1;
}

// Feeds `text` to the child once `kReady` came on its stdout; seconds from then until `kDone`
// came, or -1 (the child ended first, or the deadline passed).
double feed_until_done(Child& c, std::string_view text, Clock::time_point deadline) {
  MarkerCount ready(kReady), done(kDone);
  std::vector<char> buf(1 << 16);
  std::size_t sent = 0;
  Clock::time_point t0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return -1;
    const bool writing = ready.seen() > 0 && sent < text.size();
    std::array<pollfd, 2> fds{{{c.out.get(), POLLIN, 0}, {c.in.get(), static_cast<short>(writing ? POLLOUT : 0), 0}}};
    if (::poll(fds.data(), writing ? 2 : 1, static_cast<int>(std::min<long>(left, 1000))) < 0 && errno != EINTR)
      return -1;
    if (fds[0].revents) {
      const ssize_t n = ::read(c.out.get(), buf.data(), buf.size());
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return -1;
      if (n > 0) {
        const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        if (ready.seen() == 0) {
          ready.feed(chunk);
          if (ready.seen() > 0) t0 = Clock::now();
        } else {
          done.feed(chunk);
          if (done.seen() > 0) return seconds_since(t0);
        }
      }
    }
    if (writing && fds[1].revents) {
      const ssize_t n = ::write(c.in.get(), text.data() + sent, std::min<std::size_t>(text.size() - sent, 1 << 20));
      if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
  }
}

// ---- the rig --------------------------------------------------------------------------------

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "bench set-up failed: %s\n", what.c_str());
  std::abort();
}

// Three servers, the saved connections that chain them, and OpenSSH's configuration for them.
struct Rig {
  TempDir dir;
  KeyPair key;
  std::unique_ptr<Sshd> j1, j2, target;
  std::string data;  // a folder on the target both its user and we may write
  TestDb db;
  std::shared_ptr<vault::Vault> vault = vault::Vault::create();
  std::string chain_id, direct_id;  // the target through j1 and j2, and without jump hosts
  std::string ssh_config;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(2, 4);

  static Rig& get() {
    static std::unique_ptr<Rig> rig = make();
    return *rig;
  }

  static std::unique_ptr<Rig> make() {
    check(sodium_init() >= 0, "libsodium");
    auto r = std::make_unique<Rig>();
    r->key = make_key(r->dir.path().string(), "client");
    const SshdConfig cfg = sshd_config();
    for (auto* s : {&r->j1, &r->j2, &r->target}) {
      *s = Sshd::start(cfg);
      check(*s != nullptr, "sshd: " + Sshd::last_error());
      (*s)->authorize(r->key);
    }
    r->data = shared_folder(*r->target);
    r->save_connections();
    r->write_ssh_config();
    return r;
  }

  void save_connections() {
    std::array<std::uint8_t, 64> secret{};
    randombytes_buf(secret.data(), secret.size());
    vault->unlock(vault::KeySet::from_secret("bench-user", "bench-device", secret));
    std::array<std::uint8_t, 32> team_key{};
    randombytes_buf(team_key.data(), team_key.size());
    check(static_cast<bool>(vault->insert_team_key(db.personal_team_id(), 1, team_key)), "workspace key");
    check(static_cast<bool>(db.conn()->run("INSERT INTO app_settings (key, value) VALUES ('identity.user_id', "
                                           "'bench-user') ON CONFLICT (key) DO UPDATE SET value = excluded.value")),
          "identity");

    db::credentials::CredentialInput cred;
    cred.name = "bench key";
    cred.cred_type = db::credentials::CredType::Key;
    cred.username = target->user();
    cred.private_key = SecretString::from(key.private_text());
    auto c = db::credentials::create_credential(db.pool, *vault, cred);
    check(static_cast<bool>(c), "credential");
    auto save = [&](const std::string& name, const Sshd& s, std::optional<std::string> jump) {
      db::connections::ConnectionInput in;
      in.name = name;
      in.host = "127.0.0.1";
      in.port = s.port();
      in.username = s.user();
      in.credential_id = c->id;
      in.jump_host_id = std::move(jump);
      auto saved = db::connections::create_connection(db.pool, in);
      check(static_cast<bool>(saved), "connection " + name);
      return saved->id;
    };
    const std::string j1_id = save("j1", *j1, std::nullopt);
    const std::string j2_id = save("j2", *j2, j1_id);
    chain_id = save("target", *target, j2_id);
    direct_id = save("direct", *target, std::nullopt);
  }

  void write_ssh_config() {
    ssh_config = dir.file("ssh_config");
    std::ofstream out(ssh_config);
    const std::array<std::pair<const char*, const Sshd*>, 3> hosts{
        {{"j1", j1.get()}, {"j2", j2.get()}, {"target", target.get()}}};
    for (const auto& [name, s] : hosts)
      out << "Host " << name << "\n  HostName 127.0.0.1\n  Port " << s->port() << "\n";
    out << openssh_defaults(key, target->user());
  }

  // The hops of a session on a saved connection, as ssh_open builds them.
  std::vector<ssh::HopSpec> hops(const std::string& connection_id) const {
    auto chain = ssh::hops::resolve_chain(db.pool, connection_id);
    check(static_cast<bool>(chain), "chain");
    auto built = ssh::hops::build_hops(db.pool, *vault, *chain);
    check(static_cast<bool>(built), "hops");
    return std::move(*built);
  }

  // `program` (ssh or sftp) with our configuration, through both jump hosts when `chain`.
  std::vector<std::string> openssh(const char* program, bool chain) const {
    std::vector<std::string> argv{program, "-F", ssh_config};
    if (chain) argv.insert(argv.end(), {"-o", "ProxyJump=j1,j2"});
    return argv;
  }
};

// A connected session of ours. A session that stalled is left to its thread, which may never end.
struct Session {
  std::shared_ptr<PasteHooks> hooks = std::make_shared<PasteHooks>();
  std::shared_ptr<ssh::SessionEngine> engine;
  std::shared_ptr<ssh::TargetHandle> target;
  bool stalled = false;

  bool open(const Rig& r, bool chain) {
    engine = ssh::SessionEngine::start(r.hops(chain ? r.chain_id : r.direct_id), {80, 24}, hooks);
    hooks->acknowledge_to(engine);
    if (!hooks->wait_connected()) return false;
    target = hooks->target();
    return true;
  }
  void type(std::string text) { engine->send({ssh::SessionInput::Kind::Data, std::move(text), {}}); }
  ~Session() {
    if (!engine) return;
    engine->close();
    if (!stalled) hooks->wait_closed();
  }
};

const char* where(bool chain) { return chain ? "two jump hosts" : "direct"; }

// ---- SFTP -----------------------------------------------------------------------------------

// Random bytes for the transfers' files: they do not compress.
std::span<const std::uint8_t> random_block() {
  static const std::vector<std::uint8_t> block = [] {
    std::vector<std::uint8_t> b(1 << 20);
    randombytes_buf(b.data(), b.size());
    return b;
  }();
  return block;
}

std::shared_ptr<ssh::sftp::Client> open_client(const Session& s) {
  auto opened = std::make_shared<std::promise<Result<std::shared_ptr<ssh::sftp::Client>>>>();
  auto answer = opened->get_future();
  s.target->open_sftp([opened](Result<std::shared_ptr<ssh::sftp::Client>> r) { opened->set_value(std::move(r)); });
  if (answer.wait_for(kRunTimeout) != std::future_status::ready) return nullptr;
  return started_client(answer.get());
}

// Seconds of one transfer; -1 when it failed, none when it did not end in time.
std::optional<double> ours_sftp(Rig& r, const std::shared_ptr<ssh::sftp::Client>& client, bool download,
                                const std::string& remote, const std::string& local) {
  const auto t0 = Clock::now();
  const auto final = start_sftp_transfer(r.runtime, client, download, remote, local)->wait_for(kRunTimeout);
  if (!final) return std::nullopt;
  const double t = seconds_since(t0);
  return (*final)["type"] == "done" ? t : -1;
}

double openssh_sftp(const Rig& r, bool chain, const std::string& batch_text) {
  const std::string batch = r.dir.file("batch");
  std::ofstream(batch) << batch_text << "\n";
  auto argv = r.openssh("sftp", chain);
  argv.insert(argv.end(), {"-q", "-b", batch, "target"});
  return timed_run(argv);
}

void sftp_series(benchmark::State& state, bool chain, bool download) {
  auto& r = Rig::get();
  const std::string name = std::string("SFTP ") + (download ? "download, " : "upload, ") + where(chain);
  Session session;
  if (!session.open(r, chain)) return give_up(state, name, "session did not connect: " + session.hooks->error());
  auto client = open_client(session);
  if (!client) return give_up(state, name, "sftp did not start");

  const SftpFiles f = sftp_files(r.dir.path() / "local", r.data, download);
  ensure_file(f.source, kSftpBytes, random_block());

  std::vector<double> setup;
  for (int i = 0; i < 3; ++i) setup.push_back(openssh_sftp(r, chain, "pwd"));
  if (*std::min_element(setup.begin(), setup.end()) < 0) return give_up(state, name, "sftp did not connect (openssh)");
  const double connect = median(setup);

  std::vector<double> ours, theirs;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      settle(f.target);
      const auto o = ours_sftp(r, client, download, f.remote, f.local);
      if (!o) {
        session.stalled = true;
        return give_up(state, name, "stalled: not done after " + std::to_string(kRunTimeout.count()) + " s (ours)");
      }
      if (*o < 0 || fs::file_size(f.target) != kSftpBytes) return give_up(state, name, "transfer failed (ours)");
      ours.push_back(*o);
      settle(f.target);
      const double t = openssh_sftp(r, chain, f.batch);
      if (t < 0 || fs::file_size(f.target) != kSftpBytes) return give_up(state, name, "sftp failed (openssh)");
      theirs.push_back(std::max(t - connect, 1e-6));
    }
  }
  settle(f.target);
  client->close();
  state.counters["openssh_connect_ms"] = connect * 1000;
  report(state, name, kSftpBytes, ours, theirs);
}

void BM_Sftp_Upload_Direct(benchmark::State& s) { sftp_series(s, false, false); }
void BM_Sftp_Upload_Chain(benchmark::State& s) { sftp_series(s, true, false); }
void BM_Sftp_Download_Direct(benchmark::State& s) { sftp_series(s, false, true); }
void BM_Sftp_Download_Chain(benchmark::State& s) { sftp_series(s, true, true); }
BENCHMARK(BM_Sftp_Upload_Direct)->Apply(one_run);
BENCHMARK(BM_Sftp_Upload_Chain)->Apply(one_run);
BENCHMARK(BM_Sftp_Download_Direct)->Apply(one_run);
BENCHMARK(BM_Sftp_Download_Chain)->Apply(one_run);

// ---- terminal paste -------------------------------------------------------------------------

// One paste into our session's shell (run `n` of the series, counted from 1); seconds from the
// paste to the line after it, none when the shell did not answer in time.
std::optional<double> ours_paste(Session& s, int n) {
  s.type(paste_command() + "\n");
  if (!s.hooks->wait_ready(n, Clock::now() + kRunTimeout)) return std::nullopt;
  std::string text = paste_text();  // copied before the clock starts, as the bridge hands it over
  const auto t0 = Clock::now();
  s.type(std::move(text));
  if (!s.hooks->wait_done(n, t0 + kRunTimeout)) return std::nullopt;
  return seconds_since(t0);
}

double openssh_paste(const Rig& r, bool chain) {
  auto argv = r.openssh("ssh", chain);
  argv.insert(argv.end(), {"-tt", "target", paste_command()});
  Child c = spawn(std::move(argv), true);
  if (c.pid < 0) return -1;
  const auto deadline = Clock::now() + kRunTimeout;
  const double t = feed_until_done(c, paste_text(), deadline);
  c.in.reset();  // end of input: ssh closes the channel and exits
  const bool exited = exits_cleanly(c.pid, t < 0 ? Clock::now() : deadline);
  return exited ? t : -1;
}

void paste_series(benchmark::State& state, bool chain) {
  auto& r = Rig::get();
  const std::string name = std::string("Terminal paste, ") + where(chain);
  Session session;
  if (!session.open(r, chain)) return give_up(state, name, "session did not connect: " + session.hooks->error());
  (void)paste_text();

  std::vector<double> ours, theirs;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const auto o = ours_paste(session, round + 1);
      if (!o) {
        session.stalled = true;
        return give_up(state, name, "stalled: no answer after " + std::to_string(kRunTimeout.count()) + " s (ours)");
      }
      ours.push_back(*o);
      const double t = openssh_paste(r, chain);
      if (t < 0) return give_up(state, name, "ssh -tt failed or ran out of time (openssh)");
      theirs.push_back(t);
    }
  }
  report(state, name, kPasteBytes, ours, theirs);
}

void BM_Paste_Direct(benchmark::State& s) { paste_series(s, false); }
void BM_Paste_Chain(benchmark::State& s) { paste_series(s, true); }
BENCHMARK(BM_Paste_Direct)->Apply(one_run);
BENCHMARK(BM_Paste_Chain)->Apply(one_run);

}  // namespace

int main(int argc, char** argv) { return run_series(argc, argv); }
