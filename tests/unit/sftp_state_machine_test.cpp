// The SFTP state machine against a scripted server: framing, limits, failure texts, time-outs, and the
// pipelined reader and writer.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "ssh/sftp/state_machine.hpp"
#include "support/fake_sftp.hpp"

namespace bc::ssh::sftp {
namespace {

using bc::test::FakeSftp;
using namespace std::chrono_literals;

// Drives the SFTP state machine without a network or an event loop. A request queues bytes and
// stores a callback; pumping the scripted server carries the bytes across, runs the test's handler
// and feeds the replies back, which runs the callbacks. Results land in a small capture object
// that stays empty until its callback runs, so a test can tell "still waiting" from "failed". It
// must outlive the callback, which holds its address. Time is passed in through tick(), so most
// time-outs need no real waiting. Handlers and options have to be set before the start-up
// exchange.
template <class T>
struct Captured {
  std::optional<SftpResult<T>> value;
  Callback<T> cb() {
    return [this](SftpResult<T> r) { value = std::move(r); };
  }
};

class StateMachineTest : public ::testing::Test {
protected:
  // Runs the start-up exchange to its end with the extensions given. Tests that watch start-up
  // itself, or expect it to fail, call the engine directly instead.
  void start(std::vector<std::pair<std::string, std::string>> extensions = {{"posix-rename@openssh.com", "1"}}) {
    server.extensions = std::move(extensions);
    Captured<void> ready;
    engine->start(ready.cb());
    server.pump();
    ASSERT_TRUE(ready.value.has_value());
    ASSERT_TRUE(*ready.value) << ready.value->error().text();
  }

  // The server is tied to the engine it was built with. A test that replaces the engine for other
  // options has to replace the server too, and then set its handler again.
  std::shared_ptr<StateMachine> engine = std::make_shared<StateMachine>();
  FakeSftp server{engine};
};

// Builds one framed packet for tests that feed the engine by hand, without the scripted server.
// The fill function adds the fields after the type, and finish() has to run before the bytes are
// used.
std::vector<std::uint8_t> packet(PacketType t, const std::function<void(Encoder&)>& fill) {
  std::vector<std::uint8_t> out;
  Encoder e(out, t);
  fill(e);
  e.finish();
  return out;
}

TEST_F(StateMachineTest, RepliesArriveInPiecesOfAnySize) {
  Captured<void> ready;
  engine->start(ready.cb());
  auto init = engine->output();
  ASSERT_EQ(init.size(), 9u);  // length 5, INIT, version 3
  // Byte 4 is the type, right after the four length bytes; byte 8 is the low byte of the
  // big-endian version. Both are read before consume() drops the output.
  EXPECT_EQ(init[4], 1);
  EXPECT_EQ(init[8], 3);
  engine->consume(init.size());

  auto version = packet(PacketType::Version, [](Encoder& e) { e.u32(3).str("posix-rename@openssh.com").str("1"); });
  // One byte per call, so even the length field arrives in pieces and the engine has to keep
  // partial input between calls.
  for (auto b : version) engine->receive({&b, 1});
  ASSERT_TRUE(ready.value && *ready.value);
  EXPECT_TRUE(engine->has_extension("posix-rename@openssh.com"));

  // Two replies in one piece, the second cut in the middle.
  Captured<Attrs> a1, a2;
  // These are the first requests after start-up, and the replies built below rely on their ids
  // being 1 and 2.
  engine->stat("one", a1.cb());
  engine->stat("two", a2.cb());
  engine->consume(engine->output().size());
  Attrs attrs;
  attrs.size = 7;
  attrs.permissions = 0100644;
  auto r1 = packet(PacketType::Attrs, [&](Encoder& e) { e.u32(1).attrs(attrs); });
  auto r2 = packet(PacketType::Attrs, [&](Encoder& e) { e.u32(2).attrs(attrs); });
  std::vector<std::uint8_t> both(r1);
  // The last three bytes of the second reply are held back: the first request must complete now
  // and the second must go on waiting.
  both.insert(both.end(), r2.begin(), r2.end() - 3);
  engine->receive(both);
  ASSERT_TRUE(a1.value && *a1.value);
  EXPECT_EQ(**a1.value, attrs);
  EXPECT_FALSE(a2.value);
  engine->receive(std::span(r2).last(3));
  ASSERT_TRUE(a2.value && *a2.value);
}

TEST_F(StateMachineTest, TheServersLimitsSizeReadsAndWrites) {
  FakeSftp::Handler handler = [](FakeSftp::Request& r, FakeSftp::Reply& out) {
    if (r.type == PacketType::Extended && r.body.str() == "limits@openssh.com") {
      std::vector<std::uint8_t> p;
      // The reply carries four numbers in a fixed order: packet size, read size, write size and
      // open handles.
      Encoder(p, PacketType::ExtendedReply).u32(r.id).u64(262144).u64(261120).u64(261120).u64(512).finish();
      out.raw(p);
    }
  };
  Options o;
  // Raised above the server's read limit, so that the server's number decides the read size and
  // not the client's own option.
  o.max_read_request = 1 << 20;
  engine = std::make_shared<StateMachine>(o);
  server = FakeSftp(engine);
  server.handler = handler;
  start({{"limits@openssh.com", "1"}});
  EXPECT_EQ(engine->limits().max_packet, 262144u);
  EXPECT_EQ(engine->limits().max_open_handles, 512u);
  // 261120 / 4096 is 63.75, so 63 whole pages remain: 63 * 4096 = 258048.
  EXPECT_EQ(engine->read_size(), 258048u);  // whole pages below the limit
  const Handle h{"0123"};
  // Writes are not rounded to pages. With this four-byte handle the packet comes to 261120 + 25 +
  // 4 = 261149 bytes, within the limit of 262144, so the write limit applies in full.
  EXPECT_EQ(engine->write_size(h), 261120u);
  EXPECT_LE(engine->write_size(h) + 25 + h.bytes.size(), engine->limits().max_packet);

  // The defaults stay below such a server's limits for reads.
  EXPECT_EQ(StateMachine().read_size(), 32768u);  // no limits known yet
  // The same server limits with default options: now the client's own bound of 65536 is the
  // smaller one and wins over 258048.
  auto plain = std::make_shared<StateMachine>();
  FakeSftp other(plain);
  other.handler = handler;
  other.extensions = {{"limits@openssh.com", "1"}};
  plain->start([](SftpResult<void>) {});
  other.pump();
  EXPECT_EQ(plain->read_size(), 65536u);
}

TEST_F(StateMachineTest, WithoutTheLimitsExtensionRequestsStaySmall) {
  start({});
  // With nothing known about the server, both directions fall back to 32768 bytes.
  EXPECT_EQ(engine->read_size(), 32768u);
  EXPECT_EQ(engine->write_size(Handle{"h"}), 32768u);
}

// A scripted server that offers the limits extension with the limits given (packet, read, write).
FakeSftp::Handler limits_handler(std::uint64_t packet, std::uint64_t read, std::uint64_t write) {
  // Captures the numbers by value because the handler runs after this function has returned. Other
  // requests are left unread, so a test can wrap this handler and pass on what it does not answer
  // itself.
  return [=](FakeSftp::Request& r, FakeSftp::Reply& out) {
    if (r.type != PacketType::Extended || r.body.str() != "limits@openssh.com") return;
    std::vector<std::uint8_t> p;
    Encoder(p, PacketType::ExtendedReply).u32(r.id).u64(packet).u64(read).u64(write).u64(0).finish();
    out.raw(p);
  };
}

TEST_F(StateMachineTest, LimitsTooSmallToUseCountAsNotGiven) {
  struct Case {
    std::uint64_t limit;
    std::uint32_t read_size;
    std::uint32_t write_size;
  };
  // 4096 is the smallest limit taken at its word; 4095 is treated like no limit at all. At 4096
  // the packet limit binds writes before the write limit does: 25 bytes and the one-byte handle
  // come off, which leaves 4070.
  for (const auto& c : {Case{1, 32768, 32768}, Case{4095, 32768, 32768}, Case{4096, 4096, 4096 - 25 - 1}}) {
    SCOPED_TRACE(c.limit);
    // Each case needs a fresh engine and server, since the limits are learned during start-up.
    engine = std::make_shared<StateMachine>();
    server = FakeSftp(engine);
    server.handler = limits_handler(c.limit, c.limit, c.limit);
    start({{"limits@openssh.com", "1"}});
    EXPECT_EQ(engine->read_size(), c.read_size);
    EXPECT_EQ(engine->write_size(Handle{"h"}), c.write_size);
  }
}

TEST_F(StateMachineTest, AHandleLongerThanTheProtocolAllowsIsRefused) {
  server.handler = [](FakeSftp::Request& r, FakeSftp::Reply& out) {
    // The path picks the length of the handle: 257 bytes for "long", one over the bound, and 256
    // for the other.
    if (r.type == PacketType::Open) out.handle(r.id, std::string(r.body.str() == "long" ? 257 : 256, 'h'));
  };
  start();
  Captured<Handle> long_one, longest;
  engine->open("long", open_flag::Read, long_one.cb());
  // Opened on the same engine after the bad one, so its success also shows that the refusal ends
  // one request and not the session.
  engine->open("fits", open_flag::Read, longest.cb());
  server.pump();
  ASSERT_TRUE(long_one.value && !*long_one.value);
  EXPECT_EQ(long_one.value->error().kind, Error::Kind::Limit);
  ASSERT_TRUE(longest.value && *longest.value);
  EXPECT_EQ((*longest.value)->bytes.size(), 256u);
}

// A server whose limits say 1 byte and whose reads answer a few bytes at a time: a whole file
// still travels both ways, in requests of a usable size and never more of them on their way at
// once than the cap.
TEST_F(StateMachineTest, TinyLimitsAndShortReadsKeepRequestsFewAndBounded) {
  // Three MiB is 96 requests of 32768 bytes. The contents count up and wrap at 256, so lost or
  // shifted bytes show up when the copies are compared.
  std::vector<std::uint8_t> file(3 << 20);
  std::iota(file.begin(), file.end(), std::uint8_t{0});
  std::vector<std::uint8_t> written;
  std::size_t reads = 0, writes = 0, most_in_flight = 0;
  const auto limits = limits_handler(1, 1, 1);
  server.handler = [&](FakeSftp::Request& r, FakeSftp::Reply& out) {
    // Sampled whenever a request reaches the server, which also catches peaks that are over by the
    // time pump() returns.
    most_in_flight = std::max(most_in_flight, engine->pending_requests());
    switch (r.type) {
      case PacketType::Read: {
        ++reads;
        // Skips the handle; the fields have to be read in the order they were sent: handle,
        // offset, length.
        r.body.str();
        const std::uint64_t off = r.body.u64();
        const std::uint32_t len = r.body.u32();
        if (off >= file.size()) return out.status(r.id, status::Eof);
        // Every other answer is short, some of them a single byte.
        const std::size_t most = reads % 2 ? len : reads % 3 ? 1 : 1000;
        // The smallest of three sizes: what was asked for, what this answer allows and what the
        // file has left. The 2nd and 4th answers carry one byte, the 6th 1000, and odd ones as
        // much as was asked.
        out.data(r.id, std::span(file).subspan(off, std::min<std::size_t>({len, most, file.size() - off})));
        return;
      }
      case PacketType::Write: {
        ++writes;
        r.body.str();
        const std::uint64_t off = r.body.u64();
        const auto data = r.body.bytes_view();
        // Writes must arrive in file order without gaps, because the handler only appends the
        // data.
        EXPECT_EQ(off, written.size());
        written.insert(written.end(), data.begin(), data.end());
        return out.status(r.id, status::Ok);
      }
      case PacketType::Close: return out.status(r.id, status::Ok);
      // Passes the request on with its body still unread; the limits handler reads the extension's
      // name itself.
      default: return limits(r, out);
    }
  };
  start({{"limits@openssh.com", "1"}});
  const std::size_t cap = engine->options().max_requests_in_flight;

  auto reader = Reader::create(engine, Handle{"h"}, file.size());
  std::vector<std::uint8_t> got;
  while (true) {
    Captured<std::vector<std::uint8_t>> chunk;
    reader->read(256 * 1024, chunk.cb());
    server.pump();
    ASSERT_TRUE(chunk.value && *chunk.value);
    // An empty chunk is how the reader reports the end of the file.
    if ((*chunk.value)->empty()) break;
    got.insert(got.end(), (*chunk.value)->begin(), (*chunk.value)->end());
    EXPECT_LE(reader->requests_in_flight(), cap);
  }
  EXPECT_TRUE(got == file);
  EXPECT_LE(most_in_flight, cap);
  // Requests of 32 KiB, and the probe at the end: every other answer completes one of them.
  EXPECT_LE(reads, 2 * (file.size() / 32768 + 1));

  // Starts again from zero so that the peak measured next belongs to the writer alone.
  most_in_flight = 0;
  auto writer = Writer::create(engine, Handle{"h"});
  for (std::size_t at = 0; at < file.size(); at += 256 * 1024) {
    Captured<void> w;
    // Each round hands over 256 KiB, which makes eight requests of 32 KiB.
    writer->write(std::span(file).subspan(at, std::min<std::size_t>(256 * 1024, file.size() - at)), w.cb());
    EXPECT_LE(writer->requests_in_flight(), cap);
    server.pump();
    ASSERT_TRUE(w.value && *w.value);
  }
  Captured<void> done;
  writer->finish(done.cb());
  server.pump();
  ASSERT_TRUE(done.value && *done.value);
  EXPECT_TRUE(written == file);
  EXPECT_LE(most_in_flight, cap);
  // 3145728 / 32768 = 96: the server's limit of one byte did not split the writes any further.
  EXPECT_EQ(writes, file.size() / 32768);
}

// With the server silent, requests pile up only to the cap, however small the server's limits
// would have them.
TEST_F(StateMachineTest, RequestsOnTheirWayStopAtTheCapAgainstASilentServer) {
  Options o;
  o.max_requests_in_flight = 16;
  engine = std::make_shared<StateMachine>(o);
  server = FakeSftp(engine);
  server.handler = limits_handler(4096, 4096, 4096);
  start({{"limits@openssh.com", "1"}});
  // Switched off only now, because start-up needs its answers.
  server.answering = false;

  auto reader = Reader::create(engine, Handle{"h"}, std::nullopt);
  Captured<std::vector<std::uint8_t>> chunk;
  reader->read(4096, chunk.cb());
  server.pump();
  EXPECT_FALSE(chunk.value);
  // One read of 4096 bytes was asked for, yet the reader has filled its whole allowance by reading
  // ahead.
  EXPECT_EQ(reader->requests_in_flight(), 16u);
  EXPECT_EQ(engine->pending_requests(), 16u);
  // Stopping the reader does not withdraw what is already on its way: its 16 requests still count
  // in the total of 32 below. The cap therefore holds per reader or writer, not for the engine as
  // a whole.
  reader->stop();

  auto writer = Writer::create(engine, Handle{"w"});
  // At 4070 bytes a request, a megabyte would take 258 of them, far more than the 16 allowed at
  // once.
  std::vector<std::uint8_t> data(1 << 20, 1);
  Captured<void> w;
  writer->write(data, w.cb());
  server.pump();
  EXPECT_EQ(writer->requests_in_flight(), 16u);
  EXPECT_EQ(engine->pending_requests(), 32u);
  // The megabyte waits, held back, within the write-behind window: the write completes.
  ASSERT_TRUE(w.value && *w.value);
}

TEST_F(StateMachineTest, FailureTexts) {
  struct Case {
    Error error;
    std::string text;
  };
  // The server's own words are used only for the general failure code, and only if there are any.
  // A missing file reads the same whatever text came with it, so "gone away" is dropped.
  const std::vector<Case> cases{
      {Error::timeout(), "The server stopped responding"},
      {Error::status(status::NoSuchFile, "gone away"), "No such file or directory"},
      {Error::status(status::PermissionDenied, ""), "Permission denied"},
      {Error::status(status::Failure, "Disk quota exceeded"), "Disk quota exceeded"},
      {Error::status(status::Failure, ""), "Failure"},
      {Error::status(status::Eof, ""), "Eof"},
      {Error::status(status::BadMessage, ""), "Bad message"},
      {Error::status(status::NoConnection, ""), "No connection"},
      {Error::status(status::ConnectionLost, ""), "Connection lost"},
      {Error::status(status::OpUnsupported, ""), "Operation unsupported"},
      {Error::stream("broken pipe"), "I/O: broken pipe"},
      {Error::limit("too big"), "Limit exceeded: too big"},
      {Error::unexpected(), "Unexpected packet"},
      {Error::protocol("no file"), "no file"},
  };
  for (const auto& c : cases) {
    // Compares the whole error, so its kind has to match as well as its text.
    EXPECT_EQ(sftp_error_message(c.error), AppError::ssh(c.text)) << c.text;
  }
}

TEST_F(StateMachineTest, RepliesThatDoNotAnswerTheRequest) {
  server.handler = [](FakeSftp::Request& r, FakeSftp::Reply& out) {
    if (r.type == PacketType::Stat) out.handle(r.id, "h");          // wrong type
    if (r.type == PacketType::Realpath) out.names(r.id, {});        // no names
    if (r.type == PacketType::Lstat) out.status(r.id, status::Ok);  // status where attrs belong
    if (r.type == PacketType::Remove) {
      out.status(r.id + 1000, status::Ok);  // unknown id: ignored
      // The answer with the right id still completes the request after the stray one was passed
      // over.
      out.status(r.id, status::Failure, "nope");
    }
  };
  start();
  Captured<Attrs> stat, lstat;
  Captured<std::string> real;
  Captured<void> removed;
  engine->stat("x", stat.cb());
  engine->realpath(".", real.cb());
  engine->lstat("x", lstat.cb());
  engine->remove("x", removed.cb());
  server.pump();
  EXPECT_EQ(stat.value->error().text(), "Unexpected packet");
  EXPECT_EQ(real.value->error().text(), "no file");
  // A status of Ok does not count as success where attributes were asked for, since there would be
  // no value to return.
  EXPECT_EQ(lstat.value->error().text(), "Unexpected packet");
  EXPECT_EQ(removed.value->error().text(), "nope");
  // A wrong reply fails its own request only; the engine as a whole has not failed.
  EXPECT_FALSE(engine->failure());
}

TEST_F(StateMachineTest, AnOversizedPacketFailsTheClientForGood) {
  start();
  Captured<Attrs> pending, later;
  engine->stat("x", pending.cb());
  // The length field claims 2147483647 bytes and only the type byte follows. The engine has to
  // fail on the length alone, without waiting for a body that size.
  const std::uint8_t huge[] = {0x7f, 0xff, 0xff, 0xff, 105};
  engine->receive(huge);
  ASSERT_TRUE(pending.value);
  EXPECT_EQ(pending.value->error().kind, Error::Kind::Limit);
  EXPECT_EQ(pending.value->error().text().rfind("Limit exceeded: ", 0), 0u);
  // Nothing is pumped after this call: a failed engine answers new requests at once, with the
  // error that broke it.
  engine->stat("y", later.cb());
  ASSERT_TRUE(later.value);
  EXPECT_EQ(later.value->error(), pending.value->error());
}

TEST_F(StateMachineTest, ARequestTimesOutOnlyWhenTheServerHasBeenSilentAsLong) {
  engine->set_timeout(100ms);
  // Only the removal is answered, so the stat request stays open for as long as the test needs it.
  server.handler = [](FakeSftp::Request& r, FakeSftp::Reply& out) {
    if (r.type == PacketType::Remove) out.status(r.id, status::Ok);
  };
  start();
  server.answering = false;
  // Taken before the request is made, so the request's deadline is at t0 + 100 ms or later, and 90
  // ms is surely too early.
  const auto t0 = StateMachine::Clock::now();
  Captured<Attrs> slow;
  engine->stat("x", slow.cb());
  server.pump();
  engine->tick(t0 + 90ms);
  EXPECT_FALSE(slow.value);

  // Another request answered later keeps the first one alive past its own 100 ms.
  std::this_thread::sleep_for(50ms);
  server.answering = true;
  Captured<void> quick;
  engine->remove("y", quick.cb());
  // The moment of the answer can't be read directly, so it is bracketed by two clock readings: the
  // earlier one bounds the new deadline from below, the later one makes the final tick late
  // enough.
  const auto before_answer = StateMachine::Clock::now();
  server.pump();
  ASSERT_TRUE(quick.value && *quick.value);
  const auto answered = StateMachine::Clock::now();
  // Past the first deadline, but the answer came at least 50 ms after t0 and moved the deadline to
  // t0 + 150 ms or later.
  engine->tick(t0 + 110ms);
  EXPECT_FALSE(slow.value);
  ASSERT_TRUE(engine->next_deadline());
  EXPECT_GE(*engine->next_deadline(), before_answer + 100ms);
  engine->tick(answered + 101ms);
  ASSERT_TRUE(slow.value);
  EXPECT_EQ(slow.value->error(), Error::timeout());
  // With no request left waiting there is nothing to wake up for.
  EXPECT_FALSE(engine->next_deadline());
  EXPECT_FALSE(engine->failure());  // the client stays usable
}

TEST_F(StateMachineTest, AHandleThatArrivesAfterItsTimeOutIsClosed) {
  engine->set_timeout(10ms);
  start();
  server.answering = false;
  Captured<Handle> opened;
  engine->open("f", open_flag::Read, opened.cb());
  server.pump();
  // The last request seen is the open; its id is needed to forge the late reply.
  const std::uint32_t open_id = server.seen.back().second;
  engine->tick(StateMachine::Clock::now() + 1s);
  ASSERT_TRUE(opened.value && !*opened.value);

  // The caller has already been told of the time-out, so nobody else can close this handle. The
  // engine has to recognise the old id and send the close itself, or the handle would stay open on
  // the server.
  auto late = packet(PacketType::Handle, [&](Encoder& e) { e.u32(open_id).str("late-handle"); });
  engine->receive(late);
  server.pump();
  ASSERT_EQ(server.seen.back().first, PacketType::Close);
}

TEST_F(StateMachineTest, ReaderDeliversTheFileInOrderThroughShortReads) {
  // Not a multiple of the 32768-byte request size, so the last request runs past the end of the
  // file.
  std::vector<std::uint8_t> file(100'000);
  std::iota(file.begin(), file.end(), std::uint8_t{0});
  std::size_t reads = 0;
  server.handler = [&](FakeSftp::Request& r, FakeSftp::Reply& out) {
    if (r.type != PacketType::Read) return;
    ++reads;
    r.body.str();
    const std::uint64_t off = r.body.u64();
    const std::uint32_t len = r.body.u32();
    if (off >= file.size()) return out.status(r.id, status::Eof);
    // Never more than 3000 bytes at once: every request comes back short.
    const std::size_t n = std::min<std::size_t>({len, 3000, file.size() - off});
    // A full request of 32768 bytes needs 11 such answers, so the reader has to ask again for each
    // missing rest and still deliver the bytes in order.
    out.data(r.id, std::span(file).subspan(off, n));
  };
  start({});
  // No size is given, so the reader learns where the file ends only from the server's Eof.
  auto reader = Reader::create(engine, Handle{"h"}, std::nullopt);
  std::vector<std::uint8_t> got;
  while (true) {
    Captured<std::vector<std::uint8_t>> chunk;
    reader->read(65536, chunk.cb());
    server.pump();
    ASSERT_TRUE(chunk.value && *chunk.value);
    if ((*chunk.value)->empty()) break;
    EXPECT_LE((*chunk.value)->size(), 65536u);
    got.insert(got.end(), (*chunk.value)->begin(), (*chunk.value)->end());
  }
  EXPECT_EQ(got, file);
  EXPECT_GE(reads, file.size() / 3000);
}

TEST_F(StateMachineTest, ReaderWithAKnownEmptySizeAsksOnce) {
  server.handler = [](FakeSftp::Request& r, FakeSftp::Reply& out) {
    if (r.type == PacketType::Read) out.status(r.id, status::Eof);
  };
  start({});
  // A size of 0 does not spare the request: one read still goes out to find the end, but nothing
  // is read ahead.
  auto reader = Reader::create(engine, Handle{"h"}, 0);
  Captured<std::vector<std::uint8_t>> chunk;
  reader->read(1000, chunk.cb());
  server.pump();
  ASSERT_TRUE(chunk.value && *chunk.value);
  EXPECT_TRUE((*chunk.value)->empty());
  EXPECT_EQ(std::count_if(server.seen.begin(), server.seen.end(),
                          [](const auto& s) { return s.first == PacketType::Read; }),
            1);
}

TEST_F(StateMachineTest, ReaderReportsAFailedRead) {
  server.handler = [](FakeSftp::Request& r, FakeSftp::Reply& out) {
    if (r.type == PacketType::Read) out.status(r.id, status::Failure, "bad sector");
  };
  start({});
  // The size promises data, so the failure can't be taken for an early end of the file.
  auto reader = Reader::create(engine, Handle{"h"}, 1 << 20);
  Captured<std::vector<std::uint8_t>> chunk;
  reader->read(1000, chunk.cb());
  server.pump();
  ASSERT_TRUE(chunk.value && !*chunk.value);
  EXPECT_EQ(chunk.value->error().text(), "bad sector");
}

TEST_F(StateMachineTest, WriterSplitsWithinLimitsAndReportsTheFirstFailure) {
  std::vector<std::pair<std::uint64_t, std::size_t>> writes;
  bool fail_third = false;
  server.handler = [&](FakeSftp::Request& r, FakeSftp::Reply& out) {
    if (r.type == PacketType::Close) return out.status(r.id, status::Ok);
    if (r.type != PacketType::Write) return;
    r.body.str();
    const std::uint64_t off = r.body.u64();
    const auto data = r.body.bytes_view();
    // Recorded before the status is chosen, so a count of 3 means the third write itself.
    writes.emplace_back(off, data.size());
    out.status(r.id, fail_third && writes.size() == 3 ? status::Failure : status::Ok, "disk full");
  };
  start({});
  std::vector<std::uint8_t> chunk(100'000, 7);
  {
    auto writer = Writer::create(engine, Handle{"h"});
    Captured<void> w, done;
    writer->write(chunk, w.cb());
    server.pump();
    ASSERT_TRUE(w.value && *w.value);
    writer->finish(done.cb());
    server.pump();
    ASSERT_TRUE(done.value && *done.value);
    ASSERT_EQ(writes.size(), 4u);  // 32768 * 3 + 1696
    // Each write has to start where the one before ended, so the four pieces cover the chunk
    // without a gap or an overlap.
    std::uint64_t expect = 0;
    for (auto [off, len] : writes) {
      EXPECT_EQ(off, expect);
      EXPECT_LE(len, 32768u);
      expect += len;
    }
    EXPECT_EQ(expect, chunk.size());
    Captured<void> again;
    writer->finish(again.cb());  // already closed: nothing more is sent
    // Checked without pumping: a repeated finish completes on the spot.
    EXPECT_TRUE(again.value && *again.value);
    EXPECT_EQ(server.seen.back().first, PacketType::Close);
  }
  // The handler counts the recorded writes to find the third, so the four from the first writer
  // have to go.
  writes.clear();
  fail_third = true;
  auto writer = Writer::create(engine, Handle{"h"});
  Captured<void> w, done;
  writer->write(chunk, w.cb());
  server.pump();
  // The failure is looked for here and not in the write's own result, since a write may complete
  // before the server has answered all its requests.
  writer->finish(done.cb());
  server.pump();
  ASSERT_TRUE(done.value && !*done.value);
  EXPECT_EQ(done.value->error().text(), "disk full");
  EXPECT_EQ(server.seen.back().first, PacketType::Close);  // the handle is closed all the same
}

TEST_F(StateMachineTest, ReadDirCollectsEveryBatchAndClosesTheHandle) {
  int batch = 0;
  server.handler = [&](FakeSftp::Request& r, FakeSftp::Reply& out) {
    switch (r.type) {
      case PacketType::Opendir: return out.handle(r.id, "d");
      case PacketType::Readdir:
        // Two batches and then Eof; the engine has to keep asking until that status arrives.
        if (batch == 2) return out.status(r.id, status::Eof);
        ++batch;
        return out.names(r.id,
                         {{"n" + std::to_string(batch * 2 - 1), "", {}}, {"n" + std::to_string(batch * 2), "", {}}});
      case PacketType::Close: return out.status(r.id, status::Ok);
      default: return;
    }
  };
  start({});
  Captured<std::vector<NameEntry>> all;
  engine->read_dir("/x", all.cb());
  server.pump();
  ASSERT_TRUE(all.value && *all.value);
  // The first batch gives n1 and n2, the second n3 and n4; they must come out joined in that
  // order.
  std::vector<std::string> names;
  for (const auto& n : **all.value) names.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"n1", "n2", "n3", "n4"}));
  EXPECT_EQ(server.seen.back().first, PacketType::Close);
}

// A server that never ends a listing: the listing stops at its cap, fails, and closes the handle.
TEST_F(StateMachineTest, ReadDirStopsAtItsCapAgainstAnEndlessListing) {
  Options o;
  o.max_listing_entries = 5;
  engine = std::make_shared<StateMachine>(o);
  server = FakeSftp(engine);
  int batches = 0;
  server.handler = [&](FakeSftp::Request& r, FakeSftp::Reply& out) {
    switch (r.type) {
      case PacketType::Opendir: return out.handle(r.id, "d");
      // There is no Eof here, so only the client's cap can end the listing.
      case PacketType::Readdir: ++batches; return out.names(r.id, {{"a", "", {}}, {"b", "", {}}});
      case PacketType::Close: return out.status(r.id, status::Ok);
      default: return;
    }
  };
  start({});
  Captured<std::vector<NameEntry>> all;
  engine->read_dir("/x", all.cb());
  server.pump();
  ASSERT_TRUE(all.value && !*all.value);
  EXPECT_EQ(all.value->error().text(), "Limit exceeded: the folder lists more than 5 entries");
  // The count goes 2, 4, 6: the third batch is the first to pass 5, and no fourth is asked for.
  EXPECT_EQ(batches, 3);
  EXPECT_EQ(server.seen.back().first, PacketType::Close);
}

TEST_F(StateMachineTest, AServerWithAnOlderProtocolIsRefused) {
  // Set before start-up, because the version is part of the server's first reply.
  server.version = 2;
  Captured<void> ready;
  engine->start(ready.cb());
  server.pump();
  ASSERT_TRUE(ready.value && !*ready.value);
  EXPECT_EQ(ready.value->error().text(), "the server speaks SFTP version 2");
}

TEST_F(StateMachineTest, StartUpTimesOutAgainstASilentServer) {
  engine->set_timeout(10ms);
  Captured<void> ready;
  engine->start(ready.cb());
  // Takes the request off the engine as a transport would, but nobody answers it.
  engine->consume(engine->output().size());
  // Start-up is under the same time-out as later requests: 20 ms ahead is past the 10 ms allowed,
  // without any real waiting.
  engine->tick(StateMachine::Clock::now() + 20ms);
  ASSERT_TRUE(ready.value && !*ready.value);
  EXPECT_EQ(ready.value->error().text(), "The server stopped responding");
}

}  // namespace
}  // namespace bc::ssh::sftp
