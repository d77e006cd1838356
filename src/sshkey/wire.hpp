#pragma once
// SSH wire encoding (RFC 4251 section 5): the one reader and writer of the key, certificate,
// private-key, agent, probe and SFTP code. The reader never throws and never reads past its
// input: every getter reports failure as an empty optional and leaves the reader in a failed
// state, so a sequence of reads can be checked once at its end.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bc::ssh::wire {

using Bytes = std::vector<std::uint8_t>;

class Reader {
public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::optional<std::uint8_t> u8();
  std::optional<bool> boolean();
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  // A length-prefixed byte string, as a view into the input.
  std::optional<std::span<const std::uint8_t>> string();
  std::optional<std::string_view> text();
  std::optional<std::span<const std::uint8_t>> raw(std::size_t n);

  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return failed_ ? 0 : data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  bool failed() const { return failed_; }

private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

class Writer {
public:
  Writer() = default;
  // Appends to `out`, which must outlive the writer, in place of a buffer of its own (a packet
  // written straight into a connection's output). bytes() and take() then give `out`.
  explicit Writer(Bytes& out) : target_(&out) {}

  Writer& u8(std::uint8_t v);
  Writer& boolean(bool v) { return u8(v ? 1 : 0); }
  Writer& u32(std::uint32_t v);
  Writer& u64(std::uint64_t v);
  Writer& string(std::span<const std::uint8_t> s);
  Writer& string(std::string_view s);
  Writer& raw(std::span<const std::uint8_t> s);
  Writer& raw(std::string_view s);
  const Bytes& bytes() const { return target_ ? *target_ : own_; }
  Bytes take() { return std::move(out()); }

private:
  Bytes& out() { return target_ ? *target_ : own_; }
  Bytes own_;
  Bytes* target_ = nullptr;
};

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Standard base64 with padding, and without it (SHA-256 fingerprints).
std::string base64(std::span<const std::uint8_t> data);
std::string base64_unpadded(std::span<const std::uint8_t> data);
// Standard alphabet; padding optional; white space refused.
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace bc::ssh::wire
