#pragma once
// SFTP version 3 wire format (draft-ietf-secsh-filexfer-02) with the OpenSSH extensions we use:
// packet types, flags, file attributes, and a small encoder/decoder for packet bodies.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sshkey/wire.hpp"

namespace bc::ssh::sftp {

inline constexpr std::uint32_t kProtocolVersion = 3;

enum class PacketType : std::uint8_t {
  Init = 1,
  Version = 2,
  Open = 3,
  Close = 4,
  Read = 5,
  Write = 6,
  Lstat = 7,
  Fstat = 8,
  Setstat = 9,
  Fsetstat = 10,
  Opendir = 11,
  Readdir = 12,
  Remove = 13,
  Mkdir = 14,
  Rmdir = 15,
  Realpath = 16,
  Stat = 17,
  Rename = 18,
  Readlink = 19,
  Symlink = 20,
  Status = 101,
  Handle = 102,
  Data = 103,
  Name = 104,
  Attrs = 105,
  Extended = 200,
  ExtendedReply = 201,
};

// Open flags (SSH_FXF_*).
namespace open_flag {
inline constexpr std::uint32_t Read = 0x01;
inline constexpr std::uint32_t Write = 0x02;
inline constexpr std::uint32_t Append = 0x04;
inline constexpr std::uint32_t Creat = 0x08;
inline constexpr std::uint32_t Trunc = 0x10;
inline constexpr std::uint32_t Excl = 0x20;
}  // namespace open_flag

// Status codes (SSH_FX_*).
namespace status {
inline constexpr std::uint32_t Ok = 0;
inline constexpr std::uint32_t Eof = 1;
inline constexpr std::uint32_t NoSuchFile = 2;
inline constexpr std::uint32_t PermissionDenied = 3;
inline constexpr std::uint32_t Failure = 4;
inline constexpr std::uint32_t BadMessage = 5;
inline constexpr std::uint32_t NoConnection = 6;
inline constexpr std::uint32_t ConnectionLost = 7;
inline constexpr std::uint32_t OpUnsupported = 8;
}  // namespace status

// Attribute flags (SSH_FILEXFER_ATTR_*).
namespace attr_flag {
inline constexpr std::uint32_t Size = 0x00000001;
inline constexpr std::uint32_t UidGid = 0x00000002;
inline constexpr std::uint32_t Permissions = 0x00000004;
inline constexpr std::uint32_t AcModTime = 0x00000008;
inline constexpr std::uint32_t Extended = 0x80000000;
}  // namespace attr_flag

inline constexpr std::uint32_t kFileTypeMask = 0xF000;
inline constexpr std::uint32_t kTypeRegular = 0x8000;
inline constexpr std::uint32_t kTypeDirectory = 0x4000;
inline constexpr std::uint32_t kTypeSymlink = 0xA000;

// File attributes; every member is optional on the wire.
struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime;
  std::optional<std::uint32_t> mtime;

  std::optional<std::uint32_t> file_type() const {
    if (!permissions) return std::nullopt;
    return *permissions & kFileTypeMask;
  }
  bool is_dir() const { return file_type() == kTypeDirectory; }
  bool is_symlink() const { return file_type() == kTypeSymlink; }
  bool is_regular() const { return file_type() == kTypeRegular; }
  bool operator==(const Attrs&) const = default;
};

// One name of an SSH_FXP_NAME reply.
struct NameEntry {
  std::string name;
  std::string longname;
  Attrs attrs;
};

// An open file or directory on the server (the opaque handle string).
struct Handle {
  std::string bytes;
  bool operator==(const Handle&) const = default;
};

// Appends one packet (length, type, body) to an output buffer through the SSH wire writer;
// finish() fills in the length.
class Encoder {
public:
  Encoder(std::vector<std::uint8_t>& out, PacketType type);
  Encoder& u8(std::uint8_t v);
  Encoder& u32(std::uint32_t v);
  Encoder& u64(std::uint64_t v);
  Encoder& str(std::string_view s);
  Encoder& bytes(std::span<const std::uint8_t> b);
  Encoder& attrs(const Attrs& a);
  // Returns the packet's total size on the wire (length field included).
  std::size_t finish();

private:
  std::vector<std::uint8_t>& out_;
  std::size_t start_;
  wire::Writer w_;
};

// Reads the fields of one packet body with the SSH wire reader. A read past the end marks the
// decoder bad and returns zero values; callers check ok() once they are done.
class Decoder {
public:
  explicit Decoder(std::span<const std::uint8_t> body) : r_(body) {}
  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  std::string str();
  // A length-prefixed field as a view into the body (valid as long as the body is).
  std::span<const std::uint8_t> bytes_view();
  Attrs attrs();
  bool ok() const { return !r_.failed(); }
  bool at_end() const { return r_.empty(); }
  std::size_t remaining() const { return r_.remaining(); }

private:
  wire::Reader r_;
};

}  // namespace bc::ssh::sftp
