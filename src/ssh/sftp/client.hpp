#pragma once
// The SFTP client as the rest of the program sees it. The StateMachine belongs to the thread that owns
// its channel (the session's SSH loop); every call here is posted to that thread and completes as
// an awaitable on the caller's executor, so many tasks may share one client and their requests
// interleave on its channel.
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ssh/sftp/state_machine.hpp"
#include "util/answer_once.hpp"
#include "util/await_answer.hpp"

namespace bc::ssh::sftp {

// The thread that owns a StateMachine and its channel. post() runs `fn` there soon; after running posted
// functions (as after receive() and tick()) the owner writes the state machine's output to the channel
// and re-arms its timer from next_deadline(). post() answers false once the loop has ended: `fn`
// is then destroyed unrun, and whoever waited on it gets a closed-session failure.
class OwnerLoop {
public:
  virtual ~OwnerLoop() = default;
  virtual bool post(std::function<void()> fn) = 0;
};

namespace detail {

// Runs start(callback) on the owner thread; the callback's result resumes the caller on its own
// executor. Dropping the last copy of the callback without a result (a loop that ended, a state
// machine torn down) delivers a closed-session failure, so no caller waits forever.
template <class T, class Start>
asio::awaitable<SftpResult<T>> on_owner(std::shared_ptr<OwnerLoop> loop, Start start) {
  auto post = [loop = std::move(loop),
               start = std::move(start)](std::move_only_function<void(SftpResult<T>)> resume) mutable {
    SftpResult<T> closed = std::unexpected(Error::stream("the SFTP session was closed"));
    auto answer = std::make_shared<AnswerOnce<SftpResult<T>>>(std::move(resume), std::move(closed));
    Callback<T> cb = [answer](SftpResult<T> r) { (*answer)(std::move(r)); };
    answer.reset();
    loop->post([start = std::move(start), cb = std::move(cb)]() mutable { start(std::move(cb)); });
  };
  return await_answer<SftpResult<T>>(std::move(post));
}

}  // namespace detail

class RemoteReader;
class RemoteWriter;

class Client {
public:
  Client(std::shared_ptr<OwnerLoop> loop, std::shared_ptr<StateMachine> machine);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The version exchange and the limits request, under the state machine's current time-out.
  asio::awaitable<SftpResult<void>> start();
  // The request time-out from now on (the session sets 30 seconds once the client has started).
  void set_timeout(std::chrono::milliseconds t);
  // Teardown: everything waiting and everything later fails.
  void close();

  // Known once start() has succeeded.
  Limits limits() const;
  bool has_posix_rename() const;

  asio::awaitable<SftpResult<std::string>> realpath(std::string path);
  asio::awaitable<SftpResult<Attrs>> stat(std::string path);
  asio::awaitable<SftpResult<Attrs>> lstat(std::string path);
  asio::awaitable<SftpResult<void>> setstat(std::string path, Attrs attrs);
  asio::awaitable<SftpResult<void>> mkdir(std::string path);
  asio::awaitable<SftpResult<void>> rmdir(std::string path);
  asio::awaitable<SftpResult<void>> remove(std::string path);
  asio::awaitable<SftpResult<void>> rename(std::string from, std::string to);
  asio::awaitable<SftpResult<void>> posix_rename(std::string from, std::string to);
  asio::awaitable<SftpResult<std::vector<NameEntry>>> read_dir(std::string path);

  // `attrs` go with the open request: a file it creates gets their mode.
  asio::awaitable<SftpResult<Handle>> open(std::string path, std::uint32_t flags, Attrs attrs = {});
  asio::awaitable<SftpResult<Attrs>> fstat(Handle h);
  asio::awaitable<SftpResult<void>> fsetstat(Handle h, Attrs attrs);
  asio::awaitable<SftpResult<void>> close(Handle h);

  // Sequential access to an open file, pipelined within the server's limits. A reader hands out
  // chunks of at most `chunk` bytes.
  std::unique_ptr<RemoteReader> reader(Handle h, std::optional<std::uint64_t> size_hint,
                                       std::size_t chunk = 256 * 1024);
  std::unique_ptr<RemoteWriter> writer(Handle h);

  const std::shared_ptr<OwnerLoop>& loop() const { return loop_; }
  // Owner thread only.
  const std::shared_ptr<StateMachine>& machine() const { return machine_; }

private:
  struct Info {
    std::mutex mu;
    Limits limits;
    bool posix_rename = false;
  };
  std::shared_ptr<OwnerLoop> loop_;
  std::shared_ptr<StateMachine> machine_;
  std::shared_ptr<Info> info_;
};

// Sequential reading for another thread. The owner side keeps reading ahead into a small hand-over
// queue, so that a reader that keeps up takes its next chunk without a round trip to the owner.
class RemoteReader {
public:
  // `chunk`: the most one read() returns.
  RemoteReader(std::shared_ptr<OwnerLoop> loop, std::shared_ptr<Reader> reader, std::size_t chunk);
  ~RemoteReader();
  RemoteReader(const RemoteReader&) = delete;
  RemoteReader& operator=(const RemoteReader&) = delete;
  // Up to `max` bytes (at most the chunk size) in file order; empty at the end of the file.
  asio::awaitable<SftpResult<std::vector<std::uint8_t>>> read(std::size_t max);

  struct Shared;

private:
  std::optional<SftpResult<std::vector<std::uint8_t>>> try_take(std::size_t max);
  asio::awaitable<void> wait_for_more();
  std::shared_ptr<OwnerLoop> loop_;
  std::shared_ptr<Shared> shared_;
};

// Sequential writing for another thread. write() hands the bytes over and returns at once while
// no more than a small amount waits to be sent; a write's failure is reported by a later write()
// or by finish().
class RemoteWriter {
public:
  RemoteWriter(std::shared_ptr<OwnerLoop> loop, std::shared_ptr<Writer> writer);
  RemoteWriter(const RemoteWriter&) = delete;
  RemoteWriter& operator=(const RemoteWriter&) = delete;
  // Queues the bytes (copied) at the current offset; fails with an earlier write's failure.
  asio::awaitable<SftpResult<void>> write(std::span<const std::uint8_t> data);
  // Waits until every write has been acknowledged, then closes the handle. Once closed, later
  // calls succeed without doing anything.
  asio::awaitable<SftpResult<void>> finish();

  struct Shared;

private:
  asio::awaitable<void> wait_for_room(std::size_t limit);
  std::shared_ptr<OwnerLoop> loop_;
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace bc::ssh::sftp
