/*
 * Writes and reads the fields of SFTP packets on top of the SSH wire writer and reader. An
 * Encoder's constructor reserves the length field and writes the type, chained calls add the body,
 * and finish() patches the length, so it has to come last. A failed Decoder read gives zero or an
 * empty value, which looks like real data until ok() is asked.
 */
#include "ssh/sftp/protocol.hpp"

#include <cstring>

#include "util/big_endian.hpp"

namespace bc::ssh::sftp {

Encoder::Encoder(std::vector<std::uint8_t>& out, PacketType type) : out_(out), start_(out.size()), w_(out) {
  w_.u32(0);  // length, filled in by finish()
  w_.u8(static_cast<std::uint8_t>(type));
}

Encoder& Encoder::u8(std::uint8_t v) {
  w_.u8(v);
  return *this;
}

Encoder& Encoder::u32(std::uint32_t v) {
  w_.u32(v);
  return *this;
}

Encoder& Encoder::u64(std::uint64_t v) {
  w_.u64(v);
  return *this;
}

Encoder& Encoder::str(std::string_view s) {
  w_.string(s);
  return *this;
}

Encoder& Encoder::bytes(std::span<const std::uint8_t> b) {
  w_.string(b);
  return *this;
}

// uid and gid share one flag, as do atime and mtime, so a pair with one half missing is left out.
// Decoder::attrs() relies on the same field order.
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
  // Measured from start_, as the buffer may hold earlier packets.
  const std::size_t total = out_.size() - start_;
  // The length doesn't count its own 4 bytes: a packet of 9 bytes stores 5.
  store_u32_be(out_.data() + start_, static_cast<std::uint32_t>(total - 4));
  return total;
}

std::uint8_t Decoder::u8() { return r_.u8().value_or(0); }

std::uint32_t Decoder::u32() { return r_.u32().value_or(0); }

std::uint64_t Decoder::u64() { return r_.u64().value_or(0); }

std::span<const std::uint8_t> Decoder::bytes_view() { return r_.string().value_or(std::span<const std::uint8_t>{}); }

std::string Decoder::str() { return std::string(r_.text().value_or(std::string_view{})); }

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
    // ok() ends the loop when the body runs out, whatever count claims.
    for (std::uint32_t i = 0; i < count && ok(); ++i) {
      bytes_view();  // type
      bytes_view();  // data
    }
  }
  if (!ok()) return {};
  return a;
}

}  // namespace bc::ssh::sftp
