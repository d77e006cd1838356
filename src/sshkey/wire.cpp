/*
 * Reads and writes SSH wire data and converts bytes to and from Base64. Each fixed-width or
 * length-prefixed read goes through `raw`, which does the one bounds check, moves the position and
 * sets the sticky failure flag. The writer's calls chain and append to whichever buffer `out()`
 * selects.
 */
#include "sshkey/wire.hpp"

#include <sodium.h>

#include "util/big_endian.hpp"

namespace bc::ssh::wire {

std::optional<std::span<const std::uint8_t>> Reader::raw(std::size_t n) {
  // `pos_` never exceeds the size, so subtracting cannot wrap, whereas `pos_ + n` could. With 10
  // bytes and `pos_` 6, asking for 5 fails and leaves `pos_` at 6.
  if (failed_ || data_.size() - pos_ < n) {
    failed_ = true;
    return std::nullopt;
  }
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::optional<std::uint8_t> Reader::u8() {
  auto b = raw(1);
  if (!b) return std::nullopt;
  return (*b)[0];
}

std::optional<bool> Reader::boolean() {
  auto b = u8();
  if (!b) return std::nullopt;
  return *b != 0;
}

std::optional<std::uint32_t> Reader::u32() {
  auto b = raw(4);
  if (!b) return std::nullopt;
  return load_u32_be(b->data());
}

std::optional<std::uint64_t> Reader::u64() {
  auto b = raw(8);
  if (!b) return std::nullopt;
  return load_u64_be(b->data());
}

std::optional<std::span<const std::uint8_t>> Reader::string() {
  auto n = u32();
  if (!n) return std::nullopt;
  // A zero length gives an empty view, not a failure. The bytes 00 00 00 03 61 62 63 give a view
  // of three bytes and offset 7.
  return raw(*n);
}

std::optional<std::string_view> Reader::text() {
  auto s = string();
  if (!s) return std::nullopt;
  return as_text(*s);
}

Writer& Writer::u8(std::uint8_t v) {
  out().push_back(v);
  return *this;
}

Writer& Writer::u32(std::uint32_t v) {
  std::uint8_t b[4];
  store_u32_be(b, v);
  return raw(std::span<const std::uint8_t>(b));
}

Writer& Writer::u64(std::uint64_t v) {
  std::uint8_t b[8];
  store_u64_be(b, v);
  return raw(std::span<const std::uint8_t>(b));
}

Writer& Writer::string(std::span<const std::uint8_t> s) {
  u32(static_cast<std::uint32_t>(s.size()));
  return raw(s);
}

Writer& Writer::string(std::string_view s) { return string(as_bytes(s)); }

Writer& Writer::raw(std::span<const std::uint8_t> s) {
  Bytes& o = out();
  // `s` must not view the target buffer, since growing it may move the bytes being copied.
  o.insert(o.end(), s.begin(), s.end());
  return *this;
}

Writer& Writer::raw(std::string_view s) { return raw(as_bytes(s)); }

namespace {
std::string encode(std::span<const std::uint8_t> data, int variant) {
  std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}
}  // namespace

std::string base64(std::span<const std::uint8_t> data) { return encode(data, sodium_base64_VARIANT_ORIGINAL); }

std::string base64_unpadded(std::span<const std::uint8_t> data) {
  return encode(data, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
}

std::optional<Bytes> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Four characters hold three bytes; the extra 3 covers the rounding.
  Bytes out(text.size() * 3 / 4 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an `end` pointer, libsodium stops at a foreign character and still succeeds, so "AQID!"
  // would pass as three bytes without the comparison.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace bc::ssh::wire
