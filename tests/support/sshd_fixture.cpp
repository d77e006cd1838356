/*
 * Runs real sshd and ssh-agent processes for tests, with keys, configuration and sockets in a
 * directory held by each object. Sshd::start() chooses the login account, makes the keys and tries
 * several ports; each launch() writes the configuration, spawns the daemon and polls until the
 * port accepts. Changing host keys stops the daemon and relaunches it on the same port.
 * Short-lived tools go through run_program(), which collects their output, while the servers go
 * through spawn_quiet() and are later ended by stop_pid(). Failures are returned as values, and
 * those of sshd also leave a text in a process-wide string.
 */
#include "support/sshd_fixture.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace bc::test {

namespace {

// Holds the latest failure of any Sshd in this process. A later success does not clear it, so read
// it only after a call that failed.
std::string g_last_error;

// A file that cannot be opened reads as empty, which is how a process that ends during a /proc
// scan shows up.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  {
    // The scope closes and flushes the file before its mode is set and its path is given to
    // another program.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// The pointers go into the strings of v, which must outlive the result and stay unchanged.
std::vector<char*> c_args(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // An inherited variable that extra also names is left out, so the program sees one value: with
    // SSH_AUTH_SOCK in extra, only that socket is passed on.
    if (eq != std::string::npos && extra.count(kv.substr(0, eq))) continue;
    env.push_back(kv);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// Starts a server program in a process group of its own, stdout and stderr to /dev/null. It is
// sent SIGTERM when the thread that started it ends, so a test process that crashes or is killed
// leaves no server behind. Only async-signal-safe calls run between fork and exec.
pid_t spawn_quiet(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {}) {
  // The program's path is found before fork: execve is the only exec that is safe after it.
  std::string path = argv[0];
  // A bare name such as ssh-agent is looked up in PATH, and one with a slash such as
  // /usr/sbin/sshd is used as it stands. If the search finds nothing the bare name goes to execve
  // unchanged.
  if (path.find('/') == std::string::npos) {
    const char* dirs = std::getenv("PATH");
    std::istringstream in(dirs ? dirs : "/usr/bin:/bin");
    for (std::string dir; std::getline(in, dir, ':');) {
      if (::access((dir + "/" + argv[0]).c_str(), X_OK) == 0) {
        path = dir + "/" + argv[0];
        break;
      }
    }
  }
  auto envs = environment_with(env);
  auto args = c_args(argv);
  auto envp = c_args(envs);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  // The parent returns here, with -1 if fork failed. A failed exec is not reported by this call;
  // it shows later as a child that exited with 127.
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent died before prctl took effect, no death signal would ever come, so the child
  // compares its parent with the pid noted before fork and leaves.
  if (::getppid() != parent) ::_exit(127);
  int null_fd = ::open("/dev/null", O_RDWR);
  ::dup2(null_fd, 0);
  ::dup2(null_fd, 1);
  ::dup2(null_fd, 2);
  ::execve(path.c_str(), args.data(), envp.data());
  ::_exit(127);
}

// Allows 200 waits of 10 ms, about two seconds, for SIGTERM to work, then sends SIGKILL, which
// cannot be ignored. Setting pid to -1 makes a second call do nothing and keeps a reused number
// from being signalled.
void stop_pid(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Any listener on the loopback port gives true, so the caller has to make sure that its own server
// is the one running.
bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool is_root() { return ::geteuid() == 0; }

// Creates the fixture account and sets its password, once per process, under a lock shared
// with parallel test processes.
bool ensure_test_user() {
  // The result is kept for the life of the process, a failure included.
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    if (!is_root()) return;
    int lock = ::open("/tmp/bc-sshd-fixture-user.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0) return;
    ::flock(lock, LOCK_EX);
    // Looked up only once the lock is held: of two processes starting together, the second finds
    // the account that the first created.
    if (!::getpwnam(Sshd::kUser)) run_program({"useradd", "-m", "-s", "/bin/bash", Sshd::kUser});
    // The second lookup decides whether the account exists, not the status of useradd. The
    // password is set even on an account found ready, so that it matches kPassword.
    if (::getpwnam(Sshd::kUser))
      ok = run_program({"chpasswd"}, std::string(Sshd::kUser) + ":" + Sshd::kPassword + "\n").status == 0;
    ::flock(lock, LOCK_UN);
    ::close(lock);
  });
  return ok;
}

std::string current_user() {
  auto* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "";
}

}  // namespace

std::uint16_t free_port() {
  // Below the kernel's ephemeral range, so that no outgoing connection or bind to port 0 takes it
  // meanwhile; random, so that tests running side by side rarely meet; and never the same port
  // twice in one process.
  static std::mutex mu;
  static std::set<std::uint16_t> given;
  static std::mt19937 pick(std::random_device{}());
  std::lock_guard lock(mu);
  for (;;) {
    const auto port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(20000, 32000)(pick));
    if (given.contains(port)) continue;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // The bind only probes: the port is not reserved after close, and another program may take it
    // before the caller does. Sshd::start() covers that by trying again with another port.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!free) continue;
    given.insert(port);
    return port;
  }
}

RunResult run_program(const std::vector<std::string>& argv, const std::string& stdin_text,
                      const std::map<std::string, std::string>& env) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return {};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return {};
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The dup2 copies on 0 and 1 survive exec while the pipe ends themselves close. Otherwise the
  // child would hold the write end of its own stdin and wait for an end of input that cannot come.
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto args_copy = argv;
  auto args = c_args(args_copy);
  auto envs = environment_with(env);
  auto envp = c_args(envs);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  // The parent now drops its copies of the child's ends; with the output's write end still open
  // here, the read loop below would not see end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  RunResult r;
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return r;
  }
  // stdin is fed from a second thread because pipes hold a limited amount: a child blocked on a
  // full output pipe stops reading its input, and a single thread writing that input would wait on
  // it forever. Closing fd gives the child its end of input.
  std::thread writer([fd = in_pipe[1], text = stdin_text] {
    std::size_t off = 0;
    while (off < text.size()) {
      auto n = ::write(fd, text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out_pipe[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(out_pipe[0]);
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal gives -1, so a caller that tests for 0 takes it as a failure.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string KeyPair::private_text() const { return read_file(private_path); }
// Line ends are trimmed, so that authorize() can add exactly one.
std::string KeyPair::public_line() const {
  auto s = read_file(public_path);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}
std::string KeyPair::fingerprint() const {
  // ssh-keygen -l prints the key size, then the fingerprint, then the comment and type, so the
  // second word is the one wanted. It stays empty if the command prints nothing.
  auto r = run_program({"ssh-keygen", "-lf", public_path, "-E", "sha256"});
  std::istringstream in(r.out);
  std::string bits, fp;
  in >> bits >> fp;
  return fp;
}

KeyPair make_key(const std::string& dir, const std::string& name, const std::string& type,
                 const std::string& passphrase, const std::string& format) {
  KeyPair k{dir + "/" + name, dir + "/" + name + ".pub"};
  // -N is passed even for an empty passphrase, as ssh-keygen would otherwise prompt for one.
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", name, "-f", k.private_path};
  if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  if (!format.empty()) argv.insert(argv.end(), {"-m", format});
  run_program(argv);
  return k;
}

const std::string& Sshd::last_error() { return g_last_error; }

bool Sshd::can_password() { return ensure_test_user(); }

std::unique_ptr<Sshd> Sshd::start(SshdConfig config) {
  std::unique_ptr<Sshd> s(new Sshd);
  s->config_ = std::move(config);
  // An sshd that does not run as root can only log in the account it runs as, so the fixture
  // account is used for root alone.
  if (is_root()) {
    ::mkdir("/run/sshd", 0755);  // sshd's privilege-separation directory
    if (!ensure_test_user()) {
      g_last_error = "could not create the fixture user";
      return nullptr;
    }
    s->user_ = kUser;
  } else {
    s->user_ = current_user();
  }
  ::chmod(s->dir().c_str(), 0755);  // the user reads its authorized keys from here
  s->host_key_ = make_key(s->dir(), "host_key", s->config_.host_key_type);
  s->ca_ = make_key(s->dir(), "host_ca");
  write_file(s->file("authorized_keys"), "");
  if (!s->config_.banner.empty()) write_file(s->file("banner"), s->config_.banner);
  // A launch that fails for whatever reason is tried again, up to eight times, each with a new
  // port and a rewritten configuration.
  for (int attempt = 0; attempt < 8; ++attempt) {
    s->port_ = free_port();
    if (s->launch()) return s;
  }
  return nullptr;
}

bool Sshd::write_config() {
  std::ostringstream c;
  c << "Port " << port_ << "\n"
    << "ListenAddress 127.0.0.1\n"
    << "HostKey " << host_key_.private_path << "\n";
  for (const auto& k : extra_host_keys_) c << "HostKey " << k.private_path << "\n";
  if (config_.host_cert) {
    const auto& cert = *config_.host_cert;
    // Without a CA of its own the certificate is signed by the fixture's.
    const KeyPair& ca = cert.ca ? *cert.ca : ca_;
    std::vector<std::string> argv = {"ssh-keygen",    "-q", "-s",         ca.private_path, "-I", "bc-test-host", "-n",
                                     cert.principals, "-V", cert.validity};
    // Without -h ssh-keygen makes a user certificate, which does not serve to prove a host.
    if (cert.host) argv.push_back("-h");
    for (const auto& o : cert.options) argv.insert(argv.end(), {"-O", o});
    argv.push_back(host_key_.public_path);
    if (run_program(argv).status != 0) {
      g_last_error = "ssh-keygen could not sign the host key";
      return false;
    }
    // ssh-keygen names the certificate after the public key: host_key.pub gives host_key-cert.pub.
    c << "HostCertificate " << host_key_.private_path << "-cert.pub\n";
  }
  // PAM only where keyboard-interactive needs it: its failure delay slows password tests.
  bool pam = is_root() && config_.keyboard_interactive;
  // StrictModes is off so that sshd does not refuse authorized_keys over the owner or mode of the
  // fixture's directories.
  c << "PidFile none\n"
    << "UsePAM " << (pam ? "yes" : "no") << "\n"
    << "PasswordAuthentication " << (config_.password ? "yes" : "no") << "\n"
    << "KbdInteractiveAuthentication " << (config_.keyboard_interactive ? "yes" : "no") << "\n"
    << "PubkeyAuthentication yes\n"
    << "AuthorizedKeysFile " << file("authorized_keys") << "\n"
    << "StrictModes no\n"
    << "AllowUsers " << user_ << "\n"
    << "PermitRootLogin no\n"
    << "AllowTcpForwarding yes\n"
    << "PrintMotd no\n"
    << "PrintLastLog no\n"
    << "LogLevel VERBOSE\n";
  if (config_.sftp) c << "Subsystem sftp " << config_.sftp_command << "\n";
  if (!config_.authentication_methods.empty()) c << "AuthenticationMethods " << config_.authentication_methods << "\n";
  if (!config_.permit_open.empty()) c << "PermitOpen " << config_.permit_open << "\n";
  if (!config_.banner.empty()) c << "Banner " << file("banner") << "\n";
  // These come last, and sshd keeps the first value it reads for most keywords, so extra lines can
  // add settings but mostly not override those above.
  for (const auto& l : config_.extra) c << l << "\n";
  write_file(file("sshd_config"), c.str());
  return true;
}

bool Sshd::launch() {
  if (!write_config()) return false;
  // -D keeps sshd in the foreground, so pid_ is the listener itself and not a launcher that exits.
  // The path is absolute because sshd needs that to execute itself again for connections.
  pid_ = spawn_quiet({"/usr/sbin/sshd", "-D", "-f", file("sshd_config"), "-E", file("sshd.log")});
  if (pid_ <= 0) {
    g_last_error = "could not run /usr/sbin/sshd";
    return false;
  }
  for (int i = 0; i < 500; ++i) {
    // Checked before the port: if another program holds it, sshd exits, yet accepts() would
    // succeed against that other program. The loop allows 500 waits of 10 ms, about five seconds.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      g_last_error = "sshd exited: " + log();
      return false;
    }
    if (accepts(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  g_last_error = "sshd did not start listening";
  return false;
}

namespace {
std::vector<pid_t> descendants(pid_t root);
}  // namespace

void Sshd::stop() {
  // Connection children outlive the listener, and one whose client vanished without a word (a
  // network namespace taken down under it) would wait for that client forever.
  std::vector<pid_t> connections;
  // The children are listed while the listener lives; once it is gone they get another parent and
  // can no longer be found from pid_.
  if (pid_ > 0)
    for (auto p : descendants(pid_))
      if (p != pid_) connections.push_back(p);
  stop_pid(pid_);
  for (auto p : connections) ::kill(p, SIGKILL);
}

Sshd::~Sshd() {
  // A stopped process does not act on SIGTERM until it is continued, so a paused server would
  // otherwise sit out the whole grace period in stop_pid().
  resume();
  stop();
}

std::string Sshd::log() const { return read_file(dir_.file("sshd.log")); }

// sshd reads this file at each login, so a key added here works without a restart.
void Sshd::authorize(const KeyPair& key) {
  std::ofstream out(file("authorized_keys"), std::ios::app);
  out << key.public_line() << "\n";
}

bool Sshd::rotate_host_key(const std::string& type) {
  stop();
  // Each new key gets a file name of its own, since ssh-keygen asks before it overwrites an
  // existing file.
  ++generation_;
  if (!type.empty()) config_.host_key_type = type;
  host_key_ = make_key(dir(), "host_key_" + std::to_string(generation_), config_.host_key_type);
  return relaunch();
}

bool Sshd::add_host_key(const std::string& type) {
  stop();
  ++generation_;
  extra_host_keys_.push_back(make_key(dir(), "host_key_" + std::to_string(generation_), type));
  return relaunch();
}

// port_ is kept, so clients find the changed server at the same address. The pauses alone add up
// to one second: 50 of 20 ms.
bool Sshd::relaunch() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (launch()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the old listener's port is freed
  }
  return false;
}

namespace {
// The processes descending from `root` (read from /proc), root included.
std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> out{root};
  std::map<pid_t, pid_t> parent;
  if (DIR* d = ::opendir("/proc")) {
    while (auto* e = ::readdir(d)) {
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
      auto close = stat.rfind(')');
      // The program name in parentheses may itself hold spaces or parentheses, so fields are
      // counted from the last one: in "12 (a) b) S 7" the text from close + 2 is "S 7", giving
      // state S and parent 7.
      if (close == std::string::npos) continue;
      std::istringstream in(stat.substr(close + 2));
      char state;
      pid_t ppid;
      in >> state >> ppid;
      parent[pid] = ppid;
    }
    ::closedir(d);
  }
  // out grows while it is walked, which reaches every generation: with 11 a child of 10 and 12 a
  // child of 11, root 10 first adds 11, and the step for 11 adds 12.
  for (std::size_t i = 0; i < out.size(); ++i)
    for (auto [pid, pp] : parent)
      if (pp == out[i]) out.push_back(pid);
  return out;
}
}  // namespace

// SIGSTOP leaves the sockets open, so clients meet silence rather than a disconnect, and the
// kernel may still complete new TCP connections.
void Sshd::pause() {
  if (pid_ > 0)
    for (auto p : descendants(pid_)) ::kill(p, SIGSTOP);
}

void Sshd::resume() {
  if (pid_ > 0)
    for (auto p : descendants(pid_)) ::kill(p, SIGCONT);
}

std::vector<pid_t> Sshd::children_named(const std::string& name) const {
  std::vector<pid_t> out;
  if (pid_ <= 0) return out;
  for (auto p : descendants(pid_)) {
    if (p == pid_) continue;
    // The kernel cuts comm to 15 characters, so a longer program name has to be given in its
    // shortened form.
    auto comm = read_file("/proc/" + std::to_string(p) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) out.push_back(p);
  }
  return out;
}

std::unique_ptr<SshAgent> SshAgent::start() {
  std::unique_ptr<SshAgent> a(new SshAgent);
  a->socket_ = a->dir_.file("agent.sock");
  // -D keeps the agent in the foreground, so this pid is the one that the destructor must stop.
  a->pid_ = spawn_quiet({"ssh-agent", "-D", "-a", a->socket_});
  if (a->pid_ <= 0) return nullptr;
  for (int i = 0; i < 500; ++i) {
    struct stat st {};
    // The socket file appears when the agent binds it. If it does not within about five seconds, a
    // is destroyed on return and takes the process with it.
    if (::stat(a->socket_.c_str(), &st) == 0) return a;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

SshAgent::~SshAgent() { stop_pid(pid_); }

bool SshAgent::add(const KeyPair& key) {
  // The override points ssh-add at this agent instead of one that the person running the tests may
  // have.
  return run_program({"ssh-add", key.private_path}, "", {{"SSH_AUTH_SOCK", socket_}}).status == 0;
}

}  // namespace bc::test
