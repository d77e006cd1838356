#pragma once
// The SFTP version 3 client as a state machine that does no I/O of its own.
//
// The thread that owns the SFTP channel (the session's libssh loop, or a test driver over pipes)
// feeds the server's bytes into receive(), writes output() to the channel and consume()s what was
// written, and calls tick() when next_deadline() has passed. Requests complete through callbacks
// on that same thread. Nothing here is thread-safe; client.hpp offers the awaitable facade that
// other threads use.
//
// Time-outs: a request fails with Error::timeout() once it has waited the time-out *and* the
// server has sent nothing at all for as long. A busy link that keeps delivering replies to earlier
// requests (a pipelined transfer on a slow line) therefore never times a request out, while a
// server that stops answering fails every request that has waited the full time.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ssh/sftp/error.hpp"
#include "ssh/sftp/protocol.hpp"

namespace bc::ssh::sftp {

// The server's limits (limits@openssh.com), or conservative defaults for servers without them.
// A size limit below kMinServerLimit counts as not given: a server cannot talk the client into
// splitting a transfer into millions of tiny requests.
inline constexpr std::uint64_t kMinServerLimit = 4096;
// The longest handle a server may hand out (the protocol's own bound); every request on the
// handle repeats it, and it takes room from each write.
inline constexpr std::size_t kMaxHandleLength = 256;

struct Limits {
  std::uint64_t max_packet = 34000;
  std::uint64_t max_read = 32768;
  std::uint64_t max_write = 32768;
  std::uint64_t max_open_handles = 0;  // 0: not known
};

struct Options {
  std::chrono::milliseconds timeout{10'000};
  // Caps on the payload of one request, below the server's limits. Middling reads keep the
  // server's copies in cache while the read-ahead keeps the line full; large writes save the
  // server system calls.
  std::size_t max_read_request = 64 * 1024;
  std::size_t max_write_request = 256 * 1024;
  std::size_t read_ahead = 4 << 20;    // bytes a Reader keeps requested or buffered ahead
  std::size_t write_behind = 4 << 20;  // unacknowledged bytes a Writer may have in flight
  // Requests one Reader or one Writer keeps on their way at once, whatever their size: enough
  // to fill the byte budgets above with requests of the usual sizes.
  std::size_t max_requests_in_flight = 128;
  // Entries one folder listing may hold: a server that never ends a listing must not fill memory.
  std::size_t max_listing_entries = 250'000;
};

class StateMachine : public std::enable_shared_from_this<StateMachine> {
public:
  using Clock = std::chrono::steady_clock;

  explicit StateMachine(Options options = {});
  ~StateMachine();
  StateMachine(const StateMachine&) = delete;
  StateMachine& operator=(const StateMachine&) = delete;

  // ---- transport side ----
  // Queues SSH_FXP_INIT; `ready` runs once the version exchange (and the limits request, when the
  // server offers it) has finished or failed. A failed start leaves the state machine failed.
  void start(Callback<void> ready);
  // Bytes from the server, in order, in pieces of any size.
  void receive(std::span<const std::uint8_t> bytes);
  // The same without a copy: room for up to `n` bytes that the owner fills in place (for example
  // with the channel's read), then hands over with commit_input(bytes written). The room is valid
  // until the next call into the state machine.
  std::span<std::uint8_t> input_space(std::size_t n);
  void commit_input(std::size_t n);
  // The channel ended or failed: every request, now and later, fails with "I/O: {text}".
  void stream_failed(std::string text);
  // Teardown: as stream_failed, with a fixed text; pending output is dropped.
  void close();
  // Bytes waiting to be written to the channel; consume(n) after n of them were written.
  std::span<const std::uint8_t> output() const { return {out_.data() + out_pos_, out_.size() - out_pos_}; }
  void consume(std::size_t n);
  // When tick() must run next (none while nothing waits for a reply).
  std::optional<Clock::time_point> next_deadline();
  void tick(Clock::time_point now);
  // The request time-out, for requests waiting now and later.
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // ---- state ----
  bool ready() const { return state_ == State::Ready; }
  const std::optional<Error>& failure() const { return failed_; }
  const Limits& limits() const { return limits_; }
  bool has_extension(std::string_view name) const;
  std::uint32_t server_version() const { return server_version_; }
  // Payload size of one read request, and of one write request on `handle`.
  std::uint32_t read_size() const;
  std::uint32_t write_size(const Handle& handle) const;
  std::size_t pending_requests() const { return pending_.size(); }
  const Options& options() const { return options_; }

  // ---- requests (mkdir sends no attributes: the server picks the mode) ----
  void realpath(std::string_view path, Callback<std::string> cb);  // first name of the reply
  void stat(std::string_view path, Callback<Attrs> cb);
  void lstat(std::string_view path, Callback<Attrs> cb);
  void fstat(const Handle& h, Callback<Attrs> cb);
  void setstat(std::string_view path, const Attrs& a, Callback<void> cb);
  void fsetstat(const Handle& h, const Attrs& a, Callback<void> cb);
  // `attrs` (none by default) go with the open: a file it creates gets their mode.
  void open(std::string_view path, std::uint32_t flags, Callback<Handle> cb);
  void open(std::string_view path, std::uint32_t flags, const Attrs& attrs, Callback<Handle> cb);
  void opendir(std::string_view path, Callback<Handle> cb);
  // One batch of names; nullopt at the end of the directory.
  void readdir(const Handle& h, Callback<std::optional<std::vector<NameEntry>>> cb);
  void close(const Handle& h, Callback<void> cb);
  // Up to `len` bytes at `offset` (fewer is a short read, not the end); nullopt at end of file.
  void read(const Handle& h, std::uint64_t offset, std::uint32_t len,
            Callback<std::optional<std::vector<std::uint8_t>>> cb);
  void write(const Handle& h, std::uint64_t offset, std::span<const std::uint8_t> data, Callback<void> cb);
  void remove(std::string_view path, Callback<void> cb);
  void mkdir(std::string_view path, Callback<void> cb);
  void rmdir(std::string_view path, Callback<void> cb);
  void rename(std::string_view from, std::string_view to, Callback<void> cb);
  // posix-rename@openssh.com: replaces `to` atomically. Fails with "Operation unsupported" when the
  // server does not offer it.
  void posix_rename(std::string_view from, std::string_view to, Callback<void> cb);
  // Every entry of a directory (opendir, readdir to the end, close), in the server's order.
  void read_dir(std::string_view path, Callback<std::vector<NameEntry>> cb);

  struct Reply {
    PacketType type;
    Decoder body;  // after the request id
  };

private:
  enum class State { Idle, Starting, Ready, Failed };
  struct Pending {
    PacketType type;
    Clock::time_point sent;
    std::function<void(SftpResult<Reply>)> done;
  };

  template <class Fill>
  void send(PacketType type, Fill&& fill, std::function<void(SftpResult<Reply>)> done);
  std::size_t parse(std::span<const std::uint8_t> buf);  // whole packets; returns bytes used
  void handle_packet(std::span<const std::uint8_t> packet);
  void handle_version(PacketType type, Decoder& d);
  void handle_orphan(std::uint32_t id, PacketType type, Decoder& d);
  void request_limits();
  void finish_start(SftpResult<void> r);
  void fail_all(Error e);
  std::uint32_t next_id();
  std::size_t max_incoming() const;

  Options options_;
  std::chrono::milliseconds timeout_;
  State state_ = State::Idle;
  std::optional<Error> failed_;
  Callback<void> on_ready_;
  std::uint32_t server_version_ = 0;
  std::vector<std::pair<std::string, std::string>> extensions_;
  Limits limits_;

  std::uint32_t last_id_ = 0;  // 0 is the version exchange
  std::unordered_map<std::uint32_t, Pending> pending_;
  std::deque<std::pair<std::uint32_t, Clock::time_point>> order_;  // send order, lazily pruned
  std::unordered_map<std::uint32_t, PacketType> expired_;          // timed out, reply may still come
  Clock::time_point last_rx_ = Clock::time_point::min();

  std::vector<std::uint8_t> out_;
  std::size_t out_pos_ = 0;
  std::vector<std::uint8_t> in_;  // [in_pos_, in_end_): received, not yet parsed
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
};

// Sequential reading of one open file with read-ahead: keeps up to Options::read_ahead bytes
// requested or buffered ahead, in at most Options::max_requests_in_flight requests, asks again for
// the rest of a short read, and stops at the first end of file. Owner thread only.
class Reader : public std::enable_shared_from_this<Reader> {
public:
  // `size_hint`, when known, keeps the read-ahead from asking far past the end of the file.
  static std::shared_ptr<Reader> create(const std::shared_ptr<StateMachine>& machine, Handle handle,
                                        std::optional<std::uint64_t> size_hint, std::uint64_t offset = 0);
  // Up to `max` bytes in file order (at most one request's worth); an empty vector at the end of
  // the file. One read at a time.
  void read(std::size_t max, Callback<std::vector<std::uint8_t>> cb);
  // Asks nothing more; answers still on the way are dropped.
  void stop();
  const Handle& handle() const { return handle_; }
  // Read requests on their way now.
  std::size_t requests_in_flight() const { return asking_; }

private:
  // One stretch of the file, [its offset, offset + len), filled from the front by one request at
  // a time: a short answer asks again for the rest of the same stretch, so short reads never
  // add stretches.
  struct Slot {
    std::uint32_t len;
    std::vector<std::uint8_t> data;  // bytes received so far, from the slot's offset
    std::size_t pos = 0;             // bytes of data already delivered
    bool asking = false;             // a request for the rest is on its way
    bool eof = false;                // the file ends after `data` (len was cut to its size)
  };
  Reader(std::weak_ptr<StateMachine> machine, Handle handle, std::optional<std::uint64_t> size_hint,
         std::uint64_t offset);
  void fill();
  void issue(std::uint64_t offset, std::uint32_t len);
  void ask(std::uint64_t offset, Slot& slot);
  void on_reply(std::uint64_t offset, SftpResult<std::optional<std::vector<std::uint8_t>>> r);
  void deliver();

  std::weak_ptr<StateMachine> machine_;
  Handle handle_;
  std::optional<std::uint64_t> size_hint_;
  std::uint64_t next_offset_;
  std::map<std::uint64_t, Slot> slots_;  // by offset
  std::size_t asking_ = 0;               // slots with a request on its way
  std::size_t budget_ = 0;               // bytes requested and not answered, plus answered and not delivered
  bool eof_seen_ = false;
  bool stopped_ = false;
  std::optional<Error> error_;
  Callback<std::vector<std::uint8_t>> waiting_;
  std::size_t waiting_max_ = 0;
};

// Sequential writing of one open file with write-behind: write() sends at once, as far as
// Options::max_requests_in_flight allows (the rest waits, copied, for acknowledgements), and
// completes once no more than Options::write_behind bytes wait to be sent or acknowledged
// (several writes may wait for that together, in order); finish() waits for every
// acknowledgement, then closes the handle. The first failure of any write is reported by the
// next write() or by finish(). Owner thread only.
class Writer : public std::enable_shared_from_this<Writer> {
public:
  static std::shared_ptr<Writer> create(const std::shared_ptr<StateMachine>& machine, Handle handle,
                                        std::uint64_t offset = 0);
  void write(std::span<const std::uint8_t> data, Callback<void> cb);
  // Waits for every acknowledgement and closes the handle; a second finish() does nothing.
  void finish(Callback<void> cb);
  std::uint64_t offset() const { return offset_; }
  // Write requests on their way now.
  std::size_t requests_in_flight() const { return requests_; }

private:
  Writer(std::weak_ptr<StateMachine> machine, Handle handle, std::uint64_t offset);
  std::size_t send_piece(StateMachine& machine, std::span<const std::uint8_t> data);
  void send_queued();
  void on_ack(std::size_t len, SftpResult<void> r);
  std::size_t queued() const { return unacked_ + (unsent_.size() - unsent_pos_); }
  void close_handle();

  std::weak_ptr<StateMachine> machine_;
  Handle handle_;
  std::uint64_t offset_;  // where the next byte sent goes
  std::size_t window_;
  std::size_t max_requests_;
  std::size_t unacked_ = 0;           // bytes sent and not acknowledged
  std::size_t requests_ = 0;          // write requests on their way
  std::vector<std::uint8_t> unsent_;  // [unsent_pos_, end): written, held back by the request cap
  std::size_t unsent_pos_ = 0;
  bool sending_ = false;
  std::optional<Error> error_;
  bool finishing_ = false;
  bool closed_ = false;
  std::vector<Callback<void>> waiting_writes_;
  Callback<void> waiting_finish_;
};

}  // namespace bc::ssh::sftp
