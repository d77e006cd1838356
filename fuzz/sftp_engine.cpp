// The SFTP client engine driven by a script of a hostile server's packets and the client's own
// requests, interleaved as the input says: the version exchange (with or without the limits
// extension and its reply), replies of any type for requests that are waiting or never were,
// raw bytes cut anywhere, time passing, the pipelined reader and writer, and the channel failing.
// Every request's callback must run exactly once, and nothing may be left waiting at the end.
#include <chrono>
#include <memory>

#include "ssh/sftp/state_machine.hpp"
#include "support/check.hpp"
#include "util/big_endian.hpp"

using namespace bc::ssh::sftp;

namespace {

struct Calls {
  std::size_t made = 0;
  std::size_t answered = 0;
};

template <class T>
Callback<T> counted(Calls& calls, std::vector<Handle>* handles = nullptr) {
  ++calls.made;
  auto once = std::make_shared<bool>(false);
  return [&calls, once, handles](SftpResult<T> r) {
    FUZZ_CHECK(!*once);
    *once = true;
    ++calls.answered;
    if constexpr (std::is_same_v<T, Handle>) {
      if (r && handles && handles->size() < 16) handles->push_back(*r);
    } else {
      (void)handles;
    }
    if (!r) FUZZ_CHECK(!r.error().text().empty());
  };
}

constexpr PacketType kTypes[] = {PacketType::Version,  PacketType::Status,       PacketType::Handle,
                                 PacketType::Data,     PacketType::Name,         PacketType::Attrs,
                                 PacketType::Extended, PacketType::ExtendedReply};

class Driver {
public:
  explicit Driver(bc::fuzz::Script& in) : in_(in) {
    Options o;
    o.timeout = std::chrono::milliseconds(1000);
    o.read_ahead = 256 * 1024;
    o.write_behind = 256 * 1024;
    o.max_requests_in_flight = 8;
    machine_ = std::make_shared<StateMachine>(o);
  }

  void run() {
    machine_->start(counted<void>(calls_));
    drain();
    int steps = 0;
    while (!in_.done() && ++steps < 512) step();
    // Teardown as the owner does it: the reader stopped, the client closed. Whatever still waits
    // is failed, and answered, now.
    if (reader_) reader_->stop();
    machine_->close();
    FUZZ_CHECK(machine_->pending_requests() == 0);
    FUZZ_CHECK(calls_.answered == calls_.made);
    FUZZ_CHECK(machine_->output().empty());
  }

private:
  // Takes the client's output, noting each request's id so replies can name it.
  void drain() {
    auto out = machine_->output();
    std::size_t pos = 0;
    while (out.size() - pos >= 9) {
      const std::uint32_t len = bc::load_u32_be(out.data() + pos);
      FUZZ_CHECK(len >= 5 && out.size() - pos >= 4 + std::size_t{len});
      const std::uint32_t id = bc::load_u32_be(out.data() + pos + 5);
      if (out[pos + 4] != static_cast<std::uint8_t>(PacketType::Init) && asked_.size() < 256) asked_.push_back(id);
      pos += 4 + len;
    }
    FUZZ_CHECK(pos == out.size());
    machine_->consume(out.size());
  }

  std::uint32_t pick_id() {
    const std::uint8_t b = in_.byte();
    if (b >= 0xF0 || asked_.empty()) return in_.u32();
    return asked_[b % asked_.size()];
  }

  Handle pick_handle() {
    const std::uint8_t b = in_.byte();
    if (b >= 0xF0 || handles_.empty()) return Handle{std::string(bc::fuzz::text(in_.piece()))};
    return handles_[b % handles_.size()];
  }

  void deliver(const std::vector<std::uint8_t>& bytes) {
    // Cut into pieces of the sizes the input gives (0: all at once).
    std::span<const std::uint8_t> rest(bytes);
    const std::size_t cut = in_.byte();
    while (!rest.empty()) {
      const std::size_t n = cut == 0 ? rest.size() : std::min(rest.size(), cut);
      if (in_.byte() & 1) {
        machine_->receive(rest.first(n));
      } else {
        auto room = machine_->input_space(n);
        std::copy(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n), room.begin());
        machine_->commit_input(n);
      }
      rest = rest.subspan(n);
    }
  }

  void step() {
    switch (in_.byte() % 12) {
      case 0: {  // a reply of any type to a request of the input's choice
        std::vector<std::uint8_t> p;
        const std::uint8_t t = in_.byte();
        const auto type = t < 0xE0 ? kTypes[t % std::size(kTypes)] : static_cast<PacketType>(in_.byte());
        Encoder e(p, type);
        e.u32(pick_id());
        e.bytes(in_.piece(true));
        e.finish();
        // bytes() wrote a length before the body: drop it so the body is the input's bytes alone.
        p.erase(p.begin() + 9, p.begin() + 13);
        bc::store_u32_be(p.data(), static_cast<std::uint32_t>(p.size() - 4));
        deliver(p);
        break;
      }
      case 1: {  // the version reply, with extensions of the input's choice
        std::vector<std::uint8_t> p;
        Encoder e(p, PacketType::Version);
        e.u32(in_.byte() % 5);
        const std::uint8_t ext = in_.byte();
        if (ext & 1) e.str("limits@openssh.com").str((ext & 2) ? "1" : "2");
        if (ext & 4) e.str("posix-rename@openssh.com").str("1");
        if (ext & 8) e.bytes(in_.piece());
        e.finish();
        deliver(p);
        break;
      }
      case 2: {  // the limits reply
        std::vector<std::uint8_t> p;
        Encoder e(p, (in_.byte() & 1) ? PacketType::ExtendedReply : PacketType::Status);
        e.u32(pick_id());
        for (int i = 0; i < 4; ++i) {
          const std::uint8_t kind = in_.byte();
          e.u64(kind < 0x40 ? kind : kind < 0x80 ? std::uint64_t{in_.u32()} : std::uint64_t{in_.u32()} << 16);
        }
        e.finish();
        deliver(p);
        break;
      }
      case 3: {  // raw bytes
        auto raw = in_.piece(true);
        deliver(std::vector<std::uint8_t>(raw.begin(), raw.end()));
        break;
      }
      case 4: request(); break;
      case 5: drain(); break;
      case 6: machine_->tick(std::chrono::steady_clock::now() + std::chrono::milliseconds(in_.u16())); break;
      case 7: {  // the pipelined reader
        if (!reader_ || (in_.byte() & 1)) {
          if (reader_) reader_->stop();
          std::optional<std::uint64_t> hint;
          if (in_.byte() & 1) hint = in_.u32();
          reader_ = Reader::create(machine_, pick_handle(), hint, in_.u16());
        }
        if (!reader_busy_) {
          reader_busy_ = true;
          ++calls_.made;
          reader_->read(std::size_t{in_.u16()} + 1, [this](SftpResult<std::vector<std::uint8_t>> r) {
            reader_busy_ = false;
            ++calls_.answered;
            if (r) FUZZ_CHECK(r->size() <= 65536 + 1);
          });
        }
        break;
      }
      case 8: {  // the pipelined writer
        // A writer is kept by its owner until its writes are answered: earlier ones stay alive.
        if (!writer_ || ((in_.byte() & 3) == 0 && writers_.size() < 8)) {
          writer_ = Writer::create(machine_, pick_handle(), in_.u16());
          writers_.push_back(writer_);
        }
        std::vector<std::uint8_t> data(std::size_t{in_.u16()} * 4, 0x5A);
        if (in_.byte() & 1)
          writer_->write(data, counted<void>(calls_));
        else
          writer_->finish(counted<void>(calls_));
        break;
      }
      case 9:
        if (in_.byte() < 8) machine_->stream_failed("the channel closed");
        break;
      case 10: machine_->set_timeout(std::chrono::milliseconds(in_.u16())); break;
      case 11: {
        // Sizes derived from the limits stay usable whatever the server said.
        FUZZ_CHECK(machine_->read_size() >= 1);
        FUZZ_CHECK(machine_->write_size(pick_handle()) >= 1);
        break;
      }
    }
  }

  void request() {
    const std::string path(bc::fuzz::text(in_.piece()));
    Attrs a;
    a.permissions = in_.byte() & 1 ? std::optional<std::uint32_t>(0644) : std::nullopt;
    switch (in_.byte() % 17) {
      case 0: machine_->realpath(path, counted<std::string>(calls_)); break;
      case 1: machine_->stat(path, counted<Attrs>(calls_)); break;
      case 2: machine_->lstat(path, counted<Attrs>(calls_)); break;
      case 3: machine_->fstat(pick_handle(), counted<Attrs>(calls_)); break;
      case 4: machine_->setstat(path, a, counted<void>(calls_)); break;
      case 5: machine_->open(path, open_flag::Read, counted<Handle>(calls_, &handles_)); break;
      case 6: machine_->open(path, open_flag::Write | open_flag::Creat, a, counted<Handle>(calls_, &handles_)); break;
      case 7: machine_->opendir(path, counted<Handle>(calls_, &handles_)); break;
      case 8: machine_->readdir(pick_handle(), counted<std::optional<std::vector<NameEntry>>>(calls_)); break;
      case 9: machine_->close(pick_handle(), counted<void>(calls_)); break;
      case 10:
        machine_->read(pick_handle(), in_.u32(), in_.u16(), counted<std::optional<std::vector<std::uint8_t>>>(calls_));
        break;
      case 11: {
        std::vector<std::uint8_t> data(in_.u16(), 0xA5);
        machine_->write(pick_handle(), in_.u32(), data, counted<void>(calls_));
        break;
      }
      case 12: machine_->remove(path, counted<void>(calls_)); break;
      case 13: machine_->mkdir(path, counted<void>(calls_)); break;
      case 14: machine_->rename(path, "to", counted<void>(calls_)); break;
      case 15: machine_->posix_rename(path, "to", counted<void>(calls_)); break;
      case 16: machine_->read_dir(path, counted<std::vector<NameEntry>>(calls_)); break;
    }
  }

  bc::fuzz::Script& in_;
  std::shared_ptr<StateMachine> machine_;
  Calls calls_;
  std::vector<std::uint32_t> asked_;
  std::vector<Handle> handles_;
  std::shared_ptr<Reader> reader_;
  bool reader_busy_ = false;
  std::shared_ptr<Writer> writer_;
  std::vector<std::shared_ptr<Writer>> writers_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bc::fuzz::Script in(data, size);
  Driver(in).run();
  return 0;
}
