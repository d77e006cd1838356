#include "util/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "util/unique_fd.hpp"

namespace bc {

Result<std::optional<SecretBytes>> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; regular files ignore the flag.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(AppError::io(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(AppError::io(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return fail(AppError::io("not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::optional<SecretBytes>();
  // The file may grow between fstat and read: never read more than the limit plus one byte.
  SecretBytes buf(limit + 1);
  std::size_t n = 0;
  while (n < buf.size()) {
    const ssize_t r = ::read(fd.get(), buf.data() + n, buf.size() - n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io(std::strerror(errno)));
    }
    if (r == 0) break;
    n += static_cast<std::size_t>(r);
  }
  if (n > limit) return std::optional<SecretBytes>();
  buf.truncate(n);
  return std::optional<SecretBytes>(std::move(buf));
}

}  // namespace bc
