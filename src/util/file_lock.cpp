#include "util/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace bc {

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds patience) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd) return fail(AppError::io(path.string() + ": " + std::strerror(errno)));
  // Polled rather than a blocking flock, so that a holder that never lets go cannot hold us for
  // ever; the waits are short against how long a holder keeps it.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(AppError::io(path.string() + ": " + std::strerror(errno)));
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(AppError::io(path.string() + " is still locked by another process"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace bc
