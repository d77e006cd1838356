#pragma once
// An exclusive lock between processes: flock on a file, held until the lock is destroyed (or the
// process ends, which the kernel takes care of, so a crashed holder never leaves it taken).
#include <chrono>
#include <filesystem>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace bc {

class FileLock {
public:
  // Creates the file (0600) when missing and waits up to `patience` for the lock. Io errors: the
  // file cannot be opened or locked, or another holder kept it longer than `patience`.
  static Result<FileLock> acquire(const std::filesystem::path& path, std::chrono::milliseconds patience);

  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = default;

private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it lets go of the lock
};

}  // namespace bc
