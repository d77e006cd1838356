#include "ssh/sftp/protocol.hpp"

#include <cstring>

namespace bc::ssh::sftp {

Encoder::Encoder(std::vector<std::uint8_t>& out, PacketType type) : out_(out), start_(out.size()) {
  out_.resize(out_.size() + 4);  // length, filled in by finish()
  out_.push_back(static_cast<std::uint8_t>(type));
}

Encoder& Encoder::u8(std::uint8_t v) {
  out_.push_back(v);
  return *this;
}

Encoder& Encoder::u32(std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  out_.insert(out_.end(), b, b + 4);
  return *this;
}

Encoder& Encoder::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}

Encoder& Encoder::str(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  out_.insert(out_.end(), s.begin(), s.end());
  return *this;
}

Encoder& Encoder::bytes(std::span<const std::uint8_t> b) {
  u32(static_cast<std::uint32_t>(b.size()));
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

Encoder& Encoder::attrs(const Attrs& a) {
  std::uint32_t flags = 0;
  if (a.size) flags |= attr_flag::Size;
  if (a.uid && a.gid) flags |= attr_flag::UidGid;
  if (a.permissions) flags |= attr_flag::Permissions;
  if (a.atime && a.mtime) flags |= attr_flag::AcModTime;
  u32(flags);
  if (flags & attr_flag::Size) u64(*a.size);
  if (flags & attr_flag::UidGid) u32(*a.uid).u32(*a.gid);
  if (flags & attr_flag::Permissions) u32(*a.permissions);
  if (flags & attr_flag::AcModTime) u32(*a.atime).u32(*a.mtime);
  return *this;
}

std::size_t Encoder::finish() {
  const std::size_t total = out_.size() - start_;
  const auto len = static_cast<std::uint32_t>(total - 4);
  out_[start_] = static_cast<std::uint8_t>(len >> 24);
  out_[start_ + 1] = static_cast<std::uint8_t>(len >> 16);
  out_[start_ + 2] = static_cast<std::uint8_t>(len >> 8);
  out_[start_ + 3] = static_cast<std::uint8_t>(len);
  return total;
}

bool Decoder::take(std::size_t n) {
  if (!ok_ || p_.size() < n) {
    ok_ = false;
    p_ = {};
    return false;
  }
  return true;
}

std::uint8_t Decoder::u8() {
  if (!take(1)) return 0;
  const std::uint8_t v = p_[0];
  p_ = p_.subspan(1);
  return v;
}

std::uint32_t Decoder::u32() {
  if (!take(4)) return 0;
  const std::uint32_t v = (std::uint32_t{p_[0]} << 24) | (std::uint32_t{p_[1]} << 16) |
                          (std::uint32_t{p_[2]} << 8) | std::uint32_t{p_[3]};
  p_ = p_.subspan(4);
  return v;
}

std::uint64_t Decoder::u64() {
  const std::uint64_t hi = u32();
  const std::uint64_t lo = u32();
  return (hi << 32) | lo;
}

std::span<const std::uint8_t> Decoder::bytes_view() {
  const std::uint32_t n = u32();
  if (!take(n)) return {};
  auto v = p_.subspan(0, n);
  p_ = p_.subspan(n);
  return v;
}

std::string Decoder::str() {
  auto v = bytes_view();
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

Attrs Decoder::attrs() {
  Attrs a;
  const std::uint32_t flags = u32();
  if (flags & attr_flag::Size) a.size = u64();
  if (flags & attr_flag::UidGid) {
    a.uid = u32();
    a.gid = u32();
  }
  if (flags & attr_flag::Permissions) a.permissions = u32();
  if (flags & attr_flag::AcModTime) {
    a.atime = u32();
    a.mtime = u32();
  }
  if (flags & attr_flag::Extended) {
    const std::uint32_t count = u32();
    for (std::uint32_t i = 0; i < count && ok_; ++i) {
      bytes_view();  // type
      bytes_view();  // data
    }
  }
  if (!ok_) return {};
  return a;
}

}  // namespace bc::ssh::sftp
