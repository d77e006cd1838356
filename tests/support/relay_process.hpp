#pragma once
// The relay server as a program of its own (build/brindlecrest-relay), started by a test on a
// loopback address of its own at the relay port 7842 (so nodes reach it by a plain relay URL),
// stopped by its pid. Its standard output is kept, for the counts it prints when it stops.
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bc::test {

class RelayProcess {
public:
  explicit RelayProcess(std::vector<std::string> extra = {}) : extra_(std::move(extra)) {
    char tmpl[] = "/tmp/bc-relay-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (int attempt = 0; attempt < 20 && pid_ < 0; ++attempt) {
      ip_ = "127." + std::to_string(100 + randombytes_uniform(100)) + "." + std::to_string(randombytes_uniform(256)) +
            "." + std::to_string(1 + randombytes_uniform(254));
      start();
    }
  }
  ~RelayProcess() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& ip() const { return ip_; }
  std::string url() const { return "https://" + ip_; }

  // Starts the relay again on the same address (after stop()).
  bool start() {
    if (pid_ > 0) return true;
    const std::string out = dir_ + "/stdout-" + std::to_string(++runs_);
    std::vector<std::string> args = {std::string(BC_BINARY_DIR) + "/brindlecrest-relay", "--listen", ip_ + ":7842"};
    args.insert(args.end(), extra_.begin(), extra_.end());
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid < 0) return false;
    // Up once it says where it listens; gone when it could not bind.
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return false;
      if (read(out).find("listening") != std::string::npos) {
        pid_ = pid;
        last_out_ = out;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
  }

  // Stops the relay (SIGTERM, then waits) and returns what it printed.
  std::string stop() {
    if (pid_ <= 0) return {};
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return read(last_out_);
  }

private:
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::vector<std::string> extra_;
  std::string dir_;
  std::string ip_;
  std::string last_out_;
  pid_t pid_ = -1;
  int runs_ = 0;
};

}  // namespace bc::test
