/*
 * Gets a server's host certificate by playing the client side of an SSH handshake up to the ECDH
 * reply. The version line and KEXINIT go out together, then a buffered stream splits what arrives
 * into lines and, after the version line, into packets. The functions in the probe namespace work
 * on bytes alone: the algorithm picked from the server's KEXINIT is what the certificate in the
 * reply is later checked against.
 */
#include "ssh/engine/probe.hpp"

#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/log.hpp"

namespace bc::ssh {

namespace {

constexpr std::uint8_t kMsgDisconnect = 1;
constexpr std::uint8_t kMsgKexinit = 20;
constexpr std::uint8_t kMsgEcdhInit = 30;
constexpr std::uint8_t kMsgEcdhReply = 31;

// Splits an SSH name-list at its commas. An empty input gives no names, and a trailing comma adds
// none: "a,b," gives a and b.
std::vector<std::string> split_list(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

// Owns the socket and the bytes received but not yet used. Lines and packets come from one buffer,
// so packet bytes that arrive with the version line are kept for packet(). The loop holds the
// address of readable_, so the object must stay in place while watched.
class Stream {
public:
  Stream(Loop& loop, int fd, Clock::time_point deadline) : loop_(loop), fd_(fd), deadline_(deadline) {
    watching_ = loop_.watch_fd(fd_, POLLIN, &readable_);
  }
  ~Stream() {
    if (watching_) loop_.unwatch_fd(fd_);
    ::close(fd_);
  }

  bool send(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // a fresh connection always has room for these few bytes
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads more bytes into the buffer; false on end of stream, error or deadline.
  Co<bool> fill() {
    if (!watching_) co_return false;
    std::uint8_t buf[8192];
    for (;;) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        in_.insert(in_.end(), buf, buf + n);
        co_return true;
      }
      if (n == 0) co_return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
      // Cleared before waiting, since a flag left set by an earlier wake-up would end the wait at
      // once and make this loop spin.
      readable_ = false;
      std::function<bool()> ready = [this] { return readable_; };
      if (!co_await loop_.until(ready, deadline_)) co_return false;
    }
  }

  // One line of the version exchange, without its line break.
  Co<std::optional<std::string>> line() {
    for (;;) {
      auto nl = std::find(in_.begin(), in_.end(), std::uint8_t('\n'));
      if (nl != in_.end()) {
        std::string l(in_.begin(), nl);
        in_.erase(in_.begin(), nl + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        co_return l;
      }
      if (in_.size() > probe::kMaxVersionBytes || !co_await fill()) co_return std::nullopt;
    }
  }

  // The payload of one unencrypted binary packet.
  Co<std::optional<wire::Bytes>> packet() {
    for (;;) {
      // Cut before reading: one recv can bring several packets, and a whole one may already be
      // buffered.
      auto cut = probe::cut_packet(in_);
      if (cut.status == probe::Cut::Bad) co_return std::nullopt;
      if (cut.status == probe::Cut::Packet) {
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(cut.used));
        co_return std::move(cut.payload);
      }
      if (!co_await fill()) co_return std::nullopt;
    }
  }

private:
  Loop& loop_;
  int fd_;
  Clock::time_point deadline_;
  bool readable_ = false;
  bool watching_ = false;
  wire::Bytes in_;
};

// Builds an unencrypted packet, whose total size must be a multiple of 8 with at least 4 bytes of
// padding. A 1-byte payload gives 8 - 6 = 2, raised to 10, so the packet is 4 + 1 + 1 + 10 = 16
// bytes; the length field leaves out its own 4 bytes and says 12.
wire::Bytes frame(const wire::Bytes& payload) {
  std::size_t pad = 8 - (5 + payload.size()) % 8;
  if (pad < 4) pad += 8;
  wire::Writer w;
  w.u32(static_cast<std::uint32_t>(1 + payload.size() + pad));
  w.u8(static_cast<std::uint8_t>(pad));
  w.raw(payload);
  wire::Bytes padding(pad);
  randombytes_buf(padding.data(), padding.size());
  w.raw(padding);
  return w.take();
}

}  // namespace

Co<std::optional<ProbedCertificate>> probe_host_certificate(Loop& loop, int fd, Clock::time_point deadline) {
  auto log = logger("brindlecrest_lib::ssh::session");
  Stream s(loop, fd, deadline);
  const auto& offered = certificate_host_key_algorithms();

  wire::Writer kex;
  std::uint8_t cookie[16];
  randombytes_buf(cookie, sizeof cookie);
  kex.u8(kMsgKexinit).raw(std::span<const std::uint8_t>(cookie));
  kex.string("curve25519-sha256,curve25519-sha256@libssh.org");
  kex.string(join(offered));
  for (int dir = 0; dir < 2; ++dir)
    kex.string("chacha20-poly1305@openssh.com,aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,aes256-ctr");
  for (int dir = 0; dir < 2; ++dir) kex.string("hmac-sha2-256-etm@openssh.com,hmac-sha2-256,hmac-sha2-512");
  for (int dir = 0; dir < 2; ++dir) kex.string("none,zlib@openssh.com");
  kex.string("").string("").boolean(false).u32(0);

  std::string version = "SSH-2.0-Brindlecrest_" BC_VERSION "\r\n";
  if (!s.send(wire::as_bytes(version)) || !s.send(frame(kex.bytes()))) co_return std::nullopt;

  // Lines before the version line are allowed (RFC 4253 section 4.2).
  for (;;) {
    auto l = co_await s.line();
    if (!l) co_return std::nullopt;
    if (l->starts_with("SSH-")) break;
  }

  std::string chosen;
  for (;;) {
    auto p = co_await s.packet();
    if (!p || p->empty() || (*p)[0] == kMsgDisconnect) co_return std::nullopt;
    if ((*p)[0] != kMsgKexinit) continue;
    auto c = probe::choose_certificate_algorithm(*p);
    if (!c) co_return std::nullopt;
    chosen = std::move(*c);
    break;
  }

  std::uint8_t secret[crypto_scalarmult_curve25519_SCALARBYTES];
  std::uint8_t pub[crypto_scalarmult_curve25519_BYTES];
  randombytes_buf(secret, sizeof secret);
  crypto_scalarmult_curve25519_base(pub, secret);
  // The secret can be wiped as soon as the public half exists: no shared secret is computed,
  // because the probe ends with the server's reply.
  sodium_memzero(secret, sizeof secret);
  wire::Writer init;
  init.u8(kMsgEcdhInit).string(std::span<const std::uint8_t>(pub));
  if (!s.send(frame(init.bytes()))) co_return std::nullopt;

  for (;;) {
    auto p = co_await s.packet();
    if (!p || p->empty() || (*p)[0] == kMsgDisconnect) co_return std::nullopt;
    if ((*p)[0] != kMsgEcdhReply) continue;
    auto cert = probe::read_ecdh_reply(*p, chosen);
    if (!cert) {
      log->debug("host certificate probe: {}", log_text(cert.error().display()));
      co_return std::nullopt;
    }
    co_return std::move(*cert);
  }
}

namespace probe {

PacketCut cut_packet(std::span<const std::uint8_t> in) {
  if (in.size() < 5) return {};
  wire::Reader r(in);
  std::uint32_t len = *r.u32();
  std::uint8_t pad = *r.u8();
  // Checked before waiting for the rest, so an oversized length is refused without buffering its
  // packet. The length covers the padding length byte and the padding; less than 1 + pad would put
  // the payload's end before its start.
  if (len < 1u + pad || len > kMaxPacket) return {Cut::Bad, {}, 0};
  if (in.size() < 4 + std::size_t(len)) return {};
  // With length 12 and padding 10 the payload is the one byte at index 5, and 16 bytes are used.
  return {Cut::Packet, wire::Bytes(in.begin() + 5, in.begin() + 4 + len - pad), 4 + std::size_t(len)};
}

std::optional<std::string> choose_certificate_algorithm(std::span<const std::uint8_t> kexinit) {
  wire::Reader r(kexinit);
  if (r.u8() != kMsgKexinit) return std::nullopt;
  r.raw(16);
  auto kex_algs = r.text();
  auto host_algs = r.text();
  if (!kex_algs || !host_algs) return std::nullopt;
  auto server_kex = split_list(*kex_algs);
  auto server_hk = split_list(*host_algs);
  bool curve = std::any_of(server_kex.begin(), server_kex.end(), [](const std::string& k) {
    return k == "curve25519-sha256" || k == "curve25519-sha256@libssh.org";
  });
  if (!curve) return std::nullopt;
  // Our list is the outer loop, so our order decides, as in SSH negotiation: if we list A, B and
  // the server B, A, the result is A.
  for (const auto& a : certificate_host_key_algorithms())
    if (std::find(server_hk.begin(), server_hk.end(), a) != server_hk.end()) return a;
  return std::nullopt;
}

// Reads only the host key field; the server's public key and signature after it are left alone.
Result<ProbedCertificate> read_ecdh_reply(std::span<const std::uint8_t> reply, std::string_view chosen) {
  wire::Reader r(reply);
  if (r.u8() != kMsgEcdhReply) return fail(AppError::ssh("not a key exchange reply"));
  auto ks = r.string();
  if (!ks) return fail(AppError::ssh("the key exchange reply is truncated"));
  BC_TRY(auto cert, parse_certificate(*ks));
  if (plain_host_key_algorithm(cert.algorithm) != plain_host_key_algorithm(chosen) &&
      !(cert.algorithm == "ssh-rsa-cert-v01@openssh.com" && chosen.starts_with("rsa-sha2-")))
    return fail(AppError::ssh("the certificate is not of the negotiated algorithm"));
  return ProbedCertificate{std::string(chosen), std::move(cert)};
}

}  // namespace probe

}  // namespace bc::ssh
