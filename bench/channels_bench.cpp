// The data paths beside the terminal, side by side with OpenSSH in one run:
//   - SFTP download and upload (the transfer task over a session's SFTP client) against
//     `sftp -b`, on loopback and across a veth pair with netem delay between two network
//     namespaces (the server in one, every client in the other);
//   - bulk bytes through a local forward and a dynamic (SOCKS5) forward against `ssh -N -L` and
//     `ssh -N -D`, both directions, to a sink and a source on loopback behind the server.
// Every series alternates ours and OpenSSH run by run and reports the medians:
//   ours_MBps, openssh_MBps (10^6 bytes per second), ratio (ours / openssh; above 1 is faster)
// and a table of every series is printed at the end.
//
// Every run's bytes are checked, not only counted: a transferred file is compared with its source
// once the clock stopped; a forwarded stream is checked against the pattern it was sent as while
// it arrives, on both sides alike.
//
// OpenSSH's own connection set-up (measured apart with an empty command, median of three) is taken
// off its times; our session is connected and its SFTP client open before the clock starts, as in
// the application, where both belong to the terminal session. Ciphers are each side's defaults
// against the same server; `BC_BENCH_CIPHER=name` pins the server (and so both clients) to one.
//
// Needs root for the namespaces (the network series are skipped otherwise). Sizes:
// BC_BENCH_SFTP_MIB (512), BC_BENCH_FORWARD_MIB (1024), BC_BENCH_ROUNDS (5), BC_BENCH_DELAY_MS (20,
// one way: applied to the client's side of the veth pair, so that it is the round-trip time),
// BC_BENCH_CC (the TCP congestion control inside the namespaces; the machine's default otherwise).
// Run: build-x/channels_bench --benchmark_filter=...
#include <arpa/inet.h>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <random>

#include "bench_support.hpp"
#include "ssh/engine/engine.hpp"
#include "ssh/transfer/transfer.hpp"
#include "support/ssh_test_hooks.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/runtime.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace bc;
using namespace bc::test;
using namespace bc::bench;
using namespace std::chrono_literals;

const std::size_t kSftpBytes = env_size("BC_BENCH_SFTP_MIB", 512) << 20;
const std::size_t kForwardBytes = env_size("BC_BENCH_FORWARD_MIB", 1024) << 20;
const std::size_t kDelayMs = env_size("BC_BENCH_DELAY_MS", 20);

// ---- network namespaces ----------------------------------------------------------------------

// Two namespaces, the server's and the clients', joined by a link with a fixed delay. The link is
// a veth pair with netem on the client's end where the kernel has netem; otherwise (this kernel has
// no sch_netem) a TUN device in each namespace with a delay line between them in this process:
// each packet from the client's side is held for the delay before it reaches the server's side,
// answers pass at once, so the round-trip time is the delay either way.
//
// Named after this process, and removed by name at exit (the delay line's threads are joined
// first); namespaces of earlier runs whose process is gone are removed at start. The calling thread
// enters a namespace with `Enter`; threads and processes it starts meanwhile (engine threads,
// sshd, ssh, sftp) are created in it and stay there.
class NetLab {
public:
  static constexpr const char* kServerIp = "10.231.7.1";
  static constexpr const char* kClientIp = "10.231.7.2";
  static constexpr int kTunMtu = 9000;

  static std::unique_ptr<NetLab> create() {
    if (::geteuid() != 0) return nullptr;
    remove_stale();
    auto lab = std::unique_ptr<NetLab>(new NetLab);
    const std::string pid = std::to_string(::getpid());
    lab->server_ = "bcbn-srv-" + pid;
    lab->client_ = "bcbn-cli-" + pid;
    const std::string a = "bcbn" + pid + "s", b = "bcbn" + pid + "c";
    auto run_all = [](const std::vector<std::vector<std::string>>& steps) {
      for (const auto& s : steps) {
        if (run_program(s).status != 0) {
          std::string line;
          for (const auto& w : s) line += w + " ";
          std::cerr << "network set-up failed: " << line << "\n";
          return false;
        }
      }
      return true;
    };
    if (!run_all({{"ip", "netns", "add", lab->server_},
                  {"ip", "netns", "add", lab->client_},
                  {"ip", "-n", lab->server_, "link", "set", "lo", "up"},
                  {"ip", "-n", lab->client_, "link", "set", "lo", "up"}}))
      return nullptr;  // the destructor removes what was made
    // BC_BENCH_CC picks the TCP congestion control of both namespaces (the machine's default
    // otherwise, which new namespaces inherit).
    if (const char* cc = std::getenv("BC_BENCH_CC"); cc && *cc) {
      for (const auto& ns : {lab->server_, lab->client_})
        if (!run_all({{"ip", "netns", "exec", ns, "sysctl", "-q", "-w",
                       std::string("net.ipv4.tcp_congestion_control=") + cc}}))
          return nullptr;
    }
    lab->root_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    lab->server_fd_ = ::open(("/run/netns/" + lab->server_).c_str(), O_RDONLY | O_CLOEXEC);
    lab->client_fd_ = ::open(("/run/netns/" + lab->client_).c_str(), O_RDONLY | O_CLOEXEC);
    if (lab->root_fd_ < 0 || lab->server_fd_ < 0 || lab->client_fd_ < 0) return nullptr;

    const std::string delay = std::to_string(kDelayMs) + "ms";
    const bool veth = run_all({{"ip", "link", "add", a, "type", "veth", "peer", "name", b},
                               {"ip", "link", "set", a, "netns", lab->server_},
                               {"ip", "link", "set", b, "netns", lab->client_},
                               // A queue long enough for the bandwidth-delay product: netem's default of 1000
                               // packets would drop at a few hundred MB/s.
                               {"ip", "netns", "exec", lab->client_, "tc", "qdisc", "add", "dev", b, "root", "netem",
                                "delay", delay, "limit", "1000000"}});
    if (veth) {
      lab->link_ = "veth + netem " + delay;
    } else {
      run_program({"ip", "-n", lab->server_, "link", "del", a});
      run_program({"ip", "-n", lab->client_, "link", "del", b});
      UniqueFd ts, tc;
      {
        Enter in(lab.get(), true);
        ts = open_tun(a);
      }
      {
        Enter in(lab.get(), false);
        tc = open_tun(b);
      }
      if (!ts || !tc) return nullptr;
      const std::string mtu = std::to_string(kTunMtu);
      if (!run_all({{"ip", "-n", lab->server_, "link", "set", a, "mtu", mtu, "txqueuelen", "100000", "up"},
                    {"ip", "-n", lab->client_, "link", "set", b, "mtu", mtu, "txqueuelen", "100000", "up"}}))
        return nullptr;
      lab->link_ = "TUN delay line " + delay + " (no netem in this kernel)";
      lab->line_ = std::make_unique<DelayLine>(std::move(tc), std::move(ts), std::chrono::milliseconds(kDelayMs));
    }
    if (!run_all({{"ip", "-n", lab->server_, "addr", "add", std::string(kServerIp) + "/24", "dev", a},
                  {"ip", "-n", lab->client_, "addr", "add", std::string(kClientIp) + "/24", "dev", b},
                  {"ip", "-n", lab->server_, "link", "set", a, "up"},
                  {"ip", "-n", lab->client_, "link", "set", b, "up"}}))
      return nullptr;
    lab->link_ +=
        ", TCP " +
        run_program({"ip", "netns", "exec", lab->client_, "sysctl", "-n", "net.ipv4.tcp_congestion_control"}).out;
    while (!lab->link_.empty() && lab->link_.back() == '\n') lab->link_.pop_back();
    return lab;
  }

  ~NetLab() {
    line_.reset();
    for (int fd : {root_fd_, server_fd_, client_fd_})
      if (fd >= 0) ::close(fd);
    // Deleting a namespace removes the devices in it.
    for (const auto& n : {server_, client_})
      if (!n.empty()) run_program({"ip", "netns", "del", n});
  }

  const std::string& link() const { return link_; }

  // The calling thread is in the namespace while this lives.
  class Enter {
  public:
    Enter(const NetLab* lab, bool server) : lab_(lab) {
      if (lab_) ::setns(server ? lab_->server_fd_ : lab_->client_fd_, CLONE_NEWNET);
    }
    ~Enter() {
      if (lab_) ::setns(lab_->root_fd_, CLONE_NEWNET);
    }
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

  private:
    const NetLab* lab_;
  };

private:
  // Copies IP packets between two TUN devices, those from `delayed_in` `delay` late.
  class DelayLine {
  public:
    DelayLine(UniqueFd delayed_in, UniqueFd direct_in, std::chrono::milliseconds delay)
        : a_(std::move(delayed_in)), b_(std::move(direct_in)) {
      asio::post(pool_, [this, delay] { run(a_.get(), b_.get(), delay); });
      asio::post(pool_, [this] { run(b_.get(), a_.get(), {}); });
    }
    ~DelayLine() {
      stop_ = true;
      pool_.join();
    }

  private:
    void run(int in, int out, std::chrono::milliseconds delay) {
      struct Packet {
        Clock::time_point due;
        std::vector<std::uint8_t> bytes;
      };
      std::deque<Packet> queue;
      std::vector<std::vector<std::uint8_t>> spare;
      while (!stop_) {
        auto now = Clock::now();
        while (!queue.empty() && queue.front().due <= now) {
          auto& p = queue.front();
          (void)::write(out, p.bytes.data(), p.bytes.size());  // a full queue drops, as a link would
          spare.push_back(std::move(p.bytes));
          queue.pop_front();
        }
        auto wait = std::chrono::nanoseconds(100ms);
        if (!queue.empty()) wait = std::min(wait, std::chrono::nanoseconds(queue.front().due - now));
        timespec ts{0, static_cast<long>(wait.count())};
        pollfd p{in, POLLIN, 0};
        if (::ppoll(&p, 1, &ts, nullptr) <= 0) continue;
        for (int i = 0; i < 256; ++i) {
          std::vector<std::uint8_t> buf;
          if (!spare.empty()) {
            buf = std::move(spare.back());
            spare.pop_back();
          }
          buf.resize(kTunMtu + 64);
          const ssize_t n = ::read(in, buf.data(), buf.size());
          if (n <= 0) {
            spare.push_back(std::move(buf));
            break;
          }
          buf.resize(static_cast<std::size_t>(n));
          if (delay.count() == 0) {
            (void)::write(out, buf.data(), buf.size());
            spare.push_back(std::move(buf));
          } else {
            queue.push_back({Clock::now() + delay, std::move(buf)});
          }
        }
      }
    }

    UniqueFd a_, b_;
    std::atomic<bool> stop_{false};
    asio::thread_pool pool_{2};
  };

  static UniqueFd open_tun(const std::string& name) {
    UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return {};
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return {};
    return fd;
  }

  NetLab() = default;

  static void remove_stale() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
      const std::string name = e.path().filename().string();
      for (const char* prefix : {"bcbn-srv-", "bcbn-cli-"}) {
        if (!name.starts_with(prefix)) continue;
        const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str() + std::strlen(prefix)));
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) run_program({"ip", "netns", "del", name});
      }
    }
  }

  std::string server_, client_;
  int root_fd_ = -1, server_fd_ = -1, client_fd_ = -1;
  std::string link_;
  std::unique_ptr<DelayLine> line_;
};

// ---- sockets ---------------------------------------------------------------------------------

sockaddr_in loopback(std::uint16_t port, const char* ip = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

UniqueFd listen_loopback(bool nonblocking) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = loopback(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 64) != 0) return {};
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

UniqueFd connect_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto a = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

const std::vector<std::uint8_t>& pattern() {
  static const std::vector<std::uint8_t> buf = [] {
    std::vector<std::uint8_t> b(1 << 20);
    std::mt19937 rng(7);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }();
  return buf;
}

// Follows a stream that should be the pattern over and over: the number of bytes taken, or none
// once a byte differed.
class PatternCheck {
public:
  void take(const std::uint8_t* p, std::size_t n) {
    const auto& pat = pattern();
    while (n > 0 && !bad_) {
      const std::size_t at = static_cast<std::size_t>(total_ % pat.size());
      const std::size_t k = std::min(n, pat.size() - at);
      bad_ = std::memcmp(p, pat.data() + at, k) != 0;
      total_ += k;
      p += k;
      n -= k;
    }
  }
  std::optional<std::uint64_t> intact() const {
    if (bad_) return std::nullopt;
    return total_;
  }

private:
  std::uint64_t total_ = 0;
  bool bad_ = false;
};

// The far end of the forwards, behind the server: the sink reads a connection to its end and
// answers the byte count when every byte came as sent, in order (8 bytes); the source sends
// kForwardBytes of the pattern and closes. One connection at a time, on a pool thread.
class Endpoint {
public:
  enum class Kind { Sink, Source };
  explicit Endpoint(Kind kind) : kind_(kind), listener_(listen_loopback(false)), port_(port_of(listener_.get())) {
    asio::post(pool_, [this] { serve(); });
  }
  ~Endpoint() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // accept() returns and the loop ends
    pool_.join();
  }
  std::uint16_t port() const { return port_; }

private:
  void serve() {
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
      UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (kind_ == Kind::Sink) {
        PatternCheck check;
        for (;;) {
          const ssize_t r = ::recv(c.get(), buf.data(), buf.size(), 0);
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0) break;
          check.take(buf.data(), static_cast<std::size_t>(r));
        }
        // A stream that differed answers a count no sender expects.
        const std::uint64_t good = check.intact().value_or(~std::uint64_t{0});
        write_all(c.get(), reinterpret_cast<const std::uint8_t*>(&good), sizeof good);
      } else {
        const auto& p = pattern();
        for (std::size_t left = kForwardBytes; left > 0;) {
          const std::size_t n = std::min(left, p.size());
          if (!write_all(c.get(), p.data(), n)) break;
          left -= n;
        }
      }
    }
  }

  Kind kind_;
  UniqueFd listener_;
  std::uint16_t port_;
  asio::thread_pool pool_{1};
};

// A SOCKS5 CONNECT to 127.0.0.1:port (no authentication).
bool socks5_connect(int fd, std::uint16_t port) {
  const std::uint8_t hello[] = {5, 1, 0};
  std::uint8_t reply[10];
  if (!write_all(fd, hello, sizeof hello) || !read_exact(fd, reply, 2) || reply[1] != 0) return false;
  const std::uint8_t req[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)};
  return write_all(fd, req, sizeof req) && read_exact(fd, reply, 10) && reply[1] == 0;
}

// Pushes kForwardBytes through `entry` (after a SOCKS5 request for `socks_to` unless 0) to the
// sink; seconds until the sink has checked them all, or -1 when it did not get them as sent.
double push(std::uint16_t entry, std::uint16_t socks_to) {
  const auto t0 = Clock::now();
  UniqueFd fd = connect_loopback(entry);
  if (!fd || (socks_to != 0 && !socks5_connect(fd.get(), socks_to))) return -1;
  const auto& p = pattern();
  for (std::size_t left = kForwardBytes; left > 0;) {
    const std::size_t n = std::min(left, p.size());
    if (!write_all(fd.get(), p.data(), n)) return -1;
    left -= n;
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::uint64_t counted = 0;
  if (!read_exact(fd.get(), reinterpret_cast<std::uint8_t*>(&counted), sizeof counted)) return -1;
  return counted == kForwardBytes ? seconds_since(t0) : -1;
}

// Pulls from the source through `entry` to the end; seconds, or -1 when the bytes are not the
// source's, in order and all of them.
double pull(std::uint16_t entry, std::uint16_t socks_to) {
  const auto t0 = Clock::now();
  UniqueFd fd = connect_loopback(entry);
  if (!fd || (socks_to != 0 && !socks5_connect(fd.get(), socks_to))) return -1;
  std::vector<std::uint8_t> buf(1 << 20);
  PatternCheck check;
  for (;;) {
    const ssize_t r = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    check.take(buf.data(), static_cast<std::size_t>(r));
  }
  return check.intact() == kForwardBytes ? seconds_since(t0) : -1;
}

// ---- processes ------------------------------------------------------------------------------

pid_t spawn(std::vector<std::string> argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Wall time of a program run to its end, or -1 when it failed.
double timed_run(std::vector<std::string> argv) {
  const auto t0 = Clock::now();
  const pid_t pid = spawn(std::move(argv));
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double t = seconds_since(t0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

void stop_pid(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// ---- results --------------------------------------------------------------------------------

std::string& link_text() {
  static std::string text;
  return text;
}
// ---- the rig --------------------------------------------------------------------------------

// One server and where its clients reach it.
struct Server {
  std::unique_ptr<Sshd> sshd;
  std::string host;             // as the clients dial it
  const NetLab* lab = nullptr;  // clients run in the lab's client namespace when set
  std::string data;             // a folder both the server's user and we may write
};

struct Rig {
  std::unique_ptr<NetLab> lab;  // destroyed last: the servers inside it stop first
  KeyPair key;
  TempDir keys;
  std::string ssh_config;
  Server lo, wan;
  std::unique_ptr<Endpoint> sink, source;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(2, 4);

  ~Rig() {
    sink.reset();
    source.reset();
    lo.sshd.reset();
    wan.sshd.reset();
  }

  static Rig& get() {
    static std::unique_ptr<Rig> rig = make();
    return *rig;
  }

  static std::unique_ptr<Rig> make() {
    auto r = std::make_unique<Rig>();
    r->key = make_key(r->keys.path().string(), "client");
    const SshdConfig cfg = sshd_config();
    auto prepare = [&](Server& s, const std::string& host) {
      if (!s.sshd) return;
      s.host = host;
      s.sshd->authorize(r->key);
      s.data = shared_folder(*s.sshd);
    };
    r->lo.sshd = Sshd::start(cfg);
    prepare(r->lo, "127.0.0.1");
    r->lab = NetLab::create();
    if (r->lab) {
      NetLab::Enter in(r->lab.get(), true);
      SshdConfig wcfg = cfg;
      wcfg.extra.push_back(std::string("ListenAddress ") + NetLab::kServerIp);
      r->wan.sshd = Sshd::start(wcfg);
      r->wan.lab = r->lab.get();
      link_text() = r->lab->link();
      prepare(r->wan, NetLab::kServerIp);
    }
    r->ssh_config = r->keys.file("ssh_config");
    std::ofstream(r->ssh_config) << openssh_defaults(r->key, Sshd::kUser);
    r->sink = std::make_unique<Endpoint>(Endpoint::Kind::Sink);
    r->source = std::make_unique<Endpoint>(Endpoint::Kind::Source);
    return r;
  }

  std::vector<std::string> ssh_args(const char* program, const Server& s) const {
    return {program, "-F", ssh_config, program == std::string("sftp") ? "-P" : "-p", std::to_string(s.sshd->port())};
  }
};

// A connected session of ours, its engine thread in the server's client namespace.
struct Session {
  std::shared_ptr<TestHooks> hooks;
  std::shared_ptr<ssh::SessionEngine> engine;
  std::shared_ptr<ssh::TargetHandle> target;

  static std::optional<Session> open(const Rig& r, const Server& s) {
    NetLab::Enter in(s.lab, false);
    Session out;
    out.hooks = std::make_shared<TestHooks>();
    out.hooks->count_only = true;
    std::vector<ssh::HopSpec> hops;
    hops.push_back(key_hop(s.host, *s.sshd, r.key));
    ssh::EngineOptions options;
    // BC_BENCH_KEEPALIVE_MS: the session's keepalive interval (diagnosis: a keepalive is the next
    // packet the session sends on its own).
    if (const auto ms = env_size("BC_BENCH_KEEPALIVE_MS", 0))
      options.keepalive_interval = std::chrono::milliseconds(ms);
    out.engine = ssh::SessionEngine::start(std::move(hops), {80, 24}, out.hooks, options);
    out.hooks->acknowledge_to(out.engine);
    if (!out.hooks->wait_connected()) return std::nullopt;
    out.target = out.hooks->target();
    return out;
  }
  ~Session() {
    if (engine) {
      engine->close();
      hooks->wait_closed();
    }
  }
  Session() = default;
  Session(Session&&) = default;
};

// ---- SFTP -----------------------------------------------------------------------------------

// Whether two files hold the same bytes (checked after the clock stopped).
bool same_file(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0)
      return false;
    if (x.gcount() == 0) return true;
  }
}

std::shared_ptr<ssh::sftp::Client> open_client(const Session& s) {
  std::promise<Result<std::shared_ptr<ssh::sftp::Client>>> opened;
  s.target->open_sftp([&](Result<std::shared_ptr<ssh::sftp::Client>> r) { opened.set_value(std::move(r)); });
  return started_client(opened.get_future().get());
}

double ours_sftp(Rig& r, const std::shared_ptr<ssh::sftp::Client>& client, bool download, const std::string& remote,
                 const std::string& local) {
  const auto t0 = Clock::now();
  const auto final = start_sftp_transfer(r.runtime, client, download, remote, local)->wait();
  const double t = seconds_since(t0);
  return final["type"] == "done" ? t : -1;
}

double openssh_sftp(const Rig& r, const Server& s, const std::string& batch_text) {
  const std::string batch = r.keys.file("batch");
  std::ofstream(batch) << batch_text << "\n";
  auto argv = r.ssh_args("sftp", s);
  argv.insert(argv.end(), {"-q", "-b", batch, s.host});
  NetLab::Enter in(s.lab, false);
  return timed_run(argv);
}

void sftp_series(benchmark::State& state, bool wan, bool download) {
  auto& r = Rig::get();
  Server& s = wan ? r.wan : r.lo;
  if (!s.sshd) return state.SkipWithError(wan ? "no network namespaces (needs root and ip/tc)" : "sshd did not start");
  auto session = Session::open(r, s);
  if (!session) return state.SkipWithError("session did not connect");
  auto client = open_client(*session);
  if (!client) return state.SkipWithError("sftp did not start");

  const SftpFiles f = sftp_files(r.keys.path() / "local", s.data, download);
  ensure_file(f.source, kSftpBytes, pattern());

  std::vector<double> setup;
  for (int i = 0; i < 3; ++i) setup.push_back(openssh_sftp(r, s, "pwd"));
  const double connect = median(setup);

  std::vector<double> ours, theirs;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      settle(f.target);
      const double o = ours_sftp(r, client, download, f.remote, f.local);
      if (o < 0 || !same_file(f.source, f.target)) return state.SkipWithError("transfer failed (ours)");
      ours.push_back(o);
      settle(f.target);
      const double t = openssh_sftp(r, s, f.batch);
      if (t < 0 || !same_file(f.source, f.target)) return state.SkipWithError("sftp failed (openssh)");
      theirs.push_back(std::max(t - connect, 1e-6));
    }
  }
  settle(f.target);
  client->close();
  state.counters["openssh_connect_ms"] = connect * 1000;
  report(state, std::string("SFTP ") + (download ? "download" : "upload") + (wan ? ", netem" : ", loopback"),
         kSftpBytes, ours, theirs);
}

void BM_Sftp_Download_Loopback(benchmark::State& s) { sftp_series(s, false, true); }
void BM_Sftp_Upload_Loopback(benchmark::State& s) { sftp_series(s, false, false); }
void BM_Sftp_Download_Netem(benchmark::State& s) { sftp_series(s, true, true); }
void BM_Sftp_Upload_Netem(benchmark::State& s) { sftp_series(s, true, false); }
BENCHMARK(BM_Sftp_Download_Loopback)->Apply(one_run);
BENCHMARK(BM_Sftp_Upload_Loopback)->Apply(one_run);
BENCHMARK(BM_Sftp_Download_Netem)->Apply(one_run);
BENCHMARK(BM_Sftp_Upload_Netem)->Apply(one_run);

// ---- forwards -------------------------------------------------------------------------------

// Waits until `port` takes connections (ssh has set up its listener); false after 10 s.
bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 1000; ++i) {
    if (connect_loopback(port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void forward_series(benchmark::State& state, bool dynamic, bool upload) {
  auto& r = Rig::get();
  const Server& s = r.lo;
  if (!s.sshd) return state.SkipWithError("sshd did not start");
  auto session = Session::open(r, s);
  if (!session) return state.SkipWithError("session did not connect");
  const std::uint16_t dest = upload ? r.sink->port() : r.source->port();

  // Ours: the engine's accept loop on a listener of our own.
  UniqueFd listener = listen_loopback(true);
  const std::uint16_t our_port = port_of(listener.get());
  ssh::LocalForward fwd{"bench", dynamic, dynamic ? "" : "127.0.0.1", dynamic ? std::uint16_t{0} : dest};
  auto accept = session->target->accept(std::move(listener), fwd);
  if (!accept) return state.SkipWithError("accept failed");

  // OpenSSH: one `ssh -N` holding the same forward.
  const std::uint16_t their_port = free_port();
  std::uint16_t probe_port = their_port;
  auto argv = r.ssh_args("ssh", s);
  if (dynamic) {
    argv.insert(argv.end(), {"-N", "-D", "127.0.0.1:" + std::to_string(their_port)});
  } else {
    // A probe through a forward to the source would start a full transfer: ssh's readiness is
    // probed on a second forward, to the sink, that ssh sets up together with the first.
    probe_port = free_port();
    argv.insert(argv.end(), {"-N", "-L", std::to_string(their_port) + ":127.0.0.1:" + std::to_string(dest), "-L",
                             std::to_string(probe_port) + ":127.0.0.1:" + std::to_string(r.sink->port())});
  }
  argv.insert(argv.end(), {"-o", "ExitOnForwardFailure=yes", s.host});
  const pid_t ssh_pid = spawn(argv);
  struct Stop {
    pid_t pid;
    ~Stop() { stop_pid(pid); }
  } stop{ssh_pid};
  if (!wait_listening(probe_port)) return state.SkipWithError("ssh -N did not listen");

  const std::uint16_t socks = dynamic ? dest : 0;  // 0: no SOCKS exchange
  auto run = [&](std::uint16_t entry) { return upload ? push(entry, socks) : pull(entry, socks); };
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const double o = run(our_port);
      if (o < 0) return state.SkipWithError("short count (ours)");
      ours.push_back(o);
      const double t = run(their_port);
      if (t < 0) return state.SkipWithError("short count (openssh)");
      theirs.push_back(t);
    }
  }
  std::promise<void> stopped;
  accept->stop([&] { stopped.set_value(); });
  stopped.get_future().wait_for(10s);
  report(state,
         std::string(dynamic ? "Dynamic forward (SOCKS5) " : "Local forward ") + (upload ? "to sink" : "from source"),
         kForwardBytes, ours, theirs);
}

void BM_Forward_Local_ToSink(benchmark::State& s) { forward_series(s, false, true); }
void BM_Forward_Local_FromSource(benchmark::State& s) { forward_series(s, false, false); }
void BM_Forward_Dynamic_ToSink(benchmark::State& s) { forward_series(s, true, true); }
void BM_Forward_Dynamic_FromSource(benchmark::State& s) { forward_series(s, true, false); }
BENCHMARK(BM_Forward_Local_ToSink)->Apply(one_run);
BENCHMARK(BM_Forward_Local_FromSource)->Apply(one_run);
BENCHMARK(BM_Forward_Dynamic_ToSink)->Apply(one_run);
BENCHMARK(BM_Forward_Dynamic_FromSource)->Apply(one_run);

}  // namespace

int main(int argc, char** argv) {
  return run_series(argc, argv, [] {
    if (!link_text().empty()) std::printf("netem series: %s\n", link_text().c_str());
  });
}
