#include "ssh/transfer/transfer.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "util/hex.hpp"
#include "util/runtime.hpp"
#include "util/ulid.hpp"
#include "util/unique_fd.hpp"

namespace bc::ssh::sftp {
namespace {

AppError io_errno(int err) { return AppError::io(std::strerror(err)); }

// A failure of an SFTP request during the copy or its shutdown: an `Io` error with the client's text.
AppError io_sftp(const Error& e) { return AppError::io(e.text()); }

using Fd = ::bc::UniqueFd;

// ".{name}.bcpart-{random}": hidden, recognisable, and unique enough to be created exclusively.
std::string temp_name(std::string_view base) {
  std::uint8_t rnd[6];
  randombytes_buf(rnd, sizeof rnd);
  // Keep the name within the usual 255-byte limit of a file name.
  if (base.size() > 200) base = base.substr(0, 200);
  return "." + std::string(base) + ".bcpart-" + hex_encode(std::span<const std::uint8_t>(rnd, sizeof rnd));
}

std::string remote_temp_path(const std::string& target) {
  const auto slash = target.rfind('/');
  if (slash == std::string::npos) return temp_name(target);
  return target.substr(0, slash + 1) + temp_name(std::string_view(target).substr(slash + 1));
}

// A partial file, on either side, is the user's alone until it is complete and renamed.
constexpr mode_t kPartialMode = 0600;
// Permission bits a transferred file may carry: never set-user-id, set-group-id or sticky.
constexpr mode_t kPermissionBits = 0777;

// The process's file-creation mask, read without changing it (umask(2) can only swap it, which
// would race with other threads creating files). When it cannot be read, the narrowest guess.
mode_t process_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    try {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
    } catch (const std::exception&) {
      break;
    }
  }
  return 077;
}

// The mode of a transferred file: the source's permission bits, never wider than the file it
// replaces (whose owner chose to keep it narrower) nor than `mask` allows.
mode_t transferred_mode(mode_t source, std::optional<mode_t> replaced, mode_t mask) {
  mode_t mode = source & kPermissionBits & mask;
  if (replaced) mode &= *replaced;
  return mode;
}

struct LocalInfo {
  bool exists = false;
  bool is_dir = false;
  bool is_regular = false;
  mode_t mode = 0;
};

LocalInfo local_info(const std::string& path) {
  struct stat st {};
  LocalInfo info;
  if (::stat(path.c_str(), &st) != 0) return info;
  info.exists = true;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.mode = st.st_mode & 07777;
  return info;
}

struct OpenedSource {
  Fd fd;
  std::uint64_t size = 0;      // 0 when it cannot be learned
  mode_t mode = kPartialMode;  // its permission bits (the partial mode when they cannot be learned)
  int error = 0;               // errno of a failed open
};

OpenedSource open_source(const std::string& path) {
  OpenedSource out;
  out.fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (out.fd.get() < 0) {
    out.error = errno;
    return out;
  }
  struct stat st {};
  if (::fstat(out.fd.get(), &st) == 0) {
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mode = st.st_mode & kPermissionBits;
  }
  return out;
}

Result<std::size_t> read_chunk(int fd, std::vector<std::uint8_t>& buf) {
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(io_errno(errno));
  }
}

Status write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_errno(errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

struct TempFile {
  Fd fd;
  std::string path;
};

// A new file beside `target`, created exclusively, readable and writable by its owner only.
Result<TempFile> create_temp_beside(const std::string& target) {
  std::filesystem::path t(target);
  std::filesystem::path dir = t.parent_path();
  const std::string base = t.filename().string();
  for (int attempt = 0; attempt < 8; ++attempt) {
    TempFile out;
    out.path = (dir / temp_name(base)).string();
    out.fd = Fd(::open(out.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPartialMode));
    if (out.fd.get() >= 0) return out;
    if (errno != EEXIST) return fail(io_errno(errno));
  }
  return fail(io_errno(EEXIST));
}

// Moves the finished download into place. Without `overwrite` a file that appeared meanwhile is
// never replaced.
Status install_local(const std::string& temp, const std::string& target, bool overwrite) {
  if (overwrite) {
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(io_errno(errno));
    return {};
  }
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without RENAME_NOREPLACE: a hard link refuses an existing name as well.
    if (::link(temp.c_str(), target.c_str()) == 0) {
      ::unlink(temp.c_str());
      return {};
    }
    err = errno;
  }
  if (err == EEXIST) return fail(AppError::validation(target + " already exists"));
  return fail(io_errno(err));
}

// Puts the uploaded temporary file in the target's place.
asio::awaitable<Status> install_remote(Client& c, const std::string& temp, const std::string& target, bool overwrite) {
  if (overwrite && c.has_posix_rename()) {
    auto r = co_await c.posix_rename(temp, target);
    if (!r) co_return fail(io_sftp(r.error()));
    co_return Status{};
  }
  auto r = co_await c.rename(temp, target);
  if (r) co_return Status{};
  if (!overwrite) {
    // SFTP v3 rename refuses an existing target: someone created it since the check.
    auto there = co_await c.stat(target);
    if (there) co_return fail(AppError::validation(target + " already exists"));
    co_return fail(io_sftp(r.error()));
  }
  // No posix-rename: replace in two steps. The complete new file exists throughout.
  auto gone = co_await c.remove(target);
  if (!gone) co_return fail(io_sftp(r.error()));
  auto again = co_await c.rename(temp, target);
  if (!again) co_return fail(io_sftp(again.error()));
  co_return Status{};
}

// true: completed; false: cancelled.
using Outcome = Result<bool>;

asio::awaitable<Outcome> upload(Client& c, const TransferRequest& req, ProgressReporter& progress) {
  const LocalInfo local = local_info(req.local_path);
  if (local.exists && local.is_dir)
    co_return fail(AppError::validation("Folders can't be uploaded yet; select the files inside it"));

  std::optional<mode_t> replaced_mode;
  auto existing = co_await c.stat(req.remote_path);
  if (existing) {
    if (!req.overwrite) co_return fail(AppError::validation(req.remote_path + " already exists"));
    if (existing->is_dir()) co_return fail(AppError::ssh(req.remote_path + " is a folder"));
    if (existing->permissions) replaced_mode = static_cast<mode_t>(*existing->permissions) & kPermissionBits;
  }

  OpenedSource source = open_source(req.local_path);
  if (source.error) co_return fail(io_errno(source.error));
  progress.set_total(source.size);

  const std::string temp = remote_temp_path(req.remote_path);
  const std::uint32_t flags = open_flag::Write | open_flag::Creat | open_flag::Trunc | open_flag::Excl;
  Attrs partial;
  partial.permissions = kPartialMode;
  auto handle = co_await c.open(temp, flags, partial);
  if (!handle) {
    // An open that got no answer may still create the file once the server catches up; the
    // removal queued behind it takes the file away again.
    if (handle.error().kind == Error::Kind::Timeout) co_await c.remove(temp);
    co_return fail(sftp_error_message(handle.error()));
  }
  auto writer = c.writer(*handle);

  std::vector<std::uint8_t> buffer(kTransferChunk);
  Outcome outcome = true;
  const int fd = source.fd.get();
  while (true) {
    auto n = read_chunk(fd, buffer);
    if (!n) {
      outcome = fail(n.error());
      break;
    }
    if (*n == 0) {
      auto done = co_await writer->finish();  // every write acknowledged, handle closed
      if (!done) outcome = fail(io_sftp(done.error()));
      break;
    }
    auto w = co_await writer->write(std::span<const std::uint8_t>(buffer.data(), *n));
    if (!w) {
      outcome = fail(io_sftp(w.error()));
      break;
    }
    if (!progress.report(*n)) {
      outcome = false;
      break;
    }
  }
  co_await writer->finish();  // does nothing once closed
  source.fd.reset();

  if (outcome && *outcome) {
    Attrs mode;
    mode.permissions = transferred_mode(source.mode, replaced_mode, kPermissionBits);
    co_await c.setstat(temp, mode);  // best effort: the file stays private otherwise
    auto installed = co_await install_remote(c, temp, req.remote_path, req.overwrite);
    if (!installed) outcome = fail(installed.error());
  }
  if (!outcome || !*outcome) co_await c.remove(temp);  // a failure to clean up changes nothing
  co_return outcome;
}

asio::awaitable<Outcome> download(Client& c, const TransferRequest& req, ProgressReporter& progress) {
  const LocalInfo local = local_info(req.local_path);
  if (local.exists && !req.overwrite) co_return fail(AppError::validation(req.local_path + " already exists"));
  if (local.exists && local.is_dir) co_return fail(io_errno(EISDIR));

  auto handle = co_await c.open(req.remote_path, open_flag::Read);
  if (!handle) co_return fail(sftp_error_message(handle.error()));
  std::optional<std::uint64_t> size;
  // Without the remote mode the file gets what a new file would (0666 less the umask).
  mode_t remote_mode = 0666;
  auto attrs = co_await c.fstat(*handle);
  if (attrs && attrs->size) size = *attrs->size;
  if (attrs && attrs->permissions) remote_mode = static_cast<mode_t>(*attrs->permissions);
  progress.set_total(size.value_or(0));

  std::optional<mode_t> replaced_mode;
  if (local.exists && local.is_regular) replaced_mode = local.mode;
  const mode_t final_mode = transferred_mode(remote_mode, replaced_mode, ~process_umask());
  auto temp = create_temp_beside(req.local_path);
  if (!temp) {
    co_await c.close(*handle);
    co_return fail(temp.error());
  }

  Outcome outcome = true;
  {
    auto reader = c.reader(*handle, size);
    const int fd = temp->fd.get();
    while (true) {
      auto data = co_await reader->read(kTransferChunk);
      if (!data) {
        outcome = fail(io_sftp(data.error()));
        break;
      }
      if (data->empty()) break;  // end of the file: nothing is buffered on our side to flush
      auto w = write_all(fd, *data);
      if (!w) {
        outcome = fail(w.error());
        break;
      }
      if (!progress.report(data->size())) {
        outcome = false;
        break;
      }
    }
  }  // the reader stops its read-ahead here, before the handle is closed
  // The complete file gets its mode just before it is closed and renamed into place; where the
  // file system keeps no modes it stays as private as it was made.
  if (outcome && *outcome) (void)::fchmod(temp->fd.get(), final_mode);
  if (::close(temp->fd.release()) != 0 && outcome && *outcome) outcome = fail(io_errno(errno));
  co_await c.close(*handle);

  if (outcome && *outcome) {
    auto installed = install_local(temp->path, req.local_path, req.overwrite);
    if (!installed) outcome = fail(installed.error());
  }
  if (!outcome || !*outcome) {
    ::unlink(temp->path.c_str());
  }
  co_return outcome;
}

}  // namespace

std::optional<TransferDirection> parse_direction(std::string_view text) {
  if (text == "upload") return TransferDirection::Upload;
  if (text == "download") return TransferDirection::Download;
  return std::nullopt;
}

nlohmann::ordered_json to_json(const TransferEvent& e) {
  nlohmann::ordered_json j;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TransferProgress>) {
          j["type"] = "progress";
          j["transferred"] = v.transferred;
          j["total"] = v.total;
        } else if constexpr (std::is_same_v<T, TransferDone>) {
          j["type"] = "done";
          j["transferred"] = v.transferred;
        } else if constexpr (std::is_same_v<T, TransferCancelled>) {
          j["type"] = "cancelled";
        } else {
          j["type"] = "failed";
          j["message"] = v.message;
        }
      },
      e);
  return j;
}

void send_transfer_event(Channel& channel, const TransferEvent& e) { channel.send_json(to_json(e)); }

bool ProgressReporter::report(std::size_t chunk, Clock::time_point now) {
  transferred_ += chunk;
  if (now - last_report_ >= kProgressInterval) {
    last_report_ = now;
    if (channel_) send_transfer_event(*channel_, TransferProgress{transferred_, total_});
  }
  return !handle_->cancel.load();
}

Result<std::filesystem::path> local_child_path(const std::filesystem::path& folder, std::string_view remote_name) {
  if (remote_name.empty() || remote_name == "." || remote_name == ".." ||
      remote_name.find('/') != std::string_view::npos || remote_name.find('\0') != std::string_view::npos) {
    return fail(AppError::validation("The name \"" + std::string(remote_name) + "\" can't be used for a local file"));
  }
  return folder / std::filesystem::path(std::string(remote_name));
}

void TransferHandle::on_finished(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!finished_) {
      waiters_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void TransferHandle::finished() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lk(mu_);
    if (finished_) return;
    finished_ = true;
    waiters.swap(waiters_);
  }
  for (auto& fn : waiters) fn();
}

asio::awaitable<void> run_transfer(SftpOpener open, std::string id, TransferRequest request, ChannelPtr channel,
                                   std::shared_ptr<TransferHandle> handle, std::shared_ptr<TransferRegistry> registry) {
  Outcome outcome = false;
  std::uint64_t transferred = 0;
  auto client = co_await open();
  if (!client) {
    outcome = fail(client.error());
  } else {
    ProgressReporter progress(channel, handle);
    if (request.direction == TransferDirection::Upload) {
      outcome = co_await upload(**client, request, progress);
    } else {
      outcome = co_await download(**client, request, progress);
    }
    transferred = progress.transferred();
  }

  registry->remove(id);
  handle->finished();  // a session waiting to close may go on
  TransferEvent final_event = TransferCancelled{};
  if (!outcome) {
    final_event = TransferFailed{outcome.error().display()};
  } else if (*outcome) {
    final_event = TransferDone{transferred};
  }
  if (channel) send_transfer_event(*channel, final_event);
}

std::string start_transfer(std::shared_ptr<Runtime> runtime, std::shared_ptr<TransferRegistry> registry,
                           SftpOpener open, TransferRequest request, ChannelPtr channel, std::string session) {
  std::string id = new_ulid();
  auto handle = std::make_shared<TransferHandle>(std::move(session));
  registry->insert(id, handle);
  // The task runs on the blocking pool: its local file calls then need no hop of their own, and
  // while it waits for the server it holds no thread.
  auto ex = runtime->blocking().get_executor();
  asio::co_spawn(ex,
                 run_transfer(std::move(open), id, std::move(request), std::move(channel), std::move(handle),
                              std::move(registry)),
                 [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);  // a fault: ends in std::terminate
                 });
  return id;
}

namespace {

// The waiting side of wait_finished. Its timer and count are touched on its strand only, so a
// finish that arrives while the waiter is between its check and its wait is not lost.
struct FinishWait {
  FinishWait(asio::strand<asio::any_io_executor> s, std::size_t n) : strand(s), timer(s), left(n) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::size_t left;
};

asio::awaitable<bool> wait_on_strand(std::shared_ptr<FinishWait> w,
                                     std::vector<std::shared_ptr<TransferHandle>> transfers,
                                     asio::steady_timer::time_point deadline) {
  w->timer.expires_at(deadline);
  std::weak_ptr<FinishWait> weak = w;
  for (auto& t : transfers) {
    // A transfer that outlives the wait must not keep the waiter (and its timer) alive.
    t->on_finished([weak] {
      auto w = weak.lock();
      if (!w) return;
      asio::post(w->strand, [w] {
        if (--w->left == 0) w->timer.cancel();
      });
    });
  }
  while (w->left > 0 && asio::steady_timer::clock_type::now() < deadline) {
    asio::error_code ec;  // cancelled: one more transfer finished
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return w->left == 0;
}

}  // namespace

asio::awaitable<bool> wait_finished(std::vector<std::shared_ptr<TransferHandle>> transfers,
                                    std::chrono::milliseconds limit) {
  if (transfers.empty()) co_return true;
  const auto deadline = asio::steady_timer::clock_type::now() + limit;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto w = std::make_shared<FinishWait>(strand, transfers.size());
  // Built before the co_await: g++ 12 destroys temporaries of a co_await expression twice.
  auto waiting = asio::co_spawn(strand, wait_on_strand(w, std::move(transfers), deadline), asio::use_awaitable);
  co_return co_await std::move(waiting);
}

}  // namespace bc::ssh::sftp

namespace bc::ssh {

void TransferRegistry::insert(std::string id, std::shared_ptr<sftp::TransferHandle> handle) {
  std::lock_guard lk(mu_);
  map_.insert_or_assign(std::move(id), std::move(handle));
}

void TransferRegistry::cancel(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = map_.find(std::string(id));
  if (it != map_.end()) it->second->cancel.store(true);
}

std::vector<std::shared_ptr<sftp::TransferHandle>> TransferRegistry::cancel_session(std::string_view session) {
  std::vector<std::shared_ptr<sftp::TransferHandle>> out;
  std::lock_guard lk(mu_);
  for (auto& [id, handle] : map_) {
    if (handle->session != session) continue;
    handle->cancel.store(true);
    out.push_back(handle);
  }
  return out;
}

void TransferRegistry::remove(std::string_view id) {
  std::lock_guard lk(mu_);
  map_.erase(std::string(id));
}

bool TransferRegistry::contains(std::string_view id) const {
  std::lock_guard lk(mu_);
  return map_.contains(std::string(id));
}

std::size_t TransferRegistry::size() const {
  std::lock_guard lk(mu_);
  return map_.size();
}

}  // namespace bc::ssh
