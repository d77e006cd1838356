#include "ssh/engine/agent.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/unique_fd.hpp"

namespace bc::ssh::agent {

namespace {

constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kIdentitiesAnswer = 12;
constexpr std::uint8_t kFailure = 5;
constexpr std::uint32_t kMaxMessage = 256 * 1024;

using Fd = ::bc::UniqueFd;

bool send_all(int fd, const wire::Bytes& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    auto n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool recv_all(int fd, std::uint8_t* out, std::size_t len) {
  std::size_t off = 0;
  while (off < len) {
    auto n = ::recv(fd, out + off, len - off, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Result<std::vector<Identity>> parse_identities_answer(std::span<const std::uint8_t> msg) {
  wire::Reader r(msg);
  auto type = r.u8();
  if (!type) return fail(AppError::ssh("the agent sent a malformed answer"));
  if (*type == kFailure) return fail(AppError::ssh("the agent refused to list its keys"));
  if (*type != kIdentitiesAnswer) return fail(AppError::ssh("the agent sent a malformed answer"));
  auto count = r.u32();
  if (!count) return fail(AppError::ssh("the agent sent a malformed answer"));
  std::vector<Identity> out;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto blob = r.string();
    auto comment = r.text();
    if (!blob || !comment) return fail(AppError::ssh("the agent sent a malformed answer"));
    out.push_back({wire::Bytes(blob->begin(), blob->end()), std::string(*comment)});
  }
  return out;
}

Result<std::vector<Identity>> list_identities(const std::string& socket_path, std::chrono::milliseconds timeout) {
  if (socket_path.empty()) return fail(AppError::ssh("SSH_AUTH_SOCK is not set"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) return fail(AppError::ssh("the agent socket path is too long"));
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(AppError::ssh(std::strerror(errno)));
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(AppError::ssh("could not connect to " + socket_path + ": " + std::strerror(errno)));

  wire::Writer req;
  req.u32(1).u8(kRequestIdentities);
  if (!send_all(fd.get(), req.bytes())) return fail(AppError::ssh("the agent closed the connection"));

  std::uint8_t len_bytes[4];
  if (!recv_all(fd.get(), len_bytes, 4)) return fail(AppError::ssh("the agent did not answer"));
  auto len = *wire::Reader(len_bytes).u32();
  if (len == 0 || len > kMaxMessage) return fail(AppError::ssh("the agent sent a malformed answer"));
  wire::Bytes msg(len);
  if (!recv_all(fd.get(), msg.data(), msg.size())) return fail(AppError::ssh("the agent did not answer"));

  return parse_identities_answer(msg);
}

}  // namespace bc::ssh::agent
