/*
 * Runs the client side of SFTP on byte buffers, without touching the channel itself. After
 * start-up, requests go through send(), which encodes them into out_ and files their completion in
 * pending_ under a fresh id; parse() cuts received bytes into packets and handle_packet() finds
 * the completion by id, so replies may come in any order. tick() times requests out, and
 * fail_all() ends the session, after which failed_ answers whatever is asked. start() has to
 * succeed before other requests are accepted. Reader and Writer keep several requests in flight
 * for one open file while preserving file order.
 */
#include "ssh/sftp/state_machine.hpp"

#include <algorithm>
#include <cstring>

#include "util/big_endian.hpp"
#include "util/log.hpp"

namespace bc::ssh::sftp {
namespace {

// INIT and VERSION carry no request id, so that exchange is filed under 0, which next_id() skips.
constexpr std::uint32_t kInitId = 0;
// Largest reply we accept before the server's limits are known (as OpenSSH's own client).
constexpr std::size_t kBaseIncoming = 256 * 1024 + 1024;
// However large a packet limit the server announces, replies above 16 MiB are refused.
constexpr std::size_t kMaxIncoming = 16u << 20;
// Header bytes of SSH_FXP_WRITE besides the handle and the data: length, type, id, handle length,
// offset, data length.
constexpr std::size_t kWriteOverhead = 4 + 1 + 4 + 4 + 8 + 4;
// Expired request ids are remembered (to close handles that arrive late) up to this many.
constexpr std::size_t kMaxExpired = 4096;

constexpr std::string_view kLimitsExt = "limits@openssh.com";
constexpr std::string_view kPosixRenameExt = "posix-rename@openssh.com";

// The server's limits as the client uses them. Zero means "no limit given", and a size limit
// below kMinServerLimit is taken as none either: both keep the safe default.
Limits usable_limits(const Limits& server) {
  const Limits d;
  auto size = [](std::uint64_t given, std::uint64_t fallback) { return given >= kMinServerLimit ? given : fallback; };
  Limits out;
  out.max_packet = size(server.max_packet, d.max_packet);
  out.max_read = size(server.max_read, d.max_read);
  out.max_write = size(server.max_write, d.max_write);
  // Passed on as given, so zero still means that the server named no limit.
  out.max_open_handles = server.max_open_handles;
  return out;
}

Error malformed(PacketType t) {
  return Error::protocol("malformed reply of type " + std::to_string(static_cast<int>(t)));
}

// Reads an SSH_FXP_STATUS body into an Error (or success for SSH_FX_OK).
SftpResult<void> status_of(StateMachine::Reply& r) {
  const std::uint32_t code = r.body.u32();
  std::string msg = r.body.str();  // absent in some old servers: leave it empty then
  if (code == status::Ok) return {};
  return std::unexpected(Error::status(code, std::move(msg)));
}

// Wraps cb for requests that are answered by a status alone. A time-out or session failure passes
// through unchanged, and a reply of another type becomes Unexpected.
std::function<void(SftpResult<StateMachine::Reply>)> expect_status(Callback<void> cb) {
  return [cb = std::move(cb)](SftpResult<StateMachine::Reply> r) {
    if (!r) return cb(std::unexpected(std::move(r).error()));
    if (r->type != PacketType::Status) return cb(std::unexpected(Error::unexpected()));
    cb(status_of(*r));
  };
}

std::function<void(SftpResult<StateMachine::Reply>)> expect_handle(Callback<Handle> cb) {
  return [cb = std::move(cb)](SftpResult<StateMachine::Reply> r) {
    if (!r) return cb(std::unexpected(std::move(r).error()));
    if (r->type == PacketType::Status) {
      auto s = status_of(*r);
      if (!s) return cb(std::unexpected(std::move(s).error()));
      // Ok without a handle leaves the caller nothing to work with, so it can't count as success.
      return cb(std::unexpected(Error::unexpected()));
    }
    if (r->type != PacketType::Handle) return cb(std::unexpected(Error::unexpected()));
    Handle h{r->body.str()};
    if (!r->body.ok()) return cb(std::unexpected(malformed(r->type)));
    // A handle of exactly kMaxHandleLength bytes still passes.
    if (h.bytes.size() > kMaxHandleLength) {
      return cb(std::unexpected(Error::limit("a handle of " + std::to_string(h.bytes.size()) +
                                             " bytes is longer than " + std::to_string(kMaxHandleLength))));
    }
    cb(std::move(h));
  };
}

std::function<void(SftpResult<StateMachine::Reply>)> expect_attrs(Callback<Attrs> cb) {
  return [cb = std::move(cb)](SftpResult<StateMachine::Reply> r) {
    if (!r) return cb(std::unexpected(std::move(r).error()));
    if (r->type == PacketType::Status) {
      auto s = status_of(*r);
      if (!s) return cb(std::unexpected(std::move(s).error()));
      return cb(std::unexpected(Error::unexpected()));
    }
    if (r->type != PacketType::Attrs) return cb(std::unexpected(Error::unexpected()));
    Attrs a = r->body.attrs();
    // Attributes that were cut short decode as an empty set, which would also be a legal answer;
    // ok() tells the two apart.
    if (!r->body.ok()) return cb(std::unexpected(malformed(r->type)));
    cb(std::move(a));
  };
}

// SSH_FXP_NAME into its entries; `eof_ok` turns an SSH_FX_EOF status into nullopt.
SftpResult<std::optional<std::vector<NameEntry>>> names_of(StateMachine::Reply& r, bool eof_ok) {
  if (r.type == PacketType::Status) {
    auto s = status_of(r);
    if (!s) {
      // nullopt stands for the end of the listing, while an empty vector is a batch that happened
      // to hold no names.
      if (eof_ok && s.error().is_status(status::Eof)) return std::optional<std::vector<NameEntry>>{};
      return std::unexpected(std::move(s).error());
    }
    return std::unexpected(Error::unexpected());
  }
  if (r.type != PacketType::Name) return std::unexpected(Error::unexpected());
  const std::uint32_t count = r.body.u32();
  std::vector<NameEntry> out;
  // The count is the server's claim, so at most 1024 entries are reserved up front; a larger batch
  // grows as its names are really read.
  out.reserve(std::min<std::uint32_t>(count, 1024));
  for (std::uint32_t i = 0; i < count && r.body.ok(); ++i) {
    NameEntry e;
    e.name = r.body.str();
    e.longname = r.body.str();
    e.attrs = r.body.attrs();
    out.push_back(std::move(e));
  }
  if (!r.body.ok()) return std::unexpected(malformed(r.type));
  return std::optional<std::vector<NameEntry>>(std::move(out));
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// StateMachine

StateMachine::StateMachine(Options options) : options_(options), timeout_(options.timeout) {}

// Completes whatever still waits, so no callback is dropped unanswered. Weak pointers to the
// machine have expired by now, so read_dir()'s callbacks take their closed-session path instead of
// sending more.
StateMachine::~StateMachine() {
  if (!failed_) fail_all(Error::stream("the SFTP session was closed"));
}

// Skips the id kept for INIT and ids still waiting for a reply, so a counter that has wrapped
// around doesn't take over an entry in use.
std::uint32_t StateMachine::next_id() {
  do {
    ++last_id_;
  } while (last_id_ == kInitId || pending_.contains(last_id_));
  return last_id_;
}

// The base size is a floor and kMaxIncoming a ceiling for the server's figure: a limit of 34000
// gives 263168, 1 MiB gives 1048576 and 64 MiB gives 16777216.
std::size_t StateMachine::max_incoming() const {
  const auto server = static_cast<std::size_t>(std::min<std::uint64_t>(limits_.max_packet, kMaxIncoming));
  return std::max(kBaseIncoming, server);
}

bool StateMachine::has_extension(std::string_view name) const {
  return std::any_of(extensions_.begin(), extensions_.end(), [&](const auto& e) { return e.first == name; });
}

// The smaller of the server's read limit and our own option, trimmed to fit a reply and then to
// whole pages. With a max_read of 261120 and an option at least as large, the result is 63 pages,
// or 258048 bytes; 32768 is below the rounding threshold and stays as it is.
std::uint32_t StateMachine::read_size() const {
  std::uint64_t n = std::min<std::uint64_t>(limits_.max_read ? limits_.max_read : 32768, options_.max_read_request);
  // Leaves room for the type, id and length fields, so a full DATA reply stays within what parse()
  // accepts.
  n = std::min<std::uint64_t>(n, max_incoming() - 64);
  // Whole pages keep the server's reads aligned once requests are large.
  if (n >= 65536) n &= ~std::uint64_t{4095};
  // A request for zero bytes would never advance through the file.
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(n, 1));
}

// The packet limit covers the header and handle as well as the data. With a limit of 34000 and a
// 4-byte handle the overhead is 29, leaving 33971, so a max_write of 32768 decides; a packet limit
// of 32768 would cut the data to 32739.
std::uint32_t StateMachine::write_size(const Handle& handle) const {
  std::uint64_t n = std::min<std::uint64_t>(limits_.max_write ? limits_.max_write : 32768, options_.max_write_request);
  const std::uint64_t packet = limits_.max_packet ? limits_.max_packet : 34000;
  const std::uint64_t overhead = kWriteOverhead + handle.bytes.size();
  if (packet > overhead) n = std::min<std::uint64_t>(n, packet - overhead);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(n, 1));
}

// Queues one request in out_; the owner of the channel writes it out later. On a failed or
// unstarted session done runs before send() returns, so callers must be ready for their callback
// to run inside the call.
template <class Fill>
void StateMachine::send(PacketType type, Fill&& fill, std::function<void(SftpResult<Reply>)> done) {
  if (failed_) return done(std::unexpected(*failed_));
  if (state_ != State::Ready) return done(std::unexpected(Error::protocol("the SFTP client hasn't started")));
  const std::uint32_t id = next_id();
  Encoder enc(out_, type);
  enc.u32(id);
  // Runs before send() returns, which is why the request methods may let fill capture their
  // arguments by reference.
  fill(enc);
  enc.finish();
  const auto now = Clock::now();
  // pending_ finds a request by id and order_ keeps the order of sending for the deadlines. An
  // answered request leaves pending_ at once but stays in order_ until next_deadline() meets it;
  // the shared time stamp tells such a stale entry from a later request with the same id.
  pending_.emplace(id, Pending{type, now, std::move(done)});
  order_.emplace_back(id, now);
}

void StateMachine::start(Callback<void> ready) {
  // The channel may have failed before anyone asked to start (a refused subsystem): that failure
  // is the answer.
  if (failed_) return ready(std::unexpected(*failed_));
  if (state_ != State::Idle) {
    ready(std::unexpected(Error::protocol("the SFTP client was already started")));
    return;
  }
  state_ = State::Starting;
  on_ready_ = std::move(ready);
  Encoder enc(out_, PacketType::Init);
  enc.u32(kProtocolVersion);
  enc.finish();
  const auto now = Clock::now();
  // Filed like a request, although the packet has no id, so that the time-out and fail_all() reach
  // it too.
  pending_.emplace(kInitId, Pending{PacketType::Init, now, [this](SftpResult<Reply> r) {
                                      // Only failures arrive here; VERSION is handled directly.
                                      if (!r) finish_start(std::unexpected(std::move(r).error()));
                                    }});
  order_.emplace_back(kInitId, now);
}

// Ends the start-up one way or the other; the state check turns later calls into no-ops. On
// failure fail_all() has already answered on_ready_, so the exchange at the end finds it empty and
// the callback runs once.
void StateMachine::finish_start(SftpResult<void> r) {
  if (state_ != State::Starting) return;
  if (r) {
    // Set before the callback runs, so that it can send requests straight away.
    state_ = State::Ready;
  } else {
    state_ = State::Failed;
    if (!failed_) fail_all(r.error());
  }
  if (auto cb = std::exchange(on_ready_, nullptr)) cb(std::move(r));
}

void StateMachine::handle_version(PacketType type, Decoder& d) {
  auto it = pending_.find(kInitId);
  if (it == pending_.end()) return;  // timed out already
  pending_.erase(it);
  // Until VERSION has arrived, a packet of another type ends the session.
  if (type != PacketType::Version) return finish_start(std::unexpected(Error::unexpected()));
  server_version_ = d.u32();
  while (d.ok() && !d.at_end()) {
    std::string name = d.str();
    std::string data = d.str();
    // A name whose data was cut off isn't recorded; the check after the loop then fails the start.
    if (d.ok()) extensions_.emplace_back(std::move(name), std::move(data));
  }
  if (!d.ok()) return finish_start(std::unexpected(malformed(type)));
  if (server_version_ < kProtocolVersion) {
    return finish_start(
        std::unexpected(Error::protocol("the server speaks SFTP version " + std::to_string(server_version_))));
  }
  // The extension counts only with the value "1". Without it start-up ends here on the default
  // limits.
  const bool limits = std::any_of(extensions_.begin(), extensions_.end(),
                                  [](const auto& e) { return e.first == kLimitsExt && e.second == "1"; });
  if (!limits) return finish_start({});
  request_limits();
}

// Second and last step of the start-up. state_ is still Starting, but kInitId has left pending_,
// so handle_packet() treats the answer as an ordinary reply with an id. A failure or time-out here
// fails the whole start, whereas a reply of a type other than ExtendedReply doesn't.
void StateMachine::request_limits() {
  // Sent while still starting: bypass send()'s ready check.
  const std::uint32_t id = next_id();
  Encoder enc(out_, PacketType::Extended);
  enc.u32(id).str(kLimitsExt);
  enc.finish();
  const auto now = Clock::now();
  pending_.emplace(id, Pending{PacketType::Extended, now, [this](SftpResult<Reply> r) {
                                 if (!r) return finish_start(std::unexpected(std::move(r).error()));
                                 if (r->type == PacketType::ExtendedReply) {
                                   Limits l;
                                   l.max_packet = r->body.u64();
                                   l.max_read = r->body.u64();
                                   l.max_write = r->body.u64();
                                   l.max_open_handles = r->body.u64();
                                   if (!r->body.ok()) return finish_start(std::unexpected(malformed(r->type)));
                                   limits_ = usable_limits(l);
                                 }
                                 // A status reply (unsupported after all) leaves the defaults.
                                 finish_start({});
                               }});
  order_.emplace_back(id, now);
}

// Handles the whole packets at the front of buf and returns the bytes they took; the caller keeps
// the rest. Two packets of 13 bytes each, cut off at 20, give 13: the second length can be read,
// but only 7 of its 13 bytes are there.
std::size_t StateMachine::parse(std::span<const std::uint8_t> buf) {
  std::size_t used = 0;
  // Taken once per call, so limits that arrive within this buffer count from the next call on.
  const std::size_t limit = max_incoming();
  while (!failed_ && buf.size() - used >= 4) {
    const std::uint32_t len = load_u32_be(buf.data() + used);
    if (len == 0) {
      fail_all(Error::protocol("the server sent an empty packet"));
      break;
    }
    // Judged by the length field alone, before the packet is collected, so an oversized one
    // doesn't pile up in the input buffer first.
    if (len > limit) {
      fail_all(Error::limit("a packet of " + std::to_string(len) + " bytes is larger than " + std::to_string(limit)));
      break;
    }
    if (buf.size() - used < 4 + std::size_t{len}) break;
    handle_packet(buf.subspan(used + 4, len));
    used += 4 + len;
  }
  return used;
}

void StateMachine::receive(std::span<const std::uint8_t> bytes) {
  if (failed_ || bytes.empty()) return;
  if (in_pos_ == in_end_) {
    // Nothing buffered: whole packets are read where they are; only a cut-off tail is kept.
    last_rx_ = Clock::now();
    const std::size_t used = parse(bytes);
    if (failed_ || used == bytes.size()) return;
    auto rest = bytes.subspan(used);
    std::memcpy(input_space(rest.size()).data(), rest.data(), rest.size());
    in_end_ += rest.size();
    return;
  }
  // A packet has been cut off earlier, so the new bytes must join its front part in the buffer
  // before they can be parsed.
  std::memcpy(input_space(bytes.size()).data(), bytes.data(), bytes.size());
  commit_input(bytes.size());
}

// Returns n writable bytes behind the unread input; commit_input() then says how many were filled.
// Unread bytes move to the front before the buffer is made larger: with size 100, unread bytes
// from 60 to 90 and n = 50, the move leaves 70 free and no growth is needed. Both steps can move
// the data, so a span from an earlier call no longer holds.
std::span<std::uint8_t> StateMachine::input_space(std::size_t n) {
  if (in_pos_ == in_end_) in_pos_ = in_end_ = 0;
  if (in_.size() - in_end_ < n) {
    if (in_pos_ > 0) {
      std::memmove(in_.data(), in_.data() + in_pos_, in_end_ - in_pos_);
      in_end_ -= in_pos_;
      in_pos_ = 0;
    }
    if (in_.size() - in_end_ < n) in_.resize(in_end_ + n);
  }
  return {in_.data() + in_end_, n};
}

void StateMachine::commit_input(std::size_t n) {
  if (failed_ || n == 0) return;
  last_rx_ = Clock::now();
  // Keeps in_end_ within the buffer even if the caller reports more than it was given.
  in_end_ = std::min(in_end_ + n, in_.size());
  const std::size_t used = parse({in_.data() + in_pos_, in_end_ - in_pos_});
  if (failed_) {
    in_pos_ = in_end_ = 0;
    return;
  }
  in_pos_ += used;
  if (in_pos_ == in_end_) in_pos_ = in_end_ = 0;
}

void StateMachine::handle_packet(std::span<const std::uint8_t> packet) {
  Decoder d(packet);
  const auto type = static_cast<PacketType>(d.u8());
  // VERSION has no id to read, so while INIT is waiting the packet is handed over with its body
  // untouched.
  if (state_ == State::Starting && pending_.contains(kInitId)) return handle_version(type, d);
  const std::uint32_t id = d.u32();
  if (!d.ok()) {
    fail_all(Error::protocol("the server sent a packet without a request id"));
    return;
  }
  auto it = pending_.find(id);
  if (it == pending_.end()) return handle_orphan(id, type, d);
  // The entry leaves pending_ before its callback runs, since the callback may send new requests
  // or close the session and so change the map.
  auto done = std::move(it->second.done);
  pending_.erase(it);
  // The body still points into the received bytes, so a callback has to copy what it wants to
  // keep.
  done(Reply{type, d});
}

// Takes a reply that no request is waiting for. The session carries on, since a reply that comes
// after its time-out is an ordinary event.
void StateMachine::handle_orphan(std::uint32_t id, PacketType type, Decoder& d) {
  auto it = expired_.find(id);
  if (it == expired_.end()) {
    logger("brindlecrest_lib::ssh::sftp")
        ->debug("reply of type {} for unknown request {} ignored", static_cast<int>(type), id);
    return;
  }
  const PacketType asked = it->second;
  expired_.erase(it);
  // An open that timed out may still succeed: close the handle nobody will use.
  if (type == PacketType::Handle && (asked == PacketType::Open || asked == PacketType::Opendir)) {
    Handle h{d.str()};
    if (d.ok()) close(h, [](SftpResult<void>) {});
  }
}

// Records the first failure and completes everything that waits. failed_ is set and both
// containers are moved aside before a callback runs, so a callback that sends a new request is
// refused at once and can't disturb the loops below.
void StateMachine::fail_all(Error e) {
  if (!failed_) failed_ = e;
  if (state_ != State::Failed) state_ = State::Failed;
  auto pending = std::move(pending_);
  // A moved-from container has no guaranteed contents, hence the explicit clear().
  pending_.clear();
  auto order = std::move(order_);
  order_.clear();
  // Answers in the order of sending. An entry whose time stamp doesn't match belongs to a request
  // that was answered before its id was used again.
  for (const auto& [id, sent] : order) {
    auto it = pending.find(id);
    if (it == pending.end() || it->second.sent != sent) continue;
    auto done = std::move(it->second.done);
    pending.erase(it);
    if (done) done(std::unexpected(*failed_));
  }
  // Picks up whatever the walk through order_ didn't reach.
  for (auto& [id, p] : pending)
    if (p.done) p.done(std::unexpected(*failed_));
  // The start-up callbacks run above do nothing once state_ is Failed, so whoever waits on start()
  // gets the answer here.
  if (auto cb = std::exchange(on_ready_, nullptr)) cb(std::unexpected(*failed_));
}

void StateMachine::stream_failed(std::string text) {
  if (failed_) return;
  fail_all(Error::stream(std::move(text)));
}

// Unsent output is dropped even if the session had failed before; waiting requests are completed
// only if it hadn't.
void StateMachine::close() {
  out_.clear();
  out_pos_ = 0;
  if (failed_) return;
  fail_all(Error::stream("the SFTP session was closed"));
}

// Marks n bytes of output as written. The spent front is erased only once it is at least 1 MiB and
// half the buffer, so there are never more bytes to move than have been sent: with 3 MiB queued
// that happens at 1.5 MiB.
void StateMachine::consume(std::size_t n) {
  out_pos_ += std::min(n, out_.size() - out_pos_);
  if (out_pos_ == out_.size()) {
    out_.clear();
    out_pos_ = 0;
  } else if (out_pos_ >= (1u << 20) && out_pos_ * 2 >= out_.size()) {
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_pos_));
    out_pos_ = 0;
  }
}

// The oldest unanswered request decides, and answered ones in front of it are dropped on the way.
// Received bytes count as a sign of life for the whole session: sent at 0 s, last bytes at 20 s
// and a time-out of 30 s give a deadline at 50 s.
std::optional<StateMachine::Clock::time_point> StateMachine::next_deadline() {
  while (!order_.empty()) {
    const auto& [id, sent] = order_.front();
    auto it = pending_.find(id);
    if (it != pending_.end() && it->second.sent == sent) return std::max(sent, last_rx_) + timeout_;
    order_.pop_front();
  }
  return std::nullopt;
}

// Times out the requests that are due, oldest first. After start-up a time-out fails just that
// request and the session goes on.
void StateMachine::tick(Clock::time_point now) {
  while (true) {
    const auto deadline = next_deadline();
    if (!deadline || *deadline > now) return;
    const std::uint32_t id = order_.front().first;
    order_.pop_front();
    // next_deadline() has just left a live request in front, so the lookup can't miss.
    auto it = pending_.find(id);
    auto p = std::move(it->second);
    pending_.erase(it);
    // Keeps the table bounded; a late reply to a forgotten id is then ignored.
    if (expired_.size() >= kMaxExpired) expired_.clear();
    // A time-out of INIT ends the session, so there is no late reply to prepare for.
    if (id != kInitId) expired_.emplace(id, p.type);
    // The callback may send requests or close the session, which is why the loop asks for the
    // deadline afresh each time.
    p.done(std::unexpected(Error::timeout()));
  }
}

// ---- requests ----

void StateMachine::realpath(std::string_view path, Callback<std::string> cb) {
  send(
      PacketType::Realpath, [&](Encoder& e) { e.str(path); },
      [cb = std::move(cb)](SftpResult<Reply> r) {
        if (!r) return cb(std::unexpected(std::move(r).error()));
        auto names = names_of(*r, false);
        if (!names) return cb(std::unexpected(std::move(names).error()));
        // A NAME reply with a count of 0 is well formed, so it has to be caught before the first
        // entry is taken.
        if (!*names || (*names)->empty()) return cb(std::unexpected(Error::protocol("no file")));
        cb(std::move((**names)[0].name));
      });
}

void StateMachine::stat(std::string_view path, Callback<Attrs> cb) {
  send(
      PacketType::Stat, [&](Encoder& e) { e.str(path); }, expect_attrs(std::move(cb)));
}

void StateMachine::lstat(std::string_view path, Callback<Attrs> cb) {
  send(
      PacketType::Lstat, [&](Encoder& e) { e.str(path); }, expect_attrs(std::move(cb)));
}

void StateMachine::fstat(const Handle& h, Callback<Attrs> cb) {
  send(
      PacketType::Fstat, [&](Encoder& e) { e.str(h.bytes); }, expect_attrs(std::move(cb)));
}

void StateMachine::setstat(std::string_view path, const Attrs& a, Callback<void> cb) {
  send(
      PacketType::Setstat, [&](Encoder& e) { e.str(path).attrs(a); }, expect_status(std::move(cb)));
}

void StateMachine::fsetstat(const Handle& h, const Attrs& a, Callback<void> cb) {
  send(
      PacketType::Fsetstat, [&](Encoder& e) { e.str(h.bytes).attrs(a); }, expect_status(std::move(cb)));
}

// The empty set goes out as a flags word of 0, so the request names no mode for a file it creates.
void StateMachine::open(std::string_view path, std::uint32_t flags, Callback<Handle> cb) {
  open(path, flags, Attrs{}, std::move(cb));
}

void StateMachine::open(std::string_view path, std::uint32_t flags, const Attrs& attrs, Callback<Handle> cb) {
  send(
      PacketType::Open, [&](Encoder& e) { e.str(path).u32(flags).attrs(attrs); }, expect_handle(std::move(cb)));
}

void StateMachine::opendir(std::string_view path, Callback<Handle> cb) {
  send(
      PacketType::Opendir, [&](Encoder& e) { e.str(path); }, expect_handle(std::move(cb)));
}

void StateMachine::readdir(const Handle& h, Callback<std::optional<std::vector<NameEntry>>> cb) {
  send(
      PacketType::Readdir, [&](Encoder& e) { e.str(h.bytes); },
      [cb = std::move(cb)](SftpResult<Reply> r) {
        if (!r) return cb(std::unexpected(std::move(r).error()));
        cb(names_of(*r, true));
      });
}

void StateMachine::close(const Handle& h, Callback<void> cb) {
  send(
      PacketType::Close, [&](Encoder& e) { e.str(h.bytes); }, expect_status(std::move(cb)));
}

// Completes with the bytes read, possibly fewer than len, or with nullopt at the end of the file.
void StateMachine::read(const Handle& h, std::uint64_t offset, std::uint32_t len,
                        Callback<std::optional<std::vector<std::uint8_t>>> cb) {
  send(
      PacketType::Read, [&](Encoder& e) { e.str(h.bytes).u64(offset).u32(len); },
      [cb = std::move(cb), len](SftpResult<Reply> r) {
        using Out = std::optional<std::vector<std::uint8_t>>;
        if (!r) return cb(std::unexpected(std::move(r).error()));
        if (r->type == PacketType::Status) {
          auto s = status_of(*r);
          if (s) return cb(std::unexpected(Error::unexpected()));
          if (s.error().is_status(status::Eof)) return cb(Out{});
          return cb(std::unexpected(std::move(s).error()));
        }
        if (r->type != PacketType::Data) return cb(std::unexpected(Error::unexpected()));
        auto data = r->body.bytes_view();
        if (!r->body.ok()) return cb(std::unexpected(malformed(r->type)));
        // Reader counts on this bound: extra bytes would run into the stretch that starts behind
        // this one.
        if (data.size() > len) return cb(std::unexpected(Error::protocol("the server sent more data than asked")));
        cb(Out(std::vector<std::uint8_t>(data.begin(), data.end())));
      });
}

// data is copied into the output buffer within the call. Nothing here splits it, so the caller has
// to stay within write_size().
void StateMachine::write(const Handle& h, std::uint64_t offset, std::span<const std::uint8_t> data, Callback<void> cb) {
  send(
      PacketType::Write, [&](Encoder& e) { e.str(h.bytes).u64(offset).bytes(data); }, expect_status(std::move(cb)));
}

void StateMachine::remove(std::string_view path, Callback<void> cb) {
  send(
      PacketType::Remove, [&](Encoder& e) { e.str(path); }, expect_status(std::move(cb)));
}

void StateMachine::mkdir(std::string_view path, Callback<void> cb) {
  send(
      PacketType::Mkdir, [&](Encoder& e) { e.str(path).attrs(Attrs{}); }, expect_status(std::move(cb)));
}

void StateMachine::rmdir(std::string_view path, Callback<void> cb) {
  send(
      PacketType::Rmdir, [&](Encoder& e) { e.str(path); }, expect_status(std::move(cb)));
}

void StateMachine::rename(std::string_view from, std::string_view to, Callback<void> cb) {
  send(
      PacketType::Rename, [&](Encoder& e) { e.str(from).str(to); }, expect_status(std::move(cb)));
}

// Without the extension the answer is OpUnsupported and nothing is sent. A failed session skips
// that check, so that send() reports the real failure.
void StateMachine::posix_rename(std::string_view from, std::string_view to, Callback<void> cb) {
  if (!failed_ && !has_extension(kPosixRenameExt)) {
    return cb(std::unexpected(Error::status(status::OpUnsupported, {})));
  }
  send(
      PacketType::Extended, [&](Encoder& e) { e.str(kPosixRenameExt).str(from).str(to); },
      expect_status(std::move(cb)));
}

// Opens the directory, collects batches until the server reports the end, closes the handle and
// only then answers. Each outstanding callback holds the Walk, which keeps it alive between steps.
// The Walk in turn holds the machine weakly, as the machine stores those callbacks and a strong
// pointer would close a cycle.
void StateMachine::read_dir(std::string_view path, Callback<std::vector<NameEntry>> cb) {
  struct Walk {
    std::weak_ptr<StateMachine> machine;
    Handle handle;
    std::vector<NameEntry> entries;
    Callback<std::vector<NameEntry>> done;
    void next(const std::shared_ptr<Walk>& self) {
      auto e = machine.lock();
      if (!e) return done(std::unexpected(Error::stream("the SFTP session was closed")));
      e->readdir(handle, [self](SftpResult<std::optional<std::vector<NameEntry>>> r) {
        auto e2 = self->machine.lock();
        if (!r || !*r) {
          // End of the directory or a failure: close the handle either way; a failure to
          // close after a complete listing does not spoil the listing.
          std::optional<Error> err;
          if (!r) err = std::move(r).error();
          if (!e2) return self->done(std::unexpected(err.value_or(Error::stream("the SFTP session was closed"))));
          e2->close(self->handle, [self, err](SftpResult<void>) {
            if (err) return self->done(std::unexpected(*err));
            self->done(std::move(self->entries));
          });
          return;
        }
        auto& batch = **r;
        self->entries.insert(self->entries.end(), std::make_move_iterator(batch.begin()),
                             std::make_move_iterator(batch.end()));
        // Checked after each batch, so a listing of exactly max_listing_entries passes and one
        // more entry fails it.
        if (e2 && self->entries.size() > e2->options().max_listing_entries) {
          // Gives the memory back before waiting for the close.
          self->entries = {};
          const Error err = Error::limit("the folder lists more than " +
                                         std::to_string(e2->options().max_listing_entries) + " entries");
          // The handle is closed first and the limit error reported whatever the close says.
          return e2->close(self->handle, [self, err](SftpResult<void>) { self->done(std::unexpected(err)); });
        }
        self->next(self);
      });
    }
  };
  auto walk = std::make_shared<Walk>();
  // Can be locked only if a shared_ptr owns the machine, so read_dir() needs one that is held that
  // way.
  walk->machine = weak_from_this();
  walk->done = std::move(cb);
  opendir(path, [walk](SftpResult<Handle> h) {
    if (!h) return walk->done(std::unexpected(std::move(h).error()));
    walk->handle = std::move(*h);
    walk->next(walk);
  });
}

// ------------------------------------------------------------------------------------------------
// Reader

Reader::Reader(std::weak_ptr<StateMachine> machine, Handle handle, std::optional<std::uint64_t> size_hint,
               std::uint64_t offset)
    : machine_(std::move(machine)), handle_(std::move(handle)), size_hint_(size_hint), next_offset_(offset) {}

// The reader has to live in a shared_ptr, because ask() takes weak_from_this(). Nothing is
// requested before the first read().
std::shared_ptr<Reader> Reader::create(const std::shared_ptr<StateMachine>& machine, Handle handle,
                                       std::optional<std::uint64_t> size_hint, std::uint64_t offset) {
  return std::shared_ptr<Reader>(new Reader(machine, std::move(handle), size_hint, offset));
}

void Reader::issue(std::uint64_t offset, std::uint32_t len) {
  // Stretches are asked for in file order, so each one lands at the end of the map.
  auto it = slots_.emplace_hint(slots_.end(), offset, Slot{len});
  // budget_ counts bytes asked for or received but not yet handed out; deliver() takes them off
  // again.
  budget_ += len;
  ask(offset, it->second);
}

void Reader::ask(std::uint64_t offset, Slot& slot) {
  auto e = machine_.lock();
  if (!e) {
    if (!error_) error_ = Error::stream("the SFTP session was closed");
    return;
  }
  slot.asking = true;
  ++asking_;
  // Continues behind what the stretch already holds: one at 65536 of length 32768 with 10000 bytes
  // received asks for 22768 bytes from 75536.
  const std::uint64_t from = offset + slot.data.size();
  const auto len = static_cast<std::uint32_t>(slot.len - slot.data.size());
  // Held weakly, so a request in flight doesn't keep an abandoned reader alive.
  std::weak_ptr<Reader> self = weak_from_this();
  // `slot` may be gone once read() returns: a failed client answers at once.
  e->read(handle_, from, len, [self, offset](SftpResult<std::optional<std::vector<std::uint8_t>>> r) {
    if (auto s = self.lock()) s->on_reply(offset, std::move(r));
  });
}

// Reads ahead until the byte budget, the request cap, the end of the file, an error or the size
// hint stops it.
void Reader::fill() {
  auto e = machine_.lock();
  if (!e) return;
  const std::uint32_t size = e->read_size();
  // At least one request must fit, or a read_ahead smaller than a request would stop reading
  // altogether.
  const std::size_t budget = std::max<std::size_t>(e->options().read_ahead, size);
  const std::size_t max_requests = std::max<std::size_t>(e->options().max_requests_in_flight, 1);
  while (!stopped_ && !eof_seen_ && !error_ && budget_ + size <= budget && asking_ < max_requests) {
    std::uint32_t len = size;
    // With a hint of 100000 and requests of 32768, reads start at 0, 32768 and 65536, then one of
    // 1696 bytes at 98304 and a full-size probe at 100000. That puts next_offset_ at 132768, past
    // the hint, and the loop ends.
    if (size_hint_) {
      if (next_offset_ > *size_hint_) break;  // the probe at the end is out already
      if (next_offset_ < *size_hint_)
        len = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, *size_hint_ - next_offset_));
    }
    // With a known size the last request starts at the end: its answer (normally the end of
    // the file) tells whether the file has grown since.
    const std::uint64_t at = next_offset_;
    // Moved on before issue(), which may run on_reply(), and through it fill(), before it returns.
    next_offset_ += len;
    issue(at, len);
  }
}

// Files a reply under its stretch, so replies may arrive in any order while deliver() hands bytes
// out from the front of the map.
void Reader::on_reply(std::uint64_t offset, SftpResult<std::optional<std::vector<std::uint8_t>>> r) {
  if (stopped_) return;
  auto it = slots_.find(offset);
  if (it == slots_.end() || !it->second.asking) return;
  Slot& s = it->second;
  s.asking = false;
  --asking_;
  if (!r) {
    if (!error_) error_ = std::move(r).error();
  } else if (!*r || (*r)->empty()) {
    // An empty DATA reply says nothing about the file; treat it like the end, as the server
    // would otherwise make us ask forever.
    budget_ -= s.len - s.data.size();
    // The stretch shrinks to what it holds, after the budget has got back the difference: with
    // 10000 of 32768 bytes received, 22768 are returned and the length becomes 10000.
    s.len = static_cast<std::uint32_t>(s.data.size());
    s.eof = true;
    eof_seen_ = true;
  } else {
    auto& got = **r;  // never more than asked: the state machine refuses that
    if (s.data.empty()) {
      s.data = std::move(got);
    } else {
      s.data.insert(s.data.end(), got.begin(), got.end());
    }
    if (size_hint_ && offset + s.data.size() > *size_hint_) size_hint_.reset();  // the file grew: read on
    // Last use of s, since ask() may be answered at once and lead to the slot's removal.
    if (s.data.size() < s.len) ask(offset, s);                                   // short read: ask for the rest
  }
  // Delivery comes first because the bytes it hands out free budget for the reads that fill()
  // sends.
  deliver();
  fill();
}

void Reader::read(std::size_t max, Callback<std::vector<std::uint8_t>> cb) {
  if (waiting_) {
    cb(std::unexpected(Error::protocol("a read is already waiting on this file")));
    return;
  }
  if (stopped_) {
    cb(std::unexpected(Error::protocol("the file was closed")));
    return;
  }
  waiting_ = std::move(cb);
  // Raised from 0 to 1, so that an empty answer keeps its one meaning, the end of the file.
  waiting_max_ = std::max<std::size_t>(max, 1);
  // If the session has failed, fill() may already complete this read; deliver() then finds nothing
  // waiting.
  fill();
  deliver();
}

void Reader::deliver() {
  if (!waiting_) return;
  // An error takes precedence over bytes that were received but not yet handed out.
  if (error_) {
    // Emptied before the call, so that the callback may start the next read() from within.
    auto cb = std::exchange(waiting_, nullptr);
    cb(std::unexpected(*error_));
    return;
  }
  if (slots_.empty()) return;
  // From the first stretch only: a whole stretch moves out as it is, without copying into a
  // bigger buffer; the received front of one still being filled is copied out.
  auto front = slots_.begin();
  Slot& s = front->second;
  const std::size_t avail = s.data.size() - s.pos;
  std::vector<std::uint8_t> out;
  if (avail > 0) {
    const bool complete = !s.asking && !s.eof && s.data.size() == s.len;
    if (complete && s.pos == 0 && avail <= waiting_max_) {
      out = std::move(s.data);
      // The moved-out vector no longer shows that the stretch is used up, so pos records it for
      // the check that erases the slot.
      s.pos = s.len;
    } else {
      // A stretch of 32768 bytes read 10000 at a time goes out as 10000, 10000, 10000 and 2768,
      // with pos remembering the place.
      const std::size_t take = std::min(avail, waiting_max_);
      const auto from = s.data.begin() + static_cast<std::ptrdiff_t>(s.pos);
      out.assign(from, from + static_cast<std::ptrdiff_t>(take));
      s.pos += take;
    }
    budget_ -= out.size();
    // An end-of-file stretch stays in front: every later read ends there too.
    if (s.pos == s.len && !s.asking && !s.eof) slots_.erase(front);
  } else if (!s.eof) {
    return;  // its bytes are still on the way
  }
  // out is empty here only for an end-of-file stretch with nothing left, which is how the caller
  // learns of the end.
  auto cb = std::exchange(waiting_, nullptr);
  cb(std::move(out));
}

// Ends the reader for good but leaves the handle open. Replies still in flight are ignored by
// on_reply(), and a waiting read is answered with an error.
void Reader::stop() {
  stopped_ = true;
  slots_.clear();
  asking_ = 0;
  budget_ = 0;
  if (auto cb = std::exchange(waiting_, nullptr)) cb(std::unexpected(Error::protocol("the file was closed")));
}

// ------------------------------------------------------------------------------------------------
// Writer

Writer::Writer(std::weak_ptr<StateMachine> machine, Handle handle, std::uint64_t offset)
    : machine_(std::move(machine)), handle_(std::move(handle)), offset_(offset) {
  // The options are read once, at creation. If the machine is gone already, write() reports the
  // closed session.
  auto e = machine_.lock();
  window_ = e ? e->options().write_behind : 0;
  max_requests_ = std::max<std::size_t>(e ? e->options().max_requests_in_flight : 1, 1);
}

std::shared_ptr<Writer> Writer::create(const std::shared_ptr<StateMachine>& machine, Handle handle,
                                       std::uint64_t offset) {
  return std::shared_ptr<Writer>(new Writer(machine, std::move(handle), offset));
}

// Sends at most one request's worth of data and returns how much that was. The counters and
// offset_ move before machine.write(), because a failed session runs on_ack() inside that call and
// on_ack() takes them back.
std::size_t Writer::send_piece(StateMachine& machine, std::span<const std::uint8_t> data) {
  const std::size_t n = std::min<std::size_t>(machine.write_size(handle_), data.size());
  ++requests_;
  unacked_ += n;
  const std::uint64_t at = offset_;
  offset_ += n;
  std::weak_ptr<Writer> self = weak_from_this();
  machine.write(handle_, at, data.first(n), [self, n](SftpResult<void> r) {
    if (auto s = self.lock()) s->on_ack(n, std::move(r));
  });
  return n;
}

// Sends what the request cap allows and copies the rest to unsent_. The callback runs at once or,
// once too much is queued, from on_ack(), which slows the caller to the server's pace.
void Writer::write(std::span<const std::uint8_t> data, Callback<void> cb) {
  if (finishing_ || closed_) return cb(std::unexpected(Error::protocol("the file was closed")));
  if (error_) return cb(std::unexpected(*error_));
  auto e = machine_.lock();
  if (!e) return cb(std::unexpected(Error::stream("the SFTP session was closed")));
  // Only with an empty queue: offset_ is given out in order of sending, so bytes that overtook
  // queued ones would land in the wrong place in the file.
  if (unsent_pos_ == unsent_.size() && !sending_) {
    // Nothing held back: send straight from the caller's bytes while the request cap allows.
    sending_ = true;
    while (!data.empty() && !error_ && requests_ < max_requests_) data = data.subspan(send_piece(*e, data));
    sending_ = false;
  }
  if (error_) return cb(std::unexpected(*error_));
  unsent_.insert(unsent_.end(), data.begin(), data.end());
  // An earlier write that still waits holds this one back too, so that writes complete in the
  // order they were made.
  if (queued() <= window_ && waiting_writes_.empty()) return cb({});
  waiting_writes_.push_back(std::move(cb));
}

void Writer::send_queued() {
  if (sending_) return;  // an answer that arrived while sending: the loop below goes on by itself
  auto e = machine_.lock();
  sending_ = true;
  while (e && !error_ && requests_ < max_requests_ && unsent_pos_ < unsent_.size())
    unsent_pos_ += send_piece(*e, std::span<const std::uint8_t>(unsent_).subspan(unsent_pos_));
  sending_ = false;
  // Bytes that can no longer be sent become an error, which a later write() or finish() then
  // reports.
  if (!e && !error_ && unsent_pos_ < unsent_.size()) error_ = Error::stream("the SFTP session was closed");
  if (error_ || unsent_pos_ == unsent_.size()) {
    unsent_.clear();  // after a failure nothing more is sent
    unsent_pos_ = 0;
  } else if (unsent_pos_ >= (1u << 20) && unsent_pos_ * 2 >= unsent_.size()) {
    // The same rule as in StateMachine::consume(): erase once the spent front is at least 1 MiB
    // and half the buffer.
    unsent_.erase(unsent_.begin(), unsent_.begin() + static_cast<std::ptrdiff_t>(unsent_pos_));
    unsent_pos_ = 0;
  }
}

// Books one answered request and uses the freed place for queued bytes, then wakes waiting writes
// and, when finishing, closes the handle.
void Writer::on_ack(std::size_t len, SftpResult<void> r) {
  --requests_;
  unacked_ -= len;
  if (!r && !error_) error_ = std::move(r).error();
  send_queued();
  if (!waiting_writes_.empty() && (error_ || queued() <= window_)) {
    // Moved aside first, because a callback may call write() again and add a new waiter.
    auto waiting = std::move(waiting_writes_);
    waiting_writes_.clear();
    for (auto& cb : waiting) {
      if (error_)
        cb(std::unexpected(*error_));
      else
        cb({});
    }
  }
  // Holds after a failure as well: the queue is empty by then, and the handle is closed once the
  // last request in flight has been answered.
  if (finishing_ && !closed_ && requests_ == 0 && unsent_pos_ == unsent_.size()) close_handle();
}

// Refuses further writes from here on. The close is sent now if nothing is outstanding, or by the
// last on_ack() otherwise.
void Writer::finish(Callback<void> cb) {
  if (closed_ || finishing_) {
    if (closed_) return cb({});
    return cb(std::unexpected(Error::protocol("the file is being closed")));
  }
  finishing_ = true;
  waiting_finish_ = std::move(cb);
  if (requests_ == 0 && unsent_pos_ == unsent_.size()) close_handle();
}

void Writer::close_handle() {
  auto e = machine_.lock();
  // Holds the writer itself, not a weak pointer, so finish() is answered even if its owner lets go
  // meanwhile.
  auto done = [self = shared_from_this()](SftpResult<void> r) {
    self->closed_ = true;
    auto cb = std::exchange(self->waiting_finish_, nullptr);
    if (!cb) return;
    // A write that failed earlier outranks the result of the close, which may well have succeeded.
    if (self->error_) return cb(std::unexpected(*self->error_));
    cb(std::move(r));
  };
  if (!e) return done(std::unexpected(Error::stream("the SFTP session was closed")));
  e->close(handle_, std::move(done));
}

}  // namespace bc::ssh::sftp
