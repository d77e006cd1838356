/*
 * Lets coroutines use an SFTP state machine whose requests run on an owner loop. Client's requests
 * go through on_owner, which supplies the machine's callback and gives the caller its result.
 * RemoteReader and RemoteWriter stream file data with a limited amount in flight: the two sides
 * share state under a mutex, and a coroutine that must wait stores a wake function there for the
 * owner side to call. limits() and has_posix_rename() return what a successful start() recorded,
 * so start() comes first.
 */
#include "ssh/sftp/client.hpp"

namespace bc::ssh::sftp {

using detail::on_owner;

Client::Client(std::shared_ptr<OwnerLoop> loop, std::shared_ptr<StateMachine> machine)
    : loop_(std::move(loop)), machine_(std::move(machine)), info_(std::make_shared<Info>()) {}

asio::awaitable<SftpResult<void>> Client::start() {
  return on_owner<void>(loop_, [e = machine_, info = info_](Callback<void> cb) {
    StateMachine* raw = e.get();
    // The results are copied into info before cb lets the caller go on, so they are in place once
    // a successful start returns. The callback holds raw and not e, so that a callback kept by the
    // machine doesn't keep the machine alive.
    e->start([raw, info, cb = std::move(cb)](SftpResult<void> r) {
      if (r) {
        std::lock_guard lk(info->mu);
        info->limits = raw->limits();
        info->posix_rename = raw->has_extension("posix-rename@openssh.com");
      }
      cb(std::move(r));
    });
  });
}

void Client::set_timeout(std::chrono::milliseconds t) {
  // Posted without waiting, like close() below, so the caller isn't told when it has taken effect.
  loop_->post([e = machine_, t] { e->set_timeout(t); });
}

void Client::close() {
  loop_->post([e = machine_] { e->close(); });
}

Limits Client::limits() const {
  // The lock is needed because start() fills these fields from its callback while callers may ask
  // from other threads.
  std::lock_guard lk(info_->mu);
  return info_->limits;
}

bool Client::has_posix_rename() const {
  std::lock_guard lk(info_->mu);
  return info_->posix_rename;
}

// Like the requests below, this is not a coroutine: it returns on_owner's awaitable, so the
// closure must own the path and a share of the machine until the request is made.
asio::awaitable<SftpResult<std::string>> Client::realpath(std::string path) {
  return on_owner<std::string>(loop_, [e = machine_, p = std::move(path)](Callback<std::string> cb) {
    e->realpath(p, std::move(cb));
  });
}

asio::awaitable<SftpResult<Attrs>> Client::stat(std::string path) {
  return on_owner<Attrs>(loop_, [e = machine_, p = std::move(path)](Callback<Attrs> cb) { e->stat(p, std::move(cb)); });
}

asio::awaitable<SftpResult<Attrs>> Client::lstat(std::string path) {
  return on_owner<Attrs>(loop_,
                         [e = machine_, p = std::move(path)](Callback<Attrs> cb) { e->lstat(p, std::move(cb)); });
}

asio::awaitable<SftpResult<void>> Client::setstat(std::string path, Attrs attrs) {
  return on_owner<void>(loop_, [e = machine_, p = std::move(path), attrs](Callback<void> cb) {
    e->setstat(p, attrs, std::move(cb));
  });
}

asio::awaitable<SftpResult<void>> Client::mkdir(std::string path) {
  return on_owner<void>(loop_, [e = machine_, p = std::move(path)](Callback<void> cb) { e->mkdir(p, std::move(cb)); });
}

asio::awaitable<SftpResult<void>> Client::rmdir(std::string path) {
  return on_owner<void>(loop_, [e = machine_, p = std::move(path)](Callback<void> cb) { e->rmdir(p, std::move(cb)); });
}

asio::awaitable<SftpResult<void>> Client::remove(std::string path) {
  return on_owner<void>(loop_, [e = machine_, p = std::move(path)](Callback<void> cb) { e->remove(p, std::move(cb)); });
}

asio::awaitable<SftpResult<void>> Client::rename(std::string from, std::string to) {
  return on_owner<void>(loop_, [e = machine_, f = std::move(from), t = std::move(to)](Callback<void> cb) {
    e->rename(f, t, std::move(cb));
  });
}

// Unlike a plain rename, this extension replaces an existing target. A server need not offer it,
// so ask has_posix_rename() first.
asio::awaitable<SftpResult<void>> Client::posix_rename(std::string from, std::string to) {
  return on_owner<void>(loop_, [e = machine_, f = std::move(from), t = std::move(to)](Callback<void> cb) {
    e->posix_rename(f, t, std::move(cb));
  });
}

asio::awaitable<SftpResult<std::vector<NameEntry>>> Client::read_dir(std::string path) {
  return on_owner<std::vector<NameEntry>>(loop_,
                                          [e = machine_, p = std::move(path)](Callback<std::vector<NameEntry>> cb) {
                                            e->read_dir(p, std::move(cb));
                                          });
}

asio::awaitable<SftpResult<Handle>> Client::open(std::string path, std::uint32_t flags, Attrs attrs) {
  return on_owner<Handle>(loop_, [e = machine_, p = std::move(path), flags, attrs](Callback<Handle> cb) {
    e->open(p, flags, attrs, std::move(cb));
  });
}

asio::awaitable<SftpResult<Attrs>> Client::fstat(Handle h) {
  return on_owner<Attrs>(loop_, [e = machine_, h = std::move(h)](Callback<Attrs> cb) { e->fstat(h, std::move(cb)); });
}

asio::awaitable<SftpResult<void>> Client::fsetstat(Handle h, Attrs attrs) {
  return on_owner<void>(loop_, [e = machine_, h = std::move(h), attrs](Callback<void> cb) {
    e->fsetstat(h, attrs, std::move(cb));
  });
}

asio::awaitable<SftpResult<void>> Client::close(Handle h) {
  return on_owner<void>(loop_, [e = machine_, h = std::move(h)](Callback<void> cb) { e->close(h, std::move(cb)); });
}

// The handle moves into the reader. chunk is both the size asked for in each read and the most
// that one take returns.
std::unique_ptr<RemoteReader> Client::reader(Handle h, std::optional<std::uint64_t> size_hint, std::size_t chunk) {
  return std::make_unique<RemoteReader>(loop_, Reader::create(machine_, std::move(h), size_hint), chunk);
}

std::unique_ptr<RemoteWriter> Client::writer(Handle h) {
  return std::make_unique<RemoteWriter>(loop_, Writer::create(machine_, std::move(h)));
}

namespace {

// How much the hand-over queues hold before the side that fills them waits.
constexpr std::size_t kHandOverChunks = 4;

const Error& closed_error() {
  static const Error e = Error::stream("the SFTP session was closed");
  return e;
}

// Resumes a waiting coroutine from any thread.
template <class Handler>
std::function<void()> waker(Handler&& handler) {
  auto ex = asio::get_associated_executor(handler);
  // The handler can only be moved, while std::function needs a closure it can copy; the shared_ptr
  // bridges the two. The handler must still be called only once.
  auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  // Posting instead of calling means the coroutine never resumes inside the function that wakes
  // it.
  return [ex, h] { asio::post(ex, [h] { (*h)(); }); };
}

// Runs `fn` on the owner; when the owner drops it unrun, `dropped` runs instead (where the last
// copy dies), so nobody waits for work that will never happen.
bool post_or(OwnerLoop& loop, std::function<void()> fn, std::function<void()> dropped) {
  struct Guard {
    std::function<void()> dropped;
    ~Guard() {
      if (dropped) dropped();
    }
  };
  auto guard = std::make_shared<Guard>();
  guard->dropped = std::move(dropped);
  // A refused post destroys the function, and the guard with it, at once.
  return loop.post([fn = std::move(fn), guard] {
    // Disarms the guard before the work runs, so work that did run is not also reported as dropped
    // when the guard dies.
    guard->dropped = nullptr;
    fn();
  });
}

}  // namespace

// State shared by the taking side and the owner thread, guarded by mu. ready_bytes counts the
// bytes in ready that have not been handed out, and pumping ensures that one chain of reads at a
// time fills the queue. Posted closures hold a share, so this can outlive its RemoteReader.
struct RemoteReader::Shared {
  std::mutex mu;
  std::deque<std::vector<std::uint8_t>> ready;
  std::size_t ready_bytes = 0;
  std::size_t front_pos = 0;  // bytes of ready.front() already handed out
  bool at_end = false;
  std::optional<Error> error;
  bool pumping = false;  // the owner side is reading (or about to)
  bool stopped = false;
  std::function<void()> wake;
  std::size_t chunk = 0;
  std::shared_ptr<Reader> reader;  // used on the owner thread only
};

namespace {

using ReaderShared = RemoteReader::Shared;

// Expects the lock held and releases it. Taking the wake function out under the lock means each
// one is called at most once.
void wake_reader(const std::shared_ptr<ReaderShared>& s, std::unique_lock<std::mutex>& lk) {
  auto wake = std::exchange(s->wake, nullptr);
  lk.unlock();
  if (wake) wake();
}

// Owner thread: reads the next chunk into the queue, and goes on while the queue has room.
void pump(const std::shared_ptr<ReaderShared>& s) {
  s->reader->read(s->chunk, [s](SftpResult<std::vector<std::uint8_t>> r) {
    std::unique_lock lk(s->mu);
    // The RemoteReader is gone, so the chunk is discarded and no further read is requested.
    if (s->stopped) {
      s->pumping = false;
      return;
    }
    bool again = false;
    if (!r) {
      s->error = std::move(r).error();
    } else if (r->empty()) {
      s->at_end = true;
    } else {
      s->ready_bytes += r->size();
      s->ready.push_back(std::move(*r));
      // With full chunks of 32768 bytes, reading goes on below 131072 queued bytes and so pauses
      // once four untaken chunks are waiting.
      again = s->ready_bytes < kHandOverChunks * s->chunk;
    }
    // Set before the lock is released, so a try_take that follows can't start a second pump beside
    // this one.
    s->pumping = again;
    wake_reader(s, lk);
    if (again) pump(s);
  });
}

// A refused post runs the second function inside this very call, and that function locks s->mu, so
// callers must release the lock first.
void start_pump(OwnerLoop& loop, const std::shared_ptr<ReaderShared>& s) {
  post_or(
      loop, [s] { pump(s); },
      [s] {
        std::unique_lock lk(s->mu);
        s->pumping = false;
        if (!s->error) s->error = closed_error();
        wake_reader(s, lk);
      });
}

}  // namespace

RemoteReader::RemoteReader(std::shared_ptr<OwnerLoop> loop, std::shared_ptr<Reader> reader, std::size_t chunk)
    : loop_(std::move(loop)), shared_(std::make_shared<Shared>()) {
  shared_->reader = std::move(reader);
  // At least 1, because try_take clamps to the range from 1 to chunk, and std::clamp is undefined
  // when the upper bound is below the lower.
  shared_->chunk = std::max<std::size_t>(chunk, 1);
}

RemoteReader::~RemoteReader() {
  {
    std::lock_guard lk(shared_->mu);
    shared_->stopped = true;
  }
  // The read-ahead stops on the owner thread, where the reader's requests live.
  loop_->post([s = shared_] { s->reader->stop(); });
}

// Hands out queued bytes first, so data read before an error or the end is not lost. An empty
// vector means the end, and nullopt means the caller must wait. Taking 40 bytes at a time from a
// front chunk of 100 gives 40, 40 and 20; the last take equals avail, so the chunk is popped and
// front_pos starts again at 0.
std::optional<SftpResult<std::vector<std::uint8_t>>> RemoteReader::try_take(std::size_t max) {
  auto& s = *shared_;
  std::unique_lock lk(s.mu);
  max = std::clamp<std::size_t>(max, 1, s.chunk);
  if (!s.ready.empty()) {
    auto& front = s.ready.front();
    std::vector<std::uint8_t> out;
    const std::size_t avail = front.size() - s.front_pos;
    if (s.front_pos == 0 && avail <= max) {
      out = std::move(front);
    } else {
      const std::size_t take = std::min(avail, max);
      const auto from = front.begin() + static_cast<std::ptrdiff_t>(s.front_pos);
      out.assign(from, from + static_cast<std::ptrdiff_t>(take));
      s.front_pos += take;
    }
    if (out.size() == avail) {
      s.ready.pop_front();
      s.front_pos = 0;
    }
    s.ready_bytes -= out.size();
    // Refilling waits until the queue is down to half, 65536 bytes with chunks of 32768, so that
    // not every take posts to the owner.
    const bool resume = !s.pumping && !s.at_end && !s.error && s.ready_bytes <= kHandOverChunks * s.chunk / 2;
    if (resume) s.pumping = true;
    lk.unlock();
    if (resume) start_pump(*loop_, shared_);
    return SftpResult<std::vector<std::uint8_t>>(std::move(out));
  }
  if (s.error) return SftpResult<std::vector<std::uint8_t>>(std::unexpected(*s.error));
  if (s.at_end) return SftpResult<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{});
  if (!s.pumping) {
    s.pumping = true;
    lk.unlock();
    start_pump(*loop_, shared_);
  }
  return std::nullopt;
}

asio::awaitable<void> RemoteReader::wait_for_more() {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [s = shared_](auto handler) {
        auto wake = waker(std::move(handler));
        std::unique_lock lk(s->mu);
        // Checked again under the lock, since the pump may have delivered after try_take returned.
        // With no pump running nothing would call wake, so the wait ends at once and the next
        // try_take starts one.
        if (!s->ready.empty() || s->error || s->at_end || !s->pumping) {
          lk.unlock();
          wake();
          return;
        }
        s->wake = std::move(wake);
      },
      asio::use_awaitable);
}

asio::awaitable<SftpResult<std::vector<std::uint8_t>>> RemoteReader::read(std::size_t max) {
  while (true) {
    if (auto r = try_take(max)) co_return std::move(*r);
    co_await wait_for_more();
  }
}

struct RemoteWriter::Shared {
  std::mutex mu;
  std::size_t queued = 0;  // bytes handed over whose write has not completed yet
  std::optional<Error> error;
  std::function<void()> wake;
  std::size_t wake_at = 0;  // wake once `queued` is at most this
};

RemoteWriter::RemoteWriter(std::shared_ptr<OwnerLoop> loop, std::shared_ptr<Writer> writer)
    : loop_(std::move(loop)), writer_(std::move(writer)), shared_(std::make_shared<Shared>()) {}

namespace {

void write_done(const std::shared_ptr<RemoteWriter::Shared>& s, std::size_t n, std::optional<Error> error) {
  std::unique_lock lk(s->mu);
  s->queued -= n;
  // The first error is kept and later ones are dropped. An error also wakes the waiter whatever is
  // still queued, since waiting for room has lost its point.
  if (error && !s->error) s->error = std::move(error);
  std::function<void()> wake;
  if (s->wake && (s->error || s->queued <= s->wake_at)) wake = std::exchange(s->wake, nullptr);
  lk.unlock();
  if (wake) wake();
}

}  // namespace

asio::awaitable<void> RemoteWriter::wait_for_room(std::size_t limit) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [s = shared_, limit](auto handler) {
        auto wake = waker(std::move(handler));
        std::unique_lock lk(s->mu);
        if (s->error || s->queued <= limit) {
          lk.unlock();
          wake();
          return;
        }
        // There is one wake slot, so only one coroutine at a time may wait on a writer.
        s->wake = std::move(wake);
        s->wake_at = limit;
      },
      asio::use_awaitable);
}

// Success means the bytes were handed over, not that they were written; their failure may show
// only in a later write. With writes of 32768 bytes, the first four never wait, and a fifth waits
// until at most 131072 bytes are outstanding.
asio::awaitable<SftpResult<void>> RemoteWriter::write(std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  {
    std::lock_guard lk(shared_->mu);
    if (shared_->error) co_return std::unexpected(*shared_->error);
    // Counted before the post, because write_done subtracts n even when the post is refused at
    // once.
    shared_->queued += n;
  }
  // A copy, since the owner may get to the bytes after the caller's span has ended.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(data.begin(), data.end());
  auto s = shared_;
  post_or(
      *loop_,
      [w = writer_, s, bytes, n] {
        w->write(*bytes, [s, n](SftpResult<void> r) {
          write_done(s, n, r ? std::nullopt : std::optional<Error>(std::move(r).error()));
        });
      },
      [s, n] { write_done(s, n, closed_error()); });
  // Hand over up to a few chunks ahead; past that, wait for the owner to take them.
  co_await wait_for_room(kHandOverChunks * std::max<std::size_t>(n, 1));
  std::lock_guard lk(shared_->mu);
  if (shared_->error) co_return std::unexpected(*shared_->error);
  co_return SftpResult<void>{};
}

asio::awaitable<SftpResult<void>> RemoteWriter::finish() {
  // Waits until no write is outstanding, or until one has failed, before the writer is told to
  // finish.
  co_await wait_for_room(0);
  // Built before the co_await: g++ 12 destroys temporaries with destructors in a co_await
  // expression twice.
  auto close = on_owner<void>(loop_, [w = writer_](Callback<void> cb) { w->finish(std::move(cb)); });
  co_return co_await std::move(close);
}

}  // namespace bc::ssh::sftp
