#pragma once
// Files for transfer tests: hashes, content whose hash changes when a chunk is lost, repeated or
// moved, and folder listings.
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/hex.hpp"

namespace bc::test {

// SHA-256 of bytes, in lowercase hex.
inline std::string sha256_hex(std::string_view bytes) {
  std::uint8_t out[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), out);
  return hex_encode(std::span<const std::uint8_t>(out, sizeof out));
}

// SHA-256 of a whole file (GnuTLS: hardware-accelerated, which matters for a gibibyte).
inline std::string sha256_file(const std::filesystem::path& p) {
  gnutls_hash_hd_t h;
  if (gnutls_hash_init(&h, GNUTLS_DIG_SHA256) != 0) return "no sha256";
  std::vector<unsigned char> buf(1 << 20);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t n = -1;
  if (fd >= 0)
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) gnutls_hash(h, buf.data(), static_cast<std::size_t>(n));
  if (fd >= 0) ::close(fd);
  std::uint8_t out[32];
  gnutls_hash_deinit(h, out);
  if (n != 0) return "cannot read " + p.string();
  return hex_encode(std::span<const std::uint8_t>(out, sizeof out));
}

// A file of `size` bytes in which every 8-byte word holds its own offset (mixed with a seed), so a
// chunk lost, repeated or moved changes the hash. Fast enough for a gibibyte.
inline void write_pattern(const std::filesystem::path& p, std::uint64_t size, std::uint64_t seed) {
  constexpr std::size_t kBlock = 1 << 20;
  std::vector<std::uint64_t> words(kBlock / 8);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  for (std::uint64_t off = 0; off < size; off += kBlock) {
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = (off + i * 8) * 0x9E3779B97F4A7C15ull ^ seed;
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - off));
    ASSERT_EQ(::write(fd, words.data(), len), static_cast<ssize_t>(len));
  }
  ::close(fd);
}

inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace bc::test
