#pragma once
// A byte buffer for secrets: fixed capacity chosen up front (no growth copies), wiped with
// sodium_memzero when it goes away, never printable.
#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

namespace bc {

class SecretBytes {
public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : data_(size ? new std::uint8_t[size]() : nullptr), size_(size) {}
  SecretBytes(const void* src, std::size_t size) : SecretBytes(size) {
    if (size) std::memcpy(data_, src, size);
  }
  static SecretBytes from(std::string_view s) { return SecretBytes(s.data(), s.size()); }
  static SecretBytes from(std::span<const std::uint8_t> s) { return SecretBytes(s.data(), s.size()); }

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  SecretBytes clone() const { return SecretBytes(data_, size_); }
  // Shrinks the visible length in place (for example after a decoder wrote fewer bytes).
  void truncate(std::size_t n) {
    if (n < size_) {
      sodium_memzero(data_ + n, size_ - n);
      size_ = n;
    }
  }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::span<std::uint8_t> span() { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  bool equals(const SecretBytes& o) const {
    return size_ == o.size_ && (size_ == 0 || sodium_memcmp(data_, o.data_, size_) == 0);
  }

private:
  void wipe() {
    if (data_) {
      sodium_memzero(data_, size_);
      delete[] data_;
      data_ = nullptr;
    }
    size_ = 0;
  }
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A text secret (password, passphrase) in the same wiping storage.
using SecretString = SecretBytes;

}  // namespace bc
