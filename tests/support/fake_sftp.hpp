#pragma once
// A scripted SFTP server for tests that need answers no real server gives (names holding "/",
// short reads, late or malformed replies). It reads the state machine's output packet by packet, hands
// each request to the test's handler, and feeds the handler's replies back, all on the calling
// thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ssh/sftp/client.hpp"

namespace bc::test {

class FakeSftp {
public:
  using PacketType = ssh::sftp::PacketType;
  struct Request {
    PacketType type;
    std::uint32_t id;
    ssh::sftp::Decoder body;  // after the id
  };
  // Builds replies; everything sent in one handler call reaches the state machine together.
  class Reply {
  public:
    void status(std::uint32_t id, std::uint32_t code, std::string_view msg = "") {
      ssh::sftp::Encoder(out, PacketType::Status).u32(id).u32(code).str(msg).str("").finish();
    }
    void handle(std::uint32_t id, std::string_view h) {
      ssh::sftp::Encoder(out, PacketType::Handle).u32(id).str(h).finish();
    }
    void attrs(std::uint32_t id, const ssh::sftp::Attrs& a) {
      ssh::sftp::Encoder(out, PacketType::Attrs).u32(id).attrs(a).finish();
    }
    void data(std::uint32_t id, std::span<const std::uint8_t> d) {
      ssh::sftp::Encoder(out, PacketType::Data).u32(id).bytes(d).finish();
    }
    void names(std::uint32_t id, const std::vector<ssh::sftp::NameEntry>& n) {
      ssh::sftp::Encoder e(out, PacketType::Name);
      e.u32(id).u32(static_cast<std::uint32_t>(n.size()));
      for (const auto& x : n) e.str(x.name).str(x.longname).attrs(x.attrs);
      e.finish();
    }
    void raw(std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
    std::vector<std::uint8_t> out;
  };
  using Handler = std::function<void(Request&, Reply&)>;

  explicit FakeSftp(std::shared_ptr<ssh::sftp::StateMachine> machine) : machine_(std::move(machine)) {}

  // The version reply that start() gets, with these extensions (name, data).
  std::vector<std::pair<std::string, std::string>> extensions{{"posix-rename@openssh.com", "1"}};
  std::uint32_t version = 3;
  Handler handler;
  // Requests seen, in order (type and id).
  std::vector<std::pair<PacketType, std::uint32_t>> seen;
  // When false, requests are taken but not answered (a silent server).
  bool answering = true;

  // Moves packets both ways until the state machine has nothing more to send.
  void pump() {
    while (true) {
      auto out = machine_->output();
      if (out.empty()) return;
      pending_.insert(pending_.end(), out.begin(), out.end());
      machine_->consume(out.size());
      Reply reply;
      std::size_t used = 0;
      while (pending_.size() - used >= 4) {
        const auto* p = pending_.data() + used;
        const std::uint32_t len = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                  (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
        if (pending_.size() - used < 4 + std::size_t{len}) break;
        ssh::sftp::Decoder d(std::span<const std::uint8_t>(p + 4, len));
        const auto type = static_cast<PacketType>(d.u8());
        if (type == PacketType::Init) {
          ssh::sftp::Encoder e(reply.out, PacketType::Version);
          e.u32(version);
          for (const auto& [n, v] : extensions) e.str(n).str(v);
          e.finish();
        } else {
          const std::uint32_t id = d.u32();
          Request r{type, id, d};
          seen.emplace_back(type, r.id);
          if (answering && handler) handler(r, reply);
        }
        used += 4 + len;
      }
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
      if (!reply.out.empty()) machine_->receive(reply.out);
    }
  }

private:
  std::shared_ptr<ssh::sftp::StateMachine> machine_;
  std::vector<std::uint8_t> pending_;
};

// An owner loop on the calling thread: runs posted work at once, then lets the fake server answer.
class InlineLoop : public ssh::sftp::OwnerLoop {
public:
  explicit InlineLoop(FakeSftp& server) : server_(server) {}
  bool post(std::function<void()> fn) override {
    fn();
    server_.pump();
    return true;
  }

private:
  FakeSftp& server_;
};

}  // namespace bc::test
