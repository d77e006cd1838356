#pragma once
// OpenSSH's sftp-server over a socket pair (as `sftp -D` runs it), driven by a small poll() loop on its own thread that owns the
// SFTP state machine: the same role that a session's libssh loop plays for a real SFTP channel.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <sys/types.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ssh/sftp/client.hpp"

namespace bc::test {

// The sftp-server binary of this machine, or empty when there is none.
std::string sftp_server_path();

class SftpPipe : public ssh::sftp::OwnerLoop, public std::enable_shared_from_this<SftpPipe> {
public:
  // Starts sftp-server in `cwd` (its "." for realpath) with the state machine options given; the state machine
  // is not started (Client::start does that).
  static std::shared_ptr<SftpPipe> launch(const std::filesystem::path& cwd, ssh::sftp::Options options = {},
                                          std::vector<std::string> extra_args = {});
  ~SftpPipe() override;

  bool post(std::function<void()> fn) override;
  // Ends the loop thread, closes the pipes, kills and reaps the server. Idempotent.
  void stop();
  pid_t pid() const { return pid_; }
  // A facade on this loop's state machine.
  std::shared_ptr<ssh::sftp::Client> client() { return client_; }
  std::shared_ptr<ssh::sftp::StateMachine> machine() { return machine_; }
  // Bytes written to and read from the server so far.
  std::uint64_t bytes_out() const { return bytes_out_.load(); }
  std::uint64_t bytes_in() const { return bytes_in_.load(); }

private:
  SftpPipe() = default;
  void run();

  pid_t pid_ = -1;
  int to_server_ = -1;
  int from_server_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::shared_ptr<ssh::sftp::StateMachine> machine_;
  std::shared_ptr<ssh::sftp::Client> client_;
  std::atomic<std::uint64_t> bytes_out_{0};
  std::atomic<std::uint64_t> bytes_in_{0};
};

// Runs a coroutine to its end on a private io_context and returns its value. The context is
// kept until the process ends: the thread that answered the coroutine's last wait (the pipe's
// loop) may still be inside asio::post on it when run() has already returned here.
template <class T>
T run_coro(asio::awaitable<T> task) {
  static std::mutex kept_mu;
  static auto* kept = new std::vector<std::unique_ptr<asio::io_context>>();
  auto owned = std::make_unique<asio::io_context>();
  asio::io_context& ctx = *owned;
  {
    std::lock_guard lk(kept_mu);
    kept->push_back(std::move(owned));
  }
  auto fut = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  return fut.get();
}

}  // namespace bc::test
