/*
 * Runs an sftp-server child on one end of a socket pair and pumps bytes between it and an SFTP
 * state machine on a dedicated thread. launch() forks the server, prepares the descriptors and
 * starts the thread, whose loop then takes posted work, timers, sending and reading in turn.
 * post() hands a function to that thread through a mutex-guarded queue and an eventfd that wakes
 * poll(). stop() joins the thread before it closes the descriptors and kills the child, so the
 * loop has no descriptor closed under it.
 */
#include "support/sftp_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace bc::test {

std::string sftp_server_path() {
  for (const char* p : {"/usr/lib/openssh/sftp-server", "/usr/lib/sftp-server", "/usr/libexec/sftp-server"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

std::shared_ptr<SftpPipe> SftpPipe::launch(const std::filesystem::path& cwd, ssh::sftp::Options options,
                                           std::vector<std::string> extra_args) {
  const std::string server = sftp_server_path();
  if (server.empty()) throw std::runtime_error("no sftp-server on this machine");
  // A stream socket pair, as OpenSSH's own `sftp -D` uses: one end is the server's stdin and stdout.
  int sv[2];
  // Close-on-exec keeps both ends out of the server except as the dup2 copies on 0 and 1, which do
  // not inherit the flag. A leaked copy of the parent's end would keep the server from seeing end
  // of input.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair failed");

  std::vector<std::string> args{server};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // These pointers go into args, which must stay unchanged until exec. All of it is built before
  // fork because the child may not allocate.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string dir = cwd.string();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(sv[1], 0);
    ::dup2(sv[1], 1);
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execv(server.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(sv[1]);

  auto self = std::shared_ptr<SftpPipe>(new SftpPipe());
  self->pid_ = pid;
  ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  self->to_server_ = sv[0];
  // Both descriptors name the same socket, so the O_NONBLOCK set above holds for this one too.
  self->from_server_ = ::fcntl(sv[0], F_DUPFD_CLOEXEC, 0);  // closed apart when the server's output ends
  self->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  self->machine_ = std::make_shared<ssh::sftp::StateMachine>(options);
  self->client_ = std::make_shared<ssh::sftp::Client>(self, self->machine_);
  // The raw pointer is deliberate: a shared one would keep the object alive, and the destructor
  // that stops the thread could not run.
  self->thread_ = std::thread([raw = self.get()] { raw->run(); });
  return self;
}

SftpPipe::~SftpPipe() { stop(); }

bool SftpPipe::post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    // False means fn was dropped and will not run.
    if (stopping_) return false;
    queue_.push_back(std::move(fn));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  return true;
}

void SftpPipe::run() {
  using Clock = ssh::sftp::StateMachine::Clock;
  auto& e = *machine_;
  for (;;) {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lk(mu_);
      // Swapping the queue out lets the functions run without the lock, so they may call post()
      // themselves.
      work.swap(queue_);
      if (stopping_ && work.empty()) break;
    }
    for (auto& fn : work) fn();
    work.clear();

    e.tick(Clock::now());

    while (to_server_ >= 0) {
      auto out = e.output();
      if (out.empty()) break;
      // MSG_NOSIGNAL turns a send to a dead server into EPIPE; SIGPIPE would by default kill the
      // test process.
      const ssize_t n = ::send(to_server_, out.data(), out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        e.consume(static_cast<std::size_t>(n));
        bytes_out_ += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      e.stream_failed(std::strerror(errno));
      ::close(to_server_);
      to_server_ = -1;
    }

    int timeout = -1;
    if (auto dl = e.next_deadline()) {
      // Rounding up keeps poll() from waking just short of the deadline and spinning: 1.2 ms left
      // becomes 2, an overdue deadline 0, and ten minutes is cut to 60000, after which the rest is
      // worked out again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Clock::now()).count();
      timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 60'000)));
    }
    // poll() skips negative descriptors, so a closed direction drops out. POLLOUT is asked for
    // only while output waits, since an idle socket is nearly always writable and would wake the
    // loop at once.
    pollfd fds[3] = {{wake_, POLLIN, 0},
                     {from_server_, POLLIN, 0},
                     {to_server_, static_cast<short>(e.output().empty() ? 0 : POLLOUT), 0}};
    const int r = ::poll(fds, 3, timeout);
    if (r < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      std::uint64_t v;
      [[maybe_unused]] auto n = ::read(wake_, &v, sizeof v);
    }
    if (from_server_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      // Drain what is there, but come back to the loop now and then for posted work.
      for (int i = 0; i < 16; ++i) {
        // Read straight into the state machine's input buffer.
        auto room = e.input_space(256 * 1024);
        const ssize_t n = ::read(from_server_, room.data(), room.size());
        if (n > 0) {
          bytes_in_ += static_cast<std::uint64_t>(n);
          e.commit_input(static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        e.stream_failed(n == 0 ? "the server closed the channel" : std::strerror(errno));
        ::close(from_server_);
        from_server_ = -1;
        break;
      }
    }
  }
}

// Call it from a thread other than the loop's, as a thread cannot join itself.
void SftpPipe::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopping_ = true;
    stopped_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  // The loop has ended, so its state can be touched here without a lock.
  machine_->close();
  client_.reset();
  if (to_server_ >= 0) ::close(to_server_);
  if (from_server_ >= 0) ::close(from_server_);
  if (wake_ >= 0) ::close(wake_);
  to_server_ = from_server_ = wake_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

}  // namespace bc::test
